// Marks in front of relayed lines in the file and on standard output
// (--timestamp, --stream-tag): a stamp, then the stream's tag.
//
// A line is stamped with the time its first byte was read, and every piece
// of a line cut at LINE_DATA_MAX with the same. While chunks are forwarded,
// those that belong to the line begun before the last read take the first
// mark, all others the second. An event line takes a stamp of its own and
// no tag: it is of no stream.
#pragma once

#include <cstddef>
#include <ctime>

#include "supervise/timestamp.h"

struct run_state;

constexpr std::size_t LINE_MARK_MAX = TIMESTAMP_MAX + 8; // a stamp and a stream's tag

// Where one stream's lines stand between reads.
struct stream_line {
    bool open = false; // the next byte read continues a line begun earlier
    timespec begun{};  // when that line's first byte was read
    bool cut = false;  // the last chunk forwarded was cut: the next goes on with its line
};

// The marks of the chunks being forwarded.
struct batch_marks {
    std::size_t first_line_end = 0;      // in the chunks: where the line begun before the last read ends
    bool first_continues = false;        // their first goes on with a line an earlier piece began
    char mark[2][LINE_MARK_MAX];         // that line's mark, then the mark of the last read
    std::size_t mark_length[2] = {0, 0}; // bytes of each; 0: no mark
};

// The complete chunks at the front of the stream's buffer (relay_batch) are
// about to be forwarded after a read at read_at: notes which line each
// belongs to and what the bytes held back afterwards continue.
void mark_chunks(run_state& state, int stream, const timespec& read_at);

// The last bytes the stream holds, a line without newline, are about to be
// forwarded: one mark, and no line open afterwards.
void mark_last_chunk(run_state& state, int stream);

// An event line of length bytes is about to be forwarded: stamped now.
void mark_event_line(run_state& state, std::size_t length);
