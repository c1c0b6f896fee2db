// Relayed lines at a real syslog receiver: a datagram socket bound at the
// host's log socket path inside a private mount namespace of this test
// process, so the machine's own logging never sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "host/log_socket.h"

namespace {

constexpr const char* log_socket_path = "/dev/log";

using harness::enter_private_dev;

struct message {
    int priority = -1;
    std::string header; // between the priority and the text: time, tag and pid
    std::string text;
};

class Syslog : public ::testing::Test {
protected:
    int receiver = -1;

    void SetUp() override
    {
        if (!harness::running_as_root())
            GTEST_SKIP() << "needs root for a private mount namespace over /dev";
        const std::string failure = enter_private_dev();
        ASSERT_EQ(failure, "");
        receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(receiver, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, log_socket_path);
        unlink(log_socket_path);
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    }

    void TearDown() override
    {
        if (receiver >= 0) {
            close(receiver);
            unlink(log_socket_path);
        }
    }

    // Messages until count have come or the deadline passed.
    std::vector<message> receive(std::size_t count)
    {
        std::vector<message> got;
        harness::wait_until([&] {
            pollfd ready{receiver, POLLIN, 0};
            while (got.size() < count && poll(&ready, 1, 0) == 1) {
                std::string datagram(16384, '\0');
                const ssize_t n = recv(receiver, datagram.data(), datagram.size(), 0);
                if (n <= 0)
                    break;
                datagram.resize(static_cast<std::size_t>(n));
                got.push_back(parse(datagram));
            }
            return got.size() >= count;
        });
        return got;
    }

    // The messages waiting now.
    std::vector<message> take_waiting()
    {
        std::vector<message> got;
        pollfd ready{receiver, POLLIN, 0};
        std::string datagram(16384, '\0');
        while (poll(&ready, 1, 0) == 1) {
            const ssize_t n = recv(receiver, datagram.data(), datagram.size(), 0);
            if (n <= 0)
                break;
            got.push_back(parse(datagram.substr(0, static_cast<std::size_t>(n))));
        }
        return got;
    }

    // Nothing more arrives before the supervisor has ended.
    bool nothing_more() const
    {
        pollfd ready{receiver, POLLIN, 0};
        return poll(&ready, 1, 0) == 0;
    }

    static message parse(const std::string& datagram)
    {
        message m;
        const auto close_bracket = datagram.find('>');
        if (datagram.empty() || datagram[0] != '<' || close_bracket == std::string::npos)
            return m;
        m.priority = std::atoi(datagram.c_str() + 1);
        // The header ends at the first ": " after the tag's "[PID]".
        const auto pid_end = datagram.find("]: ", close_bracket);
        if (pid_end == std::string::npos)
            return m;
        m.header = datagram.substr(close_bracket + 1, pid_end + 3 - close_bracket - 1);
        m.text = datagram.substr(pid_end + 3);
        return m;
    }
};

using harness::start_probe;

bool ends_with_status_one(const harness::supervised_run& run)
{
    return harness::exited_with(run.end(), 1);
}

TEST_F(Syslog, PriorityCarriesFacilityAndLevelOfTheCommandLine)
{
    struct priority_case {
        std::vector<std::string> args;
        int priority;
    };
    const priority_case cases[] = {
        {{"-S"}, 29},                          // daemon.notice
        {{"-l", "local3", "-s", "err"}, 155},  // 19 * 8 + 3
        {{"-s", "none"}, 16},
        {{"-l", "local7", "-s", "debug"}, 191},
        {{"-l", "user", "-s", "emerg"}, 8},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& arg : c.args)
            name += arg + " ";
        SCOPED_TRACE(name);
        harness::temp_dir dir;
        auto run = start_probe(dir, c.args, {"out:a line", "exit:0"});
        ASSERT_GT(run.supervisor, 0) << run.err();
        const auto got = receive(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].priority, c.priority);
        EXPECT_EQ(got[0].text, "a line\n");
        EXPECT_TRUE(ends_with_status_one(run));
    }
}

TEST_F(Syslog, TagAndTheSupervisorsIdHeadEveryMessage)
{
    struct tag_case {
        std::vector<std::string> args;
        std::string tag;
    };
    const tag_case cases[] = {
        {{"-S"}, "sentrel"},
        {{"-T", "rotating-worker-tag"}, "rotating-worker-tag"},
        // The title is set after the connection was opened with the tag.
        {{"-T", "worker", "-t", std::string(200, 't')}, "worker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        harness::temp_dir dir;
        auto run = start_probe(dir, c.args, {"out:first", "out:second", "exit:0"});
        ASSERT_GT(run.supervisor, 0) << run.err();
        const auto got = receive(2);
        ASSERT_EQ(got.size(), 2u);
        const std::string expected_end = " " + c.tag + "[" + std::to_string(run.supervisor) + "]: ";
        for (const auto& m : got) {
            ASSERT_GE(m.header.size(), expected_end.size());
            EXPECT_EQ(m.header.substr(m.header.size() - expected_end.size()), expected_end) << m.header;
        }
        EXPECT_EQ(got[0].text, "first\n");
        EXPECT_EQ(got[1].text, "second\n");
        EXPECT_TRUE(ends_with_status_one(run));
    }
}

TEST_F(Syslog, OneMessagePerChunk)
{
    struct chunk_case {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> texts;
    };
    const chunk_case cases[] = {
        {"two lines in one write", {"outraw:one\\ntwo\\n"}, {"one\n", "two\n"}},
        {"a 5000-byte line", {"bytes:5000:x", "out:"}, {std::string(4095, 'x'), std::string(905, 'x') + "\n"}},
        {"a last line without newline", {"out:a", "outraw:b"}, {"a\n", "b"}},
        {"a zero byte cuts the message", {"outraw:a\\0b\\n", "out:c"}, {"a", "c\n"}},
        {"standard error too", {"err:e"}, {"e\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        std::vector<std::string> steps = c.steps;
        steps.push_back("exit:0");
        auto run = start_probe(dir, {"-S"}, steps);
        ASSERT_GT(run.supervisor, 0) << run.err();
        const auto got = receive(c.texts.size());
        std::vector<std::string> texts;
        for (const auto& m : got)
            texts.push_back(m.text);
        EXPECT_EQ(texts, c.texts);
        EXPECT_TRUE(ends_with_status_one(run));
        EXPECT_TRUE(nothing_more());
    }
}

TEST_F(Syslog, SyslogAloneOrWithTheFileAndNeverStandardOutput)
{
    struct destination_case {
        const char* name;
        std::vector<std::string> args;
        bool to_file;
    };
    const destination_case cases[] = {
        {"syslog", {"-S"}, false},
        {"syslog, streams on the null device", {"-S", "-f"}, false},
        {"syslog and output file", {"-S", "-o", "FILE"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        const std::vector<std::string> args = harness::with_placeholder(c.args, "FILE", dir / "out.log");
        auto run = start_probe(dir, args, {"out:line", "exit:0"});
        ASSERT_GT(run.supervisor, 0) << run.err();
        const auto got = receive(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, "line\n");
        EXPECT_TRUE(ends_with_status_one(run));
        EXPECT_EQ(harness::read_file(dir / "out.log"), c.to_file ? "line\n" : "");
        EXPECT_EQ(harness::read_file(dir / "caller.out"), "");
    }
}

TEST_F(Syslog, StandardErrorHasAPriorityOfItsOwn)
{
    struct stream_case {
        const char* name;
        std::vector<std::string> args;
        int out_priority;
        int err_priority;
        bool to_file; // the file gets the lines too, marked; syslog never does
    };
    const stream_case cases[] = {
        {"standard error alone", {"--stderr-priority=err"}, 29, 27, false},    // daemon.notice, daemon.err
        {"both given", {"-l", "local0", "-s", "info", "--stderr-priority=crit"}, 134, 130, false},
        {"with stream tags and a file", {"--stderr-priority=warning", "--stream-tag", "-o", "FILE"}, 29, 28, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        const std::vector<std::string> args = harness::with_placeholder(c.args, "FILE", dir / "out.log");
        auto run = start_probe(dir, args, {"out:o1", "err:e1", "repeat:50:o", "err:e2", "out:o2", "exit:0"});
        ASSERT_GT(run.supervisor, 0) << run.err();
        const auto got = receive(54);
        EXPECT_TRUE(ends_with_status_one(run));
        // Each stream whole and in its order; between them, as they came.
        std::vector<std::string> out_texts, err_texts;
        for (const auto& m : got) {
            if (m.priority == c.out_priority)
                out_texts.push_back(m.text);
            else if (m.priority == c.err_priority)
                err_texts.push_back(m.text);
            else
                ADD_FAILURE() << "priority " << m.priority << ": " << m.text;
        }
        std::vector<std::string> expected_out{"o1\n"};
        for (int n = 0; n < 50; ++n)
            expected_out.push_back("o " + std::to_string(n) + "\n");
        expected_out.push_back("o2\n");
        EXPECT_EQ(out_texts, expected_out);
        EXPECT_EQ(err_texts, (std::vector<std::string>{"e1\n", "e2\n"}));
        EXPECT_TRUE(nothing_more());
        if (c.to_file) {
            const std::string file = harness::read_file(dir / "out.log");
            EXPECT_NE(file.find("out o1\n"), std::string::npos) << file;
            EXPECT_NE(file.find("err e2\n"), std::string::npos) << file;
        }
    }
}

// Standard error on a pipe of its own without marks (--stderr-priority): a
// line longer than a piece that the child writes in two parts, a line of
// standard error between them, is held whole. The file gets both lines
// whole, syslog the long one's pieces one after another. Only a line longer
// than what is held (the buffer less room for an event line) goes in pieces
// before its end; the other stream's line then ends it with a newline in
// the file, and its rest follows as a line of its own.
TEST_F(Syslog, ALongLineStaysWholeWhenTheOtherStreamWritesInItsMiddle)
{
    struct middle_case {
        const char* name;
        std::size_t first_part;  // written before the other stream's line
        std::size_t second_part; // after it, then the newline
    };
    const middle_case cases[] = {
        {"held whole", 5000, 5000},
        {"longer than what is held", 70000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        std::vector<std::string> steps{"bytes:" + std::to_string(c.first_part) + ":A", "drained:1", "err:between",
                                       "drained:2"};
        if (c.second_part > 0)
            steps.push_back("bytes:" + std::to_string(c.second_part) + ":A");
        steps.insert(steps.end(), {"out:", "exit:0"});
        auto run = start_probe(dir, {"--stderr-priority=err", "-o", dir / "out.log"}, steps);
        ASSERT_GT(run.supervisor, 0) << run.err();
        const std::size_t length = c.first_part + c.second_part;
        const std::size_t pieces = length / 4095 + 1;
        const auto got = receive(pieces + 1);
        EXPECT_TRUE(ends_with_status_one(run));
        EXPECT_EQ(run.err(), "");

        std::string line;
        std::size_t between = got.size();
        for (std::size_t n = 0; n < got.size(); ++n) {
            if (got[n].priority == 27) // daemon.err
                between = n;
            else
                line += got[n].text;
        }
        ASSERT_LT(between, got.size());
        EXPECT_EQ(got[between].text, "between\n");
        EXPECT_EQ(harness::runs_shown(line), harness::runs_shown(std::string(length, 'A') + "\n"));
        const std::string file = harness::read_file(dir / "out.log");
        if (c.second_part > 0) {
            EXPECT_EQ(between, 0u) << "a piece went before the line was over";
            EXPECT_EQ(harness::runs_shown(file), harness::runs_shown("between\n" + std::string(length, 'A') + "\n"));
            continue;
        }
        // What went before the line of standard error is whole pieces of
        // more than is held (65023 bytes).
        const std::size_t before = file.find('\n');
        ASSERT_NE(before, std::string::npos);
        EXPECT_EQ(before % 4095, 0u);
        EXPECT_GE(before, 15u * 4095u);
        EXPECT_EQ(between, before / 4095);
        EXPECT_EQ(harness::runs_shown(file), harness::runs_shown(std::string(before, 'A') + "\nbetween\n" +
                                                                 std::string(length - before, 'A') + "\n"));
    }
}

// A connection of sentrel's own reports EAGAIN when the receiver's queue is
// full and shows its socket through log_fd(); the C library's connection
// shows none and blocks inside syslog() instead.
bool log_connection_never_blocks()
{
    if (log_open("sentrel-test", 8) != 0)
        return false;
    const bool own = log_fd() >= 0;
    log_close();
    return own;
}

TEST_F(Syslog, AReceiverThatStopsReadingLeavesSigtermItsEffect)
{
    if (!log_connection_never_blocks())
        GTEST_SKIP() << "the log connection is still the C library's, which waits inside syslog() for a full receiver";
    harness::temp_dir dir;
    // Far more than the receiver's queue, the supervisor and the pipe hold.
    auto run = start_probe(dir, {"-S", "-p", dir / "child.pid"}, {"repeat:200000:line"});
    ASSERT_GT(run.supervisor, 0) << run.err();
    const pid_t child = run.command_pid();
    ASSERT_GT(child, 0);
    // The receiver never reads: the child's pipe fills once the supervisor
    // stops reading it.
    ASSERT_TRUE(harness::wait_until([&] { return harness::bytes_in_output_pipe(child) >= 60000; }))
        << harness::bytes_in_output_pipe(child) << " bytes in the child's pipe";

    ASSERT_EQ(kill(run.supervisor, SIGTERM), 0);
    EXPECT_TRUE(ends_with_status_one(run));
    EXPECT_FALSE(harness::process_exists(child)) << "SIGTERM did not reach the child";
    const std::string warning = harness::read_file(dir / "caller.err");
    EXPECT_EQ(warning.rfind("sentrel: syslog does not drain: ", 0), 0u) << warning;
    EXPECT_EQ(harness::split_lines(warning).size(), 1u) << warning;

    // What the receiver got is every line from the first, in order.
    std::size_t count = 0;
    for (const auto& m : take_waiting()) {
        ASSERT_EQ(m.text, "line " + std::to_string(count) + "\n");
        ++count;
    }
    EXPECT_GT(count, 10u);
}


// The bytes a "does not drain" warning says were dropped; -1 if it is not one.
long dropped_bytes(const std::string& warning, const std::string& destination)
{
    const std::string start = "sentrel: " + destination + " does not drain: ";
    if (warning.rfind(start, 0) != 0)
        return -1;
    return std::strtol(warning.c_str() + start.size(), nullptr, 10);
}

TEST_F(Syslog, AReceiverThatStopsReadingCostsTheOutputFileNothing)
{
    if (!log_connection_never_blocks())
        GTEST_SKIP() << "the log connection is still the C library's, which waits inside syslog() for a full receiver";
    harness::temp_dir dir;
    auto run = start_probe(dir, {"-S", "-o", dir / "out.log", "-p", dir / "child.pid"}, {"repeat:200000:line"});
    ASSERT_GT(run.supervisor, 0) << run.err();
    const pid_t child = run.command_pid();
    ASSERT_GT(child, 0);
    // Syslog holds the relay up: the child's pipe fills while the file has
    // only what was read before.
    ASSERT_TRUE(harness::wait_until([&] { return harness::bytes_in_output_pipe(child) >= 60000; }))
        << harness::bytes_in_output_pipe(child) << " bytes in the child's pipe";

    ASSERT_EQ(kill(run.supervisor, SIGTERM), 0);
    EXPECT_TRUE(ends_with_status_one(run));
    const std::string warning = harness::read_file(dir / "caller.err");
    ASSERT_EQ(harness::split_lines(warning).size(), 1u) << warning;
    const long dropped = dropped_bytes(warning, "syslog");
    ASSERT_GE(dropped, 0) << warning;

    std::size_t sent = 0;
    std::size_t count = 0;
    for (const auto& m : take_waiting()) {
        ASSERT_EQ(m.text, "line " + std::to_string(count) + "\n");
        sent += m.text.size();
        ++count;
    }
    // What syslog got and lost is all the child wrote; the file has all of
    // it, the pipe's content at the child's end too.
    const std::string file = harness::read_file(dir / "out.log");
    std::size_t lines = 0;
    for (std::size_t at = 0; at < file.size(); ++lines) {
        const std::string line = "line " + std::to_string(lines) + "\n";
        ASSERT_EQ(file.compare(at, line.size(), line), 0) << "at line " << lines;
        at += line.size();
    }
    EXPECT_EQ(file.size(), sent + static_cast<std::size_t>(dropped))
        << lines << " lines in the file, " << count << " at syslog";
}

// The receiver is replaced while the relay waits for room at the old one,
// and the supervisor sends again before it sees the old one go: the event
// line of the stop goes over a new connection, which also fills. The relay
// must then wait for room on the new connection.
TEST_F(Syslog, AReceiverReplacedWhileTheRelayWaitsIsWaitedForAnew)
{
    if (!log_connection_never_blocks())
        GTEST_SKIP() << "the log connection is still the C library's, which waits inside syslog() for a full receiver";
    harness::temp_dir dir;
    auto run = start_probe(dir, {"-S", "--log-events", "-o", dir / "out.log", "-p", dir / "child.pid"},
                           {"repeat:200000:line"});
    ASSERT_GT(run.supervisor, 0) << run.err();
    const pid_t child = run.command_pid();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(harness::wait_until([&] { return harness::bytes_in_output_pipe(child) >= 60000; }))
        << harness::bytes_in_output_pipe(child) << " bytes in the child's pipe";

    // Stopped, the supervisor gets SIGTERM before the old receiver goes, so
    // it handles the signal (and sends) before the old socket's room.
    ASSERT_EQ(kill(run.supervisor, SIGSTOP), 0);
    ASSERT_TRUE(harness::wait_until([&] { return harness::process_state(run.supervisor) == 'T'; }));
    ASSERT_EQ(kill(run.supervisor, SIGTERM), 0);
    close(receiver);
    receiver = harness::bind_datagram_socket(log_socket_path);
    ASSERT_GE(receiver, 0) << std::strerror(errno);
    ASSERT_EQ(kill(run.supervisor, SIGCONT), 0);

    // The new receiver reads everything until the supervisor has ended.
    std::vector<message> got;
    EXPECT_TRUE(harness::wait_until([&] {
        for (auto& m : take_waiting())
            got.push_back(std::move(m));
        return !harness::process_exists(run.supervisor);
    }));
    EXPECT_TRUE(ends_with_status_one(run));
    for (auto& m : take_waiting())
        got.push_back(std::move(m));
    EXPECT_EQ(harness::read_file(dir / "caller.err"), "");

    // The child's lines there follow one another up to the file's last one,
    // and the stop's event line came.
    std::vector<std::string> lines;
    bool stopping = false;
    for (const auto& m : got) {
        if (m.text.rfind("line ", 0) == 0)
            lines.push_back(m.text);
        else if (m.text.find(": stopping ") != std::string::npos)
            stopping = true;
    }
    EXPECT_TRUE(stopping);
    ASSERT_FALSE(lines.empty());
    const long first = std::strtol(lines.front().c_str() + 5, nullptr, 10);
    for (std::size_t n = 0; n < lines.size(); ++n)
        ASSERT_EQ(lines[n], "line " + std::to_string(first + static_cast<long>(n)) + "\n");
    const std::vector<std::string> file = harness::split_lines(harness::read_file(dir / "out.log"));
    std::string last_child_line;
    for (const auto& line : file)
        if (line.rfind("line ", 0) == 0)
            last_child_line = line + "\n";
    EXPECT_EQ(lines.back(), last_child_line);
}

} // namespace
