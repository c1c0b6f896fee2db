// Start-up as a caller meets it: signals that arrive the moment sentrel has
// started, callers with a standard stream closed, what the caller can rely
// on once it has returned, the command's own process group, and a detach
// that fails after the fork.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// prefix, number, suffix. Appended piece by piece: GCC 12 at -O3 sees an
// overlap that is not there in `prefix + std::to_string(n) + suffix` (a
// false -Wrestrict).
std::string numbered(const char* prefix, int number, const char* suffix)
{
    std::string name = prefix;
    name += std::to_string(number);
    name += suffix;
    return name;
}

using namespace std::chrono_literals;
using harness::probe_binary;

// Whether another process holds path's lock (the supervisor does while it lives).
bool held_by_another(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

struct stop_case {
    const char* name;
    std::vector<std::string> options;
    bool needs_root;
};

// The supervisor's pid is in its pidfile before its queue exists, and the
// child runs sentrel's own code for a while before the command: a stop
// request sent at once must reach the command all the same.
TEST(StartUp, ASigtermSentTheMomentThePidfileNamesTheSupervisorIsNeverLost)
{
    const std::vector<stop_case> cases = {
        {"as the caller", {}, false},
        {"as another user", {"-u", "nobody"}, true},
    };
    constexpr int starts = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && (!harness::running_as_root() || getpwnam("nobody") == nullptr)) {
            std::cout << "skipped " << c.name << ": switching to nobody needs root and the user\n";
            continue;
        }
        harness::temp_dir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        for (int start = 0; start < starts; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            const std::string pidfile = dir / numbered("s", start, ".pid");
            std::vector<std::string> args{"-o", "/dev/null", "-P", pidfile};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.insert(args.end(), {probe_binary, "pause"});
            const auto caller = harness::run_sentrel(args);
            ASSERT_EQ(caller.exit_code(), 0) << caller.err;
            const pid_t supervisor = harness::read_pid_file(pidfile);
            ASSERT_GT(supervisor, 0);
            harness::process_guard guard({supervisor});
            ASSERT_EQ(kill(supervisor, SIGTERM), 0);
            const auto status = harness::wait_for_exit(supervisor, 5s);
            if (!status) {
                guard.add(harness::wait_for_child_of(supervisor, 1s));
                FAIL() << "the stop request was lost: the supervisor still runs";
            }
            EXPECT_TRUE(harness::exited_with(status, 1));
            EXPECT_FALSE(harness::file_exists(pidfile));
        }
    }
}

// What the kernel shows a process waiting in: a FIFO's open waits there for
// its other end.
std::string waits_in(pid_t pid)
{
    return harness::read_file("/proc/" + std::to_string(pid) + "/wchan");
}

// -o names a FIFO that nobody reads yet: the start waits for a reader, as a
// shell's redirection would, and whoever waits on it can end that wait with
// SIGTERM or SIGINT: status 1, nothing started, nothing left behind. A
// caller that ignores or blocks SIGINT (a shell's background job) keeps the
// wait through it.
TEST(StartUp, AFifoWithoutAReaderIsWaitedForUntilOneComesOrASignalEndsTheWait)
{
    struct fifo_case {
        const char* name;
        int signal_number;           // 0: a reader comes instead
        void (*caller_setup)();      // run in the caller before exec; null: none
    };
    const auto ignore_interrupt = [] { signal(SIGINT, SIG_IGN); };
    const auto block_interrupt = [] {
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        sigprocmask(SIG_BLOCK, &interrupt, nullptr);
    };
    const fifo_case cases[] = {{"SIGTERM", SIGTERM, nullptr},
                               {"SIGINT", SIGINT, nullptr},
                               {"SIGINT ignored by the caller, then SIGTERM", SIGTERM, ignore_interrupt},
                               {"SIGINT blocked by the caller, then SIGTERM", SIGTERM, block_interrupt},
                               {"a reader comes", 0, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        const std::string fifo = dir / "fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        harness::run_options options;
        options.stderr_path = dir / "caller.err";
        if (c.caller_setup != nullptr)
            options.in_child = c.caller_setup;
        const std::vector<pid_t> before = harness::children_of_test();
        const pid_t caller = harness::spawn({harness::sentrel_binary, "-o", fifo, "-P", dir / "s.pid", "-p",
                                             dir / "c.pid", probe_binary, "touch:" + (dir / "ran"), "out:hello",
                                             "pause"},
                                            options);
        harness::process_guard guard({caller});
        ASSERT_TRUE(harness::wait_until([&] { return waits_in(caller) == "wait_for_partner"; })) << waits_in(caller);
        if (c.signal_number != 0) {
            if (c.caller_setup != nullptr) {
                // Blocked either way while the wait goes on: it stays pending,
                // and the caller still waits.
                ASSERT_EQ(kill(caller, SIGINT), 0);
                const auto interrupt_pending = [&] {
                    const unsigned long long shared = std::stoull(harness::pending_signals(caller), nullptr, 16);
                    return (shared & (1ULL << (SIGINT - 1))) != 0;
                };
                EXPECT_TRUE(harness::wait_until(interrupt_pending)) << harness::pending_signals(caller);
                EXPECT_EQ(waits_in(caller), "wait_for_partner");
            }
            ASSERT_EQ(kill(caller, c.signal_number), 0);
            const auto status = harness::wait_for_exit(caller, 5s);
            EXPECT_TRUE(harness::exited_with(status, 1)) << harness::describe_status(status);
            EXPECT_EQ(harness::read_file(dir / "caller.err"), "sentrel: open: " + std::string(std::strerror(EINTR)) + "\n");
            for (const char* name : {"s.pid", "c.pid", "ran"})
                EXPECT_FALSE(harness::file_exists(dir / name)) << name;
            EXPECT_EQ(harness::detached_since(before), -1) << "a supervisor was left behind";
            continue;
        }
        const int reader = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        EXPECT_TRUE(harness::exited_with(harness::wait_for_exit(caller), 0)) << harness::read_file(dir / "caller.err");
        const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
        guard.add(supervisor);
        char line[6] = {};
        EXPECT_EQ(read(reader, line, sizeof line), 6);
        EXPECT_EQ(std::string(line, sizeof line), "hello\n");
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        EXPECT_TRUE(harness::exited_with(harness::wait_for_exit(supervisor), 1));
        close(reader);
    }
}

struct closed_stream_case {
    int closed;                        // the descriptor the caller lacks
    std::vector<std::string> options;  // "OUT", "PID" become paths in the run's directory
};

// A stream the caller closed must not be taken by the output file or a
// pidfile, which the detach or the child would then put something else over.
TEST(StartUp, ACallerWithAStandardStreamClosedLosesNeitherOutputNorPidfile)
{
    const std::vector<closed_stream_case> cases = {
        {0, {"-f", "-o", "OUT"}}, {1, {"-f", "-o", "OUT"}}, {2, {"-f", "-o", "OUT"}},
        {0, {"-f", "-p", "PID"}}, {1, {"-f", "-p", "PID"}}, {2, {"-f", "-p", "PID"}},
        {2, {"-p", "PID"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("sentrel" + harness::shown_args(c.options) + " with descriptor " + std::to_string(c.closed) +
                     " closed");
        harness::temp_dir dir;
        const std::string out = dir / "out.log";
        const std::string pidfile = dir / "child.pid";
        auto args = harness::with_placeholder(harness::with_placeholder(c.options, "OUT", out), "PID", pidfile);
        const bool to_file = c.options.back() == "OUT";
        if (to_file)
            args.insert(args.end(), {probe_binary, "out:a line", "err:another"});
        else
            args.insert(args.end(), {probe_binary, "report:" + (dir / "report"), "pause"});
        harness::run_options options;
        const int closed = c.closed;
        options.in_child = [closed] { close(closed); };

        const auto caller = harness::run_sentrel(args, options);
        ASSERT_EQ(caller.exit_code(), 0) << caller.err;
        if (to_file) {
            EXPECT_TRUE(harness::exited_with(harness::wait_for_detached_exit(caller.detached), 1));
            EXPECT_EQ(harness::read_file(out), "a line\nanother\n");
            continue;
        }
        const auto report = harness::wait_for_report(dir / "report");
        ASSERT_FALSE(report.empty());
        const pid_t command = std::atoi(report.at("pid").c_str());
        // The supervisor first: its orphaned child is then the test's to reap.
        harness::process_guard guard({std::atoi(report.at("ppid").c_str()), command});
        EXPECT_EQ(harness::read_file(pidfile), std::to_string(command) + "\n");
        EXPECT_TRUE(held_by_another(pidfile)) << "the child pidfile is not locked";
        EXPECT_EQ(report.at("fd0"), "/dev/null");
    }
}

// What a caller reads right after sentrel returned: a service manager
// takes the pidfile's contents once the starting process has exited.
TEST(StartUp, BothPidfilesNameTheirProcessTheMomentTheCallerReturns)
{
    constexpr int starts = 20;
    harness::temp_dir dir;
    for (int start = 0; start < starts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const std::string supervisor_pidfile = dir / numbered("s", start, ".pid");
        const std::string child_pidfile = dir / numbered("c", start, ".pid");
        const auto caller =
            harness::run_sentrel({"-f", "-P", supervisor_pidfile, "-p", child_pidfile, probe_binary, "pause"});
        ASSERT_EQ(caller.exit_code(), 0) << caller.err;
        const std::string supervisor_text = harness::read_file(supervisor_pidfile);
        const std::string child_text = harness::read_file(child_pidfile);
        // Whatever was seen, both are ended by their ids.
        const pid_t supervisor = harness::read_pid_file(supervisor_pidfile);
        const pid_t child = harness::read_pid_file(child_pidfile);
        harness::process_guard guard({supervisor, child});
        EXPECT_EQ(supervisor_text, std::to_string(supervisor) + "\n");
        EXPECT_EQ(child_text, std::to_string(child) + "\n");
        EXPECT_EQ(harness::proc_status_field(child, "PPid"), std::to_string(supervisor));
    }
}

// A caller still waiting for the detached side (here: --wait-start's
// seconds) is the starter's to stop: SIGTERM ends it, though the detached
// side keeps SIGTERM for its queue.
TEST(StartUp, AWaitingCallerStillEndsOnSigterm)
{
    harness::temp_dir dir;
    const std::string supervisor_pidfile = dir / "s.pid";
    const pid_t caller = harness::spawn({harness::sentrel_binary, "-f", "--wait-start=60", "-P", supervisor_pidfile,
                                         "-p", dir / "c.pid", probe_binary, "pause"});
    harness::process_guard guard({caller});
    const pid_t supervisor = harness::read_pid_file(supervisor_pidfile);
    const pid_t child = harness::read_pid_file(dir / "c.pid");
    guard.add(supervisor);
    guard.add(child);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(harness::process_exists(caller)) << "the caller did not wait";
    ASSERT_EQ(kill(caller, SIGTERM), 0);
    const auto status = harness::wait_for_exit(caller, 5s);
    ASSERT_TRUE(status) << "SIGTERM did not end the waiting caller";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_TRUE(harness::process_exists(supervisor));
}

// The command leads a process group of its own, so what it sends to its
// group does not reach the supervisor, which goes on restarting it.
TEST(StartUp, ACommandSignallingItsOwnGroupDoesNotReachTheSupervisor)
{
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        harness::temp_dir dir;
        const std::string runs = dir / "runs";
        const std::string pidfile = dir / "s.pid";
        const auto caller = harness::run_sentrel({"-r", "-o", dir / "out.log", "-P", pidfile, probe_binary,
                                                  "stamp:" + runs, "kill-group:" + std::to_string(sig), "exit:0"});
        ASSERT_EQ(caller.exit_code(), 0) << caller.err;
        const pid_t supervisor = harness::read_pid_file(pidfile);
        ASSERT_GT(supervisor, 0);
        harness::process_guard guard({supervisor});
        EXPECT_TRUE(harness::wait_until([&] { return harness::split_lines(harness::read_file(runs)).size() >= 2; },
                                        5s))
            << "the command ran once only";
        ASSERT_TRUE(harness::process_exists(supervisor));
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        const auto status = harness::wait_for_exit(supervisor);
        EXPECT_TRUE(harness::exited_with(status, 1));
        EXPECT_FALSE(harness::file_exists(pidfile));
    }
}

// The detached process fails to put its streams on the null device (here:
// none exists in a private mount namespace): the caller learns it from its
// status, and the start leaves nothing behind. The plain form's detached
// process shares the caller's memory until its exec, the supervisor is
// forked: both ways fail alike.
TEST(StartUp, ADetachThatFailsAfterTheForkReachesTheCallersStatus)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "hiding the null device needs root for a private mount namespace";
    for (const bool supervised : {true, false}) {
        SCOPED_TRACE(supervised ? "supervised" : "plain");
        harness::temp_dir dir;
        harness::run_options options;
        options.in_child = [] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("sentrel-test", "/dev", "tmpfs", 0, nullptr) != 0)
                _exit(125);
        };
        std::vector<std::string> args = {"-f"};
        if (supervised)
            args.insert(args.end(), {"-P", dir / "s.pid", "-p", dir / "c.pid", "-o", dir / "out.log"});
        args.insert(args.end(), {probe_binary, "touch:" + (dir / "ran")});
        const auto caller = harness::run_sentrel(args, options);
        EXPECT_EQ(caller.exit_code(), 1);
        EXPECT_EQ(caller.err, "sentrel: daemon: No such file or directory\n");
        EXPECT_TRUE(harness::exited_with(harness::wait_for_detached_exit(caller.detached), 1));
        for (const char* name : {"s.pid", "c.pid", "out.log", "ran"})
            EXPECT_FALSE(harness::file_exists(dir / name)) << name;
    }
}

} // namespace
