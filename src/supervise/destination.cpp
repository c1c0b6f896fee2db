// The one forwarding path. Every write to every destination is planned
// from where that destination stopped (a span of the buffer as it is, or
// marks and chunks put together in the stage), made through its one send
// step, and accounted for the same way; rotation, the newline that ends a
// torn or another's line, and the loss of a chunk whose write failed are
// steps of it.
#include "supervise/destination.h"

#include <cerrno>
#include <cstring>
#include <err.h>
#include <unistd.h>

#include "host/log_socket.h"
#include "host/stream.h"
#include "supervise/record.h"
#include "supervise/relay.h"
#include "supervise/rotation.h"

namespace {

// The chunks being forwarded, as the path reads them.
struct chunks {
    const char* buffer;       // their stream's buffer, which they start
    std::size_t length;       // bytes of them
    int stream;               // whose (0 main, 1 standard error)
    int priority;             // at syslog: an event line's, or its stream's
    const batch_marks& marks; // the marks they take
};

// Chunks end after a newline, or after LINE_DATA_MAX bytes without one,
// counted from the start of the buffer, which always starts a chunk.

// The length of the chunk at bytes, of the length bytes that are complete.
std::size_t chunk_length(const char* bytes, std::size_t length)
{
    if (length > LINE_DATA_MAX)
        length = LINE_DATA_MAX;
    if (const void* newline = std::memchr(bytes, '\n', length))
        return static_cast<std::size_t>(static_cast<const char*>(newline) - bytes) + 1;
    return length;
}

// Where the line of the chunk that ends at end ends, as far as the chunks go.
std::size_t line_end(const chunks& c, std::size_t end)
{
    if (c.buffer[end - 1] == '\n')
        return end;
    const void* newline = std::memchr(c.buffer + end, '\n', c.length - end);
    return newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - c.buffer) + 1 : c.length;
}

// Whether the chunk at start goes on with a line an earlier piece began.
bool continues_line(const chunks& c, std::size_t start)
{
    return start == 0 ? c.marks.first_continues : c.buffer[start - 1] != '\n';
}

// Which of the two marks the chunk at start takes.
int mark_of(const chunks& c, std::size_t start)
{
    return start < c.marks.first_line_end ? 0 : 1;
}

// Whether a line of adding bytes takes a file of size bytes past its
// rotation size. An empty file takes any line: a line longer than the size
// makes a file of its own.
bool takes_past(const file_rotation& rotation, std::uint64_t size, std::size_t adding)
{
    return size > 0 && size + adding > rotation.at;
}

// The next write to a destination.
struct write_plan {
    const char* bytes = nullptr; // in the buffer, or the stage
    std::size_t length = 0;      // bytes to write
    std::size_t end = 0;         // where in the chunks the destination is once it took them all: a chunk's end
    bool mid_line = false;       // whether it is then in the middle of a line
    bool staged = false;         // marks and chunks in the stage; false: the bytes are the buffer's
    bool rotate_first = false;   // the line at the start goes to a new file
};

// How much of the bytes from `from` on to write before the next rotation,
// or 0 when the file must be rotated first. Whole lines as far as they fit;
// a line the file is in the middle of is finished first.
std::size_t bytes_before_rotation(const destination& file, const char* from, std::size_t rest)
{
    const file_rotation& rotation = file.rotation;
    if (rotation.size + rest <= rotation.at)
        return rest;
    if (file.mid_line || rotation.size == 0) {
        const void* newline = std::memchr(from, '\n', rest);
        return newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - from) + 1 : rest;
    }
    const std::uint64_t room = rotation.at > rotation.size ? rotation.at - rotation.size : 0;
    const void* last = memrchr(from, '\n', room < rest ? static_cast<std::size_t>(room) : rest);
    return last != nullptr ? static_cast<std::size_t>(static_cast<const char*>(last) - from) + 1 : 0;
}

// Without marks: the bytes as they are, all of them (or one chunk, where the
// destination takes one per write), up to the next rotation.
write_plan plan_span(const destination& target, const chunks& c)
{
    write_plan plan;
    std::size_t end =
        target.batches ? c.length : target.chunk + chunk_length(c.buffer + target.chunk, c.length - target.chunk);
    if (target.rotation.on) {
        const std::size_t length = bytes_before_rotation(target, c.buffer + target.done, end - target.done);
        if (length == 0) {
            plan.rotate_first = true;
            return plan;
        }
        end = target.done + length;
    }
    plan.bytes = c.buffer + target.done;
    plan.length = end - target.done;
    plan.end = end;
    plan.mid_line = c.buffer[end - 1] != '\n';
    return plan;
}

// Where the laying out of a marked write stands, from where the
// destination stopped.
struct marked_layout {
    std::size_t mark_done = 0;  // bytes of the mark in front of the chunk at position it has
    std::size_t position = 0;   // in the chunks: the next byte laid out
    std::size_t chunk = 0;      // the start of the chunk at position
    bool mid_line = false;      // the last byte laid out (or taken before) is not a newline
    std::size_t length = 0;     // bytes laid out
    int chunks_laid = 0;        // chunks laid out
    bool rotate_first = false;  // the line at the start must wait for a rotation
};

// The next chunk of a marked write: what goes in front of it of its mark
// (mark_length 0: nothing) and what shows of it.
struct marked_chunk {
    const char* mark = nullptr;
    std::size_t mark_length = 0;
    const char* bytes = nullptr;
    std::size_t length = 0;
};

marked_layout layout_from(const destination& target)
{
    marked_layout layout;
    layout.mark_done = target.mark_done;
    layout.position = target.done;
    layout.chunk = target.chunk;
    layout.mid_line = target.mid_line;
    return layout;
}

// Lays out the next chunk with its mark; false when none goes into this
// write: the chunks are through, the stage would overflow, a line must wait
// for a rotation, or the destination takes one chunk per write and has it.
// The same layout from the same place gives the same pieces, so a write
// that took only part is accounted for by laying it out again.
bool lay_out_next(const destination& target, const chunks& c, marked_layout& layout, marked_chunk& next)
{
    if (layout.position >= c.length || (!target.batches && layout.chunks_laid > 0))
        return false;
    const std::size_t end = layout.chunk + chunk_length(c.buffer + layout.chunk, c.length - layout.chunk);
    const int which = mark_of(c, layout.chunk);
    const std::size_t mark_length = c.marks.mark_length[which];
    if (layout.chunks_laid > 0 && layout.length + mark_length + (end - layout.position) > FILE_STAGE_SIZE)
        return false;
    next.mark_length = 0;
    if (layout.position == layout.chunk) {
        if (target.rotation.on && layout.mark_done == 0 && !layout.mid_line &&
            takes_past(target.rotation, target.rotation.size + layout.length,
                       mark_length + line_end(c, end) - layout.chunk)) {
            layout.rotate_first = layout.chunks_laid == 0;
            return false;
        }
        if ((layout.mark_done > 0 || !layout.mid_line) && layout.mark_done < mark_length) {
            next.mark = c.marks.mark[which] + layout.mark_done;
            next.mark_length = mark_length - layout.mark_done;
        }
        layout.mark_done = 0;
    }
    next.bytes = c.buffer + layout.position;
    next.length = end - layout.position;
    layout.length += next.mark_length + next.length;
    layout.mid_line = c.buffer[end - 1] != '\n';
    layout.position = layout.chunk = end;
    ++layout.chunks_laid;
    return true;
}

// With marks: marks in front of the lines and the chunks themselves, put
// together in the stage, up to a line that must wait for a rotation or what
// would not fit (one chunk only, where the destination takes one per
// write).
write_plan plan_marked(write_stage& stage, const destination& target, const chunks& c)
{
    marked_layout layout = layout_from(target);
    marked_chunk next;
    char* out = stage.bytes;
    while (lay_out_next(target, c, layout, next)) {
        if (next.mark_length > 0) {
            std::memcpy(out, next.mark, next.mark_length);
            out += next.mark_length;
        }
        std::memcpy(out, next.bytes, next.length);
        out += next.length;
    }
    write_plan plan;
    plan.bytes = stage.bytes;
    plan.length = layout.length;
    plan.end = layout.position;
    plan.mid_line = layout.mid_line;
    plan.staged = true;
    plan.rotate_first = layout.rotate_first;
    return plan;
}

// The destination's one write, with what write() returns: to syslog one
// message, taken whole or, without room, not at all; to a byte stream the
// bytes, of which it may take part.
ssize_t send_to(const destination& target, const chunks& c, const char* bytes, std::size_t length)
{
    if (target.messages)
        return log_send(c.priority, bytes, length) == -1 ? -1 : static_cast<ssize_t>(length);
    return stream_write(target.fd, target.is_socket, bytes, length);
}

void took_all(destination& target, const chunks& c, const write_plan& plan)
{
    target.done = target.chunk = plan.end;
    target.mark_done = 0;
    target.mid_line = plan.mid_line;
    target.line_stream = c.stream;
    target.rotation.size += plan.length;
}

// Takes count written bytes off the write planned. Works on copies: the
// buffer's bytes may alias anything, so the fields would be reloaded at
// every step.
void took_part(destination& target, const chunks& c, const write_plan& plan, std::size_t count)
{
    target.line_stream = c.stream;
    if (!plan.staged) {
        target.rotation.size += count;
        target.done += count;
        target.mid_line = c.buffer[target.done - 1] != '\n';
        return;
    }
    std::size_t done = target.done;
    std::size_t chunk = target.chunk;
    std::size_t mark_done = target.mark_done;
    bool ended_inside = false;
    bool last_was_mark = false;
    // Laid out as planned, before the size grows by what was written.
    marked_layout layout = layout_from(target);
    target.rotation.size += count;
    marked_chunk next;
    while (count > 0 && lay_out_next(target, c, layout, next)) {
        if (next.mark_length > 0) {
            const std::size_t taken = count < next.mark_length ? count : next.mark_length;
            count -= taken;
            mark_done += taken;
            last_was_mark = true;
            if (count == 0)
                break;
        }
        const std::size_t taken = count < next.length ? count : next.length;
        count -= taken;
        last_was_mark = false;
        done += taken;
        // Its mark, if any, went in whole before it: the next chunk's is
        // still to go.
        mark_done = 0;
        // A piece ends where a chunk ends; only a write that stopped inside
        // one needs the chunk's start looked for.
        if (taken == next.length)
            chunk = done;
        else
            ended_inside = true;
    }
    while (ended_inside && chunk < done) {
        const std::size_t end = chunk + chunk_length(c.buffer + chunk, c.length - chunk);
        if (end > done)
            break;
        chunk = end;
        mark_done = 0;
    }
    // The last byte it took: of a mark, or of the line.
    target.mid_line = last_was_mark || c.buffer[done - 1] != '\n';
    target.done = done;
    target.chunk = chunk;
    target.mark_done = mark_done;
}

// A failed write costs the chunk it failed in.
void write_failed(destination& target, const chunks& c)
{
    if (target.tears) {
        warn("write");
        // A line it tore is ended before anything else.
        target.newline_owed = target.mid_line;
    }
    std::size_t end = target.chunk + chunk_length(c.buffer + target.chunk, c.length - target.chunk);
    while (end <= target.done) {
        target.chunk = end;
        end += chunk_length(c.buffer + end, c.length - end);
    }
    if (!target.tears) {
        // Lost for a reader that went away, as if it had taken them.
        target.mid_line = c.buffer[end - 1] != '\n';
        target.line_stream = c.stream;
    }
    target.done = target.chunk = end;
    target.mark_done = 0;
}

// The newline owed, before anything later goes in. False while there is
// no room for it.
bool end_line(destination& target, const chunks& c)
{
    const ssize_t count = send_to(target, c, "\n", 1);
    if (count > 0) {
        target.newline_owed = false;
        target.mid_line = false;
        target.rotation.size += 1;
    } else if (count == -1 && errno == EAGAIN) {
        return false;
    } else if (count == -1 && errno == EINTR) {
        return true;
    } else if (target.tears) {
        write_failed(target, c);
    } else {
        target.newline_owed = false; // lost with its reader
        target.mid_line = false;
    }
    return true;
}

// The chunks to one destination from where it stopped; false while it has
// no room.
bool forward_to(supervisor& state, destination& target, const chunks& c)
{
    while (target.done < c.length) {
        // The line there is another's: the other stream's, or with marks the
        // one before a line that starts anew. It is ended first.
        if (target.mid_line && !target.newline_owed && !target.messages && target.done == target.chunk &&
            target.mark_done == 0 &&
            (target.line_stream != c.stream || (target.marked && !continues_line(c, target.chunk))))
            target.newline_owed = true;
        if (target.newline_owed) {
            if (!end_line(target, c))
                return false;
            continue;
        }
        const write_plan plan = target.marked ? plan_marked(state.relay.stage, target, c) : plan_span(target, c);
        if (plan.rotate_first) {
            rotate_output_file(state, target);
            continue;
        }
        const ssize_t count = send_to(target, c, plan.bytes, plan.length);
        if (count == static_cast<ssize_t>(plan.length))
            took_all(target, c, plan);
        else if (count > 0)
            took_part(target, c, plan, static_cast<std::size_t>(count));
        else if (count == -1 && errno == EAGAIN)
            return false;
        else if (count != -1 || errno != EINTR)
            write_failed(target, c);
    }
    return true;
}

} // namespace

bool forward_to_destinations(supervisor& state)
{
    relay_state& relay = state.relay;
    relay_batch& batch = relay.batch;
    relay_input& input = relay.input[batch.stream];
    const sentrel_options& options = state.options;
    const int stream_priority =
        batch.stream == 1 && options.stderr_priority >= 0 ? options.stderr_priority : options.syslog_priority;
    const chunks c{input.line_buffer, batch.length, batch.stream,
                   batch.event_priority >= 0 ? batch.event_priority : stream_priority, batch.marks};
    unsigned waiting = 0;
    for (destination& target : relay.destinations)
        if (target.in_use && !target.given_up && !forward_to(state, target, c))
            waiting |= target.sink;
    relay.waiting = waiting;
    if (waiting != 0)
        return false;
    if (batch.event_priority < 0)
        input.line_open = input.line_buffer[batch.length - 1] != '\n';
    batch.event_priority = -1;
    input.line_length -= batch.length;
    if (input.line_length > 0)
        std::memmove(input.line_buffer, input.line_buffer + batch.length, input.line_length);
    batch.length = 0;
    for (destination& target : relay.destinations)
        target.done = target.chunk = target.mark_done = 0;
    return true;
}

void end_open_lines(supervisor& state)
{
    for (destination& target : state.relay.destinations)
        if (target.in_use && !target.messages && target.mid_line)
            target.newline_owed = true;
}

void give_up_destination(supervisor& state, destination& target)
{
    target.given_up = true;
    state.relay.waiting &= ~target.sink;
    // A line torn here is ended before anything later, as after a failure.
    if (target.tears)
        target.newline_owed = target.mid_line;
}

void restore_destinations(supervisor& state)
{
    state.relay.waiting = 0;
    for (destination& target : state.relay.destinations) {
        target.given_up = false;
        target.done = target.chunk = target.mark_done = 0;
    }
}

void prepare_relay(supervisor& state, int output_file_fd)
{
    const sentrel_options& options = state.options;
    state.relay.streams = options.split_streams ? 2 : 1;
    state.relay.marks = options.stamp_lines || options.tag_streams;
    const bool marked = state.relay.marks;
    // Every destination, in the order chunks go out: a new one is a row here.
    destination* const table = state.relay.destinations;
    // A message to syslog ends at a zero byte too, cut by log_send.
    table[0] = {.sink = SINK_LOG, .name = "syslog", .in_use = options.send_to_syslog, .messages = true};
    table[1] = {.sink = SINK_FILE,
                .name = "the output file",
                .in_use = output_file_fd >= 0,
                .batches = true,
                .marked = marked,
                .tears = true,
                .path = options.output_file,
                .fd = output_file_fd};
    table[2] = {.sink = SINK_STDOUT,
                .name = "standard output",
                .in_use = options.keep_stdio != 0 && !options.send_to_syslog && output_file_fd < 0,
                .marked = marked,
                .fd = STDOUT_FILENO};
    destination& file = table[1];
    // With two pipes a line is held whole up to LINE_BUFFER_SIZE, and reads
    // of that size keep where its pieces may go as it was.
    state.relay.read_size = file.in_use && state.relay.streams == 1 ? FILE_READ_SIZE : LINE_BUFFER_SIZE;
    if (file.in_use) {
        // The file was opened by this process; a FIFO given to -o then fails
        // a write with EAGAIN instead of waiting for its reader.
        (void)set_nonblocking(file.fd); // cannot fail on our own descriptor
        prepare_rotation(state, file);
    }
    destination& out = table[2];
    if (out.in_use) {
        // Standard output as a description of our own that never waits. A
        // FIFO that lost its reader cannot be opened again; writes to it fail
        // at once, so standard output itself serves.
        bool is_socket = false;
        const int fd = open_nonblocking_writer(STDOUT_FILENO, &is_socket);
        if (fd >= 0) {
            out.fd = fd;
            out.is_socket = is_socket;
        }
    }
}

void release_relay(supervisor& state)
{
    // The process is ending; a failed close changes nothing for it. The
    // standard streams are not the relay's own.
    for (const destination& target : state.relay.destinations)
        if (!target.messages && target.fd > STDERR_FILENO)
            (void)close(target.fd);
}
