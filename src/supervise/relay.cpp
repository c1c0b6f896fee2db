#include <cerrno>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include "supervise/supervise.h"

namespace {

void write_to_output_file(run_state& state, const char* bytes, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = write(state.output_file_fd, bytes, length);
        if (written == -1) {
            if (errno == EINTR)
                continue;
            warn("write");
            return;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

// The three destinations of one chunk; bytes need not start the buffer.
void forward_chunk(run_state& state, const char* bytes, std::size_t length)
{
    const int printable = static_cast<int>(length);
    if (state.send_to_syslog)
        syslog(state.syslog_priority, "%.*s", printable, bytes);
    if (state.output_file_fd != -1)
        write_to_output_file(state, bytes, length);
    // A reader of standard output that went away costs only these lines:
    // SIGPIPE is ignored, so printf merely fails.
    if (state.keep_stdio != 0 && !state.send_to_syslog && state.output_file_fd == -1)
        std::printf("%.*s", printable, bytes);
}

void forward_held_bytes(run_state& state)
{
    if (state.line_length > 0) {
        emit_chunk(state, state.line_length);
        state.line_length = 0;
    }
}

// One read of at most max_bytes, no more than the buffer has room for;
// forwards the lines it completes. Returns the read's result.
ssize_t read_and_forward(run_state& state, std::size_t max_bytes)
{
    std::size_t room = LINE_DATA_MAX - state.line_length;
    if (max_bytes < room)
        room = max_bytes;
    const ssize_t count = read(state.pipe_read_fd, state.line_buffer + state.line_length, room);
    if (count <= 0)
        return count;

    state.line_length += static_cast<std::size_t>(count);
    state.line_buffer[LINE_DATA_MAX] = '\0';

    // Forward the lines where they lie and move the rest to the front once,
    // rather than once per line.
    const char* line = state.line_buffer;
    const char* const held_end = state.line_buffer + state.line_length;
    while (const void* newline = std::memchr(line, '\n', static_cast<std::size_t>(held_end - line))) {
        const char* const line_end = static_cast<const char*>(newline) + 1;
        forward_chunk(state, line, static_cast<std::size_t>(line_end - line));
        line = line_end;
    }
    state.line_length = static_cast<std::size_t>(held_end - line);
    if (line != state.line_buffer)
        std::memmove(state.line_buffer, line, state.line_length);
    if (state.line_length >= LINE_DATA_MAX)
        forward_held_bytes(state);
    return count;
}

} // namespace

void emit_chunk(run_state& state, std::size_t length)
{
    forward_chunk(state, state.line_buffer, length);
}

bool relay_output(run_state& state)
{
    const ssize_t count = read_and_forward(state, LINE_DATA_MAX);
    if (count > 0)
        return true;
    if (count == 0) {
        forward_held_bytes(state);
        return false;
    }
    if (errno == EINTR)
        return true;
    warn("read");
    return false;
}

void drain_output(run_state& state)
{
    // Everything the reaped child wrote is in the pipe already. A process it
    // left behind may still hold the write end, so read only what is there
    // now, without blocking, and treat the rest as after the child's end.
    int pending = 0;
    if (ioctl(state.pipe_read_fd, FIONREAD, &pending) == -1) {
        warn("ioctl");
        pending = 0;
    }
    const int flags = fcntl(state.pipe_read_fd, F_GETFL);
    if (flags == -1 || fcntl(state.pipe_read_fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        warn("fcntl");
        pending = 0;
    }
    std::size_t left = static_cast<std::size_t>(pending);
    while (left > 0) {
        const ssize_t count = read_and_forward(state, left);
        if (count > 0) {
            left -= static_cast<std::size_t>(count);
            continue;
        }
        if (count == -1 && errno == EINTR)
            continue;
        if (count == -1 && errno != EAGAIN) {
            // As after any read error, what is held waits for the next run.
            warn("read");
            return;
        }
        break;
    }
    // The child's output is all in: a last line without newline goes now.
    forward_held_bytes(state);
}
