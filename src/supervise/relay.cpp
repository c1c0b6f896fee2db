#include <cerrno>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host/log_socket.h"
#include "host/stream.h"
#include "supervise/supervise.h"

// The complete chunks at the front of line_buffer go to every destination
// in use. A destination without room (a FIFO or pipe whose reader is slow,
// a full syslog receiver) keeps its place in them, and nothing more is read
// from the pipe until every destination has them all: the child then meets
// a full pipe, and the supervisor's loop goes on handling signals.
//
// A write to the output file that fails costs the chunk it failed in, for
// the file only, with a warning. When such a failure leaves the file in the
// middle of a line (part of the chunk got in, as on a full disk), the next
// write to the file first ends that line with a newline, so a line written
// later never runs on from a torn one; until the newline gets in, nothing
// else is written.

namespace {

bool relays_to_stdout(const run_state& state)
{
    return state.keep_stdio != 0 && !state.send_to_syslog && state.output_file_fd == -1;
}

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

// The end of the last complete chunk among the first length bytes.
std::size_t complete_chunks_end(const char* bytes, std::size_t length)
{
    const void* last_newline = memrchr(bytes, '\n', length);
    const std::size_t lines_end =
        last_newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(last_newline) - bytes) + 1 : 0;
    const std::size_t rest = length - lines_end;
    return lines_end + rest - rest % LINE_DATA_MAX;
}

// The chunk that file_done is in is lost for the file: on to the next.
void skip_file_chunk(run_state& state)
{
    relay_progress& p = state.relay;
    std::size_t end = p.file_chunk + chunk_length(state.line_buffer + p.file_chunk, p.length - p.file_chunk);
    while (end <= p.file_done) {
        p.file_chunk = end;
        end += chunk_length(state.line_buffer + end, p.length - end);
    }
    p.file_chunk = end;
    p.file_done = end;
}

// All chunks go to the file in as few writes as it takes. False while the
// file has no room.
bool forward_to_file(run_state& state)
{
    relay_progress& p = state.relay;
    while (p.file_done < p.length) {
        const bool ending_torn_line = p.file_torn;
        const ssize_t count = ending_torn_line
                                  ? write(state.output_file_fd, "\n", 1)
                                  : write(state.output_file_fd, state.line_buffer + p.file_done, p.length - p.file_done);
        if (count > 0) {
            if (ending_torn_line) {
                p.file_torn = false;
                p.file_mid_line = false;
                continue;
            }
            p.file_done += static_cast<std::size_t>(count);
            p.file_mid_line = state.line_buffer[p.file_done - 1] != '\n';
            continue;
        }
        if (count == -1 && errno == EINTR)
            continue;
        if (count == -1 && errno == EAGAIN)
            return false;
        warn("write");
        p.file_torn = p.file_mid_line;
        skip_file_chunk(state);
    }
    return true;
}

// One message per chunk. False while the receiver has no room.
bool forward_to_log(run_state& state)
{
    relay_progress& p = state.relay;
    while (p.log_done < p.length) {
        const char* chunk = state.line_buffer + p.log_done;
        const std::size_t length = chunk_length(chunk, p.length - p.log_done);
        const int priority = p.event_priority >= 0 ? p.event_priority : state.syslog_priority;
        if (log_send(priority, chunk, length) == -1 && errno == EAGAIN)
            return false;
        p.log_done += length;
    }
    return true;
}

// One chunk at a time, cut at a zero byte as syslog cuts it. A reader that
// went away costs only these lines: SIGPIPE is ignored, so the write merely
// fails. False while the reader has no room.
bool forward_to_stdout(run_state& state)
{
    relay_progress& p = state.relay;
    while (p.stdout_newline_due) {
        const ssize_t count = stream_write(state.stdout_fd, state.stdout_is_socket, "\n", 1);
        if (count == -1 && errno == EINTR)
            continue;
        if (count == -1 && errno == EAGAIN)
            return false;
        p.stdout_newline_due = false; // written, or the reader is gone
    }
    while (p.stdout_chunk < p.length) {
        const char* chunk = state.line_buffer + p.stdout_chunk;
        const std::size_t length = chunk_length(chunk, p.length - p.stdout_chunk);
        const std::size_t shown_end = p.stdout_chunk + strnlen(chunk, length);
        if (p.stdout_done < shown_end) {
            const ssize_t count = stream_write(state.stdout_fd, state.stdout_is_socket,
                                               state.line_buffer + p.stdout_done, shown_end - p.stdout_done);
            if (count > 0) {
                p.stdout_done += static_cast<std::size_t>(count);
                continue;
            }
            if (count == -1 && errno == EINTR)
                continue;
            if (count == -1 && errno == EAGAIN)
                return false;
        }
        p.stdout_chunk += length;
        p.stdout_done = p.stdout_chunk;
    }
    return true;
}

// Hands what is being forwarded to every destination from where each one
// stopped; once all have it, it leaves the buffer. False while one waits.
bool forward_chunks(run_state& state)
{
    relay_progress& p = state.relay;
    unsigned waiting = 0;
    if (state.send_to_syslog && !forward_to_log(state))
        waiting |= SINK_LOG;
    if (state.output_file_fd != -1 && !forward_to_file(state))
        waiting |= SINK_FILE;
    if (relays_to_stdout(state) && !forward_to_stdout(state))
        waiting |= SINK_STDOUT;
    p.waiting = waiting;
    if (waiting != 0)
        return false;
    if (p.event_priority < 0)
        p.line_open = state.line_buffer[p.length - 1] != '\n';
    p.event_priority = -1;
    state.line_length -= p.length;
    if (state.line_length > 0)
        std::memmove(state.line_buffer, state.line_buffer + p.length, state.line_length);
    p.length = 0;
    p.file_done = p.file_chunk = 0;
    p.log_done = 0;
    p.stdout_done = p.stdout_chunk = 0;
    return true;
}

// Event lines of the supervisor's own go through the same destinations,
// each as one chunk of its own, so the rules of the relay (room, order, a
// torn line in the file) hold for them too. One is put in only while
// nothing is being forwarded and at a line boundary of the child's output:
// the start of an unfinished line still sits in the buffer behind the
// forwarded chunks, unwritten, so the event line goes in front of it and
// the line later reaches every destination whole. A line cut into chunks
// (longer than LINE_DATA_MAX) holds events back until its end arrives; one
// that the child never ended is closed with a newline first in the file and
// on standard output (syslog takes messages, not a byte stream).
bool put_in_event(run_state& state)
{
    relay_progress& p = state.relay;
    if (p.length != 0 || state.event_lines_length == 0 || (p.line_open && !p.output_complete))
        return false;
    const char* line = state.event_lines + 1;
    const auto* newline = static_cast<const char*>(std::memchr(line, '\n', state.event_lines_length - 1));
    const std::size_t length = static_cast<std::size_t>(newline - line) + 1;
    if (state.line_length + length > LINE_BUFFER_SIZE - 1)
        return false;
    if (p.line_open) {
        if (state.output_file_fd != -1 && p.file_mid_line)
            p.file_torn = true;
        if (relays_to_stdout(state))
            p.stdout_newline_due = true;
        p.line_open = false;
    }
    std::memmove(state.line_buffer + length, state.line_buffer, state.line_length);
    std::memcpy(state.line_buffer, line, length);
    state.line_length += length;
    p.length = length;
    p.event_priority = static_cast<unsigned char>(state.event_lines[0]);
    state.event_lines_length -= length + 1;
    std::memmove(state.event_lines, newline + 1, state.event_lines_length);
    return true;
}

bool forward_events(run_state& state)
{
    while (put_in_event(state))
        if (!forward_chunks(state))
            return false;
    return state.relay.length == 0;
}

bool forward(run_state& state)
{
    return forward_chunks(state) && forward_events(state);
}

// Forwards everything held, a last line without newline too.
bool forward_held_bytes(run_state& state)
{
    state.relay.output_complete = true;
    if (state.relay.length == 0)
        state.relay.length = state.line_length;
    return state.relay.length == 0 ? forward_events(state) : forward(state);
}

// One read of at most max_bytes, no more than the buffer has room for;
// forwards every chunk it completes. Only while nothing waits. Returns the
// read's result.
ssize_t read_and_forward(run_state& state, std::size_t max_bytes)
{
    std::size_t room = LINE_BUFFER_SIZE - 1 - state.line_length;
    if (max_bytes < room)
        room = max_bytes;
    const ssize_t count = read(state.pipe_read_fd, state.line_buffer + state.line_length, room);
    if (count <= 0)
        return count;

    state.line_length += static_cast<std::size_t>(count);
    state.line_buffer[LINE_BUFFER_SIZE - 1] = '\0';
    state.relay.output_complete = false;
    state.relay.length = complete_chunks_end(state.line_buffer, state.line_length);
    if (state.relay.length > 0)
        (void)forward(state); // what waits is taken up by relay_resume
    return count;
}

std::size_t done_at(const run_state& state, unsigned sink)
{
    const relay_progress& p = state.relay;
    return sink == SINK_FILE ? p.file_done : sink == SINK_LOG ? p.log_done : p.stdout_done;
}

} // namespace

bool relay_resume(run_state& state)
{
    return state.relay.length == 0 ? forward_events(state) : forward(state);
}

void relay_event(run_state& state, int priority, const char* line, std::size_t length)
{
    if (state.event_lines_length + 1 + length > EVENT_LINES_SIZE) {
        warnx("no room for an event line: %.*s", static_cast<int>(length - 1), line);
        return;
    }
    state.event_lines[state.event_lines_length] = static_cast<char>(priority);
    std::memcpy(state.event_lines + state.event_lines_length + 1, line, length);
    state.event_lines_length += 1 + length;
    (void)relay_resume(state); // what has to wait is taken up when the relay moves on
}

int relay_sink_fd(const run_state& state, unsigned sink)
{
    if (sink == SINK_FILE)
        return state.output_file_fd;
    if (sink == SINK_LOG)
        return log_fd();
    return state.stdout_fd;
}

void relay_drop(run_state& state)
{
    relay_progress& p = state.relay;
    struct {
        unsigned sink;
        const char* name;
    } const sinks[] = {{SINK_LOG, "syslog"}, {SINK_FILE, "the output file"}, {SINK_STDOUT, "standard output"}};
    for (const auto& sink : sinks) {
        if (!(p.waiting & sink.sink))
            continue;
        const std::size_t missed = state.line_length - done_at(state, sink.sink) + p.drain_left;
        warnx("%s does not drain: %zu bytes of output dropped", sink.name, missed);
    }
    // A line torn here is ended before anything later, as after a failure.
    if (p.waiting & SINK_FILE)
        p.file_torn = p.file_mid_line;
    state.line_length = 0;
    const bool mid_line = p.file_mid_line;
    const bool torn = p.file_torn;
    p = relay_progress{};
    p.file_mid_line = mid_line;
    p.file_torn = torn;
}

bool relay_output(run_state& state)
{
    if (!relay_resume(state))
        return true;
    const ssize_t count = read_and_forward(state, LINE_BUFFER_SIZE);
    if (count > 0)
        return true;
    if (count == 0) {
        (void)forward_held_bytes(state);
        return false;
    }
    if (errno == EINTR)
        return true;
    warn("read");
    return false;
}

void begin_drain(run_state& state)
{
    // Everything the reaped child wrote is in the pipe already. A process it
    // left behind may still hold the write end, so take only what is there
    // now, without blocking, and treat the rest as after the child's end.
    int pending = 0;
    if (ioctl(state.pipe_read_fd, FIONREAD, &pending) == -1) {
        warn("ioctl");
        pending = 0;
    }
    if (set_nonblocking(state.pipe_read_fd) == -1) {
        warn("fcntl");
        pending = 0;
    }
    state.relay.drain_left = static_cast<std::size_t>(pending);
}

bool drain_output(run_state& state)
{
    relay_progress& p = state.relay;
    for (;;) {
        if (!relay_resume(state))
            return false;
        if (p.drain_left == 0)
            break;
        const ssize_t count = read_and_forward(state, p.drain_left);
        if (count > 0) {
            p.drain_left -= static_cast<std::size_t>(count);
            continue;
        }
        if (count == -1 && errno == EINTR)
            continue;
        if (count == -1 && errno != EAGAIN) {
            // As after any read error, what is held waits for the next run.
            warn("read");
            p.drain_left = 0;
            return true;
        }
        p.drain_left = 0;
    }
    // The child's output is all in: a last line without newline goes now.
    return forward_held_bytes(state);
}
