// Supervision: relay of the child's output, the per-run cycle, restarts and
// the supervisor's end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/event_queue.h"
#include "supervise/relay.h"
#include "supervise/run_state.h"

// Syslog priorities of event lines.
constexpr int EVENT_NOTICE = 5; // starts, stops, restarts, ordinary ends
constexpr int EVENT_ERR = 3;    // a child killed by a signal it was not sent by us

// Timers of the supervisor's queue.
constexpr std::uintptr_t RESTART_TIMER = 0; // the delay before the next run
constexpr std::uintptr_t DRAIN_TIMER = 1;   // how long the end of a run waits for destinations
constexpr int DRAIN_TIMEOUT_SECS = 5;       // that wait, from the child's end
constexpr std::uintptr_t STOP_TIMER = 2;    // how long a stop waits before SIGKILL
constexpr int LEFTOVER_TIMEOUT_SECS = 10;   // that wait for what a child left, without --stop-timeout
constexpr std::uintptr_t ALIVE_TIMER = 3;   // --wait-start: how long the command must live
constexpr std::uintptr_t READY_TIMER = 4;   // --ready-timeout

// Watches for room where a destination waits; reads from the pipe only
// while none waits, so a full pipe holds the child back, not the loop.
void follow_relay(run_state& state);

// With --log-events: one line "PROGRAM: " and the formatted text to the
// destinations in use, syslog with priority (EVENT_NOTICE, EVENT_ERR).
void log_event(run_state& state, int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The line for how the child with wait status ended after its run, followed
// by tail (the restart to come, or nothing).
void log_child_end(run_state& state, pid_t child, int wait_status, const char* tail);

// Monotonic clock in nanoseconds.
std::int64_t monotonic_ns();

// Marks the child's own end as seen now, the first time only: the clean-up
// of what it left and the drain of its output are not part of its run.
void note_run_ended(run_state& state);

// How long the current run lasted: from the fork to the child's own end, or
// to now while that has not been seen.
std::int64_t run_length_ns(const run_state& state);

// Whether the policy restarts after the last child's end
// (child_wait_status): --fatal-status never, else by --restart-on.
bool restart_wanted(const run_state& state);

// "stopping TITLE[PID] (SIGNAL)", with the signal the stop sends first.
void log_stop(run_state& state);

// Before the first run: with the tree scope the supervisor adopts the
// orphans of its descendants. Fails the supervisor if it cannot.
void prepare_stop_scope(run_state& state);

// SIGTERM while the child runs: the stop signal and SIGCONT to the scope,
// and the stop timer when --stop-timeout was given.
void begin_stop(run_state& state);

// The stop timer fired (timed_out) or a second SIGTERM came while it ran:
// one warning naming the pid, then SIGKILL to the scope.
void escalate_stop(run_state& state, bool timed_out);

// SIGCHLD with a group or tree scope: reaps adopted orphans and notes the
// child's end without reaping it. A child that ended on its own has what
// it left stopped (the stop signal, SIGCONT, the stop timer or
// LEFTOVER_TIMEOUT_SECS). True once the child is reaped because nothing of
// its scope runs any more; the run then ends as after any child's end.
bool reap_scope(run_state& state);

// After the child ended, when the watched member ended or SIGKILL went
// out: true (the child reaped) when nothing of the scope runs; otherwise
// watches one member that does and returns false.
bool stop_settled(run_state& state);

// The child is gone: no stop timer or member watch outlives its run.
void end_stop(run_state& state);

// Event queue, signal watches, then one run after another, until the
// supervisor ends. Never returns.
[[noreturn]] void supervise(run_state& state);

// Starts a run: a pipe, a fork, the child launched. A failed pipe or fork
// warns and goes on to end_of_run as a run without a child.
void start_run(run_state& state);

// After a run (child_existed is false after a failed pipe or fork): clears
// the child pidfile and starts the restart delay on the queue, or ends the
// supervisor when no restart is wanted.
void end_of_run(run_state& state, bool child_existed);

// When the restart delay is over: applies the limit, then returns to start
// the next run or ends the supervisor.
void restart_after_delay(run_state& state);

// Once, before the first run: the notify socket, the service manager's
// socket to tell, and the first start marked as awaited when --wait-start
// or readiness asks for it. Failures end the supervisor.
void prepare_start(run_state& state);

// Before a run's fork: the exec report (while a start is awaited) and the
// readiness pipe, their read ends watched. False, with a warning, when they
// cannot be made.
bool open_start_channels(run_state& state);

// In the supervisor after the fork: the child's ends closed, the ready
// timeout armed.
void start_channels_forked(run_state& state);

// Handles an event on the start's descriptors or timers; false when the
// event is none of theirs.
bool start_event(run_state& state, const event_record& event);

// The child was reaped with wait status: an awaited start has failed.
void start_child_ended(run_state& state, int status);

// Closes the run's start descriptors and stops its timers.
void close_start_channels(run_state& state);

// A stop was asked for (SIGTERM, or SIGINT in the foreground): the status
// the foreground supervisor ends with when no child runs.
void note_stop_request(run_state& state);

// The foreground status for a child that ended with wait status.
void note_child_status(run_state& state, int status);

// At the supervisor's end: a start still awaited is reported as failed to
// the caller; the notify socket and its directory go.
void end_start(run_state& state);

// Lets the invoking process exit: closes caller_report_fd if it is open.
void release_caller(run_state& state);

// Closes what the record holds (queue, output file, pipe ends, syslog),
// removes the child and then the supervisor pidfile, and exits with status 1.
[[noreturn]] void release_and_exit(run_state& state);

// The supervisor's end after a failure: the warning, then release_and_exit.
[[noreturn]] void fail_and_exit(run_state& state, const char* what);

// Arms the one-shot timer ident to fire seconds from now; a failure ends
// the supervisor ("failed to register timer").
void arm_timer(run_state& state, std::uintptr_t ident, std::int64_t seconds);
