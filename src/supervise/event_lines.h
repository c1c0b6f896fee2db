// The supervisor's own lines (--log-events) in the relay: queued, then put
// between the child's lines and forwarded to the same destinations.
//
// Each goes as one chunk of its own in the main pipe's buffer, so the rules
// of the relay (room, order, a torn line in the file) hold for them too. One
// is put in only while nothing is being forwarded and at a line boundary of
// the child's output: the start of an unfinished line still sits in the
// buffer behind the forwarded chunks, unwritten, so the event line goes in
// front of it and the line later reaches every destination whole. A line cut
// into chunks (longer than LINE_DATA_MAX) holds events back until its end
// arrives; one that the child never ended is closed with a newline first in
// the file and on standard output (syslog takes messages, not a byte
// stream). With stamps an event line is stamped when it is put in; it has no
// stream and so no tag.
#pragma once

struct supervisor;

// Forwards the queued event lines as far as the destinations take them;
// true when none is left being forwarded (queued ones may wait for a line's
// end).
bool forward_events(supervisor& state);
