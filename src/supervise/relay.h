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
// so the two never mix within a line. Only the drain after the child's end
// has a time limit: a destination still without room then is given up, and
// the others get the rest of the drain.
//
// The relay never touches the event queue: the loop asks which
// destinations wait for room, on which descriptor (relay_waiting,
// relay_sink_fd), and whether the pipes may be read (relay_may_read), and
// watches them. The relay reads the run's pipe read ends (pipe_read_fd,
// error_pipe.pipe_read_fd) and writes only this record.
#pragma once

#include <cstddef>

#include "supervise/destination.h"
#include "supervise/event_lines.h"
#include "supervise/marks.h"
#include "supervise/timestamp.h"

struct run_state;

constexpr std::size_t LINE_DATA_MAX = 4095;     // longest chunk the relay forwards
constexpr std::size_t LINE_BUFFER_SIZE = 65536; // a pipe's buffer: one read, last byte always 0

// One pipe as the relay reads it: the main one (both streams, or standard
// output alone when they are apart) or standard error's own.
struct relay_input {
    // Bytes read from the pipe. Between reads it holds at most the start of
    // one unfinished line (under LINE_DATA_MAX bytes); a read may fill the
    // rest, as much as a full pipe holds. Left uninitialised: pages of it
    // that output never reaches cost an idle supervisor nothing.
    char line_buffer[LINE_BUFFER_SIZE];
    std::size_t line_length = 0;  // bytes held in line_buffer
    std::size_t drain_left = 0;   // bytes the drain still takes from the pipe
    bool line_open = false;       // the child's last forwarded chunk did not end its line
    bool output_complete = false; // the pipe has ended: an open line stays open for good
    stream_line line;             // where its lines stand for the marks
};

// The chunks being forwarded: the complete chunks at the front of one
// input's buffer (or an event line put there), which every destination
// takes from where it stopped.
struct relay_batch {
    int stream = 0;          // whose buffer: 0 the main pipe, 1 standard error's
    std::size_t length = 0;  // their bytes; 0 when nothing is being forwarded
    int event_priority = -1; // syslog priority of an event line being forwarded; -1: the child's output
    batch_marks marks;       // their marks (--timestamp, --stream-tag)
};

// The relay's state, written only by the relay's files (relay.cpp,
// destination.cpp, marks.cpp, rotation.cpp, event_lines.cpp).
struct relay_state {
    relay_input input[2];                          // the main pipe, standard error's own
    relay_batch batch;                             // what is being forwarded
    destination destinations[DESTINATION_COUNT];   // set by prepare_relay; the order chunks go out in
    unsigned waiting = 0;                          // those without room for the chunks being forwarded (SINK_* bits)
    event_line_queue events;                       // event lines not yet forwarded
    timestamp_cache stamp_cache;                   // of options.timestamp, for both streams and events
    write_stage stage;                             // marked lines put together for one write
};

// Before the first run: the destinations in use (syslog with -s, the file
// with -o, else standard output unless -f), each with a descriptor that
// never blocks the loop, and rotation prepared. Takes output_file_fd (-1
// none) over: the relay replaces it on rotation and SIGHUP and closes it in
// release_relay.
void prepare_relay(run_state& state, int output_file_fd);

// At the supervisor's end: the output file, the supervisor's own writer of
// standard output and the syslog connection closed.
void release_relay(run_state& state);

// One read from pipe_read_fd; forwards every complete chunk it completes.
// While a destination waits for room it first forwards what waits, and
// reads nothing if that is still not through. False at end of file or on a
// read error other than EINTR.
bool relay_output(run_state& state);

// The same for standard error's own pipe (error_pipe).
bool relay_error_output(run_state& state);

// Destinations that wait for room (SINK_* bits), of either pipe.
unsigned relay_waiting(const run_state& state);

// The descriptor to watch for room for one destination (a SINK_* bit); for
// syslog log_fd(), which may change with every send (log_connection()).
int relay_sink_fd(const run_state& state, unsigned sink);

// Whether the pipes may be read: no destination waits for room.
bool relay_may_read(const run_state& state);

// Forwards what waits for destinations that had no room, then the event
// lines queued meanwhile; true when nothing waits any more (event_lines.cpp).
bool relay_resume(run_state& state);

// Queues one event line (its newline included, at most EVENT_LINE_MAX
// bytes) for every destination in use, with priority for syslog. It goes
// out at once when the relay is at a line boundary with nothing waiting,
// else as soon as it is; the child's lines are never split by it
// (event_lines.cpp).
void relay_event(run_state& state, int priority, const char* line, std::size_t length);

// SIGHUP with -H: opens the output file again; on success the new
// descriptor replaces the old one, which is closed, and the file starts
// with a new line; on failure warns "open" and keeps writing to the file
// already open (rotation.cpp). The loop drops its write watch on the old
// descriptor first.
void reopen_output_file(run_state& state);

// After the child was reaped: from now on only what the pipe holds now is
// relayed, without waiting for writers that outlived the child.
void begin_drain(run_state& state);

// Relays of that as much as the destinations take, and a last line without
// newline at its end; true once all is through (or a read failed), false
// while a destination waits for room.
bool drain_output(run_state& state);

// The drain's time is up: gives up the destinations that wait, with a
// warning for each saying how much of the output it lost, and relays the
// rest of the drain to the others as far as they take it without waiting
// (any that has no room then is given up the same way).
void relay_drop(run_state& state);
