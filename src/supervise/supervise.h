// Supervision: relay of the child's output, the per-run cycle, restarts and
// the supervisor's end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/config.h"

// Destinations of the relay, as bits of relay_progress::waiting.
constexpr unsigned SINK_FILE = 1;   // the output file
constexpr unsigned SINK_LOG = 2;    // syslog
constexpr unsigned SINK_STDOUT = 4; // the supervisor's standard output

// Timers of the supervisor's queue.
constexpr std::uintptr_t RESTART_TIMER = 0; // the delay before the next run
constexpr std::uintptr_t DRAIN_TIMER = 1;   // how long the end of a run waits for destinations
constexpr int DRAIN_TIMEOUT_SECS = 5;       // that wait, from the child's end

// One read from pipe_read_fd; forwards every complete chunk it completes.
// While a destination waits for room it first forwards what waits, and
// reads nothing if that is still not through. False at end of file or on a
// read error other than EINTR.
bool relay_output(run_state& state);

// The same for standard error's own pipe (error_pipe).
bool relay_error_output(run_state& state);

// Destinations that wait for room (SINK_* bits), of either pipe.
unsigned relay_waiting(const run_state& state);

// Forwards what waits for destinations that had no room; true when nothing
// waits any more.
bool relay_resume(run_state& state);

// The descriptor to watch for room for one destination (a SINK_* bit).
int relay_sink_fd(const run_state& state, unsigned sink);

// Gives up on what waits and what the drain has yet to take (a destination
// that never took it), with a warning per destination saying how much.
void relay_drop(run_state& state);

// After the child was reaped: from now on only what the pipe holds now is
// relayed, without waiting for writers that outlived the child.
void begin_drain(run_state& state);

// Relays of that as much as the destinations take, and a last line without
// newline at its end; true once all is through (or a read failed), false
// while a destination waits for room.
bool drain_output(run_state& state);

// Event queue, signal watches, then one run after another, until the
// supervisor ends. Never returns.
[[noreturn]] void supervise(run_state& state);

// Starts a run: a pipe, a fork, the child launched. A failed pipe or fork
// warns and goes on to end_of_run as a run without a child.
void start_run(run_state& state);

// At the supervisor's start: rotation (--rotate-size) applies to a regular
// output file only; any other gets a warning, once, and is never rotated.
void prepare_rotation(run_state& state);

// Between lines, when the next would take the output file past its size:
// the kept copies are shifted and a new file is opened (a file moved away
// already, as by an outside rotation, is only opened anew). A failure warns
// and keeps writing to the file already open, until it has grown by the
// size again.
void rotate_output_file(run_state& state);

// After the output file was opened anew: its size, and whether it rotates.
void output_file_reopened(run_state& state);

// Opens output_file again; on success replaces output_file_fd, on failure
// warns and keeps writing to the file already open.
void reopen_output_file(run_state& state);

// After a run (child_existed is false after a failed pipe or fork): clears
// the child pidfile and starts the restart delay on the queue, or ends the
// supervisor when no restart is wanted.
void end_of_run(run_state& state, bool child_existed);

// When the restart delay is over: applies the limit, then returns to start
// the next run or ends the supervisor.
void restart_after_delay(run_state& state);

// Closes what the record holds (queue, output file, pipe ends, syslog),
// removes the child and then the supervisor pidfile, and exits with status 1.
[[noreturn]] void release_and_exit(run_state& state);

// The supervisor's end after a failure: the warning, then release_and_exit.
[[noreturn]] void fail_and_exit(run_state& state, const char* what);
