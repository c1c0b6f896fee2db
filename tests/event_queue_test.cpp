// The host event queue, driven directly in this process: signals, pipes and
// the timer it promises to report, and what it must leave behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "host/event_queue.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Splits the span into whole seconds and the rest in nanoseconds: 1200ms becomes 1 s and
// 200'000'000 ns.
timespec as_timespec(std::chrono::milliseconds span)
{
    return timespec{static_cast<time_t>(span.count() / 1000), static_cast<long>(span.count() % 1000) * 1'000'000};
}

// Adds user and system time of the whole process, so a loop of quick system calls shows up as well
// as one in user code.
std::chrono::microseconds cpu_time_used()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Reading the directory takes a descriptor of its own, which is listed too. It is left out, as it
// is gone once the function returns.
std::set<int> open_descriptors()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
            fds.insert(std::atoi(entry->d_name));
    }
    closedir(dir);
    return fds;
}

// Asks the kernel for the mask as text, so that two masks can be compared as strings and a
// mismatch is readable in the test's output.
std::string blocked_mask_text()
{
    return harness::proc_status_field(getpid(), "SigBlk");
}

// The queue is one per process: every test creates it, and the fixture
// closes it whatever the test's outcome, giving back mask and dispositions.
class EventQueue : public ::testing::Test {
protected:
    // -1 means that no queue is open. A test that closes the queue itself has to set this back, or
    // TearDown closes it a second time.
    int kq = -1;

    void SetUp() override
    {
        // The tests start from an empty mask whatever the runner had blocked; the old one is kept
        // for TearDown.
        sigset_t empty;
        sigemptyset(&empty);
        ASSERT_EQ(sigprocmask(SIG_SETMASK, &empty, &mask_at_start), 0);
        // The tests send some of these to their own process, where the default action would end
        // it.
        for (const int sig : {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2})
            signal(sig, SIG_IGN);
        kq = kqueuex(KQUEUE_CLOEXEC);
        ASSERT_GE(kq, 0) << std::strerror(errno);
    }

    void TearDown() override
    {
        // Closed while the signals are still ignored: a signal left pending that the close
        // unblocks is then dropped, whereas under the default action it would end the test
        // process.
        if (kq >= 0)
            (void)kqueue_close(kq);
        for (const int sig : {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2})
            signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, &mask_at_start, nullptr);
    }

    // Passes one change and no room for events, so a refused change comes back as -1. A failed
    // assertion here ends this helper only, and the calling test carries on.
    void add(std::uintptr_t ident, std::int16_t filter, std::uint16_t flags = EV_ADD, std::uint32_t fflags = 0,
             std::int64_t data = 0)
    {
        event_record change;
        change.ident = ident;
        change.filter = filter;
        change.flags = flags;
        change.fflags = fflags;
        change.data = data;
        ASSERT_EQ(kevent(kq, &change, 1, nullptr, 0, nullptr), 0) << std::strerror(errno);
    }

    // One wait with a deadline; nothing when none came.
    std::optional<event_record> wait_one(std::chrono::milliseconds deadline = harness::default_deadline)
    {
        event_record event;
        const timespec timeout = as_timespec(deadline);
        const int count = kevent(kq, nullptr, 0, &event, 1, &timeout);
        // A failed wait and one that ran out both return nothing; this check is what tells them
        // apart in the test's output.
        EXPECT_GE(count, 0) << std::strerror(errno);
        if (count != 1)
            return std::nullopt;
        return event;
    }

    // Asserts that a whole wait of span passes without any event, and that
    // the queue slept through it rather than spinning or giving up early.
    void expect_quiet_for(std::chrono::milliseconds span)
    {
        // For a span of 200ms the wait must last at least 195ms and use less than 100ms of
        // processor time. The 5ms allow for rounding in the timers.
        const auto started = clock_type::now();
        const auto cpu_before = cpu_time_used();
        const auto event = wait_one(span);
        const auto elapsed = clock_type::now() - started;
        const auto cpu = cpu_time_used() - cpu_before;
        // The streamed text is evaluated only when the check fails, which is when event holds a
        // value; so it may be dereferenced here.
        EXPECT_FALSE(event.has_value()) << "unexpected event, filter " << event->filter << " ident " << event->ident
                                        << " data " << event->data;
        EXPECT_GE(elapsed, span - 5ms) << "the wait ended early";
        EXPECT_LT(cpu, span / 2) << "the wait spun instead of sleeping";
    }

private:
    sigset_t mask_at_start;
};

// Owns both ends of a pipe, -1 standing for an end that is closed or was never opened. A test may
// close either end early, and the destructor closes what is left.
struct pipe_ends {
    int read_fd = -1;
    int write_fd = -1;
    pipe_ends()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_fd = fds[0];
            write_fd = fds[1];
        }
    }
    ~pipe_ends()
    {
        close_read();
        close_write();
    }
    void close_read()
    {
        if (read_fd >= 0)
            close(read_fd);
        // Forgetting the number matters: the next descriptor opened may get it, and a second close
        // would then hit that one.
        read_fd = -1;
    }
    void close_write()
    {
        if (write_fd >= 0)
            close(write_fd);
        write_fd = -1;
    }
    void put(const std::string& bytes) const { ASSERT_EQ(write(write_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // Makes a single read, which may return fewer bytes than asked for; end of file and errors
    // give an empty string. The read blocks on an empty pipe while a write end is open.
    std::string take(std::size_t count) const
    {
        std::string bytes(count, '\0');
        const ssize_t got = read(read_fd, bytes.data(), count);
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return bytes;
    }
};

TEST_F(EventQueue, ReportsWatchedSignalsEvenWhileIgnored)
{
    // The fixture ignores these signals, and the kernel discards an ignored signal when it is sent
    // unless it is blocked. The queue has to receive them all the same.
    for (const int sig : {SIGHUP, SIGTERM, SIGUSR1})
        add(static_cast<std::uintptr_t>(sig), EVFILT_SIGNAL);
    // Sent in another order than they were added, and one at a time, so each event must carry the
    // number of the signal just sent.
    for (const int sig : {SIGTERM, SIGHUP, SIGUSR1}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        ASSERT_EQ(kill(getpid(), sig), 0);
        const auto event = wait_one();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->filter, EVFILT_SIGNAL);
        EXPECT_EQ(event->ident, static_cast<std::uintptr_t>(sig));
        EXPECT_EQ(event->flags & EV_ERROR, 0);
    }
    expect_quiet_for(100ms);
}

TEST_F(EventQueue, ReportsChildEndAndLeavesTheChildToBeReaped)
{
    // Watched before the fork, so that the child cannot end unnoticed. SIGCHLD is not among the
    // signals the fixture ignores, because ignoring it would make the kernel reap children by
    // itself.
    add(SIGCHLD, EVFILT_SIGNAL);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(7);
    harness::process_guard guard({child});
    const auto event = wait_one();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->filter, EVFILT_SIGNAL);
    EXPECT_EQ(event->ident, static_cast<std::uintptr_t>(SIGCHLD));
    int status = 0;
    // With WNOHANG this succeeds only if the child has ended and is still unreaped: it would give
    // 0 for a running child and -1 had the queue already collected it.
    ASSERT_EQ(waitpid(child, &status, WNOHANG), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

TEST_F(EventQueue, ReadReportsBytesAvailableAndReportsWhatAReadLeft)
{
    pipe_ends pipe;
    // EV_CLEAR is set, yet a partial read must not silence the rest: of 10 bytes 4 are taken, and
    // the next event has to tell of 6 with no new write.
    add(static_cast<std::uintptr_t>(pipe.read_fd), EVFILT_READ, EV_ADD | EV_CLEAR);
    pipe.put("0123456789");

    auto event = wait_one();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->filter, EVFILT_READ);
    EXPECT_EQ(event->ident, static_cast<std::uintptr_t>(pipe.read_fd));
    EXPECT_EQ(event->data, 10);
    EXPECT_EQ(event->flags & EV_EOF, 0);

    // The writer stays quiet: what the read left must come up again.
    ASSERT_EQ(pipe.take(4), "0123");
    event = wait_one();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->filter, EVFILT_READ);
    EXPECT_EQ(event->data, 6);

    ASSERT_EQ(pipe.take(6), "456789");
    expect_quiet_for(200ms);
}

// A datagram socket tells the size of its next datagram only: an empty one
// is still a datagram to take, and the one behind it must come up next.
TEST_F(EventQueue, ADatagramSocketIsReportedForEveryDatagramTheEmptyOneToo)
{
    int ends[2];
    // Non-blocking, so that a recv with nothing to take fails the comparison instead of hanging
    // the test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0) << std::strerror(errno);
    add(static_cast<std::uintptr_t>(ends[0]), EVFILT_READ);
    ASSERT_EQ(send(ends[1], "", 0, 0), 0);
    ASSERT_EQ(send(ends[1], "READY=1", 7, 0), 7);

    char bytes[16];
    // The sizes in the order sent. The first event has data 0 and no end of file to explain it, so
    // a queue that took 0 for "nothing there" would fail here.
    for (const std::int64_t size : {0, 7}) {
        SCOPED_TRACE("datagram of " + std::to_string(size) + " bytes");
        const auto event = wait_one(2s);
        ASSERT_TRUE(event.has_value()) << "a waiting datagram was not reported";
        EXPECT_EQ(event->filter, EVFILT_READ);
        EXPECT_EQ(event->ident, static_cast<std::uintptr_t>(ends[0]));
        EXPECT_EQ(event->data, size);
        // Receiving 0 bytes does take the empty datagram off the socket, and that uncovers the one
        // of 7 bytes.
        EXPECT_EQ(recv(ends[0], bytes, sizeof bytes, 0), size);
    }
    expect_quiet_for(200ms);
    close(ends[0]);
    close(ends[1]);
}

TEST_F(EventQueue, HangUpIsReportedWithEofAndThenNoMore)
{
    struct eof_case {
        const char* name;
        std::string left_in_pipe;
    };
    const eof_case cases[] = {{"empty pipe", ""}, {"bytes left at hang-up", "tail"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pipe_ends pipe;
        add(static_cast<std::uintptr_t>(pipe.read_fd), EVFILT_READ, EV_ADD | EV_CLEAR);
        if (!c.left_in_pipe.empty())
            pipe.put(c.left_in_pipe);
        // This closes the pipe's only write end, and that is what makes the hang-up.
        pipe.close_write();

        auto event = wait_one();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->filter, EVFILT_READ);
        // End of file comes together with the bytes still in the pipe: "tail" gives EV_EOF with
        // data 4, and once it is read a further event gives EV_EOF with data 0. For the empty pipe
        // the first event is already the last.
        EXPECT_NE(event->flags & EV_EOF, 0);
        EXPECT_EQ(event->data, static_cast<std::int64_t>(c.left_in_pipe.size()));
        if (!c.left_in_pipe.empty()) {
            ASSERT_EQ(pipe.take(c.left_in_pipe.size()), c.left_in_pipe);
            event = wait_one();
            ASSERT_TRUE(event.has_value());
            EXPECT_NE(event->flags & EV_EOF, 0);
            EXPECT_EQ(event->data, 0);
        }
        // A hung-up, empty pipe stays readable for ever; it must not be
        // reported again and again.
        expect_quiet_for(200ms);
    }
}

TEST_F(EventQueue, GivesOneEventPerWaitAndABusyPipeDoesNotStarveSignals)
{
    pipe_ends pipe;
    add(static_cast<std::uintptr_t>(pipe.read_fd), EVFILT_READ, EV_ADD | EV_CLEAR);
    add(SIGHUP, EVFILT_SIGNAL);
    // Far more bytes than the loop below takes, so the pipe is ready at each wait and competes
    // with the signal.
    pipe.put(std::string(1000, 'x'));
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);

    bool signal_seen = false;
    int reads = 0;
    for (int wait = 0; wait < 10 && !signal_seen; ++wait) {
        event_record events[4];
        const timespec timeout = as_timespec(harness::default_deadline);
        // There is room for four events and two sources are ready, but exactly one event may be
        // returned.
        ASSERT_EQ(kevent(kq, nullptr, 0, events, 4, &timeout), 1);
        if (events[0].filter == EVFILT_SIGNAL) {
            EXPECT_EQ(events[0].ident, static_cast<std::uintptr_t>(SIGHUP));
            signal_seen = true;
        } else {
            ASSERT_EQ(events[0].filter, EVFILT_READ);
            // Take one byte only, so the pipe stays ready.
            ASSERT_EQ(pipe.take(1).size(), 1u);
            ++reads;
        }
    }
    EXPECT_TRUE(signal_seen) << "signal not reported after " << reads << " read events";
}

TEST_F(EventQueue, ADeletedWatchLeavesNothingBehindWhenTheNumberComesBack)
{
    // The old pipe's read end lives on in a forked child for a while, as it
    // does between fork and exec; epoll alone would keep watching it.
    pipe_ends old_pipe;
    // Keeps the holder alive until a byte arrives. The holder inherits the write end too, so
    // closing it here would not bring its read to an end.
    pipe_ends release;
    const int number = old_pipe.read_fd;
    add(static_cast<std::uintptr_t>(number), EVFILT_READ, EV_ADD | EV_CLEAR);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        char byte;
        _exit(read(release.read_fd, &byte, 1) == 1 ? 0 : 1);
    }
    harness::process_guard guard({holder});

    // Deleted while the number still means the old pipe; after the close it could no longer be
    // used to name that pipe.
    add(static_cast<std::uintptr_t>(number), EVFILT_READ, EV_DELETE);
    old_pipe.close_read();
    // The write succeeds because the holder still has the read end open; with no reader left it
    // would raise SIGPIPE.
    old_pipe.put("stale bytes");
    pipe_ends new_pipe;
    // The freed number usually goes to the new pipe by itself. Where it does not, the read end is
    // moved there, as dup3 refuses two equal numbers and the test depends on the number being the
    // same.
    if (new_pipe.read_fd != number) {
        ASSERT_EQ(dup3(new_pipe.read_fd, number, O_CLOEXEC), number);
        close(new_pipe.read_fd);
        new_pipe.read_fd = number;
    }
    expect_quiet_for(200ms);

    add(static_cast<std::uintptr_t>(number), EVFILT_READ, EV_ADD | EV_CLEAR);
    new_pipe.put("abc");
    const auto event = wait_one();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->filter, EVFILT_READ);
    EXPECT_EQ(event->ident, static_cast<std::uintptr_t>(number));
    // The new pipe holds 3 bytes and the old one 11, so the count shows which of them was looked
    // at.
    EXPECT_EQ(event->data, 3) << "the old pipe's bytes were reported";
    ASSERT_EQ(new_pipe.take(3), "abc");
    expect_quiet_for(200ms);

    release.put("x");
    // Waits for the holder to go, which closes the old pipe's last read end, before checking that
    // this too stays unreported.
    const auto holder_status = harness::wait_for_exit(holder);
    ASSERT_TRUE(holder_status.has_value());
    EXPECT_EQ(*holder_status, 0) << "the holder did not read its release byte";
    expect_quiet_for(100ms);
}

TEST_F(EventQueue, EveryDescriptorItMakesIsCloseOnExecAndCloseTakesThemAll)
{
    // The fixture's queue goes first, so that its descriptors are not part of the set compared
    // with at the end.
    kqueue_close(kq);
    kq = -1;
    const std::set<int> before = open_descriptors();
    kq = kqueuex(KQUEUE_CLOEXEC);
    ASSERT_GE(kq, 0);
    // One watch for each of the three filters, so that descriptors made for any of them are
    // counted. The timer's 60 seconds keep it from firing during the test.
    add(SIGHUP, EVFILT_SIGNAL);
    add(0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS, 60);
    pipe_ends pipe;
    add(static_cast<std::uintptr_t>(pipe.read_fd), EVFILT_READ);

    const std::set<int> ours{pipe.read_fd, pipe.write_fd};
    int made = 0;
    for (const int fd : open_descriptors()) {
        if (before.count(fd) != 0 || ours.count(fd) != 0)
            continue;
        ++made;
        const int flags = fcntl(fd, F_GETFD);
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd << " reaches an executed command";
    }
    // Without this the loop would also pass if it had found no descriptor to check.
    EXPECT_GE(made, 1);

    ASSERT_EQ(kqueue_close(kq), 0);
    kq = -1;
    // The test's own pipe is still open here and is taken out. The sets must then be equal, which
    // catches a descriptor left open as well as one closed too many.
    std::set<int> after = open_descriptors();
    for (const int fd : ours)
        after.erase(fd);
    EXPECT_EQ(after, before);
}

TEST_F(EventQueue, CloseGivesBackTheMaskTheProcessHadBefore)
{
    kqueue_close(kq);
    kq = -1;
    struct mask_case {
        const char* name;
        std::vector<int> blocked_at_start;
    };
    // The last row is the delicate one: SIGHUP is watched and was blocked beforehand, so closing
    // must leave it blocked and not simply unblock what was watched.
    const mask_case cases[] = {
        {"nothing blocked", {}},
        {"an unwatched signal blocked", {SIGUSR2}},
        {"a watched signal already blocked", {SIGHUP}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sigset_t start;
        sigemptyset(&start);
        for (const int sig : c.blocked_at_start)
            sigaddset(&start, sig);
        // Set before the queue is created, since this is the mask that closing has to bring back.
        ASSERT_EQ(sigprocmask(SIG_SETMASK, &start, nullptr), 0);
        const std::string expected = blocked_mask_text();

        kq = kqueuex(KQUEUE_CLOEXEC);
        ASSERT_GE(kq, 0);
        for (const int sig : {SIGHUP, SIGTERM, SIGCHLD})
            add(static_cast<std::uintptr_t>(sig), EVFILT_SIGNAL);
        ASSERT_EQ(kqueue_close(kq), 0);
        kq = -1;
        EXPECT_EQ(blocked_mask_text(), expected);
    }
}

TEST_F(EventQueue, OneShotTimerFiresOnceAfterItsSeconds)
{
    // Taken before the timer is set, so the measured time cannot come out shorter than the timer's
    // own second.
    const auto started = clock_type::now();
    add(0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS, 1);
    const auto event = wait_one();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->filter, EVFILT_TIMER);
    EXPECT_EQ(event->ident, 0u);
    EXPECT_GE(clock_type::now() - started, 1s - 5ms);
    // Longer than the timer's one second, so a timer that repeated would be caught.
    expect_quiet_for(1200ms);
}

TEST_F(EventQueue, AFailedChangeIsAnErrorRecordOrMinusOne)
{
    pipe_ends pipe;
    // Keeps the number, which names no open descriptor after the close, so adding a watch for it
    // has to fail with EBADF.
    const int closed = pipe.read_fd;
    pipe.close_read();

    event_record change;
    change.ident = static_cast<std::uintptr_t>(closed);
    change.filter = EVFILT_READ;
    change.flags = EV_ADD;
    errno = 0;
    // There is no room for an event, so the failure can only be told through the return value and
    // errno.
    EXPECT_EQ(kevent(kq, &change, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, EBADF);

    event_record result;
    const timespec no_wait{0, 0};
    // The same change with room for one event: the call now returns 1, and the failure is in the
    // record, with EV_ERROR in flags, the error number in data and the descriptor in ident. The
    // zero timeout keeps the call from waiting.
    ASSERT_EQ(kevent(kq, &change, 1, &result, 1, &no_wait), 1);
    EXPECT_NE(result.flags & EV_ERROR, 0);
    EXPECT_EQ(result.data, EBADF);
    EXPECT_EQ(result.ident, static_cast<std::uintptr_t>(closed));
}

} // namespace
