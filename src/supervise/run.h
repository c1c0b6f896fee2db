// One run after another: the child forked with its pipes, reaped, what it
// left drained, the run ended; then the next run or the supervisor's end.
// Only run.cpp writes this record.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "launch/environment.h"

struct supervisor;

constexpr int DRAIN_TIMEOUT_SECS = 5; // how long the end of a run waits for destinations, from the child's end

enum run_phase {
    RUN_NONE,     // no run yet
    RUN_CHILD,    // a child runs (with a group or tree scope: or ended, unreaped, while its scope runs)
    RUN_DRAINING, // the child was reaped; what it left in the pipes is relayed
    RUN_ENDED,    // between runs: the restart delay runs (or the supervisor ends)
};

// Descriptors are -1 when nothing is open.
struct run_record {
    run_phase phase = RUN_NONE;
    pid_t child_pid = 0;     // 0 before the first fork, -1 once reaped or unforked
    int pipe_read_fd = -1;   // supervisor's end of the output pipe (both streams, or standard output alone)
    int pipe_write_fd = -1;  // child's end, until the fork
    int error_read_fd = -1;  // standard error's own pipe, when the streams are kept apart: ours
    int error_write_fd = -1; // the child's
    std::int64_t started_ns = 0; // monotonic clock at the current run's fork
    std::int64_t ended_ns = 0;   // when the child's own end was first seen; 0: not yet
    int wait_status = 0;         // how the last child ended
    pid_t ended_pid = -1;        // which child that was
    env_entries env_file_entries; // what the --env-file files held at this run's start
};

// Starts a run: the env files read again (but for the first run), pipes,
// the start's channels, the fork, the child launched. A run that gets no
// child (a file gone bad, a failed pipe or fork: warned about) ends at
// once, and the restart rules decide what comes next.
void start_run(supervisor& s);

// SIGCHLD: reaps what ended. The child's end (with a group or tree scope:
// once nothing of its scope runs any more) begins the drain.
void reap_children(supervisor& s);

// A member of the ended child's scope that was watched ended: the drain
// begins once nothing of the scope runs.
void scope_member_ended(supervisor& s);

// Destinations that waited have room, or a new output file: what waits goes
// on, and during the drain the drain goes on.
void relay_has_room(supervisor& s);

// DRAIN_TIMER: destinations still without room are given up, the run ends.
void drain_timed_out(supervisor& s);

// RESTART_TIMER: the next run, unless the restart limit is reached.
void next_run(supervisor& s);

// How long the current run lasted: from the fork to the child's own end,
// or to now while that has not been seen.
std::int64_t run_length_ns(const run_record& run);
