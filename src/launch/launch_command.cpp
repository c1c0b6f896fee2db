// The life of a process between the fork (or the detach) and the exec of the
// command. Signals that the supervisor watches stay blocked until the very
// end: a SIGTERM sent meanwhile waits, and meets its default disposition.
// Failures are reported on standard error and end the process with
// _exit(1): it is a copy of the supervisor, whose buffers and exit handlers
// are not its own.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <initializer_list>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/detach.h"
#include "host/event_queue.h"
#include "host/pidfile.h"
#include "host/process.h"
#include "host/user_context.h"
#include "launch/environment.h"
#include "launch/launch.h"
#include "launch/limits.h"

namespace {

// Where a failure before the exec is told besides standard error: the
// supervisor's exec report (a supervised child), or the caller waiting for
// the start (the plain form with --wait-start), which then prints it itself.
int report_fd = -1;
bool report_to_waiting_caller = false;

[[noreturn]] __attribute__((format(printf, 2, 3))) void fail_with(int error, const char* format, ...)
{
    char message[512];
    int length = std::snprintf(message, sizeof message, "%s: ", program_invocation_short_name);
    va_list arguments;
    va_start(arguments, format);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof message)
        length += std::vsnprintf(message + length, sizeof message - static_cast<std::size_t>(length), format,
                                 arguments);
    va_end(arguments);
    if (length >= 0 && error != 0 && static_cast<std::size_t>(length) < sizeof message)
        length += std::snprintf(message + length, sizeof message - static_cast<std::size_t>(length), ": %s",
                                std::strerror(error));
    if (length < 0)
        _exit(1);
    std::size_t size = static_cast<std::size_t>(length);
    if (size > sizeof message - 2)
        size = sizeof message - 2;
    message[size++] = '\n';
    message[size] = '\0';
    // The process ends either way; a report that cannot be written is lost.
    if (report_to_waiting_caller)
        (void)report_to_caller(report_fd, message);
    else
        (void)!write(STDERR_FILENO, message, size);
    if (report_fd >= 0 && !report_to_waiting_caller)
        (void)!write(report_fd, message, size);
    _exit(1);
}

[[noreturn]] void fail(const char* call)
{
    fail_with(errno, "%s", call);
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
    if (entry == nullptr)
        fail_with(0, "unknown user: %s", name);
    if (setusercontext(nullptr, entry, entry->pw_uid, LOGIN_SETALL) != 0)
        fail_with(0, "failed to set user environment");
    // A command missing one of these still runs; it is not worth failing for.
    (void)setenv("USER", entry->pw_name, 1);
    (void)setenv("LOGNAME", entry->pw_name, 1);
    (void)setenv("HOME", entry->pw_dir, 1);
    (void)setenv("SHELL", entry->pw_shell[0] != '\0' ? entry->pw_shell : "/bin/sh", 1);
}

// Limits, niceness and umask, set while the process still has the caller's
// rights: raising a hard limit or lowering the niceness needs them. A limit
// the command was meant to have and does not get ends this run.
void apply_process_settings(const run_state& state)
{
    const char* failed = nullptr;
    if (apply_limits(state.limits, state.limit_count, &failed) == -1)
        fail(failed);
    if (state.change_niceness && apply_nice(state.command_niceness) == -1)
        fail("setpriority");
    // umask returns the previous mask and cannot fail.
    if (state.command_umask >= 0)
        (void)umask(static_cast<mode_t>(state.command_umask));
}

// The environment the user switch adds to: inherited, or emptied.
void begin_environment(const run_state& state)
{
    if (env_begin(state.clear_env) == -1)
        fail("clearenv");
}

// After the user's variables, so that a file or --env may override them:
// the files' entries, --env, then --unset-env.
void finish_environment(const run_state& state)
{
    const char* failed = nullptr;
    if (env_apply(state.env_file_entries, state.env_settings, state.env_setting_count, state.env_unsets,
                  state.env_unset_count, &failed) == -1)
        fail(failed);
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

// Set after the user switch, which clears it. A supervisor that died
// between the fork and here has already left this process to another
// parent, and the signal would never come.
void die_with_supervisor(const run_state& state)
{
    if (set_parent_death_signal(state.die_signal) == -1)
        fail("prctl");
    if (getppid() != state.start.supervisor_pid)
        fail_with(0, "supervisor gone");
}

// Readiness: the pipe's write end on the descriptor the command was told,
// and the notify socket in its environment. When sentrel tells its own
// service manager, the command must not talk to it as well.
void give_readiness_channel(run_state& state)
{
    if (state.start.manager_socket != nullptr && unsetenv("NOTIFY_SOCKET") == -1)
        fail("unsetenv");
    if (state.notify_socket && setenv("NOTIFY_SOCKET", state.start.notify_path, 1) == -1)
        fail("setenv");
    const int ready_write_fd = state.start.ready_write_fd;
    if (ready_write_fd < 0)
        return;
    // The exec report must survive until the exec, wherever it was.
    if (report_fd == state.ready_fd) {
        const int moved = fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
        if (moved == -1)
            fail("fcntl");
        report_fd = moved;
    }
    if (ready_write_fd == state.ready_fd) {
        const int flags = fcntl(ready_write_fd, F_GETFD);
        if (flags == -1 || fcntl(ready_write_fd, F_SETFD, flags & ~FD_CLOEXEC) == -1)
            fail("fcntl");
        return;
    }
    if (dup2(ready_write_fd, state.ready_fd) == -1)
        fail("dup2");
    (void)close(ready_write_fd); // its copy on ready_fd is the one that counts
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
    report_fd = state.start.report_write_fd;
    reset_watched_dispositions();
    if (sigaction(SIGPIPE, &state.inherited_sigpipe, nullptr) == -1 ||
        sigaction(SIGCHLD, &state.inherited_sigchld, nullptr) == -1)
        fail("sigaction");
    // Its descriptors are close-on-exec anyway; closing them here keeps a
    // failing child from holding them. The mask it gives back is the one
    // start-up set, so everything watched stays blocked.
    (void)kqueue_close(state.event_queue_fd);
    state.event_queue_fd = -1;
    // The standard error sentrel was started with, not the supervisor's
    // own description of it that never waits.
    if (state.inherited_stderr_fd >= 0 && dup2(state.inherited_stderr_fd, STDERR_FILENO) == -1)
        fail("dup2");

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

    // The supervisor's ends of the start's channels: the command must not
    // read its own readiness or hold the report open.
    for (const int fd : {state.start.report_fd, state.start.ready_read_fd, state.start.notify_fd})
        if (fd >= 0)
            (void)close(fd); // close-on-exec anyway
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
    apply_process_settings(state);
    begin_environment(state);
    if (state.user != nullptr)
        become_user(state.user);
    finish_environment(state);
    if (state.die_signal != 0)
        die_with_supervisor(state);
    give_readiness_channel(state);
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
    // A caller waiting for the start learns of a failure from us; the exec
    // lets it go.
    if (state.wait_start_secs >= 0 && state.caller_report_fd >= 0) {
        report_fd = state.caller_report_fd;
        report_to_waiting_caller = true;
    }
    // The detached process leads its own session and group already, and
    // never changed SIGPIPE or SIGCHLD.
    reset_watched_dispositions();
    (void)pidfile_write(state.child_pidfile_handle);
    apply_process_settings(state);
    begin_environment(state);
    if (state.user != nullptr)
        become_user(state.user);
    finish_environment(state);
    execute(state);
}

bool read_env_files(run_state& state, bool again)
{
    if (state.env_file_count == 0)
        return true;
    // A later read is the supervisor's alone, while the command may have
    // changed what its user can write on the way to a file.
    env_place place;
    place.directory_fd = again && state.start_dir_fd >= 0 ? state.start_dir_fd : AT_FDCWD;
    place.guard_links = again;
    env_error error;
    if (env_read_files(state.env_files, state.env_file_count, place, state.env_file_entries, error))
        return true;
    if (error.line > 0)
        warnx("%s:%d: %s", error.file, error.line, error.reason);
    else
        warnx("%s: %s", error.file, error.reason != nullptr ? error.reason : std::strerror(error.error_number));
    return false;
}
