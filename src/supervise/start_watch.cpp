#include "supervise/start_watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <initializer_list>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/event_queue.h"
#include "host/notify.h"
#include "launch/child.h"
#include "supervise/end.h"
#include "supervise/events.h"
#include "supervise/failure_tally.h"
#include "supervise/manager.h"
#include "supervise/notify_socket.h"
#include "supervise/record.h"
#include "supervise/watchdog.h"
#include "supervise/watches.h"

namespace {

constexpr int notifications_per_event = 8; // datagrams read per event on the notify socket, at most
constexpr int notifications_left_at_end = 64; // datagrams taken, at most, once the child ended

bool uses_readiness(const supervisor& s)
{
    return s.options.ready_fd >= 0 || s.options.notify_socket;
}

// Closes a watched read end; the watch goes first, unless the queue dropped
// it at the hang-up already.
void close_watched(supervisor& s, int& fd)
{
    if (fd < 0)
        return;
    change_watch(s, UNWATCH_READ, static_cast<std::uintptr_t>(fd));
    (void)close(fd); // nothing more is read from it
    fd = -1;
}

void close_if_open(int& fd)
{
    if (fd >= 0)
        (void)close(fd); // the child has its own copy, or there is none
    fd = -1;
}

// The supervisor's own warnings carry the program's name, as err does.
void format_line(char* line, std::size_t size, const char* text)
{
    std::snprintf(line, size, "%s: %s\n", program_invocation_short_name, text);
}

// The awaited start failed: the caller (or, in the foreground, standard
// error) gets the reason, nothing restarts, and the supervisor ends with
// status 1 once the child is gone (START_FAILED: the child is to be
// stopped). The caller is let go only by that end, so it returns when the
// pidfiles are removed and nothing runs any more.
start_outcome start_failed(supervisor& s, const char* line)
{
    if (!s.start.pending) {
        // A later run: nobody waits on it; the reason is only logged.
        (void)!write(STDERR_FILENO, line, std::strlen(line));
        return START_TAKEN;
    }
    s.start.pending = false;
    s.start.failed = true;
    s.start.run_failed = true;
    note_failure(s.end);
    change_watch(s, DISARM_TIMER, ALIVE_TIMER);
    change_watch(s, DISARM_TIMER, READY_TIMER);
    tell_caller(s, line);
    return START_FAILED;
}

void check_started(supervisor& s)
{
    if (!s.start.exec_done || !s.start.ready || !s.start.alive_done)
        return;
    change_watch(s, DISARM_TIMER, READY_TIMER);
    if (!s.start.pending) {
        if (uses_readiness(s) && s.run.child_pid > 0)
            warnx("%s[%d] ready", s.options.title, static_cast<int>(s.run.child_pid));
        return;
    }
    s.start.pending = false;
    release_caller(s);
    tell_manager(s, "READY=1");
}

void become_ready(supervisor& s)
{
    if (s.start.ready)
        return;
    s.start.ready = true;
    watchdog_ready(s);
    check_started(s);
}

start_outcome exec_reported(supervisor& s)
{
    close_watched(s, s.start.report_fd);
    if (s.start.report_length > 0) {
        s.start.report_text[s.start.report_length] = '\0';
        s.start.run_failed = true;
        tell_or_count_failure(s, s.start.report_text);
        if (!s.start.pending)
            return START_TAKEN;
        s.start.exec_failed = true;
        return start_failed(s, s.start.report_text);
    }
    forget_told_failure(s);
    // A later run's start is not followed beyond its exec.
    if (!s.start.pending)
        return START_TAKEN;
    s.start.exec_done = true;
    if (s.options.wait_start_secs > 0 && s.start.pending)
        change_watch(s, ARM_TIMER, ALIVE_TIMER, s.options.wait_start_secs);
    else
        s.start.alive_done = true;
    check_started(s);
    return START_TAKEN;
}

// What the child writes before the exec, if it fails; end of file with
// nothing is the exec.
start_outcome read_exec_report(supervisor& s)
{
    for (;;) {
        const std::size_t room = sizeof s.start.report_text - 1 - s.start.report_length;
        char discard[64];
        char* into = room > 0 ? s.start.report_text + s.start.report_length : discard;
        const std::size_t size = room > 0 ? room : sizeof discard;
        const ssize_t length = read(s.start.report_fd, into, size);
        if (length > 0) {
            if (room > 0)
                s.start.report_length += static_cast<std::size_t>(length);
            continue;
        }
        if (length == -1 && errno == EINTR)
            continue;
        if (length == -1 && errno == EAGAIN)
            return START_TAKEN;
        // End of file, or a pipe that cannot be read: the exec happened or
        // the child is gone, and its end tells the rest.
        return exec_reported(s);
    }
}

void read_ready_pipe(supervisor& s)
{
    char bytes[256];
    for (;;) {
        const ssize_t length = read(s.start.ready_read_fd, bytes, sizeof bytes);
        if (length > 0) {
            // The first newline says the command is ready, every later one
            // that it lives.
            if (std::memchr(bytes, '\n', static_cast<std::size_t>(length)) != nullptr) {
                if (s.start.ready)
                    watchdog_fed(s);
                else
                    become_ready(s);
            }
            continue;
        }
        if (length == -1 && errno == EINTR)
            continue;
        if (length == -1 && errno == EAGAIN)
            return;
        // The command closed it: it can no longer say it is ready; the
        // timeout or its end decides.
        close_watched(s, s.start.ready_read_fd);
        return;
    }
}

// What the command tells its service manager is passed on to sentrel's
// own: its status, a reload and its readiness again after the start (the
// start's own readiness goes once the start is complete). A STOPPING=1
// goes when nothing restarts after this child: a restart would keep the
// service running that the manager had been told was stopping.
start_outcome notification_line(supervisor& s, const char* line)
{
    char text[600];
    if (std::strcmp(line, "READY=1") == 0) {
        if (!s.start.pending)
            tell_manager(s, line);
        become_ready(s);
    } else if (std::strcmp(line, "WATCHDOG=1") == 0) {
        watchdog_fed(s);
    } else if (std::strcmp(line, "WATCHDOG=trigger") == 0) {
        if (watchdog_triggered(s))
            return START_OVERDUE;
    } else if (std::strcmp(line, "RELOADING=1") == 0) {
        tell_manager(s, line);
    } else if (std::strcmp(line, "STOPPING=1") == 0) {
        if (!s.options.restart || s.stop.requested)
            tell_manager(s, line);
    } else if (std::strncmp(line, "STATUS=", 7) == 0) {
        tell_manager(s, line);
        std::snprintf(text, sizeof text, "%s: %s: %s\n", program_invocation_short_name, s.options.title, line + 7);
        (void)!write(STDERR_FILENO, text, std::strlen(text)); // a lost status line is no failure
    } else if (std::strncmp(line, "ERRNO=", 6) == 0) {
        const int error = std::atoi(line + 6);
        char reason[400];
        std::snprintf(reason, sizeof reason, "%s failed to start: %s", s.options.title, std::strerror(error));
        format_line(text, sizeof text, reason);
        return start_failed(s, text);
    }
    return START_TAKEN;
}

// A flood of refused notifications costs a line a second: the first is
// warned about at once, those that follow are counted until the pause
// after each warning is over.
void warn_refused(supervisor& s)
{
    report_refused_notifications(s.start.refused_count, s.start.refused_sender);
    s.start.refused_count = 0;
    change_watch(s, ARM_TIMER, REFUSED_TIMER, 1);
}

void refuse_notification(supervisor& s, uid_t sender)
{
    ++s.start.refused_count;
    s.start.refused_sender = sender == static_cast<uid_t>(-1) ? -1L : static_cast<long>(sender);
    if (!timer_armed(s.watches, REFUSED_TIMER))
        warn_refused(s);
}

// The outcome that counts of two: a failed start before a silent child.
start_outcome graver(start_outcome a, start_outcome b)
{
    if (a == START_FAILED || b == START_FAILED)
        return START_FAILED;
    return a == START_OVERDUE || b == START_OVERDUE ? START_OVERDUE : START_TAKEN;
}

// Up to most datagrams, each judged, the empty one too; the queue reports
// the rest again once what was ready before this report had its turn. A
// signal that comes during these reads waits for one turn more: the
// socket's next report was queued ahead of it when this one was taken.
start_outcome read_notifications(supervisor& s, int most)
{
    // The command can only notify once it runs: an exec report still
    // unread is taken first, so the start is known complete before what
    // the command says after it.
    start_outcome outcome = s.start.report_fd >= 0 ? read_exec_report(s) : START_TAKEN;
    for (int received = 0; received < most; ++received) {
        char datagram[4096];
        uid_t sender;
        const ssize_t length = notify_receive(s.start.notify_fd, datagram, sizeof datagram, &sender);
        if (length == -1) {
            if (errno != EAGAIN)
                warn("recvmsg");
            return outcome;
        }
        // Only the command's user and root speak for it; others may reach
        // the socket through a descriptor one of them handed on.
        if (sender != 0 && sender != s.start.notify_uid) {
            refuse_notification(s, sender);
            continue;
        }
        // Only the current child may say how the start goes.
        if (s.run.child_pid <= 0)
            continue;
        char* saveptr = nullptr;
        for (char* line = strtok_r(datagram, "\n", &saveptr); line != nullptr; line = strtok_r(nullptr, "\n", &saveptr))
            outcome = graver(outcome, notification_line(s, line));
    }
    return outcome;
}

// TMPDIR when it names a directory by an absolute path, else /tmp: the
// socket lives in a directory of its own, mode 0700 and owned by the
// command's user, so only that user and root reach the socket, even after
// the command switched to that user.
void make_notify_socket(supervisor& s)
{
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || base[0] != '/')
        base = "/tmp";
    if (std::snprintf(s.start.notify_dir, sizeof s.start.notify_dir, "%s/sentrel-notify.XXXXXX", base) >=
            static_cast<int>(sizeof s.start.notify_dir) ||
        mkdtemp(s.start.notify_dir) == nullptr) {
        s.start.notify_dir[0] = '\0';
        fail_and_exit(s, "mkdtemp");
    }
    // Handed to the command's user, the directory's entries become that
    // user's to replace: from here on it is reached through this handle.
    s.start.notify_dir_fd = open(s.start.notify_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (s.start.notify_dir_fd == -1)
        fail_and_exit(s, "open");
    // mkdtemp's mode is cut by the umask.
    if (fchmod(s.start.notify_dir_fd, 0700) == -1)
        fail_and_exit(s, "chmod");
    std::snprintf(s.start.notify_path, sizeof s.start.notify_path, "%s/%s", s.start.notify_dir, NOTIFY_SOCKET_NAME);
    s.start.notify_fd = notify_socket_open(s.start.notify_path);
    if (s.start.notify_fd == -1)
        fail_and_exit(s, "socket");
    change_watch(s, WATCH_READ, static_cast<std::uintptr_t>(s.start.notify_fd));

    s.start.notify_uid = geteuid();
    gid_t group = static_cast<gid_t>(-1);
    if (s.options.user != nullptr) {
        // An unknown user fails in the child, which reports it.
        const passwd* entry = getpwnam(s.options.user);
        if (entry != nullptr) {
            s.start.notify_uid = entry->pw_uid;
            group = entry->pw_gid;
        }
    }
    // A supervisor that may not give the directory away cannot switch
    // users either: the child reports that.
    if (s.start.notify_uid != geteuid() && fchown(s.start.notify_dir_fd, s.start.notify_uid, group) == -1 &&
        errno != EPERM)
        fail_and_exit(s, "chown");
}

} // namespace

void prepare_start(supervisor& s)
{
    s.start.supervisor_pid = getpid();
    if (s.options.notify_socket)
        make_notify_socket(s);
    s.start.pending = s.options.wait_start_secs >= 0 || uses_readiness(s);
}

bool open_start_channels(supervisor& s)
{
    s.start.exec_done = !s.start.pending;
    s.start.ready = !uses_readiness(s);
    s.start.alive_done = !s.start.pending || s.options.wait_start_secs <= 0;
    s.start.report_length = 0;
    s.start.run_failed = false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        warn("pipe");
        return false;
    }
    s.start.report_fd = ends[0];
    s.start.report_write_fd = ends[1];
    change_watch(s, WATCH_READ, static_cast<std::uintptr_t>(ends[0]));
    if (s.options.ready_fd >= 0) {
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            warn("pipe");
            close_start_channels(s);
            return false;
        }
        s.start.ready_read_fd = ends[0];
        s.start.ready_write_fd = ends[1];
        // The command gets a blocking descriptor, as it would from a peer.
        const int flags = fcntl(ends[1], F_GETFL);
        if (flags == -1 || fcntl(ends[1], F_SETFL, flags & ~O_NONBLOCK) == -1) {
            warn("fcntl");
            close_start_channels(s);
            return false;
        }
        change_watch(s, WATCH_READ, static_cast<std::uintptr_t>(ends[0]));
    }
    return true;
}

void start_plan(const supervisor& s, launch_plan& plan)
{
    for (const int fd : {s.start.report_fd, s.start.ready_read_fd, s.start.notify_fd})
        plan.close_fds[plan.close_count++] = fd;
    plan.report_fd = s.start.report_write_fd;
    plan.ready_write_fd = s.start.ready_write_fd;
    if (s.options.notify_socket)
        plan.notify_path = s.start.notify_path;
    plan.drop_notify_socket = s.manager.socket != nullptr && uses_readiness(s);
    plan.drop_manager_watchdog = s.manager.ping_ms > 0;
    plan.supervisor_pid = s.start.supervisor_pid;
}

void start_channels_forked(supervisor& s)
{
    close_if_open(s.start.report_write_fd);
    close_if_open(s.start.ready_write_fd);
    if (uses_readiness(s))
        change_watch(s, ARM_TIMER, READY_TIMER, s.options.ready_timeout_secs);
}

start_outcome start_event(supervisor& s, const event_record& event)
{
    const int fd = static_cast<int>(event.ident);
    if (event.filter == EVFILT_READ && fd >= 0) {
        if (fd == s.start.report_fd)
            return read_exec_report(s);
        if (fd == s.start.ready_read_fd) {
            read_ready_pipe(s);
            return START_TAKEN;
        }
        if (fd == s.start.notify_fd)
            return read_notifications(s, notifications_per_event);
        return START_NOT_OURS;
    }
    if (event.filter != EVFILT_TIMER)
        return START_NOT_OURS;
    if (event.ident == ALIVE_TIMER) {
        s.start.alive_done = true;
        check_started(s);
        return START_TAKEN;
    }
    if (event.ident == REFUSED_TIMER) {
        if (s.start.refused_count > 0)
            warn_refused(s);
        return START_TAKEN;
    }
    if (event.ident == READY_TIMER) {
        char reason[400];
        char line[512];
        std::snprintf(reason, sizeof reason, "%s not ready within %d seconds", s.options.title,
                      s.options.ready_timeout_secs);
        format_line(line, sizeof line, reason);
        return start_failed(s, line);
    }
    return START_NOT_OURS;
}

void take_notifications(supervisor& s)
{
    // The child is gone: whether it was to be stopped no longer matters.
    if (s.start.notify_fd >= 0)
        (void)read_notifications(s, notifications_left_at_end);
}

void start_child_ended(supervisor& s, int status)
{
    change_watch(s, DISARM_TIMER, READY_TIMER);
    // The child is gone, so is every writer of its report: what it holds
    // is all there is.
    if (s.start.report_fd >= 0)
        (void)read_exec_report(s); // the child is gone: nothing is left to stop
    if (s.start.exec_failed) {
        s.start.exec_failed = false;
        note_exec_failure(s.end, status);
    }
    if (!s.start.pending)
        return;
    char reason[400];
    const char* awaited = uses_readiness(s) ? "ready" : "running";
    if (WIFEXITED(status))
        std::snprintf(reason, sizeof reason, "%s exited with status %d before it was %s", s.options.title,
                      WEXITSTATUS(status), awaited);
    else
        std::snprintf(reason, sizeof reason, "%s was killed by signal %d before it was %s", s.options.title,
                      WTERMSIG(status), awaited);
    char line[512];
    format_line(line, sizeof line, reason);
    (void)start_failed(s, line); // likewise
}

void close_start_channels(supervisor& s)
{
    change_watch(s, DISARM_TIMER, ALIVE_TIMER);
    change_watch(s, DISARM_TIMER, READY_TIMER);
    close_watched(s, s.start.report_fd);
    close_watched(s, s.start.ready_read_fd);
    close_if_open(s.start.report_write_fd);
    close_if_open(s.start.ready_write_fd);
}
