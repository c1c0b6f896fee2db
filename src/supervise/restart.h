// The restart policy: whether an ended run is followed by another, after
// which delay, and the limit. It decides and counts; the run acts on what
// it decided.
#pragma once

struct supervisor;

enum restart_plan {
    RESTART_NONE,        // the supervisor ends: no restart wanted, or none allowed
    RESTART_FATAL,       // the supervisor ends: the child's end is one of --fatal-status
    RESTART_AFTER_DELAY, // the next run comes after next_delay_secs
    RESTART_LAST_DELAY,  // the delay runs, then the limit ends the supervisor (-C without a policy)
    RESTART_GIVE_UP,     // the limit is reached: the supervisor gives up now
};

// After a run (child_existed is false after a failed pipe or fork): what
// comes next. A stop that was asked for, a failed start and --restart-on
// end it, an end in --fatal-status with RESTART_FATAL; a stable run
// (--stable) starts the count afresh. A restart that would be the (N+1)th
// start within the --restart-limit window gives up at once (rate_exceeded
// set).
restart_plan plan_restart(supervisor& s, bool child_existed);

// The delay is over: RESTART_AFTER_DELAY (counted under the limit) or
// RESTART_GIVE_UP.
restart_plan restart_due(supervisor& s);

// A child was started now, as --restart-limit counts starts.
void note_start(supervisor& s);
