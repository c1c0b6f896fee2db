// The relay's state: what it holds of the child's output, what is being
// forwarded and with which marks, and one record per destination. Written
// only by the relay's files (relay.cpp, destination.cpp, marks.cpp,
// rotation.cpp, event_lines.cpp); relay.h has what the loop may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "supervise/timestamp.h"

constexpr std::size_t LINE_BUFFER_SIZE = 65536;               // one read where each chunk is written on its own (syslog, standard output)
constexpr std::size_t FILE_READ_SIZE = 4 * LINE_BUFFER_SIZE;  // one read with the output file (one pipe), which takes it in one write; the buffer
constexpr std::size_t LINE_MARK_MAX = TIMESTAMP_MAX + 8;      // a stamp and a stream's tag
constexpr std::size_t FILE_STAGE_SIZE = 2 * FILE_READ_SIZE;   // marked lines for one write: a read's, lines no shorter than their marks
constexpr std::size_t EVENT_LINES_SIZE = 2048;           // event lines waiting for the relay, at most

// Destinations, as bits (relay_waiting, relay_sink_fd, the loop's watches).
constexpr unsigned SINK_FILE = 1;   // the output file
constexpr unsigned SINK_LOG = 2;    // syslog
constexpr unsigned SINK_STDOUT = 4; // the supervisor's standard output

constexpr int DESTINATION_COUNT = 3; // syslog, the output file, standard output: the order chunks go out in

// Where one stream's lines stand between reads, for the marks.
struct stream_line {
    bool open = false; // the next byte read continues a line begun earlier
    timespec begun{};  // when that line's first byte was read
    bool cut = false;  // the last chunk forwarded was cut: the next goes on with its line
};

// One pipe as the relay reads it: the main one (both streams, or standard
// output alone when they are apart) or standard error's own.
struct relay_input {
    // Bytes read from the pipe, the last byte always 0. Between reads it
    // holds at most the start of one unfinished line: under LINE_DATA_MAX
    // bytes with one pipe; with two, up to LINE_BUFFER_SIZE but room for an
    // event line (EVENT_LINE_MAX), so the line goes whole. A read may take
    // up to relay_state::read_size more. One of relay_state::line_buffers,
    // which lie apart from every field touched while the supervisor idles.
    char* line_buffer = nullptr;
    std::size_t line_length = 0;  // bytes held in line_buffer
    std::size_t drain_left = 0;   // bytes the drain still takes from the pipe
    bool line_open = false;       // the child's last forwarded chunk did not end its line
    bool output_complete = false; // the pipe has ended: an open line stays open for good
    stream_line line{};           // where its lines stand for the marks
};

// The marks of the chunks being forwarded (--timestamp, --stream-tag).
struct batch_marks {
    std::size_t first_line_end = 0;      // in the chunks: where the line begun before the last read ends
    bool first_continues = false;        // their first goes on with a line an earlier piece began
    char mark[2][LINE_MARK_MAX];         // that line's mark, then the mark of the last read
    std::size_t mark_length[2] = {0, 0}; // bytes of each; 0: no mark
};

// The chunks being forwarded: the complete chunks at the front of one
// input's buffer (or an event line put there), which every destination
// takes from where it stopped.
struct relay_batch {
    int stream = 0;          // whose buffer: 0 the main pipe, 1 standard error's
    std::size_t length = 0;  // their bytes; 0 when nothing is being forwarded
    int event_priority = -1; // syslog priority of an event line being forwarded; -1: the child's output
    batch_marks marks;       // their marks
};

// Where a file destination stands towards its next rotation (--rotate-size).
struct file_rotation {
    bool on = false;        // a regular file with --rotate-size: it rotates
    std::uint64_t size = 0; // bytes in the file, as far as this process knows
    std::uint64_t at = 0;   // size past which the next line rotates it
    int copies = -1;        // kept copies known to be there, numbered 1 to it; -1: not known, any may be
};

// One destination. What it is is set once, by prepare_relay: the
// differences between destinations are these fields, read by the one
// forwarding path (destination.h); the rest is its progress. Whether it
// waits for room is its bit in relay_state::waiting.
struct destination {
    unsigned sink = 0;          // its SINK_* bit
    const char* name = "";      // in the drain's warning
    bool in_use = false;        // the relay forwards to it
    bool messages = false;      // each chunk is one message, sent whole or not at all (syslog); else a byte stream
    bool batches = false;       // one write takes many chunks (a file); else one chunk per write
    bool marked = false;        // lines start with their mark (--timestamp, --stream-tag)
    bool tears = false;         // a failed write warns and tears the line (forward_to_destinations)
    const char* path = nullptr; // the file it writes to, opened anew on SIGHUP and rotated; null: none
    int fd = -1;                // written to (syslog: its connection, log_fd())
    bool is_socket = false;     // fd is a socket: sent to, never raising SIGPIPE
    file_rotation rotation{};   // --rotate-size
    // How far it got in the chunks being forwarded (relay_batch).
    std::size_t done = 0;       // bytes of them it has
    std::size_t chunk = 0;      // a chunk's start at or before done: done's own where marks or one chunk per write need it
    std::size_t mark_done = 0;  // bytes it has of the mark in front of the chunk at done
    bool given_up = false;      // the drain's time ran out on it: skipped until the drain ends
    // The line it is in (byte streams).
    bool mid_line = false;      // the last byte it took is not a newline
    bool newline_owed = false;  // that line is to be ended with a newline before anything else
    int line_stream = 0;        // the stream the line is of (0 main, 1 standard error)
};

// Marks and lines put together, so that one write takes a read's lines.
// Uninitialised: pages of it that marks never reach cost nothing.
struct write_stage {
    char bytes[FILE_STAGE_SIZE];
};

// Event lines (--log-events) not yet handed to the destinations.
struct event_line_queue {
    char lines[EVENT_LINES_SIZE]; // each one priority byte, then the text with its newline
    std::size_t length = 0;       // bytes in lines
};

// Built in place with the supervisor's record and never copied: the inputs
// point into it.
struct relay_state {
    relay_input input[2] = {{line_buffers[0]}, {line_buffers[1]}}; // the main pipe, standard error's own
    relay_batch batch;                           // what is being forwarded
    destination destinations[DESTINATION_COUNT]; // set by prepare_relay; the order chunks go out in
    unsigned waiting = 0;                        // those without room for the chunks being forwarded (SINK_* bits)
    int streams = 1;                             // pipes read: 2 when standard error has one of its own
    std::size_t read_size = LINE_BUFFER_SIZE;    // one read takes at most this less 1 less what is held: FILE_READ_SIZE with the file and one pipe
    bool marks = false;                          // lines are marked (--timestamp, --stream-tag)
    event_line_queue events;                     // event lines not yet forwarded
    timestamp_cache stamp_cache;                 // of options.timestamp, for both streams and events
    bool stamp_cut_told = false;                 // a stamp cut to fit was warned about
    // Last, and left uninitialised: pages of them that output never
    // reaches cost an idle supervisor nothing.
    char line_buffers[2][FILE_READ_SIZE]; // each input's bytes (relay_input::line_buffer)
    write_stage stage;                    // marked lines put together for one write
};
