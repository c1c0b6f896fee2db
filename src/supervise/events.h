// The supervisor's own lines about its child's runs (--log-events): their
// text, handed to the relay, which sends them to the destinations in use
// between the child's lines. Without --log-events nothing is written.
#pragma once

#include <sys/types.h>

#include "supervise/restart.h"

struct supervisor;

// Syslog priorities of event lines.
constexpr int EVENT_NOTICE = 5; // starts, stops, restarts, ordinary ends
constexpr int EVENT_ERR = 3;    // a child killed by a signal it was not sent by us

// One line "PROGRAM: " and the formatted text (cut to EVENT_LINE_MAX).
void log_event(supervisor& s, int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));

// "TITLE[PID] started".
void log_started(supervisor& s);

// "stopping TITLE[PID] (SIGNAL)", with the signal the stop sends first.
void log_stop(supervisor& s);

// How the last child ended after how long; with plan RESTART_AFTER_DELAY
// followed by "; restarting in N s" (and "(K of N)" under a limit).
void log_run_end(supervisor& s, restart_plan plan);

// "giving up after N restarts" (-C), or "giving up: N starts within SECS s"
// (--restart-limit).
void log_giving_up(supervisor& s);
