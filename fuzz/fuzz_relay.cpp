// The relay fed through a real pipe in pieces of random sizes, so reads end
// anywhere in a line. Its output goes to one end of a datagram-preserving
// socket pair, so every write the relay makes arrives apart: once as the
// output file, which may take many chunks in one write and must receive the
// bytes exactly, and once as standard output, which takes one chunk per
// write and so shows the cuts; both get every byte, zero bytes included.
// Then the output file and standard output are a pipe with room for one
// page only, drained between reads, and every line is tagged: writes there
// end anywhere, in a tag or a line, and each must go on where the last one
// stopped. Last, the output file again with standard error on a pipe of
// its own, which holds an unfinished line whole up to nearly its whole
// buffer. Input: one byte seeding the piece sizes and the way the stream
// ends, then the bytes the child would write.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "supervise/record.h"
#include "supervise/relay.h"

namespace {

struct pieces {
    std::uint32_t state;
    std::size_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Mostly short pieces, sometimes more than a full buffer.
        return (state & 3) != 0 ? 1 + state % 97 : 1 + state % 9000;
    }
};

void write_all(int fd, const std::uint8_t* bytes, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written == -1 && errno == EINTR)
            continue;
        if (written <= 0)
            std::abort();
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

void collect_chunks(int fd, std::vector<std::string>& chunks)
{
    char chunk[LINE_BUFFER_SIZE * 2];
    for (;;) {
        const ssize_t count = read(fd, chunk, sizeof chunk);
        if (count > 0) {
            chunks.emplace_back(chunk, static_cast<std::size_t>(count));
            continue;
        }
        if (count == -1 && errno == EINTR)
            continue;
        if (count == 0 || errno == EAGAIN)
            return;
        std::abort();
    }
}

int readable(int fd)
{
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) == -1)
        std::abort();
    return pending;
}

// Where the relay's output goes.
enum route {
    TO_FILE,              // the output file, a socket taking each write whole
    TO_STDOUT,              // standard output, the same socket
    TO_NARROW_TAGGED_FILE,  // the output file, a pipe of one page; lines tagged
    TO_NARROW_TAGGED_STDOUT, // standard output, the same pipe
    TO_FILE_BESIDE_STDERR,   // the output file as TO_FILE, standard error on a silent pipe of its own
};

// Relays input as the child would write it; what arrived, one entry per
// write the relay made (per read of the pipe, for the narrow one).
std::vector<std::string> relay_stream(const std::uint8_t* input, std::size_t input_size, std::uint8_t seed,
                                      route to)
{
    int pipe_fds[2];
    int output_fds[2];
    if (pipe(pipe_fds) != 0)
        std::abort();
    const bool narrow = to == TO_NARROW_TAGGED_FILE || to == TO_NARROW_TAGGED_STDOUT;
    if (narrow) {
        if (pipe2(output_fds, O_CLOEXEC) != 0 || fcntl(output_fds[1], F_SETPIPE_SZ, 4096) == -1)
            std::abort();
        // The relay's end as a file opened for writing; ours the reader's.
        std::swap(output_fds[0], output_fds[1]);
    } else {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, output_fds) != 0)
            std::abort();
        // Room for every chunk of the largest input in flight at once.
        const int room = 4 << 20;
        (void)setsockopt(output_fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        (void)setsockopt(output_fds[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    if (fcntl(output_fds[1], F_SETFL, O_NONBLOCK) == -1)
        std::abort();

    const bool through_stdout = to == TO_STDOUT || to == TO_NARROW_TAGGED_STDOUT;
    sentrel_options options;
    options.keep_stdio = through_stdout ? 1 : 0;
    options.tag_streams = narrow;
    options.split_streams = to == TO_FILE_BESIDE_STDERR;
    supervisor state(options);
    state.run.pipe_read_fd = pipe_fds[0];
    int saved_stdout = -1;
    if (through_stdout) {
        std::fflush(stdout);
        std::setbuf(stdout, nullptr);
        saved_stdout = dup(STDOUT_FILENO);
        if (saved_stdout == -1 || dup2(output_fds[0], STDOUT_FILENO) == -1)
            std::abort();
    }
    prepare_relay(state, through_stdout ? -1 : output_fds[0]);

    std::vector<std::string> writes;
    pieces sizes{0x9e3779b9u ^ seed};
    std::size_t sent = 0;
    while (sent < input_size) {
        std::size_t piece = sizes.next();
        if (piece > input_size - sent)
            piece = input_size - sent;
        write_all(pipe_fds[1], input + sent, piece);
        sent += piece;
        // Without a byte waiting the relay's read would block, as it never
        // does when the queue reported data.
        while (readable(pipe_fds[0]) > 0) {
            if (!relay_output(state))
                std::abort();
            collect_chunks(output_fds[1], writes);
        }
    }
    if (seed & 1) {
        // The child was reaped while the write end is still open elsewhere.
        begin_drain(state);
        while (!drain_output(state)) {
            if (!narrow)
                std::abort();
            collect_chunks(output_fds[1], writes);
        }
    } else {
        (void)close(pipe_fds[1]);
        pipe_fds[1] = -1;
        while (relay_output(state))
            collect_chunks(output_fds[1], writes);
    }
    // The end of the pipe may leave its last line waiting for room.
    while (!relay_resume(state)) {
        if (!narrow)
            std::abort();
        collect_chunks(output_fds[1], writes);
    }
    collect_chunks(output_fds[1], writes);
    if (state.relay.input[0].line_length != 0)
        std::abort();

    // The output file is the relay's to close, as is a writer of standard
    // output it opened itself.
    release_relay(state);
    if (through_stdout && (dup2(saved_stdout, STDOUT_FILENO) == -1 || close(saved_stdout) != 0))
        std::abort();
    (void)close(pipe_fds[0]);
    if (pipe_fds[1] != -1)
        (void)close(pipe_fds[1]);
    if (through_stdout)
        (void)close(output_fds[0]);
    (void)close(output_fds[1]);
    return writes;
}

bool equals_input(const std::vector<std::string>& writes, const std::uint8_t* input, std::size_t input_size)
{
    std::string joined;
    for (const auto& piece : writes)
        joined += piece;
    return joined.size() == input_size && (input_size == 0 || std::memcmp(joined.data(), input, input_size) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t seed = data[0];
    const std::uint8_t* const input = data + 1;
    const std::size_t input_size = size - 1;

    // The file receives the bytes unchanged, however they were batched, and
    // however long the lines held whole beside standard error's pipe.
    if (!equals_input(relay_stream(input, input_size, seed, TO_FILE), input, input_size) ||
        !equals_input(relay_stream(input, input_size, seed, TO_FILE_BESIDE_STDERR), input, input_size))
        std::abort();

    // Through a narrow pipe, every line (the last one too, without its
    // newline) with its tag in front, however the writes were cut.
    std::string tagged;
    for (std::size_t at = 0; at < input_size;) {
        const void* newline = std::memchr(input + at, '\n', input_size - at);
        const std::size_t end = newline != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(newline) - input) + 1 : input_size;
        tagged += "out ";
        tagged.append(reinterpret_cast<const char*>(input + at), end - at);
        at = end;
    }
    if (!equals_input(relay_stream(input, input_size, seed, TO_NARROW_TAGGED_FILE),
                      reinterpret_cast<const std::uint8_t*>(tagged.data()), tagged.size()))
        std::abort();

    const std::vector<std::string> chunks = relay_stream(input, input_size, seed, TO_STDOUT);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::string& chunk = chunks[i];
        if (chunk.empty() || chunk.size() > LINE_DATA_MAX)
            std::abort();
        const std::size_t newline = chunk.find('\n');
        // A newline only ever ends a chunk, and a chunk without one is a
        // full buffer or the last bytes of the stream.
        if (newline != std::string::npos && newline != chunk.size() - 1)
            std::abort();
        if (newline == std::string::npos && chunk.size() != LINE_DATA_MAX && i + 1 != chunks.size())
            std::abort();
    }
    if (!equals_input(chunks, input, input_size))
        std::abort();

    // The same through a narrow pipe on standard output, one chunk per write.
    if (!equals_input(relay_stream(input, input_size, seed, TO_NARROW_TAGGED_STDOUT),
                      reinterpret_cast<const std::uint8_t*>(tagged.data()), tagged.size()))
        std::abort();
    return 0;
}
