// Where the relay's chunks go: one record per destination (relay_state.h),
// and one path that every destination's writes go through. What tells
// destinations apart (syslog's messages, a file's batched writes, rotation,
// marks, the torn line rule) is data in the record, read by the steps of
// that path.
#pragma once

struct destination;
struct supervisor;

// Hands the chunks being forwarded to every destination in use that has
// not been given up, each from where it stopped; once all have them they
// leave the buffer. False while one waits for room.
//
// A byte stream that takes only part of a write is given the rest when it
// has room. A write that fails costs that destination the chunk it failed
// in; a destination that tears (the file) warns "write" and, when that left
// it in the middle of a line, ends the line with a newline before anything
// later, and until the newline gets in, nothing else is written. Elsewhere
// the bytes are merely lost: a reader that went away. A byte stream's line
// is ended with a newline before a line of the other stream goes on there,
// and with marks before any other line starts there (the next after a
// last line left without newline). Rotation happens only where a line
// starts.
bool forward_to_destinations(supervisor& state);

// An event line is about to go out after a line the child left unfinished:
// every byte stream in the middle of a line ends it first.
void end_open_lines(supervisor& state);

// The drain's time is up for the destination: skipped until the drain
// ends; one that tears ends a line it was in before anything later.
void give_up_destination(supervisor& state, destination& target);

// After the drain: every destination is used again, starting afresh on the
// next chunks; the line each is in stays.
void restore_destinations(supervisor& state);
