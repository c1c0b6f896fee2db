// The start of a run as the supervisor follows it: whether the command was
// executed, whether it said it is ready, whether it lived long enough; for
// the first run the outcome that the waiting caller, or the service manager
// of a supervisor in the foreground, learns.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/detach.h"
#include "host/event_queue.h"
#include "host/notify.h"
#include "supervise/supervise.h"

namespace {

constexpr int notifications_per_event = 8;         // datagrams read per event on the notify socket, at most
constexpr const char* notify_socket_name = "notify"; // the socket's name in its directory

bool uses_readiness(const run_state& state)
{
    return state.options.ready_fd >= 0 || state.options.notify_socket;
}

void change(run_state& state, std::uintptr_t ident, std::int16_t filter, std::uint16_t flags, std::int64_t data = 0)
{
    event_record record;
    record.ident = ident;
    record.filter = filter;
    record.flags = flags;
    if (filter == EVFILT_TIMER) {
        record.fflags = NOTE_SECONDS;
        record.data = data;
    }
    if (kevent(state.event_queue_fd, &record, 1, nullptr, 0, nullptr) == -1)
        fail_and_exit(state, filter == EVFILT_TIMER ? "failed to register timer" : "failed to register kevent");
}

void stop_timer(run_state& state, std::uintptr_t ident, bool& armed)
{
    if (armed)
        change(state, ident, EVFILT_TIMER, EV_DELETE);
    armed = false;
}

// Closes a watched read end; the watch goes first, unless the queue dropped
// it at the hang-up already.
void close_watched(run_state& state, int& fd)
{
    if (fd < 0)
        return;
    event_record record;
    record.ident = static_cast<std::uintptr_t>(fd);
    record.filter = EVFILT_READ;
    record.flags = EV_DELETE;
    (void)kevent(state.event_queue_fd, &record, 1, nullptr, 0, nullptr); // fails only for a dropped watch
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

void stop_starting_child(run_state& state)
{
    if (state.phase != PHASE_RUNNING || state.child_pid <= 0)
        return;
    state.phase = PHASE_STOPPING;
    state.start.stop_signal = SIGTERM;
    // As for a SIGTERM to the supervisor: a stopped child must go on to die.
    (void)kill(state.child_pid, SIGTERM);
    (void)kill(state.child_pid, SIGCONT);
}

// The awaited start failed: the caller (or, in the foreground, standard
// error) gets the reason, nothing restarts, and the supervisor ends with
// status 1 once the child is gone. The caller is let go only by that end,
// so it returns when the pidfiles are removed and nothing runs any more.
void start_failed(run_state& state, const char* line)
{
    if (!state.start.pending) {
        // A later run: nobody waits on it; the reason is only logged.
        (void)!write(STDERR_FILENO, line, std::strlen(line));
        return;
    }
    state.start.pending = false;
    state.start.failed = true;
    state.start.exit_status = 1;
    state.restart_child = false;
    stop_timer(state, ALIVE_TIMER, state.start.alive_timer);
    stop_timer(state, READY_TIMER, state.start.ready_timer);
    if (state.caller_report_fd >= 0)
        (void)report_to_caller(state.caller_report_fd, line); // a caller that is gone needs no reason
    else
        (void)!write(STDERR_FILENO, line, std::strlen(line)); // nothing to do if stderr is gone
    stop_starting_child(state);
}

void tell_manager(run_state& state, const char* message)
{
    if (state.start.manager_socket != nullptr && notify_send(state.start.manager_socket, message) == -1)
        warn("notify %s", state.start.manager_socket);
}

void check_started(run_state& state)
{
    if (!state.start.exec_done || !state.start.ready || !state.start.alive_done)
        return;
    stop_timer(state, READY_TIMER, state.start.ready_timer);
    if (!state.start.pending) {
        if (uses_readiness(state) && state.child_pid > 0)
            warnx("%s[%d] ready", state.options.title, static_cast<int>(state.child_pid));
        return;
    }
    state.start.pending = false;
    release_caller(state);
    tell_manager(state, "READY=1");
}

void become_ready(run_state& state)
{
    if (state.start.ready)
        return;
    state.start.ready = true;
    check_started(state);
}

void exec_reported(run_state& state)
{
    close_watched(state, state.start.report_fd);
    if (state.start.report_length > 0) {
        state.start.report_text[state.start.report_length] = '\0';
        start_failed(state, state.start.report_text);
        return;
    }
    state.start.exec_done = true;
    if (state.options.wait_start_secs > 0 && state.start.pending) {
        arm_timer(state, ALIVE_TIMER, state.options.wait_start_secs);
        state.start.alive_timer = true;
    } else {
        state.start.alive_done = true;
    }
    check_started(state);
}

// What the child writes before the exec, if it fails; end of file with
// nothing is the exec.
void read_exec_report(run_state& state)
{
    for (;;) {
        const std::size_t room = sizeof state.start.report_text - 1 - state.start.report_length;
        char discard[64];
        char* into = room > 0 ? state.start.report_text + state.start.report_length : discard;
        const std::size_t size = room > 0 ? room : sizeof discard;
        const ssize_t length = read(state.start.report_fd, into, size);
        if (length > 0) {
            if (room > 0)
                state.start.report_length += static_cast<std::size_t>(length);
            continue;
        }
        if (length == -1 && errno == EINTR)
            continue;
        if (length == -1 && errno == EAGAIN)
            return;
        // End of file, or a pipe that cannot be read: the exec happened or
        // the child is gone, and its end tells the rest.
        exec_reported(state);
        return;
    }
}

void read_ready_pipe(run_state& state)
{
    char bytes[256];
    for (;;) {
        const ssize_t length = read(state.start.ready_read_fd, bytes, sizeof bytes);
        if (length > 0) {
            if (std::memchr(bytes, '\n', static_cast<std::size_t>(length)) != nullptr)
                become_ready(state);
            continue;
        }
        if (length == -1 && errno == EINTR)
            continue;
        if (length == -1 && errno == EAGAIN)
            return;
        // The command closed it: it can no longer say it is ready; the
        // timeout or its end decides.
        close_watched(state, state.start.ready_read_fd);
        return;
    }
}

void notification_line(run_state& state, const char* line)
{
    char text[600];
    if (std::strcmp(line, "READY=1") == 0) {
        become_ready(state);
    } else if (std::strncmp(line, "STATUS=", 7) == 0) {
        std::snprintf(text, sizeof text, "%s: %s: %s\n", program_invocation_short_name, state.options.title, line + 7);
        (void)!write(STDERR_FILENO, text, std::strlen(text)); // a lost status line is no failure
    } else if (std::strncmp(line, "ERRNO=", 6) == 0) {
        const int error = std::atoi(line + 6);
        char reason[400];
        std::snprintf(reason, sizeof reason, "%s failed to start: %s", state.options.title, std::strerror(error));
        format_line(text, sizeof text, reason);
        start_failed(state, text);
    }
}

// The refused notifications counted since the last warning, in one line.
void report_refused(run_state& state)
{
    if (state.start.refused_count == 1)
        warnx("notification from uid %ld refused", state.start.refused_sender);
    else
        warnx("%ld notifications refused, the last from uid %ld", state.start.refused_count,
              state.start.refused_sender);
    state.start.refused_count = 0;
}

// A flood of refused notifications costs a line a second: the first is
// warned about at once, those that follow are counted until the pause
// after each warning is over.
void warn_refused(run_state& state)
{
    report_refused(state);
    arm_timer(state, REFUSED_TIMER, 1);
    state.start.refused_timer = true;
}

void refuse_notification(run_state& state, uid_t sender)
{
    ++state.start.refused_count;
    state.start.refused_sender = sender == static_cast<uid_t>(-1) ? -1L : static_cast<long>(sender);
    if (!state.start.refused_timer)
        warn_refused(state);
}

// Up to notifications_per_event datagrams, each judged, the empty one too;
// the queue reports the rest again, after signals and pipes had their turn.
void read_notifications(run_state& state)
{
    for (int received = 0; received < notifications_per_event; ++received) {
        char datagram[4096];
        uid_t sender;
        const ssize_t length = notify_receive(state.start.notify_fd, datagram, sizeof datagram, &sender);
        if (length == -1) {
            if (errno != EAGAIN)
                warn("recvmsg");
            return;
        }
        // Only the command's user and root speak for it; others may reach
        // the socket through a descriptor one of them handed on.
        if (sender != 0 && sender != state.start.notify_uid) {
            refuse_notification(state, sender);
            continue;
        }
        // Only the current child may say how the start goes.
        if (state.child_pid <= 0)
            continue;
        char* saveptr = nullptr;
        for (char* line = strtok_r(datagram, "\n", &saveptr); line != nullptr; line = strtok_r(nullptr, "\n", &saveptr))
            notification_line(state, line);
    }
}

// TMPDIR when it names a directory by an absolute path, else /tmp: the
// socket lives in a directory of its own, mode 0700 and owned by the
// command's user, so only that user and root reach the socket, even after
// the command switched to that user.
void make_notify_socket(run_state& state)
{
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || base[0] != '/')
        base = "/tmp";
    if (std::snprintf(state.start.notify_dir, sizeof state.start.notify_dir, "%s/sentrel-notify.XXXXXX", base) >=
            static_cast<int>(sizeof state.start.notify_dir) ||
        mkdtemp(state.start.notify_dir) == nullptr) {
        state.start.notify_dir[0] = '\0';
        fail_and_exit(state, "mkdtemp");
    }
    // Handed to the command's user, the directory's entries become that
    // user's to replace: from here on it is reached through this handle.
    state.start.notify_dir_fd = open(state.start.notify_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (state.start.notify_dir_fd == -1)
        fail_and_exit(state, "open");
    // mkdtemp's mode is cut by the umask.
    if (fchmod(state.start.notify_dir_fd, 0700) == -1)
        fail_and_exit(state, "chmod");
    std::snprintf(state.start.notify_path, sizeof state.start.notify_path, "%s/%s", state.start.notify_dir,
                  notify_socket_name);
    state.start.notify_fd = notify_socket_open(state.start.notify_path);
    if (state.start.notify_fd == -1)
        fail_and_exit(state, "socket");
    change(state, static_cast<std::uintptr_t>(state.start.notify_fd), EVFILT_READ, EV_ADD);

    state.start.notify_uid = geteuid();
    gid_t group = static_cast<gid_t>(-1);
    if (state.options.user != nullptr) {
        // An unknown user fails in the child, which reports it.
        const passwd* entry = getpwnam(state.options.user);
        if (entry != nullptr) {
            state.start.notify_uid = entry->pw_uid;
            group = entry->pw_gid;
        }
    }
    // A supervisor that may not give the directory away cannot switch
    // users either: the child reports that.
    if (state.start.notify_uid != geteuid() && fchown(state.start.notify_dir_fd, state.start.notify_uid, group) == -1 &&
        errno != EPERM)
        fail_and_exit(state, "chown");
}

} // namespace

void prepare_start(run_state& state)
{
    state.start.supervisor_pid = getpid();
    if (state.options.foreground && uses_readiness(state)) {
        const char* manager = std::getenv("NOTIFY_SOCKET");
        if (manager != nullptr && manager[0] != '\0')
            state.start.manager_socket = manager;
    }
    if (state.options.notify_socket)
        make_notify_socket(state);
    state.start.pending = state.options.wait_start_secs >= 0 || uses_readiness(state);
}

bool open_start_channels(run_state& state)
{
    state.start.exec_done = !state.start.pending;
    state.start.ready = !uses_readiness(state);
    state.start.alive_done = !state.start.pending || state.options.wait_start_secs <= 0;
    state.start.report_length = 0;
    int ends[2];
    if (state.start.pending) {
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            warn("pipe");
            return false;
        }
        state.start.report_fd = ends[0];
        state.start.report_write_fd = ends[1];
        change(state, static_cast<std::uintptr_t>(ends[0]), EVFILT_READ, EV_ADD);
    }
    if (state.options.ready_fd >= 0) {
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            warn("pipe");
            close_start_channels(state);
            return false;
        }
        state.start.ready_read_fd = ends[0];
        state.start.ready_write_fd = ends[1];
        // The command gets a blocking descriptor, as it would from a peer.
        const int flags = fcntl(ends[1], F_GETFL);
        if (flags == -1 || fcntl(ends[1], F_SETFL, flags & ~O_NONBLOCK) == -1) {
            warn("fcntl");
            close_start_channels(state);
            return false;
        }
        change(state, static_cast<std::uintptr_t>(ends[0]), EVFILT_READ, EV_ADD);
    }
    return true;
}

void start_channels_forked(run_state& state)
{
    close_if_open(state.start.report_write_fd);
    close_if_open(state.start.ready_write_fd);
    if (uses_readiness(state)) {
        arm_timer(state, READY_TIMER, state.options.ready_timeout_secs);
        state.start.ready_timer = true;
    }
}

bool start_event(run_state& state, const event_record& event)
{
    const int fd = static_cast<int>(event.ident);
    if (event.filter == EVFILT_READ) {
        if (fd == state.start.report_fd && fd >= 0)
            read_exec_report(state);
        else if (fd == state.start.ready_read_fd && fd >= 0)
            read_ready_pipe(state);
        else if (fd == state.start.notify_fd && fd >= 0)
            read_notifications(state);
        else
            return false;
        return true;
    }
    if (event.filter != EVFILT_TIMER)
        return false;
    if (event.ident == ALIVE_TIMER && state.start.alive_timer) {
        state.start.alive_timer = false;
        state.start.alive_done = true;
        check_started(state);
        return true;
    }
    if (event.ident == REFUSED_TIMER && state.start.refused_timer) {
        state.start.refused_timer = false;
        if (state.start.refused_count > 0)
            warn_refused(state);
        return true;
    }
    if (event.ident == READY_TIMER && state.start.ready_timer) {
        state.start.ready_timer = false;
        char reason[400];
        char line[512];
        std::snprintf(reason, sizeof reason, "%s not ready within %d seconds", state.options.title,
                      state.options.ready_timeout_secs);
        format_line(line, sizeof line, reason);
        start_failed(state, line);
        return true;
    }
    return false;
}

void start_child_ended(run_state& state, int status)
{
    stop_timer(state, READY_TIMER, state.start.ready_timer);
    if (!state.start.pending)
        return;
    // The child is gone, so is every writer of its report: what it holds
    // is all there is.
    if (state.start.report_fd >= 0)
        read_exec_report(state);
    if (!state.start.pending)
        return;
    char reason[400];
    const char* awaited = uses_readiness(state) ? "ready" : "running";
    if (WIFEXITED(status))
        std::snprintf(reason, sizeof reason, "%s exited with status %d before it was %s", state.options.title,
                      WEXITSTATUS(status), awaited);
    else
        std::snprintf(reason, sizeof reason, "%s was killed by signal %d before it was %s", state.options.title,
                      WTERMSIG(status), awaited);
    char line[512];
    format_line(line, sizeof line, reason);
    start_failed(state, line);
}

void close_start_channels(run_state& state)
{
    stop_timer(state, ALIVE_TIMER, state.start.alive_timer);
    stop_timer(state, READY_TIMER, state.start.ready_timer);
    close_watched(state, state.start.report_fd);
    close_watched(state, state.start.ready_read_fd);
    close_if_open(state.start.report_write_fd);
    close_if_open(state.start.ready_write_fd);
}

void release_caller(run_state& state)
{
    if (state.caller_report_fd >= 0) {
        // Only the caller's wait hangs on it; nothing to do if it fails.
        (void)close(state.caller_report_fd);
        state.caller_report_fd = -1;
    }
}

void note_stop_request(run_state& state)
{
    state.start.stop_requested = true;
    if (!state.start.failed)
        state.start.exit_status = 0;
}

void note_child_status(run_state& state, int status)
{
    if (state.start.failed)
        return;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A stop that was asked for and obeyed is a clean end.
    if (state.start.stop_requested && (code == 0 || (WIFSIGNALED(status) && WTERMSIG(status) == state.start.stop_signal)))
        code = 0;
    state.start.exit_status = code;
}

void end_start(run_state& state)
{
    if (state.start.pending) {
        char line[512];
        char reason[400];
        std::snprintf(reason, sizeof reason, "%s was not started", state.options.title);
        format_line(line, sizeof line, reason);
        // The queue is closed by now: only the report is left to do.
        state.start.pending = false;
        state.start.exit_status = 1;
        if (state.caller_report_fd >= 0)
            (void)report_to_caller(state.caller_report_fd, line); // a caller that is gone needs no reason
        else
            (void)!write(STDERR_FILENO, line, std::strlen(line)); // nothing to do if stderr is gone
    }
    if (state.start.refused_count > 0)
        report_refused(state);
    if (state.start.notify_fd >= 0)
        (void)close(state.start.notify_fd); // the process ends
    state.start.notify_fd = -1;
    // Left behind they would only be untidy. The command's user may have
    // put a link in the directory's place: the socket goes through the
    // handle, and rmdir follows no link.
    if (state.start.notify_dir_fd >= 0) {
        (void)unlinkat(state.start.notify_dir_fd, notify_socket_name, 0);
        (void)close(state.start.notify_dir_fd); // only read from
        state.start.notify_dir_fd = -1;
    }
    if (state.start.notify_dir[0] != '\0')
        (void)rmdir(state.start.notify_dir);
}
