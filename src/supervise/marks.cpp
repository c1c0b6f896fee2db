/*
 * Builds the marks for a batch about to be forwarded: mark 0 for the line already begun, mark 1
 * for lines the latest read began, with first_line_end as the boundary. Each stream's line record
 * carries the begin time and the open and cut state from one read to the next, so the marks are
 * set before that state moves on.
 */
#include "supervise/marks.h"

#include <cstring>
#include <err.h>

#include "supervise/record.h"
#include "supervise/relay.h"

namespace {

// The stamp for when into out (TIMESTAMP_MAX bytes); its length. A stamp
// cut to fit is warned about the first time.
std::size_t stamp(supervisor& state, const timespec& when, char* out)
{
    relay_state& relay = state.relay;
    const std::size_t length = format_timestamp(state.options.timestamp, relay.stamp_cache, when, out, TIMESTAMP_MAX);
    if (relay.stamp_cache.cut && !relay.stamp_cut_told) {
        relay.stamp_cut_told = true;
        warnx("timestamp +%s expands to more than %zu bytes: stamps are cut there", state.options.timestamp.format,
              TIMESTAMP_MAX - 1);
    }
    return length;
}

void set_mark(supervisor& state, int stream, int which, const timespec& when)
{
    batch_marks& marks = state.relay.batch.marks;
    char* out = marks.mark[which];
    std::size_t length = 0;
    if (state.options.stamp_lines)
        length = stamp(state, when, out);
    if (state.options.tag_streams) {
        // Four bytes without a terminator; mark_length alone says where the mark ends.
        std::memcpy(out + length, stream == 0 ? "out " : "err ", 4);
        length += 4;
    }
    marks.mark_length[which] = length;
}

} // namespace

void mark_chunks(supervisor& state, int stream, const timespec& read_at)
{
    const relay_input& input = state.relay.input[stream];
    const std::size_t forwarded = state.relay.batch.length;
    stream_line& line = state.relay.input[stream].line;
    batch_marks& marks = state.relay.batch.marks;
    if (!line.open)
        line.begun = read_at;
    const void* newline = std::memchr(input.line_buffer, '\n', input.line_length);
    marks.first_line_end = newline != nullptr
                               ? static_cast<std::size_t>(static_cast<const char*>(newline) - input.line_buffer) + 1
                               : input.line_length;
    marks.first_continues = line.cut;
    set_mark(state, stream, 0, line.begun);
    set_mark(state, stream, 1, read_at);
    line.open = true;
    if (forwarded == 0)
        return;
    if (input.line_buffer[forwarded - 1] == '\n') {
        line.cut = false;
        // With "ab\ncd" in the buffer and 3 bytes forwarded, "cd" stays as an open line begun at
        // read_at.
        line.open = input.line_length > forwarded;
        line.begun = read_at;
    } else {
        // Cut at LINE_DATA_MAX: what stays goes on with that line.
        line.cut = true;
        // The last piece starts LINE_DATA_MAX bytes before the end of what is forwarded. If that
        // is at or past first_line_end, the cut line began with this read; otherwise it is still
        // the first line and keeps its earlier time.
        if (forwarded - LINE_DATA_MAX >= marks.first_line_end)
            line.begun = read_at;
    }
}

void mark_last_chunk(supervisor& state, int stream)
{
    stream_line& line = state.relay.input[stream].line;
    batch_marks& marks = state.relay.batch.marks;
    // The boundary covers all that is left, so mark 1 need not be set.
    marks.first_line_end = state.relay.input[stream].line_length;
    marks.first_continues = line.cut;
    set_mark(state, stream, 0, line.begun);
    line.open = false;
    line.cut = false;
}

void mark_event_line(supervisor& state, std::size_t length)
{
    batch_marks& marks = state.relay.batch.marks;
    marks.first_line_end = length;
    marks.first_continues = false;
    // Without stamps the length stays 0, so an earlier batch's mark is not reused.
    marks.mark_length[0] = 0;
    if (state.options.stamp_lines) {
        timespec now{};
        (void)clock_gettime(CLOCK_REALTIME, &now); // cannot fail with a valid clock
        marks.mark_length[0] = stamp(state, now, marks.mark[0]);
    }
}
