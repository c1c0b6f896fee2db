#include "supervise/end.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <initializer_list>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/detach.h"
#include "host/event_queue.h"
#include "host/listen_socket.h"
#include "host/log_socket.h"
#include "host/pidfile.h"
#include "host/process_control.h"
#include "host/terminal.h"
#include "supervise/events.h"
#include "supervise/failure_tally.h"
#include "supervise/notify_socket.h"
#include "supervise/record.h"
#include "supervise/relay.h"
#include "supervise/scope.h"

namespace {

// How often the end looks again when it has no handle to wait on (none
// could be had, or the search could not tell whether one runs).
constexpr int LOOK_AGAIN_MS = 100;

void close_if_open(int fd)
{
    // The process is ending; a failed close changes nothing for it.
    if (fd >= 0)
        (void)close(fd);
}

// A start still awaited is reported as failed: the caller (or, in the
// foreground, standard error) learns that the command was not started.
void end_start(supervisor& s)
{
    if (!s.start.pending)
        return;
    char reason[400];
    char line[512];
    std::snprintf(reason, sizeof reason, "%s was not started", s.options.title);
    std::snprintf(line, sizeof line, "%s: %s\n", program_invocation_short_name, reason);
    note_failure(s.end);
    tell_caller(s, line);
}

std::int64_t monotonic_ms()
{
    timespec now;
    // The monotonic clock exists on every host the program builds for.
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Whether the child has ended; it is not reaped: with a group or tree scope
// its id holds the group until nothing of the scope runs.
bool child_has_ended(pid_t child)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// The run's pipes as the end reads them: one at its end of file is done.
struct end_pipes {
    bool output_done = false;
    bool error_done = false;
};

// Waits at most timeout_ms for handle (a process handle, -1 none) to show
// its process ended, relaying the child's output meanwhile as far as the
// destinations take it without waiting: the pipes are read while no
// destination waits for room, else the waiting ones are watched for room.
void wait_relaying(supervisor& s, int handle, int timeout_ms, end_pipes& pipes)
{
    pollfd watched[6];
    nfds_t count = 0;
    if (handle >= 0)
        watched[count++] = pollfd{handle, POLLIN, 0};
    const unsigned waiting = relay_waiting(s);
    if (waiting == 0) {
        if (s.run.pipe_read_fd >= 0 && !pipes.output_done)
            watched[count++] = pollfd{s.run.pipe_read_fd, POLLIN, 0};
        if (s.run.error_read_fd >= 0 && !pipes.error_done)
            watched[count++] = pollfd{s.run.error_read_fd, POLLIN, 0};
    } else {
        for (const unsigned sink : {SINK_FILE, SINK_LOG, SINK_STDOUT}) {
            const int fd = (waiting & sink) ? relay_sink_fd(s, sink) : -1;
            if (fd >= 0)
                watched[count++] = pollfd{fd, POLLOUT, 0};
        }
    }
    // Interrupted, it is simply looked at again.
    if (poll(watched, count, timeout_ms) <= 0)
        return;
    for (nfds_t i = 0; i < count; ++i) {
        if (watched[i].revents == 0 || watched[i].fd == handle)
            continue;
        if (watched[i].events == POLLOUT)
            (void)relay_resume(s); // what it could not take waits on
        else if (watched[i].fd == s.run.pipe_read_fd)
            pipes.output_done = !relay_output(s);
        else
            pipes.error_done = !relay_error_output(s);
    }
}

// Waits at most seconds for the child and then whatever of its scope runs
// to end, relaying the output meanwhile: true once nothing runs, false at
// the time limit with the one still running in *running.
bool scope_ended_within(supervisor& s, int seconds, end_pipes& pipes, pid_t* running)
{
    const pid_t child = s.run.child_pid;
    const std::int64_t deadline = monotonic_ms() + static_cast<std::int64_t>(seconds) * 1000;
    // The child is ours until it is reaped: a handle on it names it. Without
    // one it is looked at again and again.
    const int child_handle = pidfd_of(child);
    bool ended = false;
    for (;;) {
        *running = child;
        int member_handle = -1;
        const bool child_ended = child_has_ended(child);
        if (child_ended) {
            if (s.options.kill_scope == KILL_PROCESS) {
                ended = true;
                break;
            }
            const member_search found = find_running_member(s.options, child, running, &member_handle);
            if (found == MEMBER_NONE) {
                ended = true;
                break;
            }
        }
        const int handle = child_ended ? member_handle : child_handle;
        const std::int64_t left = deadline - monotonic_ms();
        if (left > 0)
            wait_relaying(s, handle, static_cast<int>(handle >= 0 || left < LOOK_AGAIN_MS ? left : LOOK_AGAIN_MS),
                          pipes);
        if (member_handle >= 0)
            (void)close(member_handle); // a handle; its close has nothing to report
        if (left <= 0)
            break;
    }
    if (child_handle >= 0)
        (void)close(child_handle); // likewise
    return ended;
}

// What still runs of the child's scope as the supervisor ends, stopped
// without the queue (which may be what failed): the stop signal and
// SIGCONT unless a stop sent them, SIGKILL after the stop timeout unless it
// went out already, each followed by a bounded wait while the output is
// relayed. Nothing a stop said already is said again.
void stop_what_runs(supervisor& s)
{
    const pid_t child = s.run.child_pid;
    if (s.run.phase != RUN_CHILD || child <= 0)
        return;
    end_pipes pipes;
    pid_t running = child;
    if (!s.stop.killing) {
        if (s.stop.reached.began == 0) {
            log_stop(s);
            ask_scope_to_stop(s.options, child, s.options.stop_signal, s.stop.reached);
        }
        const int timeout = stop_timeout_secs(s.options);
        if (scope_ended_within(s, timeout, pipes, &running))
            return;
        warnx("stop timeout (%ds) reached: pid %d still running, sending SIGKILL", timeout, static_cast<int>(running));
    }
    signal_scope(s.options, child, SIGKILL);
    // Only a process stuck in the kernel outlives SIGKILL for long.
    if (!scope_ended_within(s, LEFTOVER_TIMEOUT_SECS, pipes, &running))
        warnx("pid %d still running after SIGKILL", static_cast<int>(running));
}

// What the pipes hold when the supervisor ends is relayed as at the end of
// a run: destinations without room are waited for up to the drain's time
// limit, then given up with a warning of what they lost.
void relay_what_is_left(supervisor& s)
{
    if (s.run.pipe_read_fd < 0 && s.run.error_read_fd < 0)
        return;
    begin_drain(s);
    const std::int64_t deadline = monotonic_ms() + DRAIN_TIMEOUT_SECS * 1000;
    end_pipes drained_alone{true, true}; // the drain reads them itself
    while (!drain_output(s)) {
        const std::int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            relay_drop(s);
            return;
        }
        wait_relaying(s, -1, static_cast<int>(left), drained_alone);
    }
}

// What start-up acquired, the pidfiles last: whoever waits for their removal
// finds everything else done.
void release_hand_over(const sentrel_options& options, hand_over& held)
{
    close_if_open(held.output_file_fd);
    close_if_open(held.start_dir_fd);
    close_if_open(held.terminal_fd);
    if (options.send_to_syslog)
        log_close();
    env_release(held.env_file_entries);
    // A socket file left behind is only untidy: the next start replaces it.
    for (std::size_t i = 0; i < held.listen_count; ++i)
        (void)listen_socket_close(held.listen_sockets[i]);
    // Removal failures are ignored: the exit status is decided already.
    (void)pidfile_remove(held.child_pidfile_handle);
    (void)pidfile_remove(held.supervisor_pidfile_handle);
}

} // namespace

void note_stop_status(ending& end)
{
    if (!end.status_fixed)
        end.status = 0;
}

void note_child_status(ending& end, int wait_status, const stop_record& stop)
{
    if (end.status_fixed)
        return;
    int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    // A stop that was asked for and obeyed is a clean end.
    if (stop.requested &&
        (code == 0 || (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == stop.asked_with)))
        code = 0;
    end.status = code;
}

void note_failure(ending& end)
{
    end.status = 1;
    end.status_fixed = true;
}

void note_exec_failure(ending& end, int wait_status)
{
    if (!WIFEXITED(wait_status) || (WEXITSTATUS(wait_status) != 127 && WEXITSTATUS(wait_status) != 126))
        return;
    end.status = WEXITSTATUS(wait_status);
    end.status_fixed = true;
}

void tell_caller(supervisor& s, const char* line)
{
    if (s.held.caller_report_fd >= 0)
        (void)report_to_caller(s.held.caller_report_fd, line); // a caller that is gone needs no reason
    else
        (void)!write(STDERR_FILENO, line, std::strlen(line)); // nothing to do if stderr is gone
}

void release_caller(supervisor& s)
{
    if (s.held.caller_report_fd >= 0) {
        // Only the caller's wait hangs on it; nothing to do if it fails.
        (void)close(s.held.caller_report_fd);
        s.held.caller_report_fd = -1;
    }
}

void release_and_exit(supervisor& s)
{
    // Told while the relay still takes it as any line.
    tell_failure_count(s);
    // Of no more use whatever brought the end; its descriptors go first,
    // so the stop has room for its handles.
    if (s.watches.queue_fd >= 0)
        (void)kqueue_close(s.watches.queue_fd);
    s.watches.queue_fd = -1;
    // A child that still runs keeps the terminal while it is stopped, so
    // that its last words to it do not stop it instead.
    stop_what_runs(s);
    relay_what_is_left(s);
    // The terminal goes back to the supervisor's group, which its caller
    // (a shell) expects to hold it at the end, unless it has another.
    const pid_t last_child = s.run.child_pid > 0 ? s.run.child_pid : s.run.ended_pid;
    if (s.held.terminal_fd >= 0 && last_child > 0)
        (void)take_terminal_from(s.held.terminal_fd, last_child); // ending: nothing better to do
    release_relay(s);
    close_if_open(s.run.pipe_read_fd);
    close_if_open(s.run.pipe_write_fd);
    close_if_open(s.run.error_read_fd);
    close_if_open(s.run.error_write_fd);
    end_start(s);
    // No refusal goes untold.
    if (s.start.refused_count > 0)
        report_refused_notifications(s.start.refused_count, s.start.refused_sender);
    remove_notify_socket(s.start.notify_fd, s.start.notify_dir_fd, s.start.notify_dir);
    env_release(s.run.env_file_entries);
    release_hand_over(s.options, s.held);
    // Only a supervisor in the foreground tells how its command ended; the
    // caller of a detached one learnt what it could at the start.
    std::exit(s.options.foreground ? s.end.status : 1);
}

void fail_and_exit(supervisor& s, const char* what)
{
    warn("%s", what);
    note_failure(s.end);
    release_and_exit(s);
}

void release_hand_over_and_exit(const sentrel_options& options, hand_over& held)
{
    release_hand_over(options, held);
    std::exit(1);
}
