// The host log connection at a receiver of the test's own: a datagram
// socket bound at the host's log socket path inside a private mount
// namespace, so the machine's own logging never sees a message. The
// datagrams are compared with what the host's C library sends for the same
// message, and the connection must never block, whatever the receiver does.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "host/log_socket.h"

namespace {

// Sends messages through log_open and log_send and checks what arrives at a datagram socket that
// the fixture binds before each test body. One test holds the result against syslog's own
// datagrams, one fills the receiver's queue until a send is refused, and one removes and rebinds
// the receiver between sends. Where a forked child does the sending, it reports through its exit
// status and the parent reads the queue. That queue outlasts a single case, so a case that runs to
// its end drains it for the next.
constexpr const char* log_socket_path = "/dev/log";
constexpr const char* separator = "separator";

using harness::exited_with;

class LogSocket : public ::testing::Test {
protected:
    // Is -1 while no socket is held, which lets TearDown call close_receiver again after a test
    // has already closed it.
    int receiver = -1;

    void SetUp() override
    {
        if (!harness::running_as_root())
            GTEST_SKIP() << "needs root for a private mount namespace over /dev";
        // Has to come before the bind: the path would otherwise name the machine's own log socket.
        ASSERT_EQ(harness::enter_private_dev(), "");
        bind_receiver();
    }

    void TearDown() override
    {
        // The connection belongs to the process, not to the fixture object, so it is closed here
        // even after a test stopped at a failed assertion.
        log_close();
        close_receiver();
    }

    void bind_receiver()
    {
        receiver = harness::bind_datagram_socket(log_socket_path);
        ASSERT_GE(receiver, 0) << std::strerror(errno);
    }

    // The receiver goes away as a stopped log daemon's does.
    void close_receiver()
    {
        if (receiver >= 0) {
            close(receiver);
            receiver = -1;
        }
        // Closing a Unix socket leaves its name in the file system. Removing it too means a sender
        // finds no entry at all.
        unlink(log_socket_path);
    }

    // Drains the queue without waiting: recv returns one whole datagram per call, and the first
    // error, normally EAGAIN on an empty queue, ends the loop. A datagram of zero bytes is kept as
    // an empty string.
    std::vector<std::string> take_waiting() const
    {
        std::vector<std::string> got;
        std::string datagram(1 << 20, '\0');
        for (;;) {
            const ssize_t n = recv(receiver, datagram.data(), datagram.size(), MSG_DONTWAIT);
            if (n < 0)
                return got;
            got.emplace_back(datagram.data(), static_cast<std::size_t>(n));
        }
    }

    // The next datagram by the deadline, or nothing.
    std::optional<std::string> receive_one() const
    {
        pollfd ready{receiver, POLLIN, 0};
        // Each try polls with a zero timeout, so the waiting and the deadline are left to
        // wait_until.
        if (!harness::wait_until([&] { return poll(&ready, 1, 0) == 1; }))
            return std::nullopt;
        std::vector<std::string> got = take_waiting();
        // The caller expects exactly one datagram. A surplus comes back with "several: " in front,
        // so a check of the datagram's start fails instead of overlooking the extra message.
        if (got.size() != 1)
            return got.empty() ? std::nullopt : std::optional<std::string>("several: " + got.front());
        return got.front();
    }
};

// A datagram taken apart: "<PRI>", the 16-byte stamp "Mmm dd hh:mm:ss ",
// and the rest (tag, "[PID]: ", message).
struct datagram_parts {
    // All three stay empty when the datagram has no "<...>" in front; the empty stamp then makes
    // seconds_of_day return -1.
    std::string priority, stamp, rest;
};

// In "<29>Jan  5 09:08:07 sentrel[7]: a line" the bracket closes at index 3, so the stamp is the
// 16 characters from index 4 and the rest starts at index 20.
datagram_parts split(const std::string& datagram)
{
    datagram_parts parts;
    const auto close_bracket = datagram.find('>');
    if (datagram.empty() || datagram[0] != '<' || close_bracket == std::string::npos)
        return parts;
    parts.priority = datagram.substr(0, close_bracket + 1);
    parts.stamp = datagram.substr(close_bracket + 1, 16);
    if (datagram.size() > close_bracket + 17)
        parts.rest = datagram.substr(close_bracket + 17);
    return parts;
}

// Seconds since midnight of a well-formed stamp, or -1.
int seconds_of_day(const std::string& stamp)
{
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const auto digit = [&](std::size_t i) { return stamp[i] >= '0' && stamp[i] <= '9'; };
    if (stamp.size() != 16 || months.find(stamp.substr(0, 3)) % 3 != 0 || stamp[3] != ' ' ||
        !(stamp[4] == ' ' || digit(4)) || !digit(5) || stamp[6] != ' ' || !digit(7) || !digit(8) ||
        stamp[9] != ':' || !digit(10) || !digit(11) || stamp[12] != ':' || !digit(13) || !digit(14) ||
        stamp[15] != ' ')
        return -1;
    // atoi stops at the first character that is not a digit, so each call reads one field:
    // "09:08:07 " gives 9 * 3600 + 8 * 60 + 7 = 32887.
    return std::atoi(stamp.c_str() + 7) * 3600 + std::atoi(stamp.c_str() + 10) * 60 + std::atoi(stamp.c_str() + 13);
}

// Marks the border between the library's datagrams and ours, using a socket that belongs to
// neither. Call it only in a forked child, because a failure ends the process with status 3.
void send_separator()
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, log_socket_path);
    if (fd == -1 || sendto(fd, separator, std::strlen(separator), 0, reinterpret_cast<const sockaddr*>(&address),
                           sizeof address) == -1)
        _exit(3);
    close(fd);
}

// Each case forks one sender that logs the same two messages through syslog and then through
// log_send, with the separator between them. Both halves carry the same PID, so everything but the
// stamp can be compared exactly.
TEST_F(LogSocket, SendsTheDatagramsOfTheCLibrary)
{
    struct format_case {
        const char* name;
        std::string tag;
        int facility;
        int priority;
        std::string message;
        const char* time_zone; // null: the test's own
    };
    // LOG_DAEMON with LOG_NOTICE is 24 + 5, sent as "<29>". LOG_LOCAL3 | LOG_ERR is 152 + 3 and
    // already names a facility, so it goes out as "<155>" without the daemon bits.
    const format_case cases[] = {
        {"daemon.notice", "sentrel", LOG_DAEMON, LOG_NOTICE, "a line\n", nullptr},
        {"a priority with facility bits keeps them", "worker", LOG_DAEMON, LOG_LOCAL3 | LOG_ERR, "x\n", nullptr},
        {"16 goes out as it is", "sentrel", LOG_LOCAL5, 16, "none\n", nullptr},
        {"kern adds no bits", "sentrel", LOG_KERN, LOG_NOTICE, "kern\n", nullptr},
        {"mark", "sentrel", 192, LOG_DEBUG, "mark\n", nullptr},
        {"a zero byte cuts the message", "sentrel", LOG_DAEMON, LOG_NOTICE, std::string("a\0b\n", 4), nullptr},
        {"an empty message", "sentrel", LOG_DAEMON, LOG_NOTICE, "", nullptr},
        {"a 4095-byte message", "sentrel", LOG_DAEMON, LOG_NOTICE, std::string(4095, 'x'), nullptr},
        {"an empty tag", "", LOG_USER, LOG_INFO, "untagged\n", nullptr},
        {"a 5000-byte tag", std::string(5000, 't'), LOG_DAEMON, LOG_NOTICE, "long tag\n", nullptr},
        {"local time far east", "sentrel", LOG_DAEMON, LOG_NOTICE, "east\n", "XYZ-14"},
        {"local time far west", "sentrel", LOG_DAEMON, LOG_NOTICE, "west\n", "XYZ+12"},
        // Larger than any socket buffer: dropped, and the next one arrives.
        {"too large for a datagram", "sentrel", LOG_DAEMON, LOG_NOTICE, std::string(1 << 20, 'y'), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t sender = fork();
        ASSERT_NE(sender, -1);
        if (sender == 0) {
            // Set in the child, so the zone ends with the case. POSIX zone signs run backwards:
            // "XYZ-14" is 14 hours east of UTC.
            if (c.time_zone != nullptr)
                setenv("TZ", c.time_zone, 1);
            tzset();
            const int length = static_cast<int>(c.message.size());
            openlog(c.tag.c_str(), LOG_PID | LOG_NDELAY, c.facility);
            // The precision bounds the read, but "%s" also stops at a zero byte, so "a\0b\n"
            // leaves the library as "a". log_send gets all 4 bytes and has to make the same cut.
            syslog(c.priority, "%.*s", length, c.message.data());
            // Shows that the connection still works after the message before it; in the oversized
            // case this is the datagram that arrives.
            syslog(c.priority, "%.*s", 5, "after");
            closelog();
            send_separator();
            if (log_open(c.tag.c_str(), c.facility) != 0)
                _exit(1);
            // A dropped message must also return 0, as the oversized case requires.
            if (log_send(c.priority, c.message.data(), c.message.size()) != 0 ||
                log_send(c.priority, "after", 5) != 0)
                _exit(2);
            log_close();
            _exit(0);
        }
        harness::process_guard guard({sender});
        // Waiting for the exit first means that everything the child sent is already queued, so a
        // drain that does not wait is enough.
        ASSERT_TRUE(exited_with(harness::wait_for_exit(sender), 0));

        const std::vector<std::string> got = take_waiting();
        std::vector<std::string> library, ours;
        bool past_separator = false;
        for (const std::string& datagram : got) {
            if (datagram == separator)
                past_separator = true;
            else
                (past_separator ? ours : library).push_back(datagram);
        }
        ASSERT_TRUE(past_separator);
        // Two empty halves would have equal sizes and pass without comparing anything.
        ASSERT_FALSE(library.empty());
        ASSERT_EQ(ours.size(), library.size());
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const datagram_parts expected = split(library[i]);
            const datagram_parts actual = split(ours[i]);
            EXPECT_EQ(actual.priority, expected.priority);
            EXPECT_EQ(actual.rest, expected.rest);
            ASSERT_GE(seconds_of_day(expected.stamp), 0) << library[i].substr(0, 40);
            ASSERT_GE(seconds_of_day(actual.stamp), 0) << ours[i].substr(0, 40);
            // Sent a moment later: the same stamp, or the next second's.
            if (actual.stamp != expected.stamp) {
                // Adding a day before the remainder carries the difference over midnight: from
                // 86399 to 0 it is (0 - 86399 + 86400) % 86400 = 1.
                EXPECT_EQ((seconds_of_day(actual.stamp) - seconds_of_day(expected.stamp) + 86400) % 86400, 1)
                    << expected.stamp << "| " << actual.stamp << "|";
            }
        }
    }
}

// The sender's steps, reported as its exit status.
enum filler_status {
    FILLED = 0,
    // Starts at 2 because fill_then_wait_for_room exits with 1 when log_open fails.
    NEVER_FULL = 2,
    NOT_EAGAIN,
    WRITABLE_WHEN_FULL,
    NO_ROOM_BY_DEADLINE,
    RETRY_FAILED,
    REPORT_FAILED,
};

// Fills the receiver's queue, tells the test through report, waits for
// room and sends once more. Forked: a send that blocks stops only this
// process, and the test sees it by its deadline.
[[noreturn]] void fill_then_wait_for_room(int report)
{
    if (log_open("filler", LOG_DAEMON) != 0)
        _exit(1);
    int sent = 0;
    // The bound ends the loop even if no send is ever refused. Below it, the loop stops only on a
    // failed log_send, whose errno is read before any other call can change it.
    while (sent < 100000 && log_send(LOG_NOTICE, "fill", 4) == 0)
        ++sent;
    if (sent == 100000)
        _exit(NEVER_FULL);
    if (errno != EAGAIN)
        _exit(NOT_EAGAIN);
    pollfd room{log_fd(), POLLOUT, 0};
    if (poll(&room, 1, 0) != 0)
        _exit(WRITABLE_WHEN_FULL);
    // The parent makes room only after this byte, so the checks for a full queue are finished by
    // then.
    if (write(report, "F", 1) != 1)
        _exit(REPORT_FAILED);
    room.fd = log_fd();
    const int timeout_ms = static_cast<int>(harness::default_deadline.count());
    // poll also returns 1 for an error or hangup alone, hence the separate look at POLLOUT.
    if (poll(&room, 1, timeout_ms) != 1 || (room.revents & POLLOUT) == 0)
        _exit(NO_ROOM_BY_DEADLINE);
    if (log_send(LOG_NOTICE, "retried", 7) != 0)
        _exit(RETRY_FAILED);
    _exit(FILLED);
}

TEST_F(LogSocket, AFullReceiverGivesEagainAtOnceAndRoomWakesTheSender)
{
    struct room_case {
        const char* name;
        bool restart_receiver; // else the receiver reads one message
    };
    const room_case cases[] = {
        {"the receiver reads again", false},
        {"the receiver is restarted", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        const pid_t sender = fork();
        ASSERT_NE(sender, -1);
        if (sender == 0) {
            // Its copy would keep the receiver alive past a restart.
            close(receiver);
            close(report[0]);
            fill_then_wait_for_room(report[1]);
        }
        harness::process_guard guard({sender});
        // With the parent's write end closed, a sender that dies early ends the poll at once, and
        // read returns 0 instead of 'F'.
        close(report[1]);
        pollfd full{report[0], POLLIN, 0};
        const int timeout_ms = 10000;
        const bool reported = poll(&full, 1, timeout_ms) == 1;
        char step = 0;
        const bool filled = reported && read(report[0], &step, 1) == 1 && step == 'F';
        close(report[0]);
        // Without a report the sender either blocked in a send or said why.
        if (!filled) {
            // Hardly waits: the sender has either ended already, and its status is a filler_status
            // value or 1, or it is still stuck.
            const auto status = harness::wait_for_exit(sender, std::chrono::milliseconds(1));
            ADD_FAILURE() << (status ? "sender ended with " + std::to_string(WEXITSTATUS(*status))
                                     : std::string("the sender blocked in a send to a full receiver"));
            continue;
        }

        if (c.restart_receiver) {
            // The new one is bound first, so the sender, woken by the old
            // one's end, finds it; the old queue goes unread.
            const int old_receiver = receiver;
            bind_receiver();
            // close_receiver would not do here, since it unlinks the path that now belongs to the
            // new socket.
            close(old_receiver);
        } else {
            char one[64];
            // recv removes the whole datagram even if the buffer holds only part of it, so one
            // call frees one place in the queue.
            ASSERT_GT(recv(receiver, one, sizeof one, MSG_DONTWAIT), 0);
        }
        EXPECT_TRUE(exited_with(harness::wait_for_exit(sender), FILLED));
        const std::vector<std::string> rest = take_waiting();
        ASSERT_FALSE(rest.empty());
        const std::string expected_end = "filler[" + std::to_string(sender) + "]: retried";
        // std::min keeps the unsigned subtraction from wrapping when the datagram is shorter than
        // the expected end.
        EXPECT_EQ(rest.back().substr(rest.back().size() - std::min(rest.back().size(), expected_end.size())),
                  expected_end);
    }
}

TEST_F(LogSocket, FollowsTheReceiverThroughItsLife)
{
    close_receiver();
    ASSERT_EQ(log_open("follower", LOG_LOCAL1), 0);
    EXPECT_EQ(log_fd(), -1) << "connected without a receiver";
    EXPECT_EQ(log_send(LOG_INFO, "before any receiver", 19), 0);

    const std::string pid = std::to_string(getpid());
    struct step_case {
        const char* name;
        bool close_old;  // the old receiver goes away
        bool bind_new;   // and a new one is bound at the path
        const char* message;
        bool arrives;
    };
    // The steps build on each other: each starts with the receiver the previous one left, so their
    // order matters.
    const step_case cases[] = {
        {"a receiver appears after the open", false, true, "first", true},
        {"the same receiver", false, false, "second", true},
        {"the receiver was restarted", true, true, "third", true},
        {"the receiver is gone", true, false, "dropped", false},
        {"a receiver is back", false, true, "fourth", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.close_old)
            close_receiver();
        if (c.bind_new)
            bind_receiver();
        // Returns 0 with or without a receiver. A message sent without one must not turn up later,
        // or receive_one would find several.
        EXPECT_EQ(log_send(LOG_INFO, c.message, std::strlen(c.message)), 0);
        if (!c.arrives) {
            EXPECT_EQ(log_fd(), -1);
            continue;
        }
        const auto got = receive_one();
        ASSERT_TRUE(got);
        const std::string expected_end = " follower[" + pid + "]: " + c.message;
        // LOG_LOCAL1 is 136 and LOG_INFO is 6, together 142.
        EXPECT_EQ(got->substr(0, 5), "<142>");
        EXPECT_EQ(got->substr(got->size() - std::min(got->size(), expected_end.size())), expected_end);
        ASSERT_GE(log_fd(), 0);
        // Checked after each arrival, because a reconnect yields a new socket that needs both
        // flags again.
        EXPECT_NE(fcntl(log_fd(), F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(fcntl(log_fd(), F_GETFL) & O_NONBLOCK, 0);
    }
    log_close();
    EXPECT_EQ(log_fd(), -1);
}

} // namespace
