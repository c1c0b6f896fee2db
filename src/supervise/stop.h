// Stopping for sure: the stop signal and SIGCONT to the child's scope, the
// stop timer and SIGKILL; with a group or tree scope the child stays
// unreaped until nothing of its scope runs.
#pragma once

struct supervisor;

// What reap_scope found of the child.
enum scope_child {
    CHILD_RUNS,       // it has not ended (or cannot be asked)
    CHILD_ENDED_NOW,  // its end was seen just now
    CHILD_ENDED,      // it had ended before, or there is none
};

// Before the first run: with the tree scope the supervisor adopts the
// orphans of its descendants (a failure ends it); in the foreground it does
// so too, as the first process of a container would (a failure is warned
// about).
void prepare_scope(supervisor& s);

// A stop was asked for (SIGTERM, or SIGINT in the foreground): noted, and
// the foreground status becomes that of a clean end.
void request_stop(supervisor& s);

// The stop of the running child (a requested one, or the watchdog's): the
// first time the stop signal and SIGCONT to its scope and the stop timer
// with --stop-timeout; while the stop timer runs, SIGKILL now.
void stop_child(supervisor& s);

// An awaited start failed while the child runs: stopped as a requested
// stop stops it (the stop signal and SIGCONT to its scope, the stop timer
// with --stop-timeout), unless a stop is under way already.
void stop_failed_start(supervisor& s);

// STOP_TIMER: one warning naming the pid, then SIGKILL to the scope.
void stop_timed_out(supervisor& s);

// SIGCHLD with a group or tree scope: reaps the orphans the supervisor
// adopted, gives a process of the scope that a stop's walk missed its
// signals, and notes the child's end without reaping it.
scope_child reap_scope(supervisor& s);

// The child ended on its own: what it left gets the stop signal and SIGCONT.
void stop_leftovers(supervisor& s);

// After SIGCHLD, once the child ended: true (the child reaped, its status in
// child_status) when nothing of its scope runs; otherwise watches one
// member that does, and limits how long the rest may run (the stop timer,
// or LEFTOVER_TIMEOUT_SECS), and returns false; also when it cannot tell
// whether one runs.
bool settle_scope(supervisor& s);

// The watched member ended: as settle_scope, without a new time limit.
bool member_ended(supervisor& s);

// The child is gone: no stop timer or member watch outlives its run.
void end_stop(supervisor& s);
