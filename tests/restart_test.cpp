// Restarts and the supervisor's end, driven through the built binary: how
// many runs, the delay between them and after the last one, signals during
// the delay, the child pidfile between runs, forks that fail, and starts
// that fail again and again before the command runs.
#include "harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <grp.h>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::file_exists;
using harness::open_descriptor_count;
using harness::read_file;
using harness::read_stamps;
using harness::run_sentrel;
using harness::stamp;
using harness::temp_dir;
using harness::wait_for_exit;
using harness::wait_until;

constexpr std::int64_t ns_per_second = 1'000'000'000;

const std::string fork_warning = "sentrel: fork: Resource temporarily unavailable\n";

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int exit_code(int raw_status)
{
    return WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : -1;
}

std::size_t count_of(const std::string& text, const std::string& piece)
{
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

// Whether pid is blocked waiting on its event queue; between runs that is
// the restart delay, with nothing of a run left open.
bool blocked_in_queue_wait(pid_t pid)
{
    long number = -1;
    if (std::sscanf(read_file("/proc/" + std::to_string(pid) + "/syscall").c_str(), "%ld", &number) != 1)
        return false;
#ifdef SYS_epoll_wait
    if (number == SYS_epoll_wait)
        return true;
#endif
    return number == SYS_epoll_pwait || number == SYS_epoll_pwait2;
}

// The supervisor waits in its restart delay once the run recorded a stamp
// and the child pidfile (which that child wrote before it ran) is empty
// again.
bool wait_for_delay(const std::string& stamps_path, std::size_t runs, const std::string& child_pidfile)
{
    return wait_until([&] {
        return read_stamps(stamps_path).size() >= runs && file_exists(child_pidfile) &&
               read_file(child_pidfile).empty();
    });
}

// ---------------------------------------------------------------------------
// How many runs, and the delays around them.

struct runs_case {
    const char* name;
    std::vector<std::string> options;
    int delay_secs;
    int runs; // 0: no limit; the test stops the supervisor after a few
};

void PrintTo(const runs_case& param, std::ostream* out)
{
    *out << param.name;
}

class RestartRuns : public testing::TestWithParam<runs_case> {};

TEST_P(RestartRuns, RunsAndDelaysFollowTheLimit)
{
    const runs_case& param = GetParam();
    temp_dir dir;
    const std::string stamps = dir / "runs";
    std::vector<std::string> args = param.options;
    args.insert(args.end(), {"-P", dir / "super.pid", "-p", dir / "child.pid", harness::probe_binary,
                             "stamp:" + stamps, "exit:0"});

    auto run = harness::start_supervisor(dir, args);
    ASSERT_EQ(run.caller.exit_code(), 0) << run.caller.err;
    const pid_t supervisor = run.supervisor;
    ASSERT_GT(supervisor, 0);

    const int observed_unlimited = 4;
    if (param.runs == 0) {
        ASSERT_TRUE(wait_until([&] { return read_stamps(stamps).size() >= observed_unlimited; },
                               harness::default_deadline + observed_unlimited * 1s * param.delay_secs));
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    }
    const auto status = wait_for_exit(supervisor, harness::default_deadline + (param.runs + 1) * 1s * param.delay_secs);
    const std::int64_t ended_ns = now_ns();
    ASSERT_TRUE(status) << "the supervisor did not end";
    EXPECT_EQ(exit_code(*status), 1);

    const std::vector<stamp> seen = read_stamps(stamps);
    if (param.runs == 0) {
        EXPECT_GE(seen.size(), observed_unlimited);
    } else {
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(param.runs));
        // The limit is applied after the delay: the last run is followed
        // by a full delay too.
        EXPECT_GE(ended_ns - seen.back().ns, param.delay_secs * ns_per_second);
    }
    for (std::size_t run = 1; run < seen.size(); ++run) {
        EXPECT_GE(seen[run].ns - seen[run - 1].ns, param.delay_secs * ns_per_second) << "before run " << run + 1;
        EXPECT_NE(seen[run].pid, seen[run - 1].pid);
    }
    EXPECT_FALSE(file_exists(dir / "super.pid"));
    EXPECT_FALSE(file_exists(dir / "child.pid"));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RestartRuns,
    testing::Values(runs_case{"NoLimit", {"-r"}, 1, 0}, runs_case{"Count0", {"-r", "-C", "0"}, 1, 1},
                    runs_case{"Count1", {"-r", "-C", "1"}, 1, 2},
                    runs_case{"Count2Delay2", {"-R", "2", "-C", "2"}, 2, 3}),
    harness::case_name());

// ---------------------------------------------------------------------------
// The child pidfile across runs.

TEST(RestartPidfile, StaysLockedAndEmptyBetweenRunsUntilSigtermEndsTheDelay)
{
    temp_dir dir;
    const std::string stamps = dir / "runs";
    auto run = harness::start_supervisor(dir, {"-R", "3600", "-P", dir / "super.pid", "-p", dir / "child.pid",
                                               harness::probe_binary, "stamp:" + stamps, "exit:0"});
    ASSERT_EQ(run.caller.exit_code(), 0) << run.caller.err;
    const pid_t supervisor = run.supervisor;
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(wait_for_delay(stamps, 1, dir / "child.pid"));

    // A second caller with the same pidfile meets the lock, not a free file.
    const harness::run_result second = run_sentrel({"-P", dir / "second-super.pid", "-p", dir / "child.pid",
                                                    harness::probe_binary, "stamp:" + stamps, "exit:0"});
    if (second.exit_code() == 0)
        run.guard.add(harness::read_pid_file(dir / "second-super.pid"));
    EXPECT_EQ(second.exit_code(), 3) << second.err;
    EXPECT_TRUE(file_exists(dir / "child.pid"));
    EXPECT_EQ(read_file(dir / "child.pid"), "");

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    const auto status = wait_for_exit(supervisor);
    ASSERT_TRUE(status) << "SIGTERM during the delay did not end the supervisor";
    EXPECT_EQ(exit_code(*status), 1);
    EXPECT_FALSE(file_exists(dir / "super.pid"));
    EXPECT_FALSE(file_exists(dir / "child.pid"));
    EXPECT_EQ(read_stamps(stamps).size(), 1u) << "a run started after SIGTERM";
}

TEST(RestartPidfile, EveryChildWritesItsOwnIdAndTheTitleFollowsIt)
{
    temp_dir dir;
    const std::string stamps = dir / "runs";
    auto started = harness::start_supervisor(dir, {"-r", "-t", "worker", "-P", dir / "super.pid", "-p",
                                                   dir / "child.pid", harness::probe_binary, "stamp:" + stamps,
                                                   "pause"});
    ASSERT_EQ(started.caller.exit_code(), 0) << started.caller.err;
    const pid_t supervisor = started.supervisor;
    ASSERT_GT(supervisor, 0);

    std::vector<pid_t> children;
    for (std::size_t run = 1; run <= 3; ++run) {
        ASSERT_TRUE(wait_until([&] { return read_stamps(stamps).size() >= run; })) << "run " << run;
        const pid_t child = read_stamps(stamps)[run - 1].pid;
        started.guard.add(child);
        for (const pid_t earlier : children)
            EXPECT_NE(child, earlier);
        children.push_back(child);
        EXPECT_TRUE(wait_until([&] { return read_file(dir / "child.pid") == std::to_string(child) + "\n"; }))
            << "run " << run << " pidfile holds '" << read_file(dir / "child.pid") << "'";
        const std::string title = "worker[" + std::to_string(child) + "]";
        EXPECT_TRUE(wait_until([&] { return harness::proc_cmdline(supervisor).find(title) != std::string::npos; }))
            << harness::proc_cmdline(supervisor);
        if (run < 3) {
            ASSERT_EQ(kill(child, SIGKILL), 0);
            ASSERT_TRUE(wait_until([&] { return !harness::process_exists(child); }));
        }
    }

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    const auto status = wait_for_exit(supervisor);
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 1);
    EXPECT_FALSE(harness::process_exists(children.back())) << "SIGTERM was not passed on to the child";
}

// ---------------------------------------------------------------------------
// Signals during the delay.

struct delay_signal_case {
    const char* name;
    bool reopen_option; // -H
    int signal_number;
    bool expect_new_file; // the second run's line lands in a re-opened file
};

void PrintTo(const delay_signal_case& param, std::ostream* out)
{
    *out << param.name;
}

class RestartDelaySignal : public testing::TestWithParam<delay_signal_case> {};

TEST_P(RestartDelaySignal, IsHandledWithoutCuttingTheDelayShort)
{
    const delay_signal_case& param = GetParam();
    constexpr int delay_secs = 3;
    temp_dir dir;
    const std::string stamps = dir / "runs";
    const std::string log = dir / "out.log";
    std::vector<std::string> args{"-R", std::to_string(delay_secs), "-C", "1", "-o", log, "-P", dir / "super.pid",
                                  "-p", dir / "child.pid"};
    if (param.reopen_option)
        args.push_back("-H");
    args.insert(args.end(), {harness::probe_binary, "stamp:" + stamps, "out:ran"});

    auto run = harness::start_supervisor(dir, args);
    ASSERT_EQ(run.caller.exit_code(), 0) << run.caller.err;
    const pid_t supervisor = run.supervisor;
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(wait_for_delay(stamps, 1, dir / "child.pid"));
    ASSERT_TRUE(wait_until([&] { return read_file(log) == "ran\n"; }));

    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(kill(supervisor, param.signal_number), 0);
    if (param.expect_new_file) {
        EXPECT_TRUE(wait_until([&] { return file_exists(log); })) << "SIGHUP during the delay re-opened nothing";
    }

    const auto status = wait_for_exit(supervisor, harness::default_deadline + 2 * delay_secs * 1s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 1);
    const std::vector<stamp> seen = read_stamps(stamps);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[1].ns - seen[0].ns, delay_secs * ns_per_second) << "the signal ended the delay early";
    if (param.expect_new_file) {
        EXPECT_EQ(read_file(log + ".1"), "ran\n");
        EXPECT_EQ(read_file(log), "ran\n");
    } else {
        EXPECT_EQ(read_file(log + ".1"), "ran\nran\n");
        EXPECT_FALSE(file_exists(log));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RestartDelaySignal,
    testing::Values(delay_signal_case{"SighupWithReopen", true, SIGHUP, true},
                    delay_signal_case{"SighupWithoutReopen", false, SIGHUP, false},
                    delay_signal_case{"Sigchld", true, SIGCHLD, false}),
    harness::case_name());

// ---------------------------------------------------------------------------
// SIGTERM at the child's end: whichever of the two the supervisor sees first,
// it must end and never start a second run.

int open_pidfd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

TEST(RestartSigterm, AtTheChildsEndIsNeverLost)
{
    constexpr int supervisors = 30;
    temp_dir dir;
    struct instance {
        std::string dir;
        pid_t supervisor = -1;
        pid_t child = -1;
        int pidfd = -1;      // fires at the child's exit itself
        int watch = -1;      // inotify watch: fires just before it
        bool signalled = false;
    };
    std::vector<instance> all(supervisors);
    harness::process_guard guard;

    const int notify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_NE(notify_fd, -1) << std::strerror(errno);
    for (int i = 0; i < supervisors; ++i) {
        instance& one = all[i];
        one.dir = dir / std::to_string(i);
        ASSERT_EQ(mkdir(one.dir.c_str(), 0700), 0);
        const harness::run_result caller =
            run_sentrel({"-R", "3600", "-P", one.dir + "/super.pid", "-p", one.dir + "/child.pid", "-o",
                         one.dir + "/out.log", harness::probe_binary, "wait-file:" + one.dir + "/go", "out:ran",
                         "touch:" + one.dir + "/mark"});
        ASSERT_EQ(caller.exit_code(), 0) << caller.err;
        one.supervisor = caller.detached;
        ASSERT_GT(one.supervisor, 0);
        guard.add(one.supervisor);
        one.child = harness::read_pid_file(one.dir + "/child.pid");
        ASSERT_GT(one.child, 0);
        guard.add(one.child);
        // Half the supervisors get SIGTERM as the child exits, half just
        // before, when it touches its mark.
        if (i % 2 == 0)
            one.pidfd = open_pidfd(one.child);
        if (one.pidfd == -1)
            one.watch = inotify_add_watch(notify_fd, one.dir.c_str(), IN_CREATE);
        ASSERT_TRUE(one.pidfd != -1 || one.watch != -1) << std::strerror(errno);
    }
    for (const instance& one : all)
        harness::write_file(one.dir + "/go", "");

    const auto until = std::chrono::steady_clock::now() + harness::default_deadline;
    int signalled = 0;
    while (signalled < supervisors && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> polled{{notify_fd, POLLIN, 0}};
        std::vector<int> owner{-1};
        for (int i = 0; i < supervisors; ++i) {
            if (all[i].pidfd != -1 && !all[i].signalled) {
                polled.push_back({all[i].pidfd, POLLIN, 0});
                owner.push_back(i);
            }
        }
        if (poll(polled.data(), polled.size(), 100) <= 0)
            continue;
        const auto fire = [&](int i) {
            if (all[i].signalled)
                return;
            ASSERT_EQ(kill(all[i].supervisor, SIGTERM), 0);
            all[i].signalled = true;
            ++signalled;
        };
        for (std::size_t p = 1; p < polled.size(); ++p)
            if (polled[p].revents != 0)
                fire(owner[p]);
        alignas(inotify_event) char buffer[4096];
        for (ssize_t length; (length = read(notify_fd, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                if (event->len == 0 || std::strcmp(event->name, "mark") != 0)
                    continue;
                for (int i = 0; i < supervisors; ++i)
                    if (all[i].watch == event->wd)
                        fire(i);
            }
        }
    }
    close(notify_fd);
    ASSERT_EQ(signalled, supervisors) << "not every child reached its end";

    for (instance& one : all) {
        const auto status = wait_for_exit(one.supervisor);
        if (one.pidfd != -1)
            close(one.pidfd);
        if (!status) {
            ADD_FAILURE() << "supervisor " << one.dir << " kept waiting: SIGTERM was lost";
            continue;
        }
        EXPECT_EQ(exit_code(*status), 1) << one.dir;
        EXPECT_EQ(read_file(one.dir + "/out.log"), "ran\n") << one.dir << ": a second run started";
        EXPECT_FALSE(file_exists(one.dir + "/super.pid")) << one.dir;
        EXPECT_FALSE(file_exists(one.dir + "/child.pid")) << one.dir;
    }
}

// ---------------------------------------------------------------------------
// The open-files limit of a running supervisor lowered under it (as prlimit
// does): a shortage passes, whether it begins in the delay or while a child
// runs (the delay itself needs no new descriptor), and the end removes both
// pidfiles.

struct lowered_limit_case {
    const char* name;
    bool at_restart;     // lowered in the delay (else while the first child runs)
};

constexpr const char* pipe_warning = "sentrel: pipe: Too many open files\n";

const lowered_limit_case lowered_limit_cases[] = {
    {"lowered in the delay: a warning and another try after it", true},
    {"lowered while the child runs: the delay still runs, then the same", false},
};

TEST(RestartLoweredLimit, AShortageIsRetriedAndEveryEndRemovesThePidfiles)
{
    for (const auto& c : lowered_limit_cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string stamps = dir / "runs";
        harness::run_options options;
        options.stderr_path = dir / "err";
        // The sanitizer's leak check at exit would need descriptors too.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        options.environment.push_back(std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") +
                                      ":detect_leaks=0");
        auto run = harness::start_supervisor(
            dir,
            {"-r", "-o", dir / "out.log", "-P", dir / "super.pid", "-p", dir / "child.pid", harness::probe_binary,
             "stamp:" + stamps, "wait-file:" + (dir / "go"), "exit:0"},
            options);
        ASSERT_EQ(run.caller.exit_code(), 0) << run.caller.err;
        const pid_t supervisor = run.supervisor;
        ASSERT_GT(supervisor, 0);
        if (c.at_restart) {
            harness::write_file(dir / "go", "");
            ASSERT_TRUE(wait_for_delay(stamps, 1, dir / "child.pid"));
        } else {
            ASSERT_TRUE(wait_until([&] { return read_stamps(stamps).size() == 1; }));
            run.guard.add(read_stamps(stamps)[0].pid);
        }

        // Below the descriptors it holds: nothing new can be opened. The
        // hard limit stays, so the soft one can rise again.
        rlimit before{};
        ASSERT_EQ(prlimit(supervisor, RLIMIT_NOFILE, nullptr, &before), 0) << std::strerror(errno);
        const rlimit none{3, before.rlim_max};
        ASSERT_EQ(prlimit(supervisor, RLIMIT_NOFILE, &none, nullptr), 0) << std::strerror(errno);
        if (!c.at_restart)
            harness::write_file(dir / "go", "");
        ASSERT_TRUE(wait_until([&] { return count_of(read_file(dir / "err"), pipe_warning) >= 2; },
                               harness::default_deadline + 2s))
            << read_file(dir / "err");
        EXPECT_TRUE(harness::process_exists(supervisor));
        ASSERT_EQ(prlimit(supervisor, RLIMIT_NOFILE, &before, nullptr), 0) << std::strerror(errno);
        ASSERT_TRUE(wait_until([&] { return read_stamps(stamps).size() == 2; })) << "no run once the limit rose";
        run.guard.add(read_stamps(stamps)[1].pid);
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        const auto status = wait_for_exit(supervisor);
        ASSERT_TRUE(status);
        EXPECT_EQ(exit_code(*status), 1);
        EXPECT_FALSE(file_exists(dir / "super.pid"));
        EXPECT_FALSE(file_exists(dir / "child.pid"));
    }
}

// ---------------------------------------------------------------------------
// Forks that fail for real: the supervisor runs as an otherwise unused user
// id with a process limit of two. The caller, left unreaped by the test,
// still counts against that limit while it is a zombie, so daemon()'s fork
// (caller plus supervisor) fits and the supervisor's own fork does not, until
// the test reaps the caller.

constexpr rlim_t process_limit = 2;

uid_t unused_uid()
{
    // Far above any account, distinct per test process.
    return static_cast<uid_t>(1'500'000'000u + static_cast<unsigned>(getpid()));
}

// Whether this process may become uid: a throwaway child tries.
bool can_switch_to(uid_t uid)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 ? 0 : 1);
    const auto status = wait_for_exit(pid);
    return status && exit_code(*status) == 0;
}

class RestartForkFailure : public testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::running_as_root())
            GTEST_SKIP() << "needs root to run sentrel as another user id under a process limit";
        uid_ = unused_uid();
        if (!can_switch_to(uid_))
            GTEST_SKIP() << "cannot switch to user id " << uid_ << " here";
        ASSERT_EQ(chown(dir_.path.c_str(), uid_, uid_), 0) << std::strerror(errno);
    }

    // Starts the caller as uid_ under the process limit, without reaping it.
    pid_t spawn_limited(std::vector<std::string> args)
    {
        args.insert(args.begin(), harness::sentrel_binary);
        harness::run_options options;
        options.stdout_path = dir_ / "caller.out";
        options.stderr_path = dir_ / "caller.err";
        // Under the address sanitizer the leak check at exit starts a thread
        // of its own, which the process limit refuses; it would turn the
        // supervisor's status into the sanitizer's.
        if (const char* sanitizer = std::getenv("ASAN_OPTIONS"))
            options.environment.push_back(std::string("ASAN_OPTIONS=") + sanitizer + ":detect_leaks=0");
        else
            options.environment.push_back("ASAN_OPTIONS=detect_leaks=0");
        const uid_t uid = uid_;
        options.in_child = [uid] {
            const rlimit limit{process_limit, process_limit};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setgroups(0, nullptr) != 0 || setgid(uid) != 0 ||
                setuid(uid) != 0)
                _exit(126);
        };
        children_before_caller_ = harness::children_of_test();
        return harness::spawn(args, options);
    }

    std::size_t fork_warnings() { return count_of(read_file(dir_ / "caller.err"), fork_warning); }

    temp_dir dir_;
    uid_t uid_ = 0;
    std::vector<pid_t> children_before_caller_; // the test's, before the last spawn_limited
};

TEST_F(RestartForkFailure, RetriesOncePerDelayWithoutLeakingDescriptors)
{
    const std::string stamps = dir_ / "runs";
    const std::int64_t started_ns = now_ns();
    const pid_t caller = spawn_limited({"-r", "-P", dir_ / "super.pid", "-p", dir_ / "child.pid",
                                        harness::probe_binary, "stamp:" + stamps, "exit:0"});
    harness::process_guard guard({caller});
    const pid_t supervisor = harness::read_pid_file(dir_ / "super.pid");
    ASSERT_GT(supervisor, 0) << read_file(dir_ / "caller.err");
    guard.add(supervisor);

    // Counted in the delay: a failed attempt holds its pipe for a moment.
    const auto descriptors_in_delay_after = [&](std::size_t failures, std::chrono::milliseconds deadline) {
        EXPECT_TRUE(wait_until([&] { return fork_warnings() >= failures && blocked_in_queue_wait(supervisor); },
                               deadline))
            << read_file(dir_ / "caller.err");
        return open_descriptor_count(supervisor);
    };
    const int descriptors_after_first = descriptors_in_delay_after(1, harness::default_deadline);
    constexpr std::size_t failures = 5;
    const int descriptors_after_last = descriptors_in_delay_after(failures, harness::default_deadline + failures * 1s);
    ASSERT_GE(fork_warnings(), failures);
    EXPECT_GE(now_ns() - started_ns, static_cast<std::int64_t>(failures - 1) * ns_per_second)
        << "attempts came faster than one per delay";
    EXPECT_GT(descriptors_after_first, 0);
    EXPECT_EQ(descriptors_after_last, descriptors_after_first) << "descriptors grow with failed forks";
    EXPECT_TRUE(read_stamps(stamps).empty());

    // Reaping the caller frees a slot: the next attempt starts the command.
    const auto caller_status = wait_for_exit(caller);
    ASSERT_TRUE(caller_status);
    EXPECT_EQ(exit_code(*caller_status), 0);
    ASSERT_TRUE(wait_until([&] { return !read_stamps(stamps).empty(); }, harness::default_deadline + 1s))
        << "no run after the process limit freed up";

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    const auto status = wait_for_exit(supervisor);
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 1);
    EXPECT_FALSE(file_exists(dir_ / "super.pid"));
    EXPECT_FALSE(file_exists(dir_ / "child.pid"));
}

TEST_F(RestartForkFailure, WithoutRestartingEndsTheSupervisor)
{
    const pid_t caller = spawn_limited({"-P", dir_ / "super.pid", "-p", dir_ / "child.pid", "-o", dir_ / "out.log",
                                        harness::probe_binary, "out:ran"});
    harness::process_guard guard({caller});
    ASSERT_TRUE(wait_until([&] { return fork_warnings() >= 1; })) << read_file(dir_ / "caller.err");
    const auto caller_status = wait_for_exit(caller);
    ASSERT_TRUE(caller_status);
    EXPECT_EQ(exit_code(*caller_status), 0);

    // The supervisor may be gone before its pidfile could be read: it is
    // the process the caller detached.
    const pid_t supervisor = harness::detached_since(children_before_caller_);
    ASSERT_GT(supervisor, 0) << "the caller detached nothing";
    guard.add(supervisor);
    const auto status = wait_for_exit(supervisor);
    ASSERT_TRUE(status) << "the supervisor did not end";
    EXPECT_NE(supervisor, caller);
    EXPECT_EQ(exit_code(*status), 1);
    EXPECT_EQ(fork_warnings(), 1u);
    EXPECT_FALSE(file_exists(dir_ / "super.pid"));
    EXPECT_FALSE(file_exists(dir_ / "child.pid"));
    EXPECT_EQ(read_file(dir_ / "out.log"), "");
}

// ---------------------------------------------------------------------------
// A start that fails before the command runs (the user, a limit, the exec)
// fails again at every restart: the failure is told once, and how often it
// came again when another comes, a start gets through or the supervisor
// ends. It goes where the child's standard error goes.

struct repeated_failure_case {
    const char* name;
    std::vector<std::string> options; // FILE: the output file
    std::string command;              // PROBE: the probe
    std::string reason;               // the failure, after "sentrel: "
    bool captured;                    // in the file, else on the caller's standard error
};

TEST(RepeatedStartFailure, IsToldOnceWithTheCountOfRepeats)
{
    const repeated_failure_case cases[] = {
        // Above the kernel's ceiling for open files, even with privilege.
        {"a limit", {"--limit=nofile=unlimited"}, "PROBE", "setrlimit nofile: Operation not permitted", true},
        {"an unknown user, standard error not captured", {"-u", "sentrel-no-such-user", "-m", "1"}, "PROBE",
         "unknown user: sentrel-no-such-user", false},
        {"a command that is not there", {}, "/nonexistent/command", "/nonexistent/command: No such file or directory",
         true},
    };
    // The cases run side by side: each takes its three runs' delays.
    std::vector<std::unique_ptr<temp_dir>> dirs;
    std::vector<harness::run_result> callers;
    for (const auto& c : cases) {
        dirs.push_back(std::make_unique<temp_dir>());
        const temp_dir& dir = *dirs.back();
        std::vector<std::string> args{"-r", "-R", "1", "-C", "2", "-t", "worker", "-o", dir / "out.log",
                                      "-P", dir / "super.pid"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.command == "PROBE" ? harness::probe_binary : c.command);
        args.push_back("exit:0");
        harness::run_options options;
        options.stderr_path = dir / "caller.err";
        callers.push_back(run_sentrel(args, options));
    }
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const repeated_failure_case& c = cases[n];
        const temp_dir& dir = *dirs[n];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(callers[n].exit_code(), 0) << read_file(dir / "caller.err");
        const auto status = harness::wait_for_detached_exit(callers[n].detached);
        EXPECT_TRUE(harness::exited_with(status, 1)) << harness::describe_status(status);
        // Three runs, each failing the same way.
        const std::string told = "sentrel: " + c.reason + "\n" + "sentrel: worker failed to start 2 more times: " +
                                 c.reason + "\n";
        EXPECT_EQ(read_file(dir / "out.log"), c.captured ? told : "");
        EXPECT_EQ(read_file(dir / "caller.err"), c.captured ? "" : told);
    }
}

// The lines of text that are not the supervisor's event lines of runs.
std::vector<std::string> without_run_events(const std::string& text)
{
    std::vector<std::string> kept;
    for (const std::string& line : harness::split_lines(text))
        if (line.find("] started") == std::string::npos && line.find("] exited with status") == std::string::npos &&
            line.find("] killed by") == std::string::npos)
            kept.push_back(line);
    return kept;
}

// The command is missing, then not executable, then there: each failure is
// told when it first comes, the repeats of the one before it then.
TEST(RepeatedStartFailure, AnotherFailureOrAStartThatGetsThroughTellsTheRepeatsSoFar)
{
    temp_dir dir;
    const std::string command = dir / "cmd", log = dir / "out.log";
    const harness::run_result caller = run_sentrel({"--log-events", "-r", "-R", "1", "-t", "worker", "-o", log,
                                                    "-P", dir / "super.pid", command, "out:ran", "pause"});
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    const pid_t supervisor = harness::read_pid_file(dir / "super.pid");
    ASSERT_GT(supervisor, 0);
    harness::process_guard guard({supervisor});
    const auto ended_runs = [&] { return count_of(read_file(log), "] exited with status 1 "); };

    // Two runs fail for the missing command, then two at least for one
    // that may not be executed.
    ASSERT_TRUE(wait_until([&] { return ended_runs() >= 2; })) << read_file(log);
    harness::write_file(command + ".new", "#!/bin/sh\n");
    ASSERT_EQ(chmod((command + ".new").c_str(), 0644), 0);
    ASSERT_EQ(rename((command + ".new").c_str(), command.c_str()), 0);
    const std::size_t ended_before = ended_runs();
    ASSERT_TRUE(wait_until([&] { return ended_runs() >= ended_before + 3; }, 30s)) << read_file(log);
    ASSERT_EQ(symlink(harness::probe_binary, (command + ".new").c_str()), 0);
    ASSERT_EQ(rename((command + ".new").c_str(), command.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return read_file(log).find("\nran\n") != std::string::npos; }, 30s)) << read_file(log);
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(harness::exited_with(wait_for_exit(supervisor), 1));

    const std::string text = read_file(log);
    const std::vector<std::string> lines = without_run_events(text);
    const std::string missing = command + ": No such file or directory";
    const std::string refused = command + ": Permission denied";
    // The repeats of the last failure and the command's first line come in
    // either order: both follow the exec.
    ASSERT_EQ(lines.size(), 6u) << text;
    EXPECT_EQ(lines[0], "sentrel: " + missing);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("sentrel: worker failed to start [0-9]+ more times?: " +
                                                      missing)))
        << lines[1];
    EXPECT_EQ(lines[2], "sentrel: " + refused);
    const std::string after_exec = lines[3] == "ran" ? lines[4] : lines[3];
    EXPECT_TRUE(std::regex_match(after_exec, std::regex("sentrel: worker failed to start [0-9]+ more times?: " +
                                                        refused)))
        << after_exec;
    EXPECT_TRUE(lines[3] == "ran" || lines[4] == "ran") << text;
    EXPECT_NE(lines[5].find("stopping worker["), std::string::npos) << lines[5];
    // Every failed run is one told or one counted.
    const auto counted = [](const std::string& line) { return std::stoul(line.substr(line.find("start ") + 6)); };
    EXPECT_EQ(1 + counted(lines[1]) + 1 + counted(after_exec), ended_runs()) << text;
}

} // namespace
