// The restart policy through the built binary: which ends restart under
// which rule, delays that grow and reset, the restart count with and
// without stable runs, the supervisor's event lines in a file, on standard
// output and at a real syslog receiver, and the title between runs.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::read_file;
using harness::temp_dir;

constexpr long long ns_per_ms = 1'000'000;

// The probe dumps core in its working directory when it may; elsewhere a
// death by SIGSEGV stays without one (the decision does not depend on it).
harness::run_options in_dir(const temp_dir& dir, bool allow_core)
{
    harness::run_options options;
    options.working_directory = dir.path;
    options.stdout_path = dir / "caller.out";
    options.stderr_path = dir / "caller.err";
    const bool core = allow_core && harness::core_dumps_stay_in_working_directory();
    options.in_child = [core] {
        const rlimit limit{core ? RLIM_INFINITY : 0, core ? RLIM_INFINITY : 0};
        (void)setrlimit(RLIMIT_CORE, &limit);
    };
    return options;
}

// Runs sentrel with args over the probe with steps and waits for the
// supervisor it detached to end; its raw status.
std::optional<int> run_to_end(const temp_dir& dir, std::vector<std::string> args, const std::vector<std::string>& steps,
                              std::chrono::milliseconds deadline = harness::default_deadline, bool allow_core = false)
{
    args.push_back(harness::probe_binary);
    args.insert(args.end(), steps.begin(), steps.end());
    const harness::run_result caller = harness::run_sentrel(args, in_dir(dir, allow_core));
    EXPECT_EQ(caller.exit_code(), 0) << caller.err;
    return harness::wait_for_detached_exit(caller.detached, deadline);
}

// The event lines with each run's length, which no test can know, as "T"
// (the stop timeout, which the test gave, stays).
std::string without_lengths(const std::string& text)
{
    static const std::regex length(R"(after [0-9]+(\.[0-9])? s(?!, killed))");
    return std::regex_replace(text, length, "after T s");
}

// ---------------------------------------------------------------------------
// Which ends restart: -C 1 allows one restart, so a restart shows as a
// second run, and the supervisor ends right after it.

struct decision_case {
    const char* name;
    std::vector<std::string> options;
    std::string end; // the probe's last step
    bool restarts;
};

void PrintTo(const decision_case& c, std::ostream* out)
{
    *out << c.name;
}

class RestartDecision : public testing::TestWithParam<decision_case> {};

TEST_P(RestartDecision, FollowsTheRuleAndTheLists)
{
    const decision_case& c = GetParam();
    temp_dir dir;
    std::vector<std::string> args{"-R", "1", "-C", "1", "-P", dir / "super.pid"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto status = run_to_end(dir, args, {"stamp:" + dir / "runs", c.end}, harness::default_deadline, true);
    ASSERT_TRUE(status) << "the supervisor did not end";
    EXPECT_TRUE(harness::exited_with(status, 1));
    EXPECT_EQ(harness::read_stamps(dir / "runs").size(), c.restarts ? 2u : 1u);
    EXPECT_FALSE(harness::file_exists(dir / "super.pid"));
}

const std::string exit_0 = "exit:0", exit_3 = "exit:3", exit_78 = "exit:78";
const std::string sigkill = "kill-group:9", sigsegv = "kill-group:11";
const std::string always = "--restart-on=always", failure = "--restart-on=failure",
                  abnormal = "--restart-on=abnormal", fatal_78 = "--fatal-status=78";

INSTANTIATE_TEST_SUITE_P(
    Rules, RestartDecision,
    testing::Values(
        decision_case{"AlwaysExit0", {always, fatal_78}, exit_0, true},
        decision_case{"AlwaysExit3", {always, fatal_78}, exit_3, true},
        decision_case{"AlwaysExit78", {always, fatal_78}, exit_78, false},
        decision_case{"AlwaysKill", {always, fatal_78}, sigkill, true},
        decision_case{"AlwaysSegv", {always, fatal_78}, sigsegv, true},
        decision_case{"FailureExit0", {failure, fatal_78}, exit_0, false},
        decision_case{"FailureExit3", {failure, fatal_78}, exit_3, true},
        decision_case{"FailureExit78", {failure, fatal_78}, exit_78, false},
        decision_case{"FailureKill", {failure, fatal_78}, sigkill, true},
        decision_case{"FailureSegv", {failure, fatal_78}, sigsegv, true},
        decision_case{"AbnormalExit0", {abnormal, fatal_78}, exit_0, false},
        decision_case{"AbnormalExit3", {abnormal, fatal_78}, exit_3, false},
        decision_case{"AbnormalExit78", {abnormal, fatal_78}, exit_78, false},
        decision_case{"AbnormalKill", {abnormal, fatal_78}, sigkill, true},
        decision_case{"AbnormalSegv", {abnormal, fatal_78}, sigsegv, true},
        // Lists with ranges and signal names.
        decision_case{"OkRangeExit3", {failure, "--ok-status=0,2-4"}, exit_3, false},
        decision_case{"OkSignalKill", {failure, "--ok-status=0,KILL"}, sigkill, false},
        decision_case{"OkSignalSegv", {failure, "--ok-status=0,KILL"}, sigsegv, true},
        decision_case{"FatalSignal", {always, "--fatal-status=SIGSEGV"}, sigsegv, false},
        decision_case{"FatalRange", {"-r", "--fatal-status=64-78"}, exit_78, false},
        // Without the new options every end restarts, as it always did.
        decision_case{"PlainRestartExit78", {"-r"}, exit_78, true}),
    harness::case_name());

TEST(RestartRule, AloneSupervisesAndRestartsAfterOneSecond)
{
    temp_dir dir;
    const auto status =
        run_to_end(dir, {"--restart-on=failure", "-C", "1", "-P", dir / "super.pid"},
                   {"stamp:" + dir / "runs", "exit:1"});
    ASSERT_TRUE(status);
    const auto runs = harness::read_stamps(dir / "runs");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].pid, runs[1].pid);
    EXPECT_GE(runs[1].ns - runs[0].ns, 1000 * ns_per_ms);
}

// ---------------------------------------------------------------------------
// Delays, measured from the end of one run (the probe's last stamp before it
// exits) to the start of the next (its first). One run, the long one, lasts
// 2.5 s.

struct delay_case {
    const char* name;
    std::vector<std::string> options;
    int long_run; // which run lasts 2.5 s; 0: none
    std::vector<int> delays_secs;
};

void PrintTo(const delay_case& c, std::ostream* out)
{
    *out << c.name;
}

class RestartDelays : public testing::TestWithParam<delay_case> {};

TEST_P(RestartDelays, DoubleUpToTheCapAndResetAfterAStableRun)
{
    const delay_case& c = GetParam();
    temp_dir dir;
    const std::string starts = dir / "starts", ends = dir / "ends";
    std::vector<std::string> args{"-R", "1", "-P", dir / "super.pid"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    int total_secs = 3;
    for (const int delay : c.delays_secs)
        total_secs += delay;
    const auto status = run_to_end(
        dir, args,
        {"stamp:" + starts, "sleep-at:" + starts + ":" + std::to_string(c.long_run) + ":2500", "stamp:" + ends,
         "exit:1"},
        harness::default_deadline + total_secs * 1s);
    ASSERT_TRUE(status) << "the supervisor did not end";
    EXPECT_TRUE(harness::exited_with(status, 1));

    const auto started = harness::read_stamps(starts);
    const auto ended = harness::read_stamps(ends);
    ASSERT_EQ(started.size(), c.delays_secs.size() + 1);
    ASSERT_EQ(ended.size(), started.size());
    for (std::size_t run = 0; run < c.delays_secs.size(); ++run) {
        const long long delay_ms = (started[run + 1].ns - ended[run].ns) / ns_per_ms;
        const long long expected_ms = c.delays_secs[run] * 1000LL;
        // The timer never fires early; the start of the next run costs a
        // fork and an exec on top.
        EXPECT_GE(delay_ms, expected_ms - 20) << "after run " << run + 1;
        EXPECT_LT(delay_ms, expected_ms + 700) << "after run " << run + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Backoff, RestartDelays,
    testing::Values(
        // A command that keeps ending at once: 1, 2, 4, then the cap.
        delay_case{"DoublesToTheCap", {"--backoff=4", "-C", "4"}, 0, {1, 2, 4, 4}},
        // The second run is stable: the delay starts again at 1 s, and the
        // count of -C starts afresh, so two more restarts follow it.
        delay_case{"StableRunResetsDelayAndCount", {"--backoff=8", "--stable=2", "-C", "2"}, 2, {1, 1, 2}},
        // Without --stable no run resets anything: -C counts for life.
        delay_case{"WithoutStableNothingResets", {"--backoff=8", "-C", "2"}, 2, {1, 2}},
        // --stable alone: a fixed delay, and -C counts restarts in a row.
        delay_case{"StableWithoutBackoff", {"--stable=2", "-C", "1"}, 2, {1, 1}}),
    harness::case_name());

// ---------------------------------------------------------------------------
// Event lines, exactly, where the relayed lines go.

struct events_case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> steps;
    bool stop;          // SIGTERM to the supervisor once the probe touched its mark
    bool needs_core;    // the expected lines show a core dump
    bool to_stdout;     // no -o: the supervisor's standard output is the destination
    std::string expected; // PID1, PID2: the runs' process ids, LEFT any other; lengths as "T"
    bool exact_lengths = false;       // the runs' lengths as they are
    std::string stop_when = "begun\n"; // what the file holds once the child's output is taken
};

// The process ids in text: those of the runs as PID1, PID2, ..., any other
// (a process a run left behind) as LEFT.
std::string with_pid_names(const std::string& text, const std::vector<harness::stamp>& runs)
{
    static const std::regex bracketed(R"(\[([0-9]+)\])");
    std::string named;
    auto from = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), bracketed), end; it != end; ++it) {
        named.append(from, (*it)[0].first);
        std::string name = "LEFT";
        for (std::size_t run = 0; run < runs.size(); ++run)
            if ((*it)[1].str() == std::to_string(runs[run].pid))
                name = "PID" + std::to_string(run + 1);
        named += "[" + name + "]";
        from = (*it)[0].second;
    }
    named.append(from, text.cend());
    return named;
}

void PrintTo(const events_case& c, std::ostream* out)
{
    *out << c.name;
}

class EventLines : public testing::TestWithParam<events_case> {};

TEST_P(EventLines, AreWholeLinesAmongTheChildsOwn)
{
    const events_case& c = GetParam();
    if (c.needs_core && !harness::core_dumps_stay_in_working_directory())
        GTEST_SKIP() << "core dumps go to the machine's crash handler here (/proc/sys/kernel/core_pattern)";
    temp_dir dir;
    const std::string log = dir / "out.log";
    std::vector<std::string> args{"--log-events", "-t", "worker", "-P", dir / "super.pid"};
    if (!c.to_stdout)
        args.insert(args.end(), {"-o", log});
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(harness::probe_binary);
    args.push_back("stamp:" + dir / "runs");
    for (const std::string& step : c.steps)
        args.push_back(std::regex_replace(step, std::regex("MARK"), dir / "mark"));

    const harness::run_result caller = harness::run_sentrel(args, in_dir(dir, c.needs_core));
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    harness::process_guard guard;
    if (c.stop) {
        const pid_t supervisor = harness::read_pid_file(dir / "super.pid");
        ASSERT_GT(supervisor, 0);
        guard.add(supervisor);
        // Once the supervisor has taken all the child wrote: the complete
        // line is in the file, the unfinished one held.
        ASSERT_TRUE(harness::wait_until([&] {
            const auto runs = harness::read_stamps(dir / "runs");
            return harness::file_exists(dir / "mark") && runs.size() == 1 &&
                   harness::bytes_in_output_pipe(runs[0].pid) == 0 &&
                   harness::bytes_in_output_pipe(runs[0].pid, 2) == 0 &&
                   read_file(log).find(c.stop_when) != std::string::npos;
        }));
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    }
    const auto status = harness::wait_for_detached_exit(caller.detached);
    // What a supervisor killed at the deadline left behind came to the test.
    const harness::process_guard leftovers(harness::children_of_test());
    ASSERT_TRUE(status);
    EXPECT_TRUE(harness::exited_with(status, 1)) << *status << " " << read_file(dir / "caller.err");

    const std::string shown =
        with_pid_names(read_file(c.to_stdout ? dir / "caller.out" : log), harness::read_stamps(dir / "runs"));
    EXPECT_EQ(c.exact_lengths ? shown : without_lengths(shown), c.expected);
}

// A standard error line longer than a chunk, left open while the child runs.
const std::string long_err(5000, 'e');

INSTANTIATE_TEST_SUITE_P(
    Events, EventLines,
    testing::Values(
        events_case{"KilledWithALineLeftOpen",
                    {"--restart-on=failure", "-R", "1", "-C", "1"},
                    {"out:hello", "outraw:partial", "kill-group:9"},
                    false, false, false,
                    "sentrel: worker[PID1] started\n"
                    "hello\n"
                    "partial\n"
                    "sentrel: worker[PID1] killed by SIGKILL after T s; restarting in 1 s (1 of 1)\n"
                    "sentrel: worker[PID2] started\n"
                    "hello\n"
                    "partial\n"
                    "sentrel: worker[PID2] killed by SIGKILL after T s\n"
                    "sentrel: giving up after 1 restart\n"},
        // The stop comes while the child's unfinished line is held: that
        // line follows the event line whole.
        events_case{"StoppedDuringAnUnfinishedLine",
                    {"-r"},
                    {"out:begun", "outraw:half", "touch:MARK", "pause"},
                    true, false, false,
                    "sentrel: worker[PID1] started\n"
                    "begun\n"
                    "sentrel: stopping worker[PID1] (SIGTERM)\n"
                    "half\n"
                    "sentrel: worker[PID1] killed by SIGTERM after T s\n"},
        events_case{"StopTimeoutKills",
                    {"--stop-timeout=1"},
                    {"ignore:15", "out:begun", "touch:MARK", "pause"},
                    true, false, false,
                    "sentrel: worker[PID1] started\n"
                    "begun\n"
                    "sentrel: stopping worker[PID1] (SIGTERM)\n"
                    "sentrel: worker[PID1] still running after 1 s, killed\n"
                    "sentrel: worker[PID1] killed by SIGKILL after T s\n"},
        events_case{"ExitsWithBackoffUntilTheCountIsUsed",
                    {"-r", "--backoff=8", "-C", "2"},
                    {"exit:3"},
                    false, false, false,
                    "sentrel: worker[PID1] started\n"
                    "sentrel: worker[PID1] exited with status 3 after T s; restarting in 1 s (1 of 2)\n"
                    "sentrel: worker[PID2] started\n"
                    "sentrel: worker[PID2] exited with status 3 after T s; restarting in 2 s (2 of 2)\n"
                    "sentrel: worker[PID3] started\n"
                    "sentrel: worker[PID3] exited with status 3 after T s\n"
                    "sentrel: giving up after 2 restarts\n"},
        events_case{"CoreDumpAndNoRestart",
                    {"--restart-on=always", "--fatal-status=SEGV"},
                    {"kill-group:11"},
                    false, true, false,
                    "sentrel: worker[PID1] started\n"
                    "sentrel: worker[PID1] killed by SIGSEGV (core dumped), a fatal status: not restarting "
                    "(after T s)\n"},
        events_case{"FatalStatus",
                    {"--restart-on=always", "--fatal-status=64-78"},
                    {"exit:78"},
                    false, false, false,
                    "sentrel: worker[PID1] started\n"
                    "sentrel: worker[PID1] exited with status 78, a fatal status: not restarting (after T s)\n"},
        events_case{"OnStandardOutput",
                    {"--restart-on=failure"},
                    {"outraw:no newline", "exit:0"},
                    false, false, true,
                    "sentrel: worker[PID1] started\n"
                    "no newline\n"
                    "sentrel: worker[PID1] exited with status 0 after T s\n"},
        // Standard error on its own pipe: its last line, left unfinished, is
        // ended in the file before the event line.
        events_case{"StandardErrorLeftOpen",
                    {"--stderr-priority=err"},
                    {"errraw:errpartial", "out:out", "exit:3"},
                    false, false, false,
                    "sentrel: worker[PID1] started\n"
                    "out\n"
                    "errpartial\n"
                    "sentrel: worker[PID1] exited with status 3 after T s\n"},
        // A standard error line longer than a piece, on its own pipe, is
        // held whole as a short one is: it follows the stop's event line.
        events_case{"StoppedDuringALongStandardErrorLine",
                    {"-r", "--stderr-priority=err"},
                    {"out:begun", "errraw:" + long_err, "touch:MARK", "pause"},
                    true, false, false,
                    "sentrel: worker[PID1] started\n"
                    "begun\n"
                    "sentrel: stopping worker[PID1] (SIGTERM)\n" +
                        long_err +
                        "\n"
                        "sentrel: worker[PID1] killed by SIGTERM after T s\n"},
        // The child fails at once and leaves a process that ignores SIGTERM:
        // its run ends when it does, not once that process is killed, so it
        // is never stable and the count runs out.
        events_case{"LeftoverNotCountedInTheRun",
                    {"--kill-mode=group", "--restart-on=failure", "--stable=1", "--stop-timeout=1", "-C", "1"},
                    {"ignore:15", "background:MARK", "exit:3"},
                    false, false, false,
                    "sentrel: worker[PID1] started\n"
                    "sentrel: worker[LEFT] still running after 1 s, killed\n"
                    "sentrel: worker[PID1] exited with status 3 after 0 s; restarting in 1 s (1 of 1)\n"
                    "sentrel: worker[PID2] started\n"
                    "sentrel: worker[LEFT] still running after 1 s, killed\n"
                    "sentrel: worker[PID2] exited with status 3 after 0 s\n"
                    "sentrel: giving up after 1 restart\n",
                    true}),
    harness::case_name());

// Syslog takes messages, not bytes: each event line is one message beside
// the child's own lines, at notice for starts, planned stops and ordinary
// ends, at err for what an administrator must look at: a death by a signal
// the supervisor did not send, a start that failed, giving up.
struct syslog_events_case {
    const char* name;
    std::vector<std::string> options;
    std::string command;                // PROBE: the probe, with steps
    std::vector<std::string> steps;     // MARK: a file the test waits for, then stops the supervisor
    std::vector<std::string> expected;  // "<PRIORITY>|text"; PID the run's id, lengths as "T"
    int caller_exit = 0;                // the caller's status: 1 when the start it waits for fails
};

void PrintTo(const syslog_events_case& c, std::ostream* out)
{
    *out << c.name;
}

class EventLinesSyslog : public testing::TestWithParam<syslog_events_case> {};

TEST_P(EventLinesSyslog, ReachARealReceiverWithTheirPriorities)
{
    const syslog_events_case& c = GetParam();
    if (!harness::running_as_root())
        GTEST_SKIP() << "needs root for a private mount namespace over /dev";
    ASSERT_EQ(harness::enter_private_dev(), "");
    const int receiver = harness::bind_datagram_socket("/dev/log");
    ASSERT_GE(receiver, 0) << std::strerror(errno);

    temp_dir dir;
    std::vector<std::string> args{"--log-events", "-S", "-l", "local3", "-t", "worker", "-P", dir / "super.pid"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const bool probe = c.command == "PROBE";
    args.push_back(probe ? harness::probe_binary : c.command);
    if (probe)
        args.push_back("stamp:" + dir / "runs");
    bool stop = false;
    for (const std::string& step : c.steps) {
        args.push_back(std::regex_replace(step, std::regex("MARK"), dir / "mark"));
        stop = stop || step.find("MARK") != std::string::npos;
    }
    const harness::run_result caller = harness::run_sentrel(args, in_dir(dir, false));
    ASSERT_EQ(caller.exit_code(), c.caller_exit) << caller.err;
    harness::process_guard guard;
    if (stop) {
        const pid_t supervisor = harness::read_pid_file(dir / "super.pid");
        ASSERT_GT(supervisor, 0);
        guard.add(supervisor);
        ASSERT_TRUE(harness::wait_until([&] { return harness::file_exists(dir / "mark"); }));
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    }
    ASSERT_TRUE(harness::wait_for_detached_exit(caller.detached));
    const auto runs = harness::read_stamps(dir / "runs");
    const std::string pid = runs.empty() ? "" : std::to_string(runs[0].pid);

    // local3 is 19 << 3; notice 5, err 3.
    std::vector<std::string> got;
    pollfd ready{receiver, POLLIN, 0};
    while (got.size() < c.expected.size() && poll(&ready, 1, 5000) == 1) {
        char datagram[8192];
        const ssize_t n = recv(receiver, datagram, sizeof datagram, 0);
        if (n <= 0)
            break;
        const std::string message(datagram, static_cast<std::size_t>(n));
        const auto text = message.find("]: ");
        std::string shown = without_lengths(text == std::string::npos ? message : message.substr(text + 3));
        // The run's id, once known from its stamp or from its start line.
        static const std::regex run_id(R"(worker\[([0-9]+)\])");
        std::smatch id;
        if (std::regex_search(shown, id, run_id) && (pid.empty() || id[1].str() == pid))
            shown = std::regex_replace(shown, run_id, "worker[PID]");
        got.push_back(message.substr(0, message.find('>') + 1) + "|" + shown);
    }
    EXPECT_EQ(got, c.expected);
    close(receiver);
}

INSTANTIATE_TEST_SUITE_P(
    Priorities, EventLinesSyslog,
    testing::Values(
        // SIGKILL is abnormal, but -C 0 allows no restart.
        syslog_events_case{"SignalNotSentAndGivingUp",
                           {"--restart-on=abnormal", "-C", "0"},
                           "PROBE",
                           {"out:hello", "outraw:partial", "kill-group:9"},
                           {"<157>|sentrel: worker[PID] started\n", "<157>|hello\n", "<157>|partial",
                            "<155>|sentrel: worker[PID] killed by SIGKILL after T s\n",
                            "<155>|sentrel: giving up after 0 restarts\n"}},
        syslog_events_case{"PlannedStop",
                           {"-r"},
                           "PROBE",
                           {"touch:MARK", "pause"},
                           {"<157>|sentrel: worker[PID] started\n", "<157>|sentrel: stopping worker[PID] (SIGTERM)\n",
                            "<157>|sentrel: worker[PID] killed by SIGTERM after T s\n"}},
        syslog_events_case{"FatalStatus",
                           {"--restart-on=always", "--fatal-status=78"},
                           "PROBE",
                           {"exit:78"},
                           {"<157>|sentrel: worker[PID] started\n",
                            "<157>|sentrel: worker[PID] exited with status 78, a fatal status: not restarting "
                            "(after T s)\n"}},
        // The command is not there: the start fails at the exec.
        syslog_events_case{"FailedStart",
                           {"-r", "-C", "0"},
                           "/nonexistent/command",
                           {},
                           {"<157>|sentrel: worker[PID] started\n",
                            "<155>|sentrel: /nonexistent/command: No such file or directory\n",
                            "<155>|sentrel: worker[PID] exited with status 1 after T s\n",
                            "<155>|sentrel: giving up after 0 restarts\n"}},
        // The awaited start fails: the child lived too short a time.
        syslog_events_case{"FailedAwaitedStart",
                           {"--wait-start=5"},
                           "PROBE",
                           {"exit:0"},
                           {"<157>|sentrel: worker[PID] started\n",
                            "<155>|sentrel: worker[PID] exited with status 0 after T s\n"},
                           1}),
    harness::case_name());

// ---------------------------------------------------------------------------
// The title during the delay: a child that is gone shows as gone, but only
// under the new options.

struct title_case {
    const char* name;
    std::vector<std::string> options;
    std::string title; // CHILD: the ended child's id
};

void PrintTo(const title_case& c, std::ostream* out)
{
    *out << c.name;
}

class DelayTitle : public testing::TestWithParam<title_case> {};

TEST_P(DelayTitle, ShowsTheRestartToCome)
{
    const title_case& c = GetParam();
    temp_dir dir;
    std::vector<std::string> args{"-R", "3600", "-t", "worker", "-P", dir / "super.pid", "-p", dir / "child.pid"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {harness::probe_binary, "stamp:" + dir / "runs", "exit:1"});
    const harness::run_result caller = harness::run_sentrel(args, in_dir(dir, false));
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    const pid_t supervisor = harness::read_pid_file(dir / "super.pid");
    ASSERT_GT(supervisor, 0);
    harness::process_guard guard({supervisor});
    ASSERT_TRUE(harness::wait_until([&] {
        return harness::read_stamps(dir / "runs").size() == 1 && read_file(dir / "child.pid").empty();
    }));
    const std::string child = std::to_string(harness::read_stamps(dir / "runs")[0].pid);
    const std::string title = std::regex_replace(c.title, std::regex("CHILD"), child);
    EXPECT_TRUE(harness::wait_until(
        [&] { return harness::proc_cmdline(supervisor).find("sentrel: " + title) != std::string::npos; }))
        << harness::proc_cmdline(supervisor);
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    const auto status = harness::wait_for_exit(supervisor);
    EXPECT_TRUE(harness::exited_with(status, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Titles, DelayTitle,
    testing::Values(title_case{"PlainKeepsTheLastChild", {}, "worker[CHILD]"},
                    title_case{"RestartRule", {"--restart-on=always"}, "worker[restart in 3600s]"},
                    title_case{"Backoff", {"--backoff=7200"}, "worker[restart in 3600s]"},
                    title_case{"LogEvents", {"--log-events"}, "worker[restart in 3600s]"}),
    harness::case_name());

} // namespace
