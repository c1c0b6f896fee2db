// Where the relay's chunks go: one record per destination, and one path
// that every destination's writes go through. What tells destinations apart
// (syslog's messages, a file's batched writes, rotation, marks, the torn
// line rule) is data in the record, read by the steps of that path.
#pragma once

#include <cstddef>

#include "supervise/rotation.h"

struct run_state;

// Destinations, as bits (relay_waiting, relay_sink_fd).
constexpr unsigned SINK_FILE = 1;   // the output file
constexpr unsigned SINK_LOG = 2;    // syslog
constexpr unsigned SINK_STDOUT = 4; // the supervisor's standard output

constexpr int DESTINATION_COUNT = 3;            // syslog, the output file, standard output: the order chunks go out in
constexpr std::size_t FILE_STAGE_SIZE = 131072; // marked lines put together for one write
constexpr int STAGE_PIECES = 1024;              // marks and chunks in one staged write, at most

// Marks and lines put together, so that one write takes many short lines.
// Uninitialised: pages of it that marks never reach cost nothing.
struct write_stage {
    char bytes[FILE_STAGE_SIZE];
    std::size_t piece_length[STAGE_PIECES]; // its pieces, marks and chunks, for a write that takes only part
    bool piece_is_mark[STAGE_PIECES];       // which of them are marks
};

// One destination. What it is is set once, by prepare_relay; the rest is
// its progress. Whether it waits for room is its bit in relay_state::waiting.
struct destination {
    unsigned sink = 0;          // its SINK_* bit
    const char* name = "";      // in the drain's warning
    bool in_use = false;        // the relay forwards to it
    bool messages = false;      // each chunk is one message, sent whole or not at all (syslog); else a byte stream
    bool batches = false;       // one write takes many chunks (a file); else one chunk per write
    bool cuts_at_zero = false;  // what shows of a chunk ends at its first zero byte
    bool marked = false;        // lines start with their mark (--timestamp, --stream-tag)
    bool tears = false;         // a failed write warns and tears the line (see forward_to_destinations)
    const char* path = nullptr; // the file it writes to, opened anew on SIGHUP and rotated; null: none
    int fd = -1;                // written to (syslog: its connection, log_fd())
    bool is_socket = false;     // fd is a socket: sent to, never raising SIGPIPE
    file_rotation rotation{};   // --rotate-size
    // How far it got in the chunks being forwarded (relay_batch).
    std::size_t done = 0;       // bytes of them it has
    std::size_t chunk = 0;      // a chunk's start at or before done: that of done's own where marks or one chunk per write need it
    std::size_t mark_done = 0;  // bytes it has of the mark in front of the chunk at done
    bool given_up = false;      // the drain's time ran out on it: skipped until the drain ends
    // The line it is in (byte streams).
    bool mid_line = false;      // the last byte it took is not a newline
    bool newline_owed = false;  // that line is to be ended with a newline before anything else
    int line_stream = 0;        // the stream the line is of (0 main, 1 standard error)
};

// Hands the chunks being forwarded to every destination in use that has
// not been given up, each from where it stopped; once all have them they
// leave the buffer. False while one waits for room.
//
// A byte stream that takes only part of a write is given the rest when it
// has room. A write that fails costs that destination the chunk it failed
// in; a destination that tears (the file) warns "write" and, when that left
// it in the middle of a line, ends the line with a newline before anything
// later, and until the newline gets in, nothing else is written. Elsewhere
// the bytes are merely lost: a reader that went away. With marks a line is
// ended with a newline before another line starts there: the other
// stream's, or the next after a last line left without newline. Rotation
// happens only where a line starts.
bool forward_to_destinations(run_state& state);

// An event line is about to go out after a line the child left unfinished:
// every byte stream in the middle of a line ends it first.
void end_open_lines(run_state& state);

// The drain's time is up for the destination: skipped until the drain
// ends; one that tears ends a line it was in before anything later.
void give_up_destination(run_state& state, destination& target);

// After the drain: every destination is used again, starting afresh on the
// next chunks; the line each is in stays.
void restore_destinations(run_state& state);
