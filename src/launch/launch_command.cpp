// The life of a process between the fork (or the detach) and the exec of the
// command. Signals that the supervisor watches stay blocked until the very
// end: a SIGTERM sent meanwhile waits, and meets its default disposition.
// Failures are reported on standard error and end the process with
// _exit(1): it is a copy of the supervisor, whose buffers and exit handlers
// are not its own.
#include <csignal>
#include <cstdlib>
#include <err.h>
#include <fcntl.h>
#include <initializer_list>
#include <pwd.h>
#include <unistd.h>

#include "host/event_queue.h"
#include "host/pidfile.h"
#include "host/process.h"
#include "host/user_context.h"
#include "launch/launch.h"

namespace {

[[noreturn]] void fail(const char* call)
{
    warn("%s", call);
    _exit(1);
}

// SIGHUP and SIGTERM were ignored for the supervisor's sake; the command
// gets the defaults.
void reset_watched_dispositions()
{
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    if (sigaction(SIGHUP, &deflt, nullptr) == -1 || sigaction(SIGTERM, &deflt, nullptr) == -1)
        fail("sigaction");
}

void become_user(const char* name)
{
    const passwd* entry = getpwnam(name);
    if (entry == nullptr) {
        warnx("unknown user: %s", name);
        _exit(1);
    }
    if (setusercontext(nullptr, entry, entry->pw_uid, LOGIN_SETALL) != 0) {
        warnx("failed to set user environment");
        _exit(1);
    }
    // A command missing one of these still runs; it is not worth failing for.
    (void)setenv("USER", entry->pw_name, 1);
    (void)setenv("LOGNAME", entry->pw_name, 1);
    (void)setenv("HOME", entry->pw_dir, 1);
    (void)setenv("SHELL", entry->pw_shell[0] != '\0' ? entry->pw_shell : "/bin/sh", 1);
}

// Puts the pipe's write end on a standard stream of the child.
void attach_stream(int pipe_write_fd, int stream_fd)
{
    if (pipe_write_fd == stream_fd) {
        // dup2 onto itself would leave the pipe close-on-exec.
        const int flags = fcntl(stream_fd, F_GETFD);
        if (flags == -1 || fcntl(stream_fd, F_SETFD, flags & ~FD_CLOEXEC) == -1)
            fail("dup2");
        return;
    }
    if (dup2(pipe_write_fd, stream_fd) == -1)
        fail("dup2");
}

// The last steps of both forms: the signal mask sentrel was started with,
// then the command.
[[noreturn]] void execute(run_state& state)
{
    if (sigprocmask(SIG_SETMASK, &state.original_signal_mask, nullptr) == -1)
        fail("sigprocmask");
    execvp(state.command_argv[0], state.command_argv);
    fail(state.command_argv[0]);
}

} // namespace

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

void launch_child(run_state& state)
{
    reset_watched_dispositions();
    if (sigaction(SIGPIPE, &state.inherited_sigpipe, nullptr) == -1 ||
        sigaction(SIGCHLD, &state.inherited_sigchld, nullptr) == -1)
        fail("sigaction");
    // Its descriptors are close-on-exec anyway; closing them here keeps a
    // failing child from holding them. The mask it gives back is the one
    // start-up set, so everything watched stays blocked.
    (void)kqueue_close(state.event_queue_fd);
    state.event_queue_fd = -1;

    // Standard error has a pipe of its own when the streams are kept apart.
    const int error_write_fd = state.error_pipe.pipe_write_fd >= 0 ? state.error_pipe.pipe_write_fd
                                                                   : state.pipe_write_fd;
    if (state.output_mask & 2)
        attach_stream(error_write_fd, STDERR_FILENO);
    if (state.output_mask & 1)
        attach_stream(state.pipe_write_fd, STDOUT_FILENO);
    // A pipe end that landed on 1 or 2 was either replaced above or is
    // close-on-exec; closing it here could close the stream just attached.
    for (const int fd : {state.pipe_write_fd, state.pipe_read_fd, state.error_pipe.pipe_write_fd,
                         state.error_pipe.pipe_read_fd})
        if (fd >= 0 && fd != STDOUT_FILENO && fd != STDERR_FILENO)
            (void)close(fd);

    // Written through the descriptor opened at start-up, before the user
    // switch could take away the right to write it; a failure leaves the
    // file empty and is not worth the command's life.
    (void)pidfile_write(state.child_pidfile_handle);
    // The command may be killed when memory runs short, as it would have
    // been without a supervisor; failing that is no reason not to run it.
    (void)restore_oom_score();
    // Its own group: what the command sends to its group (kill 0) must not
    // reach the supervisor. The supervisor sets the same from its side.
    if (setpgid(0, 0) == -1)
        fail("setpgid");
    if (state.user != nullptr)
        become_user(state.user);
    execute(state);
}

void release_caller(run_state& state)
{
    if (state.caller_report_fd >= 0) {
        // Only the caller's wait hangs on it; nothing to do if it fails.
        (void)close(state.caller_report_fd);
        state.caller_report_fd = -1;
    }
}

void launch_command(run_state& state)
{
    // The detached process leads its own session and group already, and
    // never changed SIGPIPE or SIGCHLD.
    reset_watched_dispositions();
    (void)pidfile_write(state.child_pidfile_handle);
    if (state.user != nullptr)
        become_user(state.user);
    execute(state);
}
