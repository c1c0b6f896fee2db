// The relay's state: what it holds of the child's output, how far each
// destination got, the marks in front of lines, rotation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "supervise/timestamp.h"

constexpr std::size_t LINE_BUFFER_SIZE = 65536; // relay buffer: one read, last byte always 0

// How far each destination got through the chunks being forwarded, the
// complete chunks at the front of line_buffer: one that had no room takes up
// where it stopped, and nothing more is read until all have them.
struct relay_progress {
    std::size_t length = 0;       // bytes being forwarded; 0 when nothing waits
    std::size_t file_done = 0;    // of them in the output file
    std::size_t file_chunk = 0;   // start of the chunk file_done is in
    std::size_t log_done = 0;     // of them sent to syslog, whole chunks
    std::size_t stdout_done = 0;  // of them written to standard output
    std::size_t stdout_chunk = 0; // start of the chunk stdout_done is in
    std::size_t drain_left = 0;   // bytes the drain still takes from the pipe
    unsigned waiting = 0;         // destinations without room (SINK_* of the relay)
    bool file_mid_line = false;   // the last byte the file took is not a newline
    bool file_torn = false;       // a failed write left the file in the middle of a line
    std::size_t file_mark_done = 0;   // of the mark in front of the chunk at file_done, in the file
    std::size_t stdout_mark_done = 0; // likewise on standard output
    // Event lines share the destinations with the child's output.
    int event_priority = -1;      // syslog priority of an event line being forwarded; -1: child output
    bool line_open = false;       // the child's last forwarded chunk did not end its line
    bool output_complete = false; // the pipe has ended: an open line stays open for good
    bool stdout_newline_due = false; // an event line ends standard output's open line first
};

constexpr std::size_t LINE_MARK_MAX = TIMESTAMP_MAX + 8; // a stamp and a stream's tag
constexpr std::size_t FILE_STAGE_SIZE = 131072;          // marked lines put together for one write

// What goes in front of the lines of one stream in the file and on standard
// output (--timestamp, --stream-tag). A line is stamped with the time its
// first byte was read, and every piece of a line cut at LINE_DATA_MAX with
// the same. While chunks are forwarded, those that belong to the line begun
// before the last read take the first mark, all others the second.
struct line_marks {
    bool open = false;              // the next byte read continues a line begun earlier
    timespec begun{};               // when that line's first byte was read
    bool cut = false;               // the last chunk forwarded was cut: the next goes on with its line
    std::size_t first_line_end = 0; // in the chunks being forwarded: where that line ends
    bool first_continues = false;   // their first goes on with a line an earlier piece began
    char mark[2][LINE_MARK_MAX];    // that line's mark, then the mark of the last read
    std::size_t mark_length[2] = {0, 0};
};

// Standard error on a pipe of its own (--stderr-priority, --stream-tag),
// relayed as line_buffer ... marks relay the main pipe.
struct error_stream {
    char line_buffer[LINE_BUFFER_SIZE]; // uninitialised, as the main one
    std::size_t line_length = 0;
    relay_progress relay;
    line_marks marks;
};

// Supervisor event lines (--log-events) not yet handed to the relay: each
// is one priority byte, then the text with its newline.
constexpr std::size_t EVENT_LINES_SIZE = 2048;

