#include <cerrno>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host/log_socket.h"
#include "supervise/supervise.h"

namespace {

// Writes until all length bytes are in or write fails; the bytes written.
std::size_t write_all(int fd, const char* bytes, std::size_t length)
{
    std::size_t written = 0;
    while (written < length) {
        const ssize_t count = write(fd, bytes + written, length - written);
        if (count == -1) {
            if (errno == EINTR)
                continue;
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    return written;
}

void write_to_output_file(run_state& state, const char* bytes, std::size_t length)
{
    if (write_all(state.output_file_fd, bytes, length) < length)
        warn("write");
}

bool relays_to_stdout(const run_state& state)
{
    return state.keep_stdio != 0 && !state.send_to_syslog && state.output_file_fd == -1;
}

bool relays_per_chunk(const run_state& state)
{
    return state.send_to_syslog || relays_to_stdout(state);
}

// The destinations that take one chunk at a time: syslog, and standard
// output when neither syslog nor a file is in use.
void forward_to_log_or_stdout(run_state& state, const char* bytes, std::size_t length)
{
    const int printable = static_cast<int>(length);
    if (state.send_to_syslog)
        (void)log_send(state.syslog_priority, bytes, length);
    // A reader of standard output that went away costs only these lines:
    // SIGPIPE is ignored, so printf merely fails.
    if (relays_to_stdout(state))
        std::printf("%.*s", printable, bytes);
}

void forward_held_bytes(run_state& state)
{
    if (state.line_length > 0) {
        emit_chunk(state, state.line_length);
        state.line_length = 0;
    }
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

// All complete chunks go to the file in one write. Should it fail, each
// chunk from the one it failed in on is tried on its own, as if written
// one by one: a failure costs the chunks it hit, each with its warning.
void write_chunks_to_output_file(run_state& state, std::size_t length)
{
    const char* const bytes = state.line_buffer;
    const std::size_t written = write_all(state.output_file_fd, bytes, length);
    if (written == length)
        return;
    std::size_t chunk = 0;
    while (chunk + chunk_length(bytes + chunk, length - chunk) <= written)
        chunk += chunk_length(bytes + chunk, length - chunk);
    warn("write");
    chunk += chunk_length(bytes + chunk, length - chunk);
    while (chunk < length) {
        const std::size_t size = chunk_length(bytes + chunk, length - chunk);
        write_to_output_file(state, bytes + chunk, size);
        chunk += size;
    }
}

// One read of at most max_bytes, no more than the buffer has room for;
// forwards every chunk it completes. Returns the read's result.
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

    const std::size_t forwarded = complete_chunks_end(state.line_buffer, state.line_length);
    if (forwarded == 0)
        return count;

    // Syslog and standard output take one chunk at a time; the file takes
    // all of them in one write, the same bytes in the same order.
    if (relays_per_chunk(state)) {
        for (std::size_t chunk = 0; chunk < forwarded;) {
            const std::size_t length = chunk_length(state.line_buffer + chunk, forwarded - chunk);
            forward_to_log_or_stdout(state, state.line_buffer + chunk, length);
            chunk += length;
        }
    }
    if (state.output_file_fd != -1)
        write_chunks_to_output_file(state, forwarded);

    state.line_length -= forwarded;
    if (state.line_length > 0)
        std::memmove(state.line_buffer, state.line_buffer + forwarded, state.line_length);
    return count;
}

} // namespace

void emit_chunk(run_state& state, std::size_t length)
{
    if (relays_per_chunk(state))
        forward_to_log_or_stdout(state, state.line_buffer, length);
    if (state.output_file_fd != -1)
        write_to_output_file(state, state.line_buffer, length);
}

bool relay_output(run_state& state)
{
    const ssize_t count = read_and_forward(state, LINE_BUFFER_SIZE);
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
