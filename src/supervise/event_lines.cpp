#include "supervise/event_lines.h"

#include <cstring>
#include <err.h>

#include "supervise/destination.h"
#include "supervise/marks.h"
#include "supervise/record.h"
#include "supervise/relay.h"

namespace {

// The next event line, put in front of the main pipe's buffer as the chunk
// to forward; false when none can go now.
bool put_in_event(supervisor& state)
{
    relay_state& relay = state.relay;
    event_line_queue& events = relay.events;
    if (events.length == 0 || relay.batch.length != 0)
        return false;
    // Either pipe may be inside a line: one still coming (cut into chunks,
    // or held back unfinished) holds the event back; one the child left
    // unfinished for good is closed first, wherever it was written last.
    bool closes_line = false;
    for (int stream = 0; stream < relay.streams; ++stream) {
        const relay_input& input = relay.input[stream];
        if (input.line_open && !input.output_complete)
            return false;
        closes_line = closes_line || input.line_open;
    }
    relay_input& main = relay.input[0];
    const char* line = events.lines + 1;
    const auto* newline = static_cast<const char*>(std::memchr(line, '\n', events.length - 1));
    const std::size_t length = static_cast<std::size_t>(newline - line) + 1;
    if (main.line_length + length > FILE_READ_SIZE - 1)
        return false;
    if (closes_line) {
        end_open_lines(state);
        for (int stream = 0; stream < relay.streams; ++stream)
            relay.input[stream].line_open = false;
    }
    std::memmove(main.line_buffer + length, main.line_buffer, main.line_length);
    std::memcpy(main.line_buffer, line, length);
    main.line_length += length;
    relay.batch.stream = 0;
    relay.batch.length = length;
    relay.batch.event_priority = static_cast<unsigned char>(events.lines[0]);
    events.length -= length + 1;
    std::memmove(events.lines, newline + 1, events.length);
    if (relay.marks)
        mark_event_line(state, length);
    return true;
}

} // namespace

bool forward_events(supervisor& state)
{
    // None queued: the common case, after every chunk forwarded.
    if (state.relay.events.length == 0)
        return state.relay.batch.length == 0;
    while (put_in_event(state))
        if (!forward_to_destinations(state))
            return false;
    return state.relay.batch.length == 0;
}

bool relay_resume(supervisor& state)
{
    if (state.relay.batch.length > 0 && !forward_to_destinations(state))
        return false;
    return forward_events(state);
}

void relay_event(supervisor& state, int priority, const char* line, std::size_t length)
{
    event_line_queue& events = state.relay.events;
    if (events.length + 1 + length > EVENT_LINES_SIZE) {
        warnx("no room for an event line: %.*s", static_cast<int>(length - 1), line);
        return;
    }
    events.lines[events.length] = static_cast<char>(priority);
    std::memcpy(events.lines + events.length + 1, line, length);
    events.length += 1 + length;
    (void)relay_resume(state); // what has to wait is taken up when the relay moves on
}
