#include "supervise/end.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/detach.h"
#include "host/event_queue.h"
#include "host/listen_socket.h"
#include "host/log_socket.h"
#include "host/pidfile.h"
#include "host/terminal.h"
#include "supervise/notify_socket.h"
#include "supervise/record.h"
#include "supervise/relay.h"
#include "supervise/start_watch.h"

namespace {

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
    // The terminal goes back to the supervisor's group, which its caller
    // (a shell) expects to hold it at the end, unless it has another.
    const pid_t last_child = s.run.child_pid > 0 ? s.run.child_pid : s.run.ended_pid;
    if (s.held.terminal_fd >= 0 && last_child > 0)
        (void)take_terminal_from(s.held.terminal_fd, last_child); // ending: nothing better to do
    // The relay still takes it.
    tell_failure_count(s);
    if (s.watches.queue_fd >= 0)
        (void)kqueue_close(s.watches.queue_fd);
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
