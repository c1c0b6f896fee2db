// Reading the child's pipes, cutting what they hold into chunks, and the
// drain after the child's end.
#include "supervise/relay.h"

#include <cerrno>
#include <cstring>
#include <err.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host/log_socket.h"
#include "host/stream.h"
#include "supervise/destination.h"
#include "supervise/event_lines.h"
#include "supervise/marks.h"
#include "supervise/record.h"

namespace {

// The read end of the stream's pipe, which the run owns.
int input_fd(const supervisor& state, int stream)
{
    return stream == 0 ? state.run.pipe_read_fd : state.run.error_read_fd;
}

// Chunks end after a newline, or after LINE_DATA_MAX bytes without one,
// counted from the start of the buffer, which always starts a chunk.

// How long an unfinished line may grow in its buffer before its pieces go.
// With two pipes it is held whole, up to the buffer less room for an event
// line, so that the other stream's lines never come between its pieces;
// with one, whose streams the child mixes itself, a piece goes once it is
// complete.
std::size_t held_line_max(const relay_state& relay)
{
    return relay.streams == 2 ? LINE_BUFFER_SIZE - 1 - EVENT_LINE_MAX : LINE_DATA_MAX;
}

// The end of the last complete chunk among the first length bytes that is
// to go now: the bytes after the last newline are held while they are
// fewer than held_max.
std::size_t complete_chunks_end(const char* bytes, std::size_t length, std::size_t held_max)
{
    const void* last_newline = memrchr(bytes, '\n', length);
    const std::size_t lines_end =
        last_newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(last_newline) - bytes) + 1 : 0;
    const std::size_t rest = length - lines_end;
    if (rest < held_max)
        return lines_end;
    return lines_end + rest - rest % LINE_DATA_MAX;
}

// The complete chunks of the stream, read at read_at, are to be forwarded.
void begin_chunks(supervisor& state, int stream, const timespec& read_at)
{
    const relay_input& input = state.relay.input[stream];
    state.relay.batch.stream = stream;
    state.relay.batch.length =
        complete_chunks_end(input.line_buffer, input.line_length, held_line_max(state.relay));
    if (state.relay.marks)
        mark_chunks(state, stream, read_at);
}

// The last bytes, a line without newline, are to be forwarded.
void begin_last_chunk(supervisor& state, int stream)
{
    state.relay.batch.stream = stream;
    state.relay.batch.length = state.relay.input[stream].line_length;
    if (state.relay.marks)
        mark_last_chunk(state, stream);
}

bool forward(supervisor& state)
{
    return forward_to_destinations(state) && forward_events(state);
}

// Forwards everything held, a last line without newline too. Only while
// nothing is being forwarded.
bool forward_held_bytes(supervisor& state, int stream)
{
    state.relay.input[stream].output_complete = true;
    begin_last_chunk(state, stream);
    return state.relay.batch.length == 0 ? forward_events(state) : forward(state);
}

// One read of at most max_bytes, no more than the buffer has room for;
// forwards every chunk it completes. Only while nothing is being
// forwarded. Returns the read's result.
ssize_t read_and_forward(supervisor& state, int stream, std::size_t max_bytes)
{
    relay_input& input = state.relay.input[stream];
    std::size_t room = state.relay.read_size - 1 - input.line_length;
    if (max_bytes < room)
        room = max_bytes;
    const ssize_t count = read(input_fd(state, stream), input.line_buffer + input.line_length, room);
    if (count <= 0)
        return count;

    timespec read_at{};
    // Cannot fail with a valid clock and address.
    if (state.options.stamp_lines)
        (void)clock_gettime(CLOCK_REALTIME, &read_at);
    input.line_length += static_cast<std::size_t>(count);
    input.line_buffer[FILE_READ_SIZE - 1] = '\0';
    input.output_complete = false;
    begin_chunks(state, stream, read_at);
    if (state.relay.batch.length > 0)
        (void)forward(state); // what waits is taken up by relay_resume
    return count;
}

bool relay_stream_output(supervisor& state, int stream)
{
    if (!relay_resume(state))
        return true;
    const ssize_t count = read_and_forward(state, stream, FILE_READ_SIZE);
    if (count > 0)
        return true;
    if (count == 0) {
        (void)forward_held_bytes(state, stream);
        return false;
    }
    if (errno == EINTR)
        return true;
    warn("read");
    return false;
}

void begin_stream_drain(supervisor& state, int stream)
{
    // Everything the reaped child wrote is in the pipe already. A process it
    // left behind may still hold the write end, so take only what is there
    // now, without blocking, and treat the rest as after the child's end.
    const int fd = input_fd(state, stream);
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) == -1) {
        warn("ioctl");
        pending = 0;
    }
    if (set_nonblocking(fd) == -1) {
        warn("fcntl");
        pending = 0;
    }
    state.relay.input[stream].drain_left = static_cast<std::size_t>(pending);
}

bool drain_stream(supervisor& state, int stream)
{
    relay_input& input = state.relay.input[stream];
    for (;;) {
        if (!relay_resume(state))
            return false;
        if (input.drain_left == 0)
            break;
        const ssize_t count = read_and_forward(state, stream, input.drain_left);
        if (count > 0) {
            input.drain_left -= static_cast<std::size_t>(count);
            continue;
        }
        if (count == -1 && errno == EINTR)
            continue;
        if (count == -1 && errno != EAGAIN) {
            // As after any read error, what is held waits for the next run.
            warn("read");
            input.drain_left = 0;
            return true;
        }
        input.drain_left = 0;
    }
    // The child's output is all in: a last line without newline goes now.
    return forward_held_bytes(state, stream);
}

} // namespace

bool relay_output(supervisor& state)
{
    return relay_stream_output(state, 0);
}

bool relay_error_output(supervisor& state)
{
    return relay_stream_output(state, 1);
}

unsigned relay_waiting(const supervisor& state)
{
    return state.relay.waiting;
}

std::size_t relay_read_size(const supervisor& state)
{
    return state.relay.read_size;
}

int relay_sink_fd(const supervisor& state, unsigned sink)
{
    for (const destination& target : state.relay.destinations)
        if (target.sink == sink)
            return target.messages ? log_fd() : target.fd;
    return -1;
}

void begin_drain(supervisor& state)
{
    for (int stream = 0; stream < state.relay.streams; ++stream)
        if (input_fd(state, stream) >= 0)
            begin_stream_drain(state, stream);
}

bool drain_output(supervisor& state)
{
    for (int stream = 0; stream < state.relay.streams; ++stream)
        if (!drain_stream(state, stream))
            return false;
    return true;
}

void relay_drop(supervisor& state)
{
    relay_state& relay = state.relay;
    // Each round gives up at least one destination more; once all are
    // given up the drain merely reads what is left.
    unsigned waiting = relay_waiting(state);
    while (waiting != 0) {
        for (destination& target : relay.destinations) {
            if (!(relay.waiting & target.sink))
                continue;
            // What it lacks of the chunks being forwarded, what is held
            // behind them and what the drain has yet to read.
            std::size_t missed = 0;
            for (int stream = 0; stream < state.relay.streams; ++stream) {
                const relay_input& input = relay.input[stream];
                const bool forwarding = relay.batch.length > 0 && relay.batch.stream == stream;
                missed += input.line_length - (forwarding ? target.done : 0) + input.drain_left;
            }
            warnx("%s does not drain: %zu bytes of output dropped", target.name, missed);
            give_up_destination(state, target);
        }
        // A drain that stops waits for a destination not given up yet.
        waiting = drain_output(state) ? 0 : relay_waiting(state);
    }
    restore_destinations(state);
    for (int stream = 0; stream < state.relay.streams; ++stream) {
        relay_input& input = relay.input[stream];
        input.line_length = 0;
        input.drain_left = 0;
        input.line_open = false;
        input.output_complete = false;
        input.line = stream_line{};
    }
    relay.batch.length = 0;
    relay.batch.event_priority = -1;
}
