// The relay of the child's output, and of the supervisor's event lines, to
// every destination in use: the output file, syslog, standard output.
#pragma once

#include <cstddef>

struct supervisor;

constexpr std::size_t LINE_DATA_MAX = 4095; // longest chunk the relay forwards
constexpr std::size_t EVENT_LINE_MAX = 512; // longest event line, newline included

// Destinations of the relay, as bits of relay_progress::waiting.
constexpr unsigned SINK_FILE = 1;   // the output file
constexpr unsigned SINK_LOG = 2;    // syslog
constexpr unsigned SINK_STDOUT = 4; // the supervisor's standard output

// Before the first run: the destinations in use, each with a descriptor
// that never blocks the loop; rotation prepared. Takes over output_file_fd
// (-1 none): from then on the relay owns it.
void prepare_relay(supervisor& state, int output_file_fd);

// At the supervisor's end: closes the output file and the supervisor's own
// standard output writer.
void release_relay(supervisor& state);

// One read from pipe_read_fd; forwards every complete chunk it completes.
// While a destination waits for room it first forwards what waits, and
// reads nothing if that is still not through. False at end of file or on a
// read error other than EINTR.
bool relay_output(supervisor& state);

// The same for standard error's own pipe (error_pipe).
bool relay_error_output(supervisor& state);

// Destinations that wait for room (SINK_* bits), of either pipe.
unsigned relay_waiting(const supervisor& state);

// Forwards what waits for destinations that had no room; true when nothing
// waits any more.
bool relay_resume(supervisor& state);

// Queues one event line (its newline included, at most EVENT_LINE_MAX
// bytes) for every destination in use, with priority for syslog. It goes
// out at once when the relay is at a line boundary with nothing waiting,
// else as soon as it is; the child's lines are never split by it.
void relay_event(supervisor& state, int priority, const char* line, std::size_t length);

// The descriptor to watch for room for one destination (a SINK_* bit).
int relay_sink_fd(const supervisor& state, unsigned sink);

// The drain's time is up: gives up the destinations that wait, with a
// warning for each saying how much of the output it lost, and relays the
// rest of the drain to the others as far as they take it without waiting
// (any that has no room then is given up the same way).
void relay_drop(supervisor& state);

// After the child was reaped: from now on only what the pipe holds now is
// relayed, without waiting for writers that outlived the child.
void begin_drain(supervisor& state);

// Relays of that as much as the destinations take, and a last line without
// newline at its end; true once all is through (or a read failed), false
// while a destination waits for room.
bool drain_output(supervisor& state);

// At the supervisor's start: rotation (--rotate-size) applies to a regular
// output file only; any other gets a warning, once, and is never rotated.
void prepare_rotation(supervisor& state);

// Between lines, when the next would take the output file past its size:
// the kept copies are shifted and a new file is opened (a file moved away
// already, as by an outside rotation, is only opened anew). A failure warns
// and keeps writing to the file already open, until it has grown by the
// size again.
void rotate_output_file(supervisor& state);

// After the output file was opened anew: its size, and whether it rotates.
void output_file_reopened(supervisor& state);

// SIGHUP with -H: opens the output file again; on success replaces the
// descriptor (the loop dropped its watch for room on it first), on failure
// warns and keeps writing to the file already open.
void reopen_output_file(supervisor& state);

