// Relaying the child's output: how bytes read from a real pipe are cut into
// chunks, the drain after the child's end, and the same seen through the
// built binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "supervise/record.h"
#include "supervise/relay.h"

namespace {

using namespace std::chrono_literals;

// A supervisor record reading from a real pipe. Chunks are seen where they stay
// apart, on standard output, which the fixture points at a datagram socket
// while the relay runs (and only then, so the test's own report is not
// swallowed): each chunk arrives as one datagram and the cuts can be seen.
// With a path, chunks go to a real file instead, when only the bytes matter.
struct relay_fixture {
    sentrel_options options;
    supervisor state{options};
    int pipe_write_fd = -1;
    int file_fd = -1;
    int chunk_reader_fd = -1;
    int chunk_writer_fd = -1;
    std::string file_path;

    // configure sets options before the relay is prepared.
    explicit relay_fixture(const std::string& output_path = "",
                           const std::function<void(sentrel_options&)>& configure = {})
    {
        if (configure)
            configure(options);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            std::abort();
        state.run.pipe_read_fd = fds[0];
        pipe_write_fd = fds[1];
        // Room for more than one read's worth, so a test can fill it at once.
        if (fcntl(pipe_write_fd, F_SETPIPE_SZ, 1 << 20) == -1)
            std::abort();
        if (output_path.empty()) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
                std::abort();
            chunk_writer_fd = pair[0];
            chunk_reader_fd = pair[1];
        } else {
            file_path = output_path;
            file_fd = open(output_path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
        }
        // Standard output, as the relay takes it, is the socket.
        std::fflush(stdout);
        const int saved_stdout = dup(STDOUT_FILENO);
        if (chunk_writer_fd >= 0)
            dup2(chunk_writer_fd, STDOUT_FILENO);
        prepare_relay(state, file_fd);
        dup2(saved_stdout, STDOUT_FILENO);
        close(saved_stdout);
    }
    ~relay_fixture()
    {
        for (const int fd : {state.run.pipe_read_fd, pipe_write_fd, file_fd, chunk_reader_fd, chunk_writer_fd})
            if (fd >= 0)
                close(fd);
    }

    template <typename Step> auto with_chunks_captured(Step step)
    {
        if (chunk_writer_fd < 0)
            return step();
        std::fflush(stdout);
        const int saved_stdout = dup(STDOUT_FILENO);
        std::setbuf(stdout, nullptr);
        dup2(chunk_writer_fd, STDOUT_FILENO);
        auto result = step();
        dup2(saved_stdout, STDOUT_FILENO);
        close(saved_stdout);
        return result;
    }
    bool relay()
    {
        return with_chunks_captured([&] { return relay_output(state); });
    }

    void put(const std::string& bytes) const
    {
        ASSERT_EQ(write(pipe_write_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_writer()
    {
        close(pipe_write_fd);
        pipe_write_fd = -1;
    }
    int pending() const
    {
        int bytes = 0;
        (void)ioctl(state.run.pipe_read_fd, FIONREAD, &bytes);
        return bytes;
    }
    std::vector<std::string> chunks() const
    {
        std::vector<std::string> got;
        std::string datagram(LINE_BUFFER_SIZE * 2, '\0');
        for (;;) {
            const ssize_t n = recv(chunk_reader_fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
            if (n < 0)
                return got;
            got.emplace_back(datagram.data(), static_cast<std::size_t>(n));
        }
    }
};

std::string repeated(std::size_t count, char c = 'x')
{
    return std::string(count, c);
}

std::string shown(const std::vector<std::string>& chunks)
{
    std::string text;
    for (const auto& chunk : chunks) {
        std::string printable;
        for (const char c : chunk)
            printable += c == '\n' ? std::string("\\n") : c == '\0' ? std::string("\\0") : std::string(1, c);
        if (printable.size() > 24)
            printable = printable.substr(0, 10) + "..." + printable.substr(printable.size() - 10) + " (" +
                        std::to_string(chunk.size()) + " bytes)";
        text += "[" + printable + "] ";
    }
    return text;
}

TEST(Relay, CutsWhatThePipeHoldsIntoChunks)
{
    struct chunk_case {
        const char* name;
        std::string written; // all in the pipe before the first read, then end of file
        std::vector<std::string> chunks;
        std::size_t chunks_from_first_read;
    };
    const chunk_case cases[] = {
        {"two lines in one read", "one\ntwo\n", {"one\n", "two\n"}, 2},
        {"4094 bytes and newline fill the buffer exactly", repeated(4094) + "\n", {repeated(4094) + "\n"}, 1},
        {"4095 bytes and newline: the newline comes alone", repeated(4095) + "\n", {repeated(4095), "\n"}, 2},
        {"a 10000-byte line", repeated(10000) + "\n", {repeated(4095), repeated(4095), repeated(1810) + "\n"}, 3},
        {"a 10000-byte line cut off by end of file", repeated(10000), {repeated(4095), repeated(4095), repeated(1810)}, 2},
        {"a last line without newline", "first\nlast", {"first\n", "last"}, 1},
        // Standard output gets every byte, as the file does; only syslog
        // ends a message at a zero byte.
        {"a zero byte inside a line", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}, 1},
        {"an empty line", "\n\nx\n", {"\n", "\n", "x\n"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay_fixture relay;
        relay.put(c.written);
        relay.close_writer();

        ASSERT_TRUE(relay.relay());
        std::vector<std::string> got = relay.chunks();
        EXPECT_EQ(got.size(), c.chunks_from_first_read) << shown(got);
        int calls = 1;
        while (relay.relay() && ++calls < 20) {
        }
        for (auto& chunk : relay.chunks())
            got.push_back(chunk);
        EXPECT_EQ(got, c.chunks) << shown(got);
        EXPECT_EQ(relay.state.relay.input[0].line_length, 0u);
    }
}

TEST(Relay, OneReadPerCallLeavesTheRestInThePipe)
{
    relay_fixture relay;
    relay.put("par");
    ASSERT_TRUE(relay.relay());
    EXPECT_TRUE(relay.chunks().empty()) << "a line without its newline went out early";
    EXPECT_EQ(relay.state.relay.input[0].line_length, 3u);

    // More than one read can take: the pipe is widened to hold it all.
    const std::size_t line = 70000;
    relay.put("tial\n" + repeated(line) + "\n");
    ASSERT_TRUE(relay.relay());
    // The read was bounded by the room left behind the 3 held bytes; the
    // long line went out in full chunks as far as it was read.
    const std::size_t read_size = LINE_BUFFER_SIZE - 1 - 3;
    const std::size_t line_bytes_read = read_size - 5;
    std::vector<std::string> expected{"partial\n"};
    for (std::size_t i = 0; i < line_bytes_read / LINE_DATA_MAX; ++i)
        expected.push_back(repeated(LINE_DATA_MAX));
    EXPECT_EQ(relay.chunks(), expected) << shown(relay.chunks());
    EXPECT_EQ(relay.pending(), static_cast<int>(5 + line + 1 - read_size));
    EXPECT_EQ(relay.state.relay.input[0].line_length, line_bytes_read % LINE_DATA_MAX);

    relay.close_writer();
    while (relay.relay()) {
    }
    std::size_t left = line - line_bytes_read / LINE_DATA_MAX * LINE_DATA_MAX;
    expected.clear();
    for (; left >= LINE_DATA_MAX; left -= LINE_DATA_MAX)
        expected.push_back(repeated(LINE_DATA_MAX));
    expected.push_back(repeated(left) + "\n");
    EXPECT_EQ(relay.chunks(), expected) << shown(relay.chunks());
}

TEST(Relay, ReadErrorEndsRelayingAndKeepsTheHeldBytes)
{
    harness::temp_dir dir;
    relay_fixture relay;
    relay.put("held");
    ASSERT_TRUE(relay.relay());
    const int pipe_fd = relay.state.run.pipe_read_fd;
    // A directory opened for reading fails every read with EISDIR.
    relay.state.run.pipe_read_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_FALSE(relay.relay());
    EXPECT_EQ(relay.state.relay.input[0].line_length, 4u);
    EXPECT_TRUE(relay.chunks().empty());
    close(relay.state.run.pipe_read_fd);
    relay.state.run.pipe_read_fd = pipe_fd;
}

// The drain runs on a thread so that a drain that waits for a writer which
// never leaves fails the test instead of hanging it: closing the writer
// then lets it return.
bool drains_without_waiting(relay_fixture& relay)
{
    auto drained = std::async(std::launch::async, [&] {
        begin_drain(relay.state);
        return drain_output(relay.state);
    });
    if (drained.wait_for(harness::default_deadline) == std::future_status::ready)
        return true;
    relay.close_writer();
    drained.wait();
    return false;
}

TEST(Relay, DrainTakesWhatThePipeHoldsWithoutWaitingForWritersLeftBehind)
{
    struct drain_case {
        const char* name;
        std::string held_before; // relayed earlier, still without newline
        std::string in_pipe;
    };
    std::string many_lines;
    for (int i = 0; i < 8000; ++i)
        many_lines += "line " + std::to_string(i) + "\n";
    const drain_case cases[] = {
        {"a line and a last line without newline", "", "done\npartial"},
        {"more than one buffer", "", many_lines + "tail"},
        {"only bytes held from before", "held", ""},
        {"held bytes completed by the pipe", "hel", "d\n"},
        {"nothing at all", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        relay_fixture relay(dir / "out");
        if (!c.held_before.empty()) {
            relay.put(c.held_before);
            ASSERT_TRUE(relay.relay());
        }
        relay.put(c.in_pipe);
        // The writer stays open, as a background process of the child's keeps it.
        ASSERT_TRUE(drains_without_waiting(relay)) << "the drain waited for the writer to leave";
        EXPECT_EQ(harness::read_file(relay.file_path), c.held_before + c.in_pipe);
        EXPECT_EQ(relay.state.relay.input[0].line_length, 0u);
    }
}

// A +FORMAT stamp that has outgrown its room (the start admits only a
// format whose expansion is short then) is cut, and the supervisor says so
// once, not for every line.
TEST(Relay, AStampThatOutgrowsItsRoomIsCutAndWarnedAboutOnce)
{
    harness::temp_dir dir;
    const std::string format(300, 'x');
    relay_fixture relay(dir / "out", [&](sentrel_options& options) {
        options.stamp_lines = true;
        options.timestamp = timestamp_form{TIMESTAMP_FORMAT, format.c_str()};
    });
    // Standard error, where the warning goes, into a file of the test's own.
    std::fflush(stderr);
    const int saved_stderr = dup(STDERR_FILENO);
    const int errors = open((dir / "err").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(errors, 0);
    dup2(errors, STDERR_FILENO);
    relay.put("one\ntwo\n");
    const bool first = relay.relay();
    relay.put("three\n");
    const bool second = relay.relay();
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    close(errors);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);

    const std::string stamp = std::string(TIMESTAMP_MAX - 1, 'x') + " ";
    EXPECT_EQ(harness::read_file(relay.file_path), stamp + "one\n" + stamp + "two\n" + stamp + "three\n");
    EXPECT_EQ(harness::read_file(dir / "err"), std::string(program_invocation_short_name) + ": timestamp +" + format +
                                                   " expands to more than 255 bytes: stamps are cut there\n");
}

// Through the binary: supervised with -P, the supervisor's own id at hand.
using harness::start_probe;

TEST(RelayThroughBinary, AZeroByteReachesTheFileAndStandardOutputWhole)
{
    struct zero_case {
        const char* name;
        std::vector<std::string> args;
        std::string file_gets;
        std::string stdout_gets;
    };
    const std::string whole("a\0b\nnext\n", 9);
    const std::string tagged("out a\0b\nout next\n", 17);
    const zero_case cases[] = {
        {"output file", {"-o", "FILE"}, whole, ""},
        {"standard output", {}, "", whole},
        {"output file, tagged", {"--stream-tag", "-o", "FILE"}, tagged, ""},
        {"standard output, tagged", {"--stream-tag"}, "", tagged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        const std::vector<std::string> args = harness::with_placeholder(c.args, "FILE", dir / "out.log");
        auto run = start_probe(dir, args, {"outraw:a\\0b\\n", "out:next"});
        ASSERT_EQ(run.caller.exit_code(), 0) << run.caller.err;
        const auto status = run.end();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(harness::exited_with(status, 1));
        EXPECT_EQ(harness::read_file(dir / "out.log"), c.file_gets);
        EXPECT_EQ(harness::read_file(dir / "caller.out"), c.stdout_gets);
    }
}

TEST(RelayThroughBinary, EveryLineArrivesWhileTheChildStaysQuiet)
{
    harness::temp_dir dir;
    // Far more than one read takes, then silence: what one read left must
    // not wait for the child's next write or its end.
    auto run = start_probe(dir, {"-p", dir / "child.pid", "-o", dir / "out.log"}, {"repeat:3000:line", "pause"});
    ASSERT_EQ(run.caller.exit_code(), 0) << run.caller.err;
    const pid_t child = run.command_pid();

    std::string expected;
    for (int i = 0; i < 3000; ++i)
        expected += "line " + std::to_string(i) + "\n";
    EXPECT_TRUE(harness::wait_until([&] { return harness::read_file(dir / "out.log").size() >= expected.size(); }))
        << harness::read_file(dir / "out.log").size() << " of " << expected.size() << " bytes arrived";
    EXPECT_EQ(harness::read_file(dir / "out.log"), expected);
    EXPECT_TRUE(harness::process_exists(child));

    ASSERT_EQ(kill(child, SIGKILL), 0);
    const auto status = run.end();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(harness::exited_with(status, 1));
}

} // namespace
