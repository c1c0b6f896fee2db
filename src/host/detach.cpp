#include "host/detach.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/spawn.h"

namespace {

// The one byte the detached process sends when it fails; the caller only
// counts whether anything came before the end of file.
constexpr char detach_failed = 1;

// Whether pid, the caller's child, ends within alive_secs; when it does, the
// reason in the form the supervisor gives it goes to standard error.
bool ended_too_soon(pid_t pid, int alive_secs, const char* name)
{
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd == -1)
        return false; // a kernel without process handles: nothing to wait on
    long long left_ms = static_cast<long long>(alive_secs) * 1000;
    pollfd watch{pidfd, POLLIN, 0};
    int ready = 0;
    while (left_ms > 0 && ready == 0) {
        // poll takes an int of milliseconds: a day at a time.
        const int step = left_ms > 86'400'000 ? 86'400'000 : static_cast<int>(left_ms);
        ready = poll(&watch, 1, step);
        if (ready == -1 && errno == EINTR)
            ready = 0; // the time it took is not counted again: the wait only grows
        else if (ready == 0)
            left_ms -= step;
    }
    (void)close(pidfd); // a process handle; nothing to report
    if (ready != 1)
        return false;
    siginfo_t info{};
    // Left for whoever inherits it once the caller is gone, as without the wait.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 || info.si_pid != pid)
        return false;
    // Nothing is left to tell if the caller's standard error is gone.
    if (info.si_code == CLD_EXITED)
        (void)dprintf(STDERR_FILENO, "%s: %s exited with status %d before it was running\n",
                      program_invocation_short_name, name, info.si_status);
    else
        (void)dprintf(STDERR_FILENO, "%s: %s was killed by signal %d before it was running\n",
                      program_invocation_short_name, name, info.si_status);
    return true;
}

// What follows the failure byte is a message for the caller's standard
// error, as it came. Reads until the end of file, or with MSG_DONTWAIT until
// nothing is left; whether the failure byte came.
bool pass_report_on(int fd, int flags)
{
    bool failed = false;
    for (;;) {
        char bytes[512];
        const ssize_t length = recv(fd, bytes, sizeof bytes, flags);
        if (length > 0) {
            const char* text = bytes;
            std::size_t text_length = static_cast<std::size_t>(length);
            if (!failed) {
                ++text;
                --text_length;
            }
            failed = true;
            // Nothing is left to tell if the caller's standard error is gone.
            if (text_length > 0)
                (void)!write(STDERR_FILENO, text, text_length);
            continue;
        }
        if (length == -1 && errno == EINTR)
            continue;
        // End of file: every copy is closed; nothing left to read now; or a
        // read error, which leaves nothing to wait for either.
        return failed;
    }
}

// The caller's end once let go: after a plain-form start it waits
// alive_secs (when positive) on the detached process, which is the command
// itself.
[[noreturn]] void end_waiting(bool failed, pid_t pid, int alive_secs, const char* name)
{
    if (!failed && alive_secs > 0 && ended_too_soon(pid, alive_secs, name))
        failed = true;
    _exit(failed ? 1 : 0);
}

[[noreturn]] void wait_to_be_released(int fd, pid_t pid, int alive_secs, const char* name)
{
    end_waiting(pass_report_on(fd, 0), pid, alive_secs, name);
}

int attach_null_device()
{
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd == -1)
        return -1;
    for (int stream = 0; stream < 3; ++stream) {
        // dup2 leaves the copies without close-on-exec, as streams must be.
        if (dup2(null_fd, stream) == -1) {
            const int failure = errno;
            (void)close(null_fd);
            errno = failure;
            return -1;
        }
    }
    if (null_fd > 2)
        (void)close(null_fd); // a copy sits on every stream already
    return 0;
}

int leave_session(int keep_directory, int keep_stdio)
{
    if (setsid() == -1 || (keep_directory == 0 && chdir("/") == -1) || (keep_stdio == 0 && attach_null_device() == -1))
        return -1;
    return 0;
}

// What the process detach_to_exec makes needs, and what it tells back
// through the memory it shares with the caller.
struct exec_detach {
    int keep_directory;
    int keep_stdio;
    int report_fd;
    void (*become)(void* context, int report_fd);
    void* context;
    int failure; // errno of the step that failed before become; 0 none
};

void detach_and_become(void* context)
{
    exec_detach& detached = *static_cast<exec_detach*>(context);
    if (leave_session(detached.keep_directory, detached.keep_stdio) == -1) {
        detached.failure = errno;
        _exit(1);
    }
    detached.become(detached.context, detached.report_fd);
}

} // namespace

int open_standard_streams()
{
    for (int stream = 0; stream < 3; ++stream) {
        if (fcntl(stream, F_GETFD) != -1)
            continue;
        if (errno != EBADF)
            return -1;
        // The lowest free number is the one that is missing. Not
        // close-on-exec: a standard stream is meant to reach the command.
        const int fd = open("/dev/null", O_RDWR);
        if (fd == -1)
            return -1;
        if (fd != stream) {
            (void)close(fd);
            errno = EBADF;
            return -1;
        }
    }
    return 0;
}

int stay_attached(int keep_directory, int keep_stdio)
{
    if (keep_directory == 0 && chdir("/") == -1)
        return -1;
    if (keep_stdio == 0 && attach_null_device() == -1)
        return -1;
    return 0;
}

int report_to_caller(int caller_fd, const char* message)
{
    char report[512];
    report[0] = detach_failed;
    std::size_t length = std::strlen(message);
    if (length > sizeof report - 1)
        length = sizeof report - 1;
    std::memcpy(report + 1, message, length);
    // One send: the caller reads the marker and the message together or in
    // order, and nothing else is ever sent on the connection.
    if (send(caller_fd, report, length + 1, MSG_NOSIGNAL) == -1 && errno != EPIPE && errno != ECONNRESET)
        return -1;
    return 0;
}

int detach(int keep_directory, int keep_stdio, int* caller_fd, const sigset_t* caller_mask, int alive_secs,
           const char* name)
{
    // A socket rather than a pipe: its send can refuse SIGPIPE for a caller
    // that was killed while it waited.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == -1)
        return -1;
    const pid_t pid = fork();
    if (pid == -1) {
        const int failure = errno;
        (void)close(ends[0]);
        (void)close(ends[1]);
        errno = failure;
        return -1;
    }
    if (pid > 0) {
        (void)close(ends[1]);
        // Set for the detached side; the waiting caller is the starter's to
        // stop. Neither call can fail with these arguments.
        (void)signal(SIGHUP, SIG_DFL);
        (void)signal(SIGTERM, SIG_DFL);
        (void)sigprocmask(SIG_SETMASK, caller_mask, nullptr);
        wait_to_be_released(ends[0], pid, alive_secs, name);
    }

    (void)close(ends[0]);
    *caller_fd = ends[1];
    if (leave_session(keep_directory, keep_stdio) == -1) {
        const int failure = errno;
        // A caller that is gone no longer needs telling.
        (void)send(ends[1], &detach_failed, 1, MSG_NOSIGNAL);
        errno = failure;
        return -1;
    }
    return 0;
}

int detach_to_exec(int keep_directory, int keep_stdio, const sigset_t* caller_mask, int alive_secs, const char* name,
                   bool report, void (*become)(void* context, int report_fd), void* context)
{
    int ends[2] = {-1, -1};
    if (report && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == -1)
        return -1;
    // Set before the child exists, so that it starts with them; the signals
    // stay blocked for both until the exec. Neither call can fail with these
    // arguments.
    (void)signal(SIGHUP, SIG_DFL);
    (void)signal(SIGTERM, SIG_DFL);
    exec_detach detached{keep_directory, keep_stdio, ends[1], become, context, 0};
    const pid_t pid = spawn_sharing_memory(detach_and_become, &detached);
    const int failure = pid == -1 ? errno : detached.failure;
    if (ends[1] >= 0)
        (void)close(ends[1]); // the child's copy, closed by its exec or end
    if (failure != 0) {
        if (ends[0] >= 0)
            (void)close(ends[0]); // nothing was reported on it
        errno = failure;
        return -1;
    }
    (void)sigprocmask(SIG_SETMASK, caller_mask, nullptr);
    // Whatever the child reported came before its end.
    end_waiting(ends[0] >= 0 && pass_report_on(ends[0], MSG_DONTWAIT), pid, alive_secs, name);
}
