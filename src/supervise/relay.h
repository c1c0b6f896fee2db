// The relay: the child's output read from its pipes, cut into chunks and
// forwarded to every destination in use (syslog, the output file, the
// supervisor's standard output), with the supervisor's own event lines
// between the child's lines.
//
// The complete chunks at the front of a pipe's buffer go to every
// destination in use. A destination without room (a FIFO or pipe whose
// reader is slow, a full syslog receiver) keeps its place in them, and
// nothing more is read from either pipe until every destination has them
// all: the child then meets a full pipe, and the supervisor's loop goes on
// handling signals. With standard error on a pipe of its own, chunks of one
// stream are forwarded only once every destination has those of the other,
// and a line is held until it ends (up to the buffer less room for an event
// line), so the other stream's lines never come between its pieces; past
// that limit they may, and then end the line with a newline there. Only the
// drain after the child's end has a time limit: a destination still without
// room then is given up, and the others get the rest of the drain.
//
// The relay never touches the event queue: the loop asks which
// destinations wait for room and on which descriptor (relay_waiting,
// relay_sink_fd; the pipes may be read while none waits), and watches them.
// The relay reads the run's pipe read ends (run_record) and
// writes only its own record (relay_state.h).
#pragma once

#include <cstddef>

struct supervisor;

constexpr std::size_t LINE_DATA_MAX = 4095; // longest chunk the relay forwards
constexpr std::size_t EVENT_LINE_MAX = 512; // longest event line, newline included

// Before the first run: the destinations in use (syslog with -s, the file
// with -o, else standard output unless -f), each with a descriptor that
// never blocks the loop, and rotation prepared. Takes output_file_fd (-1
// none) over: the relay replaces it on rotation and SIGHUP and closes it in
// release_relay.
void prepare_relay(supervisor& state, int output_file_fd);

// At the supervisor's end: the output file and the supervisor's own writer
// of standard output closed.
void release_relay(supervisor& state);

// One read from the run's pipe (pipe_read_fd); forwards every complete chunk it completes.
// While a destination waits for room it first forwards what waits, and
// reads nothing if that is still not through. False at end of file or on a
// read error other than EINTR.
bool relay_output(supervisor& state);

// The same for standard error's own pipe (error_read_fd).
bool relay_error_output(supervisor& state);

// Bytes one read of a pipe takes at most: the larger with the output file
// and one pipe, the file taking them in one write. A pipe that holds several lets the child
// write on while the relay writes out.
std::size_t relay_read_size(const supervisor& state);

// Destinations that wait for room (SINK_* bits), of either pipe.
unsigned relay_waiting(const supervisor& state);

// The descriptor to watch for room for one destination (a SINK_* bit); for
// syslog log_fd(), which may change with every send (log_connection()).
int relay_sink_fd(const supervisor& state, unsigned sink);

// Forwards what waits for destinations that had no room, then the event
// lines queued meanwhile; true when nothing waits any more (event_lines.cpp).
bool relay_resume(supervisor& state);

// Queues one event line (its newline included, at most EVENT_LINE_MAX
// bytes) for every destination in use, with priority for syslog. It goes
// out at once when the relay is at a line boundary with nothing waiting,
// else as soon as it is; the child's lines are never split by it
// (event_lines.cpp).
void relay_event(supervisor& state, int priority, const char* line, std::size_t length);

// SIGHUP with -H: opens the output file again; on success the new
// descriptor replaces the old one, which is closed. The same file (device
// and inode, not emptied since) goes on with the line it is in; any other
// starts with a new line, the open line's next piece first with its mark.
// On failure warns "open" and keeps writing to the file already open
// (rotation.cpp). The loop drops its write watch on the old descriptor
// first.
void reopen_output_file(supervisor& state);

// After the child was reaped: from now on only what the pipe holds now is
// relayed, without waiting for writers that outlived the child.
void begin_drain(supervisor& state);

// Relays of that as much as the destinations take, and a last line without
// newline at its end; true once all is through (or a read failed), false
// while a destination waits for room.
bool drain_output(supervisor& state);

// The drain's time is up: gives up the destinations that wait, with a
// warning for each saying how much of the output it lost, and relays the
// rest of the drain to the others as far as they take it without waiting
// (any that has no room then is given up the same way).
void relay_drop(supervisor& state);
