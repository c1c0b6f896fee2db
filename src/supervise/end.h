// The supervisor's end: the status a supervisor in the foreground exits
// with, and the orderly release of all it holds. It calls nothing of the
// supervisor above it, so that a failure anywhere ends here without a call
// going back up. Once the supervisor took the hand-over, only the end
// changes it.
#pragma once

#include "options/options.h"

constexpr int DRAIN_TIMEOUT_SECS = 5; // how long the end of a run, or of the supervisor, waits for destinations to take the child's last output

struct ending;
struct hand_over;
struct stop_record;
struct supervisor;

// A stop was asked for: a clean end (0), unless a failure decided the status.
void note_stop_status(ending& end);

// A child ended with wait_status: its exit status, or 128 + its signal; 0
// when a requested stop was obeyed (exit 0, or death by the signal it was
// asked to stop with).
void note_child_status(ending& end, int wait_status, const stop_record& stop);

// The start failed, or the supervisor cannot go on: status 1 for good.
void note_failure(ending& end);

// The child that reported a failed start ended with wait_status: when it
// exited with 127 or 126 (a command not found, or found and not executable,
// as a child in the foreground tells them), that status for good.
void note_exec_failure(ending& end, int wait_status);

// Tells the caller that waits for the start why it failed: line, as it is,
// through caller_report_fd (the caller then exits with 1 once let go), or
// on standard error when none waits.
void tell_caller(supervisor& s, const char* line);

// Lets the invoking process exit: closes caller_report_fd if it is open.
void release_caller(supervisor& s);

// Stops what still runs of the child's scope, without the queue (the stop
// signal and SIGCONT unless a stop sent them, SIGKILL after the stop
// timeout), relaying its output meanwhile and then what the pipes hold (for
// at most DRAIN_TIMEOUT_SECS); closes what the supervisor holds (queue,
// pipes, destinations), tells a caller still waiting for the start that it
// was not started, removes the notify socket, then the child and the
// supervisor pidfile, and exits: in the foreground with the status, else
// with 1.
[[noreturn]] void release_and_exit(supervisor& s);

// The supervisor's end after a failure: the warning (warn, with errno),
// then release_and_exit with status 1.
[[noreturn]] void fail_and_exit(supervisor& s, const char* what);

// Start-up's end before any supervision: closes what held holds, removes
// the pidfiles and exits with status 1.
[[noreturn]] void release_hand_over_and_exit(const sentrel_options& options, hand_over& held);
