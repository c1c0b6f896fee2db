// The supervisor's own lines about its child's runs (--log-events): their
// text, handed to the relay, which sends them to the destinations in use
// between the child's lines. Without --log-events nothing is written but
// the failures of starts, which are always told.
#pragma once

#include <sys/types.h>

#include "supervise/restart.h"

struct supervisor;

// Syslog priorities of event lines.
constexpr int EVENT_NOTICE = 5; // starts, stops, restarts, ordinary ends
constexpr int EVENT_ERR = 3;    // a failed start, a child killed by a signal not sent by us, giving up

// One line "PROGRAM: " and the formatted text (cut to EVENT_LINE_MAX).
void log_event(supervisor& s, int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));

// "TITLE[PID] started".
void log_started(supervisor& s);

// "stopping TITLE[PID] (SIGNAL)", with the signal the stop sends first.
void log_stop(supervisor& s);

// How the last child ended after how long; with plan RESTART_AFTER_DELAY
// followed by "; restarting in N s" (and "(K of N)" under a limit); with
// RESTART_FATAL the end is followed by ", a fatal status: not restarting"
// and the length put in parentheses after it. At notice, but at err for a
// run whose start failed and for a death by a signal other than the stop's
// (or its SIGKILL).
void log_run_end(supervisor& s, restart_plan plan);

// "giving up after N restarts" (-C), or "giving up: N starts within SECS s"
// (--restart-limit).
void log_giving_up(supervisor& s);

// A failure line a start reported ("PROGRAM: REASON", as the child wrote
// it), with or without --log-events, where the child's standard error would
// have shown it: among the relayed lines (syslog at err) when it is
// captured, else on the supervisor's standard error.
void tell_start_failure(supervisor& s, const char* line);

// The same place: "TITLE failed to start N more times: REASON", for a
// failure (as tell_start_failure had it) that came count times more.
void tell_failure_repeats(supervisor& s, const char* failure, long count);
