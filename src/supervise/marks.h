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

struct supervisor;

// The complete chunks at the front of the stream's buffer (relay_batch) are
// about to be forwarded after a read at read_at: notes which line each
// belongs to and what the bytes held back afterwards continue.
void mark_chunks(supervisor& state, int stream, const timespec& read_at);

// The last bytes the stream holds, a line without newline, are about to be
// forwarded: one mark, and no line open afterwards.
void mark_last_chunk(supervisor& state, int stream);

// An event line of length bytes is about to be forwarded: stamped now.
void mark_event_line(supervisor& state, std::size_t length);
