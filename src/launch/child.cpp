// The life of a process between the fork (or the detach) and the exec of the
// command. Signals that the supervisor watches stay blocked until the very
// end: a SIGTERM sent meanwhile waits, and meets its default disposition.
// Failures are reported on standard error and end the process with
// _exit(1) (a failed exec with a shell's status where asked): it is a copy
// of the supervisor, or shares its parent's memory until the exec, and the
// buffers and exit handlers are not its own.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/detach.h"
#include "host/event_queue.h"
#include "host/pidfile.h"
#include "host/process.h"
#include "host/terminal.h"
#include "host/user_context.h"
#include "launch/activation.h"
#include "launch/child.h"
#include "launch/environment.h"
#include "launch/limits.h"

namespace {

// Where a failure before the exec is told instead of on standard error: the
// supervisor's exec report (a supervised child), or the caller waiting for
// the start (the plain form with --wait-start); each prints it itself.
int report_fd = -1;
bool report_to_waiting_caller = false;

// Appends text to what message holds, as far as room bytes go.
void append(char* message, std::size_t room, std::size_t& length, const char* text)
{
    while (*text != '\0' && length < room)
        message[length++] = *text++;
}

// "PROGRAM: TEXT[DETAIL][: REASON]", put together by hand: in a child that
// shares its parent's memory, formatting that may allocate is out. Ends the
// process with status.
[[noreturn]] void fail_with_status(int status, int error, const char* text, const char* detail)
{
    char message[512];
    const std::size_t room = sizeof message - 2; // the newline and the terminator
    std::size_t length = 0;
    append(message, room, length, program_invocation_short_name);
    append(message, room, length, ": ");
    append(message, room, length, text);
    append(message, room, length, detail);
    if (error != 0) {
        // The text strerror gives in the C locale, the only one used here;
        // an error number without a description does not come from a call.
        const char* reason = strerrordesc_np(error);
        append(message, room, length, ": ");
        append(message, room, length, reason != nullptr ? reason : std::strerror(error));
    }
    message[length++] = '\n';
    message[length] = '\0';
    // The process ends either way; a report that cannot be written is lost.
    // The supervisor tells what its exec report gets where standard error
    // goes, once for a failure that repeats at every restart.
    if (report_to_waiting_caller)
        (void)report_to_caller(report_fd, message);
    else if (report_fd < 0 || write(report_fd, message, length) != static_cast<ssize_t>(length))
        (void)!write(STDERR_FILENO, message, length);
    _exit(status);
}

[[noreturn]] void fail_with(int error, const char* text, const char* detail = "")
{
    fail_with_status(1, error, text, detail);
}

[[noreturn]] void fail(const char* call)
{
    fail_with(errno, call);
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

void become_user(const char* name, const char* group_name)
{
    const passwd* entry = getpwnam(name);
    if (entry == nullptr)
        fail_with(0, "unknown user: ", name);
    int switched;
    if (group_name == nullptr) {
        switched = setusercontext(nullptr, entry, entry->pw_uid, LOGIN_SETALL);
    } else {
        const struct group* named = getgrnam(group_name);
        if (named == nullptr)
            fail_with(0, "unknown group: ", group_name);
        switched = set_user_with_group(entry, named->gr_gid);
    }
    if (switched != 0)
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
void apply_process_settings(const sentrel_options& options)
{
    const char* failed = nullptr;
    if (apply_limits(options.limits, options.limit_count, &failed) == -1)
        fail(failed);
    if (options.change_niceness && apply_nice(options.command_niceness) == -1)
        fail("setpriority");
    // umask returns the previous mask and cannot fail.
    if (options.command_umask >= 0)
        (void)umask(static_cast<mode_t>(options.command_umask));
}

// The environment in three steps around the user switch: begun (inherited,
// or emptied), the user's variables, then, so that a file or --env may
// override those, the files' entries, --env and --unset-env.
void set_environment_and_user(const sentrel_options& options, const launch_plan& plan)
{
    if (env_begin(options.clear_env) == -1)
        fail("clearenv");
    if (options.user != nullptr)
        become_user(options.user, options.group);
    const char* failed = nullptr;
    if (env_apply(*plan.env_file_entries, options.env_settings, options.env_setting_count, options.env_unsets,
                  options.env_unset_count, &failed) == -1)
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
[[noreturn]] void execute(const sentrel_options& options, const launch_plan& plan)
{
    if (sigprocmask(SIG_SETMASK, plan.signal_mask, nullptr) == -1)
        fail("sigprocmask");
    execvp(options.command_argv[0], options.command_argv);
    const int error = errno;
    const int status = !plan.shell_exec_statuses ? 1 : error == ENOENT ? 127 : 126;
    fail_with_status(status, error, options.command_argv[0], "");
}

// Set after the user switch, which clears it. A supervisor that died
// between the fork and here has already left this process to another
// parent, and the signal would never come.
void die_with_supervisor(const sentrel_options& options, const launch_plan& plan)
{
    if (set_parent_death_signal(options.die_signal) == -1)
        fail("prctl");
    if (getppid() != plan.supervisor_pid)
        fail_with(0, "supervisor gone");
}

// The held sockets on 3 and up, announced as a service manager announces
// them. The descriptors still needed until the exec (the report, the
// readiness pipe's write end) are moved out of their way; the latter's
// number is returned.
int give_listen_sockets(const sentrel_options& options, const launch_plan& plan)
{
    int ready_write_fd = plan.ready_write_fd;
    if (plan.listen_count == 0)
        return ready_write_fd;
    int* const keep[] = {&report_fd, &ready_write_fd};
    if (place_listen_sockets(plan.listen_fds, plan.listen_count, keep, std::size(keep)) == -1)
        fail("dup2");
    if (set_listen_environment(options.listens, plan.listen_count) == -1)
        fail("setenv");
    return ready_write_fd;
}

// Readiness: the pipe's write end (on ready_write_fd now) on the
// descriptor the command was told, and the notify socket in its
// environment. When sentrel tells its own service manager, the command
// must not talk to it as well.
void give_readiness_channel(const sentrel_options& options, const launch_plan& plan, int ready_write_fd)
{
    if (plan.drop_notify_socket && unsetenv("NOTIFY_SOCKET") == -1)
        fail("unsetenv");
    if (plan.notify_path != nullptr && setenv("NOTIFY_SOCKET", plan.notify_path, 1) == -1)
        fail("setenv");
    if (ready_write_fd < 0)
        return;
    // The exec report must survive until the exec, wherever it was.
    if (report_fd == options.ready_fd) {
        const int moved = fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
        if (moved == -1)
            fail("fcntl");
        report_fd = moved;
    }
    if (ready_write_fd == options.ready_fd) {
        const int flags = fcntl(ready_write_fd, F_GETFD);
        if (flags == -1 || fcntl(ready_write_fd, F_SETFD, flags & ~FD_CLOEXEC) == -1)
            fail("fcntl");
        return;
    }
    if (dup2(ready_write_fd, options.ready_fd) == -1)
        fail("dup2");
    (void)close(ready_write_fd); // its copy on ready_fd is the one that counts
}

// The command's own watchdog, if it has one; the interval sentrel's manager
// gave sentrel is sentrel's, never the command's.
void give_watchdog(const sentrel_options& options, const launch_plan& plan)
{
    if (plan.drop_manager_watchdog && (unsetenv("WATCHDOG_USEC") == -1 || unsetenv("WATCHDOG_PID") == -1))
        fail("unsetenv");
    if (options.watchdog_secs > 0 && set_watchdog_environment(options.watchdog_secs) == -1)
        fail("setenv");
}

} // namespace

void launch_child(const sentrel_options& options, const launch_plan& plan)
{
    report_fd = plan.report_fd;
    report_to_waiting_caller = plan.report_to_waiting_caller;
    reset_watched_dispositions();
    if (sigaction(SIGPIPE, plan.sigpipe, nullptr) == -1 || sigaction(SIGXFSZ, plan.sigxfsz, nullptr) == -1 ||
        sigaction(SIGCHLD, plan.sigchld, nullptr) == -1)
        fail("sigaction");
    // Its descriptors are close-on-exec anyway; closing them here keeps a
    // failing child from holding them. The mask it gives back is the one
    // start-up set, so everything watched stays blocked.
    (void)kqueue_close(plan.event_queue_fd);
    // The standard error sentrel was started with, not the supervisor's
    // own description of it that never waits.
    if (plan.inherited_stderr_fd >= 0 && dup2(plan.inherited_stderr_fd, STDERR_FILENO) == -1)
        fail("dup2");

    if (plan.stderr_fd >= 0)
        attach_stream(plan.stderr_fd, STDERR_FILENO);
    if (plan.stdout_fd >= 0)
        attach_stream(plan.stdout_fd, STDOUT_FILENO);
    // The supervisor's ends of the pipes and of the start's channels: the
    // command must not read its own output or readiness, or hold the report
    // open. One that landed on 1 or 2 was either replaced above or is
    // close-on-exec; closing it here could close the stream just attached.
    for (std::size_t i = 0; i < plan.close_count; ++i)
        if (plan.close_fds[i] >= 0 && plan.close_fds[i] != STDOUT_FILENO && plan.close_fds[i] != STDERR_FILENO)
            (void)close(plan.close_fds[i]); // close-on-exec anyway

    // Written through the descriptor opened at start-up, before the user
    // switch could take away the right to write it; a failure leaves the
    // file empty and is not worth the command's life.
    (void)pidfile_write(plan.child_pidfile);
    // The command may be killed when memory runs short, as it would have
    // been without a supervisor; failing that is no reason not to run it.
    (void)restore_oom_score();
    // Its own group: what the command sends to its group (kill 0) must not
    // reach the supervisor. The supervisor sets the same from its side.
    if (setpgid(0, 0) == -1)
        fail("setpgid");
    // The terminal goes with it, before the command can read it. Without it
    // the command reads as a background job: stopped, which the supervisor
    // follows as any stop.
    if (plan.terminal_fd >= 0)
        (void)give_terminal(plan.terminal_fd, getpid());
    apply_process_settings(options);
    set_environment_and_user(options, plan);
    if (options.die_signal != 0)
        die_with_supervisor(options, plan);
    give_readiness_channel(options, plan, give_listen_sockets(options, plan));
    give_watchdog(options, plan);
    execute(options, plan);
}

void launch_command(const sentrel_options& options, const launch_plan& plan)
{
    // A caller waiting for the start learns of a failure from us; the exec
    // lets it go.
    report_fd = plan.report_fd;
    report_to_waiting_caller = plan.report_to_waiting_caller;
    // The detached process leads its own session and group already, and
    // never changed SIGPIPE or SIGCHLD.
    reset_watched_dispositions();
    (void)pidfile_write(plan.child_pidfile);
    apply_process_settings(options);
    set_environment_and_user(options, plan);
    execute(options, plan);
}

bool launch_fits_shared_memory(const sentrel_options& options, const launch_plan& plan)
{
    // What set_environment_and_user, give_listen_sockets,
    // give_readiness_channel and give_watchdog would change.
    return options.user == nullptr && !options.clear_env && options.env_setting_count == 0 &&
           options.env_unset_count == 0 && plan.env_file_entries->length == 0 && plan.listen_count == 0 &&
           plan.notify_path == nullptr && !plan.drop_notify_socket && !plan.drop_manager_watchdog &&
           options.watchdog_secs <= 0;
}
