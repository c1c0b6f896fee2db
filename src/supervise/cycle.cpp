#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/wait.h>
#include <unistd.h>

#include "host/event_queue.h"
#include "host/guarded_open.h"
#include "host/log_socket.h"
#include "host/process.h"
#include "host/process_control.h"
#include "host/stream.h"
#include "launch/child.h"
#include "launch/environment.h"
#include "supervise/supervise.h"

// One loop for the supervisor's whole life: runs, the drain after each
// child's end and the restart delays between runs all wait on the same
// queue, and one dispatcher handles every event whatever is under way.

namespace {

constexpr unsigned all_sinks[] = {SINK_FILE, SINK_LOG, SINK_STDOUT};

void change_watch(run_state& state, std::uintptr_t ident, std::int16_t filter, std::uint16_t flags)
{
    event_record change;
    change.ident = ident;
    change.filter = filter;
    change.flags = flags;
    if (kevent(state.event_queue_fd, &change, 1, nullptr, 0, nullptr) == -1)
        fail_and_exit(state, "failed to register kevent");
}

void watch_read_end(run_state& state, int fd, bool& watching, bool watched)
{
    if (watching == watched || fd < 0)
        return;
    if (watched) {
        change_watch(state, static_cast<std::uintptr_t>(fd), EVFILT_READ, EV_ADD | EV_CLEAR);
    } else {
        event_record change;
        change.ident = static_cast<std::uintptr_t>(fd);
        change.filter = EVFILT_READ;
        change.flags = EV_DELETE;
        // Fails only for a watch the queue dropped itself at a hang-up.
        (void)kevent(state.event_queue_fd, &change, 1, nullptr, 0, nullptr);
    }
    watching = watched;
}

// Both pipes (standard error's own when the streams are apart).
void watch_pipe(run_state& state, bool watched)
{
    watch_read_end(state, state.pipe_read_fd, state.watches.pipe, watched);
    watch_read_end(state, state.error_pipe.pipe_read_fd, state.watches.error_pipe, watched);
}

void close_descriptor(int& fd)
{
    if (fd >= 0) {
        (void)close(fd); // nothing is left to read from it or write to it
        fd = -1;
    }
}

void close_pipe(run_state& state)
{
    // The watches go first: the queue must not outlive its descriptors.
    watch_pipe(state, false);
    close_descriptor(state.pipe_read_fd);
    close_descriptor(state.pipe_write_fd);
    close_descriptor(state.error_pipe.pipe_read_fd);
    close_descriptor(state.error_pipe.pipe_write_fd);
}

// No child this run (a passing shortage of descriptors or processes): what
// was made for it is closed, so a supervisor that keeps failing does not run
// out of descriptors, and the run ends as after a failed fork.
void abandon_run(run_state& state)
{
    close_pipe(state);
    close_start_channels(state);
    if (!state.start.pending)
        release_caller(state);
    state.phase = PHASE_CHILD_GONE;
    state.child_pid = -1;
    end_of_run(state, false);
}

void finish_run(run_state& state)
{
    if (state.watches.drain_timer) {
        change_watch(state, DRAIN_TIMER, EVFILT_TIMER, EV_DELETE);
        state.watches.drain_timer = false;
    }
    state.watches.draining = false;
    close_pipe(state);
    close_start_channels(state);
    end_of_run(state, true);
}

// The drain goes as far as the destinations let it; a destination that
// never takes its part again cannot hold the end up for longer than the
// drain's time limit.
void continue_drain(run_state& state)
{
    if (drain_output(state)) {
        finish_run(state);
        return;
    }
    follow_relay(state);
    if (!state.watches.drain_timer) {
        arm_timer(state, DRAIN_TIMER, DRAIN_TIMEOUT_SECS);
        state.watches.drain_timer = true;
    }
}

void relay_moved_on(run_state& state)
{
    if (state.watches.draining) {
        continue_drain(state);
        return;
    }
    (void)relay_resume(state);
    follow_relay(state);
}

void child_gone(run_state& state, int status)
{
    state.child_wait_status = status;
    state.ended_child_pid = state.child_pid;
    end_stop(state);
    state.phase = PHASE_CHILD_GONE;
    state.child_pid = -1;
    note_child_status(state, status);
    start_child_ended(state, status);
    // The drain reads what the pipe holds now, without the queue.
    watch_pipe(state, false);
    state.watches.draining = true;
    begin_drain(state);
    continue_drain(state);
}

void reap_children(run_state& state)
{
    if (state.options.kill_scope != KILL_PROCESS) {
        if (reap_scope(state))
            child_gone(state, state.stop.child_status);
        return;
    }
    for (;;) {
        int status;
        const pid_t reaped = waitpid(-1, &status, WNOHANG);
        if (reaped == 0)
            return;
        if (reaped == -1) {
            if (errno == EINTR)
                continue;
            // ECHILD, in the delay between runs: nothing to reap.
            if (errno != ECHILD || state.child_pid > 0)
                warn("waitpid");
            return;
        }
        if (reaped == state.child_pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
            note_run_ended(state);
            child_gone(state, status);
            return;
        }
    }
}

void stop_child(run_state& state)
{
    note_stop_request(state);
    if (state.phase == PHASE_RUNNING) {
        state.phase = PHASE_STOPPING;
        state.restart_child = false;
        state.start.stop_signal = state.options.stop_signal;
        // The child may be gone already; its end arrives as SIGCHLD. A
        // stopped child would hold the stop up for ever: SIGCONT lets the
        // stop signal act. A child that ended already left processes that
        // have had the stop signal.
        if (state.child_pid > 0 && !state.stop.child_ended) {
            state.stop_sent = true;
            log_stop(state);
            begin_stop(state);
        }
    } else if (state.phase == PHASE_STOPPING && state.stop.timer) {
        escalate_stop(state, false);
    } else if (state.watches.delay) {
        state.restart_child = false;
        release_and_exit(state);
    } else if (state.watches.draining) {
        // The child is gone: the run ends once its output is through.
        state.restart_child = false;
    }
}

void handle_signal(run_state& state, std::uintptr_t signal_number)
{
    switch (signal_number) {
    case SIGHUP:
        if (state.options.reopen_on_sighup && relay_sink_fd(state, SINK_FILE) >= 0) {
            // The relay closes the old descriptor once it has a new one.
            if (state.watches.sinks & SINK_FILE) {
                event_record change;
                change.ident = static_cast<std::uintptr_t>(relay_sink_fd(state, SINK_FILE));
                change.filter = EVFILT_WRITE;
                change.flags = EV_DELETE;
                // The watch goes before its descriptor; it cannot be missing.
                (void)kevent(state.event_queue_fd, &change, 1, nullptr, 0, nullptr);
                state.watches.sinks &= ~SINK_FILE;
            }
            reopen_output_file(state);
            // A new file may take what the old one had no room for.
            if (relay_waiting(state) & SINK_FILE)
                relay_moved_on(state);
        }
        break;
    case SIGTERM:
        stop_child(state);
        break;
    case SIGINT:
        // Only watched in the foreground, where an interrupt asks for the
        // same orderly stop.
        stop_child(state);
        break;
    case SIGCHLD:
        reap_children(state);
        break;
    default:
        break;
    }
}

void dispatch(run_state& state, const event_record& event)
{
    if (event.flags & EV_ERROR) {
        warnx("Event error: %s", std::strerror(static_cast<int>(event.data)));
        state.start.exit_status = 1;
        release_and_exit(state);
    }
    if (start_event(state, event))
        return;
    switch (event.filter) {
    case EVFILT_READ: {
        const int fd = static_cast<int>(event.ident);
        const bool error_pipe = fd == state.error_pipe.pipe_read_fd;
        if ((fd != state.pipe_read_fd && !error_pipe) || fd < 0 || state.watches.draining)
            break;
        if (event.data > 0) {
            (void)(error_pipe ? relay_error_output(state) : relay_output(state));
            follow_relay(state);
        } else if (event.flags & EV_EOF) {
            (error_pipe ? state.watches.error_pipe : state.watches.pipe) = false; // the queue dropped it
        }
        break;
    }
    case EVFILT_WRITE:
        for (const unsigned sink : all_sinks)
            if ((state.watches.sinks & sink) && relay_sink_fd(state, sink) == static_cast<int>(event.ident))
                state.watches.sinks &= ~sink;
        relay_moved_on(state);
        break;
    case EVFILT_SIGNAL:
        handle_signal(state, event.ident);
        break;
    case EVFILT_TIMER:
        if (event.ident == RESTART_TIMER) {
            state.watches.delay = false;
            restart_after_delay(state);
        } else if (event.ident == DRAIN_TIMER && state.watches.drain_timer) {
            state.watches.drain_timer = false;
            relay_drop(state);
            finish_run(state);
        } else if (event.ident == STOP_TIMER && state.stop.timer) {
            state.stop.timer = false;
            escalate_stop(state, true);
        }
        break;
    case EVFILT_PROCDESC:
        if (static_cast<int>(event.ident) == state.stop.member_fd && stop_settled(state))
            child_gone(state, state.stop.child_status);
        break;
    default:
        break;
    }
}

// What the child of this run is handed: its streams on the pipes as -m
// asks (standard error on its own pipe when the streams are kept apart),
// the supervisor's descriptors to close, the start's channels.
launch_plan child_plan(const run_state& state)
{
    launch_plan plan;
    plan.signal_mask = &state.original_signal_mask;
    plan.env_file_entries = &state.env_file_entries;
    plan.child_pidfile = state.child_pidfile_handle;
    plan.sigpipe = &state.inherited_sigpipe;
    plan.sigchld = &state.inherited_sigchld;
    plan.event_queue_fd = state.event_queue_fd;
    plan.inherited_stderr_fd = state.inherited_stderr_fd;
    const int error_write_fd = state.error_pipe.pipe_write_fd >= 0 ? state.error_pipe.pipe_write_fd
                                                                   : state.pipe_write_fd;
    if (state.options.output_mask & 1)
        plan.stdout_fd = state.pipe_write_fd;
    if (state.options.output_mask & 2)
        plan.stderr_fd = error_write_fd;
    for (const int fd : {state.pipe_write_fd, state.pipe_read_fd, state.error_pipe.pipe_write_fd,
                         state.error_pipe.pipe_read_fd, state.start.report_fd, state.start.ready_read_fd,
                         state.start.notify_fd})
        plan.close_fds[plan.close_count++] = fd;
    plan.report_fd = state.start.report_write_fd;
    plan.ready_write_fd = state.start.ready_write_fd;
    if (state.options.notify_socket)
        plan.notify_path = state.start.notify_path;
    plan.drop_notify_socket = state.start.manager_socket != nullptr;
    plan.supervisor_pid = state.start.supervisor_pid;
    return plan;
}

// Saves the dispositions of SIGPIPE and SIGCHLD that sentrel was started
// with, for the commands, then ignores SIGPIPE and makes sure SIGCHLD is
// not ignored.
void take_signal_dispositions(run_state& state)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // A reader that left our standard output or a FIFO given to -o must make
    // writes fail, not end the supervisor.
    if (sigaction(SIGPIPE, &ignore, &state.inherited_sigpipe) == -1)
        err(1, "sigaction");
    // With SIGCHLD ignored the kernel reaps children itself and the
    // supervisor could never see its child end.
    if (sigaction(SIGCHLD, nullptr, &state.inherited_sigchld) == -1)
        err(1, "sigaction");
    if (state.inherited_sigchld.sa_handler == SIG_IGN) {
        struct sigaction deflt {};
        deflt.sa_handler = SIG_DFL;
        if (sigaction(SIGCHLD, &deflt, nullptr) == -1)
            err(1, "sigaction");
    }
}

// Destinations that may wait get descriptors that never block the loop.
void prepare_destinations(run_state& state)
{
    // The relay keeps the output file from now on.
    prepare_relay(state, state.output_file_fd);
    state.output_file_fd = -1;
    // The supervisor's own warnings must not hold up the loop either (its
    // standard error is often the same stuck pipe as standard output): they
    // go through a description of its own that never waits, and one that
    // finds no room is lost. Every command gets the stream back as it was.
    if (state.options.keep_stdio != 0) {
        bool is_socket = false;
        const int fd = open_nonblocking_writer(STDERR_FILENO, &is_socket);
        if (fd > STDERR_FILENO) {
            state.inherited_stderr_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
            if (state.inherited_stderr_fd == -1 || dup2(fd, STDERR_FILENO) == -1) {
                // Standard error as it is still works; it may only wait.
                if (state.inherited_stderr_fd >= 0)
                    (void)close(state.inherited_stderr_fd);
                state.inherited_stderr_fd = -1;
            }
            (void)close(fd); // on standard error now, or not needed
        }
    }
}

} // namespace

void arm_timer(run_state& state, std::uintptr_t ident, std::int64_t seconds)
{
    event_record timer;
    timer.ident = ident;
    timer.filter = EVFILT_TIMER;
    timer.flags = EV_ADD | EV_ONESHOT;
    timer.fflags = NOTE_SECONDS;
    timer.data = seconds;
    if (kevent(state.event_queue_fd, &timer, 1, nullptr, 0, nullptr) == -1)
        fail_and_exit(state, "failed to register timer");
}

void follow_relay(run_state& state)
{
    // A send that connected to syslog anew closed the descriptor that was
    // watched, and its watch went with it: the wait goes on at the new one.
    if ((state.watches.sinks & SINK_LOG) && state.watches.log_connection != log_connection())
        state.watches.sinks &= ~SINK_LOG;
    for (const unsigned sink : all_sinks) {
        if (!(relay_waiting(state) & sink) || (state.watches.sinks & sink))
            continue;
        const int fd = relay_sink_fd(state, sink);
        if (fd < 0)
            continue;
        change_watch(state, static_cast<std::uintptr_t>(fd), EVFILT_WRITE, EV_ADD | EV_ONESHOT);
        state.watches.sinks |= sink;
        if (sink == SINK_LOG)
            state.watches.log_connection = log_connection();
    }
    if (!state.watches.draining)
        watch_pipe(state, relay_may_read(state));
}

void start_run(run_state& state)
{
    state.phase = PHASE_RUNNING;
    (void)protect_from_oom();

    // The first run uses what start-up read; later ones see the files as
    // they are now. A file gone bad fails this run like a failed fork: no
    // child, and the restart rules decide what comes next.
    if (state.child_pid != 0 && !read_env_files(state.options, state.start_dir_fd, true, state.env_file_entries)) {
        state.phase = PHASE_CHILD_GONE;
        state.child_pid = -1;
        end_of_run(state, false);
        return;
    }

    int pipe_fds[2];
    const bool channels = open_start_channels(state);
    if (!channels || pipe2(pipe_fds, O_CLOEXEC) != 0) {
        // A shortage of descriptors may pass: handled as a failed fork.
        if (channels)
            warn("pipe");
        abandon_run(state);
        return;
    }
    state.pipe_read_fd = pipe_fds[0];
    state.pipe_write_fd = pipe_fds[1];
    if (state.options.split_streams && (state.options.output_mask & 2) && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        warn("pipe");
        abandon_run(state);
        return;
    }
    if (state.options.split_streams && (state.options.output_mask & 2)) {
        state.error_pipe.pipe_read_fd = pipe_fds[0];
        state.error_pipe.pipe_write_fd = pipe_fds[1];
    }
    watch_pipe(state, true);

    state.child_pid = fork();
    // A caller that waits for the start is let go by its outcome instead.
    if (state.child_pid != 0 && !state.start.pending)
        release_caller(state);
    if (state.child_pid == -1) {
        warn("fork");
        abandon_run(state);
        return;
    }
    if (state.child_pid == 0)
        launch_child(state.options, child_plan(state));

    // The child does the same before it runs the command; whichever comes
    // first, nothing the command sends to its group reaches the supervisor.
    // EACCES: it executed the command already; ESRCH: it is gone already.
    if (setpgid(state.child_pid, state.child_pid) == -1 && errno != EACCES && errno != ESRCH)
        warn("setpgid");
    // The child holds its own copies.
    close_descriptor(state.pipe_write_fd);
    close_descriptor(state.error_pipe.pipe_write_fd);
    start_channels_forked(state);
    setproctitle("%s[%d]", state.options.title, static_cast<int>(state.child_pid));
    state.run_started_ns = monotonic_ns();
    state.run_ended_ns = 0;
    log_event(state, EVENT_NOTICE, "%s[%d] started", state.options.title, static_cast<int>(state.child_pid));
}

void supervise(run_state& state)
{
    state.restart_child = state.options.restart;
    take_signal_dispositions(state);

    state.event_queue_fd = kqueuex(KQUEUE_CLOEXEC);
    if (state.event_queue_fd == -1)
        fail_and_exit(state, "kqueue");
    change_watch(state, SIGHUP, EVFILT_SIGNAL, EV_ADD);
    change_watch(state, SIGTERM, EVFILT_SIGNAL, EV_ADD);
    change_watch(state, SIGCHLD, EVFILT_SIGNAL, EV_ADD);
    prepare_stop_scope(state);
    if (state.options.foreground) {
        change_watch(state, SIGINT, EVFILT_SIGNAL, EV_ADD);
        // Orphans of the command come to us to be reaped, as they would
        // to the first process of a container.
        if (become_subreaper() == -1)
            warn("prctl");
    }
    prepare_start(state);

    // Nothing of the supervisor's own may wait in a buffer; set before the
    // first fork so no child inherits pending output.
    std::setbuf(stdout, nullptr);
    prepare_destinations(state);

    start_run(state);
    for (;;) {
        event_record event;
        const int count = kevent(state.event_queue_fd, nullptr, 0, &event, 1, nullptr);
        if (count == -1) {
            if (errno == EINTR)
                continue;
            fail_and_exit(state, state.watches.delay ? "kevent" : "kevent wait");
        }
        if (count == 1)
            dispatch(state, event);
    }
}
