#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/event_queue.h"
#include "host/process.h"
#include "launch/launch.h"
#include "supervise/supervise.h"

namespace {

void register_event(run_state& state, std::uintptr_t ident, std::int16_t filter, std::uint16_t flags)
{
    event_record change;
    change.ident = ident;
    change.filter = filter;
    change.flags = flags;
    if (kevent(state.event_queue_fd, &change, 1, nullptr, 0, nullptr) == -1)
        err(1, "failed to register kevent");
}

void reap_children(run_state& state)
{
    for (;;) {
        int status;
        const pid_t reaped = waitpid(-1, &status, WNOHANG);
        if (reaped == 0)
            return;
        if (reaped == -1) {
            if (errno == EINTR)
                continue;
            warn("waitpid");
            return;
        }
        if (reaped == state.child_pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
            state.phase = PHASE_CHILD_GONE;
            state.child_pid = -1;
            drain_output(state);
            return;
        }
    }
}

void handle_signal(run_state& state, std::uintptr_t signal_number)
{
    switch (signal_number) {
    case SIGHUP:
        if (state.reopen_on_sighup && state.output_file_fd >= 0)
            reopen_output_file(state);
        break;
    case SIGTERM:
        if (state.phase == PHASE_RUNNING) {
            state.phase = PHASE_STOPPING;
            state.restart_child = false;
            // The child may be gone already; its end arrives as SIGCHLD.
            if (state.child_pid > 0)
                (void)kill(state.child_pid, SIGTERM);
        }
        break;
    case SIGCHLD:
        reap_children(state);
        break;
    default:
        break;
    }
}

void run_event_loop(run_state& state)
{
    while (state.phase != PHASE_CHILD_GONE) {
        event_record event;
        const int count = kevent(state.event_queue_fd, nullptr, 0, &event, 1, nullptr);
        if (count == -1) {
            if (errno == EINTR)
                continue;
            err(1, "kevent wait");
        }
        if (count == 0)
            continue;
        if (event.flags & EV_ERROR)
            errx(1, "Event error: %s", std::strerror(static_cast<int>(event.data)));
        if (event.filter == EVFILT_READ) {
            if (event.data > 0)
                (void)relay_output(state);
        } else if (event.filter == EVFILT_SIGNAL) {
            handle_signal(state, event.ident);
        }
    }
}

// One run of the command. Returns whether a child was started.
bool run_once(run_state& state)
{
    state.phase = PHASE_RUNNING;
    (void)protect_from_oom();

    // The first run uses what start-up read; later ones see the files as
    // they are now. A file gone bad fails this run like a failed fork: no
    // child, and the restart rules decide what comes next.
    if (state.child_pid != 0 && !read_env_files(state)) {
        state.phase = PHASE_CHILD_GONE;
        state.child_pid = -1;
        return false;
    }

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        err(1, "pipe");
    state.pipe_read_fd = pipe_fds[0];
    state.pipe_write_fd = pipe_fds[1];
    register_event(state, static_cast<std::uintptr_t>(state.pipe_read_fd), EVFILT_READ, EV_ADD | EV_CLEAR);

    state.child_pid = fork();
    if (state.child_pid != 0)
        release_caller(state);
    if (state.child_pid == -1) {
        warn("fork");
        state.phase = PHASE_CHILD_GONE;
        // Closing the read end drops its watch; a supervisor that keeps
        // failing to fork must not run out of descriptors.
        (void)close(state.pipe_read_fd);
        (void)close(state.pipe_write_fd);
        state.pipe_read_fd = -1;
        state.pipe_write_fd = -1;
        return false;
    }
    if (state.child_pid == 0)
        launch_child(state);

    (void)close(state.pipe_write_fd);
    state.pipe_write_fd = -1;
    setproctitle("%s[%d]", state.title, static_cast<int>(state.child_pid));
    run_event_loop(state);

    (void)close(state.pipe_read_fd);
    state.pipe_read_fd = -1;
    return true;
}

} // namespace

void reopen_output_file(run_state& state)
{
    const int directory_fd = state.output_dir_fd >= 0 ? state.output_dir_fd : AT_FDCWD;
    const int reopened = openat(directory_fd, state.output_file, O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC,
                                static_cast<mode_t>(state.output_file_mode));
    if (reopened == -1) {
        // Keep the file already open rather than lose every later line; the
        // next SIGHUP tries again.
        warn("open");
        return;
    }
    (void)close(state.output_file_fd);
    state.output_file_fd = reopened;
}

void supervise(run_state& state)
{
    take_signal_dispositions(state);

    state.event_queue_fd = kqueuex(KQUEUE_CLOEXEC);
    if (state.event_queue_fd == -1)
        err(1, "kqueue");
    register_event(state, SIGHUP, EVFILT_SIGNAL, EV_ADD);
    register_event(state, SIGTERM, EVFILT_SIGNAL, EV_ADD);
    register_event(state, SIGCHLD, EVFILT_SIGNAL, EV_ADD);

    // Relayed lines must not wait in a buffer; set before the first fork so
    // no child inherits pending output.
    std::setbuf(stdout, nullptr);

    for (;;) {
        const bool child_existed = run_once(state);
        restart_decision(state, child_existed);
    }
}
