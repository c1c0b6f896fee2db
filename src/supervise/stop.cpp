// A stop follows the scope (scope.h) until nothing of it runs: the stop
// signal and SIGCONT first, SIGKILL when the stop timer runs out or a
// second request comes while it runs. What a child that ended on its own
// left behind is stopped the same way before the next run, never waited
// for without a limit.
#include "supervise/stop.h"

#include <cerrno>
#include <csignal>
#include <err.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/process_control.h"
#include "supervise/end.h"
#include "supervise/events.h"
#include "supervise/scope.h"
#include "supervise/record.h"
#include "supervise/watches.h"

namespace {

void drop_member_watch(supervisor& s)
{
    if (s.stop.member_fd < 0)
        return;
    // Missing once it fired; the handle goes either way.
    change_watch(s, UNWATCH_PROCESS_END, static_cast<std::uintptr_t>(s.stop.member_fd));
    (void)close(s.stop.member_fd); // a handle; its close has nothing to report
    s.stop.member_fd = -1;
    s.stop.member_pid = -1;
}

void ask_to_stop(supervisor& s)
{
    ask_scope_to_stop(s.options, s.run.child_pid, s.options.stop_signal, s.stop.reached);
}

// The stop of this run's child, the first time it is asked for: the stop
// signal and SIGCONT to its scope, the stop timer with --stop-timeout.
void begin_stop(supervisor& s)
{
    s.stop.stopping = true;
    s.stop.asked_with = s.options.stop_signal;
    // The child may be gone already; its end arrives as SIGCHLD. A stopped
    // child would hold the stop up for ever: SIGCONT lets the stop signal
    // act. A child that ended already left processes that have had the
    // stop signal.
    if (s.run.child_pid <= 0 || s.stop.child_ended)
        return;
    s.stop.signal_sent = true;
    log_stop(s);
    ask_to_stop(s);
    if (s.options.stop_timeout_secs > 0)
        change_watch(s, ARM_TIMER, STOP_TIMER, s.options.stop_timeout_secs);
}

void escalate_stop(supervisor& s, bool timed_out)
{
    change_watch(s, DISARM_TIMER, STOP_TIMER);
    const pid_t pid = s.stop.child_ended ? s.stop.member_pid : s.run.child_pid;
    if (timed_out)
        warnx("stop timeout (%ds) reached: pid %d still running, sending SIGKILL", stop_timeout_secs(s.options),
              static_cast<int>(pid));
    else
        warnx("second SIGTERM: pid %d still running, sending SIGKILL", static_cast<int>(pid));
    if (timed_out)
        log_event(s, EVENT_ERR, "%s[%d] still running after %d s, killed", s.options.title, static_cast<int>(pid),
                  stop_timeout_secs(s.options));
    s.stop.killing = true;
    signal_scope(s.options, s.run.child_pid, SIGKILL);
}

} // namespace

void prepare_scope(supervisor& s)
{
    // Descendants that leave the child's tree by a double fork must become
    // ours to be found and reaped.
    if (s.options.kill_scope == KILL_TREE && become_subreaper() == -1)
        fail_and_exit(s, "prctl");
    // Orphans of the command come to us to be reaped, as they would to the
    // first process of a container.
    if (s.options.foreground && become_subreaper() == -1)
        warn("prctl");
}

void request_stop(supervisor& s)
{
    s.stop.requested = true;
    note_stop_status(s.end);
}

void stop_child(supervisor& s)
{
    if (s.stop.stopping) {
        if (timer_armed(s.watches, STOP_TIMER))
            escalate_stop(s, false);
        return;
    }
    begin_stop(s);
}

void stop_failed_start(supervisor& s)
{
    // A stop under way goes on as it is.
    if (s.run.phase != RUN_CHILD || s.stop.stopping || s.run.child_pid <= 0)
        return;
    begin_stop(s);
}

void stop_timed_out(supervisor& s)
{
    escalate_stop(s, true);
}

scope_child reap_scope(supervisor& s)
{
    // Orphans the supervisor adopted are reaped as they end; the child
    // waits until its scope is empty. An end may bring what it left to the
    // supervisor: a process a stop's walk missed gets its signals now.
    reap_orphans(s.run.child_pid);
    if (s.stop.reached.began != 0 && !s.stop.killing)
        ask_to_stop(s);
    if (s.run.child_pid <= 0 || s.stop.child_ended)
        return CHILD_ENDED;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(s.run.child_pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
        if (errno != EINTR)
            warn("waitid");
        return CHILD_RUNS;
    }
    if (info.si_pid != s.run.child_pid)
        return CHILD_RUNS;
    s.stop.child_ended = true;
    return CHILD_ENDED_NOW;
}

void stop_leftovers(supervisor& s)
{
    pid_t member = -1;
    int handle = -1;
    const member_search found = find_running_member(s.options, s.run.child_pid, &member, &handle);
    if (found == MEMBER_RUNS)
        (void)close(handle); // only asked whether one runs
    if (found != MEMBER_NONE)
        ask_to_stop(s);
}

bool member_ended(supervisor& s)
{
    if (!s.stop.child_ended)
        return false;
    drop_member_watch(s);
    pid_t member = -1;
    int handle = -1;
    const member_search found = find_running_member(s.options, s.run.child_pid, &member, &handle);
    if (found != MEMBER_NONE) {
        // Whatever started since SIGKILL went out gets it as well.
        if (s.stop.killing)
            signal_scope(s.options, s.run.child_pid, SIGKILL);
        // Unsure, there is nothing to watch: the next SIGCHLD, or the stop
        // timer, looks again; nothing is taken for ended meanwhile.
        if (found == MEMBER_RUNS) {
            s.stop.member_fd = handle;
            s.stop.member_pid = member;
            change_watch(s, WATCH_PROCESS_END, static_cast<std::uintptr_t>(handle));
        }
        return false;
    }
    // Nothing of the scope runs any more: the child may go.
    int status = 0;
    while (waitpid(s.run.child_pid, &status, 0) == -1 && errno == EINTR) {
    }
    s.stop.child_status = status;
    change_watch(s, DISARM_TIMER, STOP_TIMER);
    s.stop.child_ended = false;
    s.stop.killing = false;
    return true;
}

bool settle_scope(supervisor& s)
{
    if (member_ended(s))
        return true;
    if (s.stop.child_ended && !timer_armed(s.watches, STOP_TIMER) && !s.stop.killing)
        change_watch(s, ARM_TIMER, STOP_TIMER, stop_timeout_secs(s.options));
    return false;
}

void end_stop(supervisor& s)
{
    change_watch(s, DISARM_TIMER, STOP_TIMER);
    drop_member_watch(s);
    forget_reached(s.stop.reached);
    s.stop.killing = false;
    s.stop.stopping = false;
}
