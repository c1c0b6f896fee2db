// The client modes as a script meets them: --status, --stop and --signal
// against real supervisors, files left behind and strangers' pids, with
// their exact output and statuses, and the command lines they refuse.
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::probe_binary;
using namespace std::chrono_literals;

// Matched as a prefix right behind the error message, so the rest of the usage text can change
// without touching these tests; the order of the letters in the brackets is part of the match.
const std::string usage_first_line = "usage: sentrel [-cfHrS]";

// Probe steps that record the signals a test may send, or that a fault
// might: HUP, USR1, USR2, TERM and the barrier below, each as its number.
std::vector<std::string> trap_steps(const std::string& file)
{
    // All steps write to the one file, so its lines show the order of arrival. SIGRTMIN has to be
    // in the list: signals_received() sends it as its barrier, and the default action of that
    // signal would kill a process without a handler for it.
    std::vector<std::string> steps;
    // SIGRTMIN is a value the C library gives at run time, not a constant, so the steps are built
    // here rather than written as literals. SIGHUP, for example, gives "trap:1:" and the file.
    for (const int number : {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM, SIGRTMIN, SIGRTMIN + 1})
        steps.push_back("trap:" + std::to_string(number) + ":" + file);
    return steps;
}

// The signals pid had received when it got a barrier signal from the test:
// every standard signal pending with it is delivered first, so once the
// barrier is recorded, nothing sent earlier can still be on its way.
std::string signals_received(pid_t pid, const std::string& trap_file)
{
    const std::string barrier = std::to_string(SIGRTMIN) + "\n";
    const std::string before = harness::read_file(trap_file);
    EXPECT_EQ(kill(pid, SIGRTMIN), 0);
    // The size is compared first because on a shorter text the subtraction would wrap and
    // compare() would throw. The barrier stays in the file: a second call with the same file would
    // find the old one at once and count it among the signals, so a trap file is good for one
    // call.
    EXPECT_TRUE(harness::wait_until([&] {
        const std::string text = harness::read_file(trap_file);
        return text.size() >= barrier.size() && text.compare(text.size() - barrier.size(), barrier.size(), barrier) == 0;
    })) << "the barrier signal never arrived";
    // With "1\n34\n" in the file and 34 as SIGRTMIN the result is "1\n"; with the barrier alone it
    // is empty, which the callers read as no signal received.
    const std::string text = harness::read_file(trap_file);
    return text.substr(0, text.size() - barrier.size());
}

// A process of the test's own that has nothing to do with any supervisor:
// it records what it receives.
pid_t start_stranger(const harness::temp_dir& dir, const std::string& trap_file)
{
    // The traps come before the ready file and pause comes last, so once the ready file exists the
    // stranger has its handlers, and a signal sent from then on is recorded instead of ending it.
    std::vector<std::string> argv{probe_binary};
    const std::vector<std::string> traps = trap_steps(trap_file);
    argv.insert(argv.end(), traps.begin(), traps.end());
    argv.insert(argv.end(), {"touch:" + (dir / "stranger-ready"), "pause"});
    const pid_t pid = harness::spawn(argv);
    // The file name is fixed, so one directory serves one stranger: a second would find the first
    // one's ready file and be taken as ready too early.
    EXPECT_TRUE(harness::wait_until([&] { return harness::file_exists(dir / "stranger-ready"); }));
    return pid;
}

std::string pid_line(pid_t pid)
{
    return std::to_string(pid) + "\n";
}

// A lock held by the test itself, as a process other than the one a
// pidfile names would hold it.
struct held_lock {
    int fd;
    // The file must exist already, since there is no O_CREAT. O_CLOEXEC keeps the sentrel
    // processes started meanwhile from inheriting the descriptor, and with it a share in the lock.
    explicit held_lock(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_CLOEXEC))
    {
        EXPECT_NE(fd, -1) << path;
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << path;
    }
    ~held_lock() { close(fd); }
    // A copy would close the same descriptor a second time, and the first of the two closes would
    // already drop the lock.
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;
};

enum pidfile_setup {
    PIDFILE_ABSENT,
    PIDFILE_RUNNING,      // a live supervisor holds it
    PIDFILE_STALE_EMPTY,  // exists, empty, unlocked
    PIDFILE_STALE_LIVE,   // unlocked, names a live process of the test's own
};

struct status_case {
    const char* name;
    pidfile_setup setup;
    bool with_child_pidfile;
    std::string out; // CHILD and SUPERVISOR stand for the pids
    int status;
};

// Works on its own copy of the text. The first occurrence of each word is replaced, and case
// matters: with pids 400 and 401, "pid SUPERVISOR, child pid CHILD" becomes "pid 400, child pid
// 401". A text without the words comes back unchanged, so rows with no supervisor may pass a run
// that was never started.
std::string with_pids(std::string text, const harness::supervised_run& run)
{
    for (const auto& [word, pid] : {std::pair{std::string("SUPERVISOR"), run.supervisor},
                                    std::pair{std::string("CHILD"), run.command}}) {
        const auto at = text.find(word);
        if (at != std::string::npos)
            text.replace(at, word.size(), std::to_string(pid));
    }
    return text;
}

// The exit status tells the states apart for a script that ignores the text: 0 for running, 1 for
// a stale pidfile and 3 for none, the numbers the LSB gives the status action of init scripts. The
// query must also be read-only, so both files are compared before and after it.
TEST(ClientStatus, TellsRunningStaleAndAbsentApartAndLeavesTheFilesAlone)
{
    const std::vector<status_case> cases = {
        {"running", PIDFILE_RUNNING, false, "running, pid SUPERVISOR, child pid CHILD up <age> s, 0 restarts\n", 0},
        {"running, with its child", PIDFILE_RUNNING, true,
         "running, pid SUPERVISOR, child pid CHILD up <age> s, 0 restarts\n", 0},
        {"absent", PIDFILE_ABSENT, false, "not running\n", 3},
        {"absent, with -p", PIDFILE_ABSENT, true, "not running\n", 3},
        {"stale and empty", PIDFILE_STALE_EMPTY, false, "not running, stale pidfile\n", 1},
        {"stale, naming a live process", PIDFILE_STALE_LIVE, true, "not running, stale pidfile\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Locals are destroyed in reverse order, so the guard goes before the directory, and the
        // processes it holds are dealt with while their files still exist.
        harness::temp_dir dir;
        harness::process_guard guard;
        harness::supervised_run run;
        if (c.setup == PIDFILE_RUNNING) {
            run = harness::start_supervised(dir, {"-o", "out.log", "-P", "s.pid", "-p", "c.pid"});
            ASSERT_GT(run.supervisor, 0);
        } else if (c.setup == PIDFILE_STALE_EMPTY) {
            harness::write_file(dir / "s.pid", "");
        } else if (c.setup == PIDFILE_STALE_LIVE) {
            const pid_t stranger = start_stranger(dir, dir / "stranger.traps");
            guard.add(stranger);
            harness::write_file(dir / "s.pid", pid_line(stranger));
            harness::write_file(dir / "c.pid", pid_line(stranger));
        }
        const harness::file_snapshot supervisor_file = harness::snapshot(dir / "s.pid");
        const harness::file_snapshot child_file = harness::snapshot(dir / "c.pid");

        std::vector<std::string> args{"--status", "-P", dir / "s.pid"};
        if (c.with_child_pidfile)
            args.insert(args.end(), {"-p", dir / "c.pid"});
        const auto result = harness::run_sentrel(args);
        EXPECT_EQ(result.exit_code(), c.status);
        EXPECT_TRUE(harness::matches_with_ages(result.out, with_pids(c.out, run))) << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(harness::snapshot(dir / "s.pid"), supervisor_file);
        EXPECT_EQ(harness::snapshot(dir / "c.pid"), child_file);
        if (c.setup == PIDFILE_RUNNING) {
            EXPECT_TRUE(harness::process_exists(run.supervisor)) << "a status query stopped the supervisor";
        }
    }
}

// Between two runs there is no child pid to show, so the line tells how the last run ended
// instead, still with status 0. The restart count is 0 because the second run has not begun.
TEST(ClientStatus, ReportsASupervisorBetweenRunsAsRunningWithoutAChild)
{
    harness::temp_dir dir;
    // The child ends at once and the next run starts a year later, so the
    // child pidfile stays empty and locked.
    const auto result = harness::run_sentrel({"-o", dir / "out.log", "-P", dir / "s.pid", "-p", dir / "c.pid",
                                              "-R", "31536000", probe_binary, "touch:" + (dir / "ran")});
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
    // From here on a failed ASSERT can't leave the supervisor behind, which would otherwise wait
    // out its 31536000 seconds, or 365 days.
    harness::process_guard guard({supervisor});
    // An empty child pidfile alone could also be the moment before the first run, so the file the
    // child made has to exist as well. The wait of 0 ms asks whether the supervisor has a child
    // right now, with -1 for none.
    ASSERT_TRUE(harness::wait_until([&] {
        return harness::file_exists(dir / "ran") && harness::read_file(dir / "c.pid").empty() &&
               harness::wait_for_child_of(supervisor, 0ms) == -1;
    }));
    const auto status = harness::run_sentrel({"--status", "-P", dir / "s.pid", "-p", dir / "c.pid"});
    EXPECT_EQ(status.exit_code(), 0);
    EXPECT_TRUE(harness::matches_with_ages(
        status.out, "running, pid " + std::to_string(supervisor) +
                        ", no child running, 0 restarts, last: exited with status 0 <age> s ago\n"))
        << status.out;
}

struct stop_case {
    const char* name;
    pidfile_setup setup;
    std::vector<std::string> setup_steps; // of the supervised probe
    std::vector<std::string> wait;        // --wait, if given
    int status;
    std::string err; // SUPERVISOR stands for its pid
};

// Having nothing to stop counts as success: absent and stale pidfiles give 0, while a supervisor
// that outlives the wait gives 1. --stop asks and waits but does not force: when the time is up,
// the supervisor and its command must both be alive.
TEST(ClientStop, EndsARunningSupervisorAndWaitsForItWithinTheWait)
{
    const std::vector<stop_case> cases = {
        {"running", PIDFILE_RUNNING, {}, {}, 0, ""},
        {"running, with a wait", PIDFILE_RUNNING, {}, {"--wait=5"}, 0, ""},
        {"absent", PIDFILE_ABSENT, {}, {}, 0, ""},
        {"stale and empty", PIDFILE_STALE_EMPTY, {}, {}, 0, ""},
        {"stale, naming a live process", PIDFILE_STALE_LIVE, {}, {}, 0, ""},
        {"a command that ignores SIGTERM", PIDFILE_RUNNING, {"ignore:15"}, {"--wait", "1"}, 1,
         "sentrel: supervisor pid SUPERVISOR still running after 1 second\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        harness::process_guard guard;
        harness::supervised_run run;
        pid_t stranger = -1;
        if (c.setup == PIDFILE_RUNNING) {
            run = harness::start_supervised(dir, {"-o", "out.log", "-P", "s.pid", "-p", "c.pid"}, c.setup_steps);
            ASSERT_GT(run.supervisor, 0);
        } else if (c.setup == PIDFILE_STALE_EMPTY) {
            harness::write_file(dir / "s.pid", "");
        } else if (c.setup == PIDFILE_STALE_LIVE) {
            stranger = start_stranger(dir, dir / "stranger.traps");
            guard.add(stranger);
            harness::write_file(dir / "s.pid", pid_line(stranger));
        }
        const harness::file_snapshot before = harness::snapshot(dir / "s.pid");

        std::vector<std::string> args{"--stop", "-P", dir / "s.pid"};
        args.insert(args.end(), c.wait.begin(), c.wait.end());
        const auto started = std::chrono::steady_clock::now();
        const auto result = harness::run_sentrel(args);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(result.exit_code(), c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, with_pids(c.err, run));

        if (c.setup != PIDFILE_RUNNING) {
            EXPECT_EQ(harness::snapshot(dir / "s.pid"), before) << "the file of no supervisor was touched";
        } else if (c.status == 0) {
            // The lock is released only after the supervisor has removed
            // both pidfiles: once --stop returns, they are gone.
            EXPECT_FALSE(harness::file_exists(dir / "s.pid"));
            EXPECT_FALSE(harness::file_exists(dir / "c.pid"));
            // The lock can be gone a moment before the process is, so the end of the supervisor is
            // waited for rather than checked at once.
            EXPECT_TRUE(harness::wait_for_exit(run.supervisor).has_value());
        } else {
            // The wait asked for is 1 s, and 10 ms of slack are allowed below it. The upper bound
            // is wide, so a slow host does not fail the test, yet it shows that the wait did end.
            EXPECT_GE(took, 990ms) << "gave up before the wait was over";
            EXPECT_LT(took, 10s);
            EXPECT_TRUE(harness::process_exists(run.supervisor)) << "the supervisor was killed";
            EXPECT_TRUE(harness::process_exists(run.command)) << "the command was killed";
            EXPECT_EQ(harness::snapshot(dir / "s.pid"), before);
        }
        // In the other rows stranger is still -1, and kill() takes pid -1 as all the processes the
        // caller may signal, so the barrier must not be sent.
        if (stranger > 0) {
            EXPECT_EQ(signals_received(stranger, dir / "stranger.traps"), "");
        }
    }
}

TEST(ClientStop, AWaitingStopEndsOnSigtermAsAnyCommandWould)
{
    harness::temp_dir dir;
    // The command records SIGTERM and lives on, which keeps the supervisor alive and the client in
    // its wait of up to 60 s. run is not const because the client is added to its guard.
    auto run = harness::start_supervised(dir, {"-o", "out.log", "-P", "s.pid"}, {"trap-term:" + (dir / "term")});
    ASSERT_GT(run.supervisor, 0);
    const pid_t client = harness::spawn({harness::sentrel_binary, "--stop", "--wait=60", "-P", dir / "s.pid"});
    run.guard.add(client);
    // The command saw the stop, so the client is waiting by now.
    ASSERT_TRUE(harness::wait_until([&] { return harness::read_file(dir / "term") == "TERM\n"; }));
    ASSERT_EQ(kill(client, SIGTERM), 0);
    const auto status = harness::wait_for_exit(client);
    ASSERT_TRUE(status.has_value()) << "the client ignored SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    EXPECT_TRUE(harness::process_exists(run.supervisor));
}

TEST(ClientSignal, ReachesTheChildByNameOrNumberAndNotTheSupervisor)
{
    harness::temp_dir dir;
    const std::string traps = dir / "child.traps";
    const auto run = harness::start_supervised(dir, {"-o", "out.log", "-P", "s.pid", "-p", "c.pid"}, trap_steps(traps));
    ASSERT_GT(run.supervisor, 0);
    // The spellings cover names with and without SIG, in upper, lower and mixed case, a plain
    // number and an offset from RTMIN. No row sends SIGRTMIN itself, which is kept for the
    // barrier.
    const std::vector<std::pair<std::string, int>> cases = {
        {"HUP", SIGHUP}, {"SIGhup", SIGHUP}, {"1", SIGHUP}, {"usr1", SIGUSR1},
        {"SIGUSR2", SIGUSR2}, {"RTMIN+1", SIGRTMIN + 1}, {"TERM", SIGTERM},
    };
    std::string expected;
    for (const auto& [name, number] : cases) {
        SCOPED_TRACE(name);
        const auto result =
            harness::run_sentrel({"--signal=" + name, "-P", dir / "s.pid", "--child-pidfile", dir / "c.pid"});
        EXPECT_EQ(result.exit_code(), 0);
        EXPECT_EQ(result.out + result.err, "");
        expected += std::to_string(number) + "\n";
        // The wait before the next signal is needed because standard signals don't queue: a second
        // SIGHUP sent while the first is pending would merge with it, and the file would stay one
        // line short.
        EXPECT_TRUE(harness::wait_until([&] { return harness::read_file(traps) == expected; }))
            << harness::read_file(traps);
    }
    // SIGTERM went to the child alone: a supervisor told to stop would have
    // passed it on and ended.
    EXPECT_EQ(signals_received(run.command, traps), expected);
    EXPECT_TRUE(harness::process_exists(run.supervisor));
    EXPECT_EQ(harness::read_pid_file(dir / "s.pid"), run.supervisor);
}

// A child whose main thread ended while another thread runs shows as a
// zombie in /proc, yet it runs and takes signals: it is reported and
// reached like any other child.
TEST(Client, AChildWhoseMainThreadEndedStillRuns)
{
    harness::temp_dir dir;
    const std::string traps = dir / "child.traps";
    std::vector<std::string> steps = trap_steps(traps);
    // Last in the list, so that the handlers are in place before the main thread ends.
    steps.push_back("end-main");
    const auto run = harness::start_supervised(dir, {"-o", "out.log", "-P", "s.pid", "-p", "c.pid"}, steps);
    ASSERT_GT(run.supervisor, 0);
    // Without this wait the queries could run while the main thread is still there, and would pass
    // without ever meeting the zombie state.
    ASSERT_TRUE(harness::wait_until([&] { return harness::process_state(run.command) == 'Z'; }));

    const auto status = harness::run_sentrel({"--status", "-P", dir / "s.pid", "-p", dir / "c.pid"});
    EXPECT_EQ(status.exit_code(), 0);
    EXPECT_TRUE(harness::matches_with_ages(
        status.out, with_pids("running, pid SUPERVISOR, child pid CHILD up <age> s, 0 restarts\n", run)))
        << status.out;
    const auto signal = harness::run_sentrel({"--signal=USR1", "-P", dir / "s.pid", "-p", dir / "c.pid"});
    EXPECT_EQ(signal.exit_code(), 0);
    EXPECT_EQ(signal.out + signal.err, "");
    EXPECT_EQ(signals_received(run.command, traps), std::to_string(SIGUSR1) + "\n");
}

// Pidfiles that do not prove a live supervisor and its child; STRANGER is
// a live process of the test's own that such a file names.
enum refusal_setup {
    REFUSE_NO_SUPERVISOR,      // -P absent
    REFUSE_STALE,              // -P and -p unlocked, naming the stranger
    REFUSE_LOCKED_BY_OTHER,    // -P locked by the test, naming the stranger
    REFUSE_CHILD_NOT_HELD,     // a live supervisor; -p another file naming its child
    REFUSE_CHILD_NOT_ITS_CHILD, // a live supervisor whose child pidfile now names the stranger
};

struct refusal_case {
    const char* name;
    refusal_setup setup;
    std::string mode; // --stop or --signal=USR1
    int status;
    std::string err; // DIR, STRANGER and SUPERVISOR stand for their values
};

// Before a signal goes out, the supervisor pidfile must be locked, and by the process it names.
// For --signal the child pidfile must also be held by that supervisor and name one of its
// children. --stop takes a stale file as nothing to stop and returns 0, but a file locked by
// another process is an error in both modes.
TEST(Client, APidThatDoesNotHoldTheLockNeverGetsASignal)
{
    const std::vector<refusal_case> cases = {
        {"--signal, no supervisor", REFUSE_NO_SUPERVISOR, "--signal=USR1", 1,
         "sentrel: pidfile ``DIR/s.pid'' is not held by a running supervisor\n"},
        {"--signal, stale pidfiles naming a live process", REFUSE_STALE, "--signal=USR1", 1,
         "sentrel: pidfile ``DIR/s.pid'' is not held by a running supervisor\n"},
        {"--stop, stale pidfile naming a live process", REFUSE_STALE, "--stop", 0, ""},
        {"--signal, locked by another process", REFUSE_LOCKED_BY_OTHER, "--signal=USR1", 1,
         "sentrel: pidfile ``DIR/s.pid'' is locked, but not by pid STRANGER\n"},
        {"--stop, locked by another process", REFUSE_LOCKED_BY_OTHER, "--stop", 1,
         "sentrel: pidfile ``DIR/s.pid'' is locked, but not by pid STRANGER\n"},
        {"--signal, child pidfile not held", REFUSE_CHILD_NOT_HELD, "--signal=USR1", 1,
         "sentrel: pidfile ``DIR/copy.pid'' is not held by supervisor pid SUPERVISOR\n"},
        {"--signal, not the supervisor's child", REFUSE_CHILD_NOT_ITS_CHILD, "--signal=USR1", 1,
         "sentrel: pid STRANGER is not a child of supervisor pid SUPERVISOR\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        harness::process_guard guard;
        const std::string stranger_traps = dir / "stranger.traps";
        const pid_t stranger = start_stranger(dir, stranger_traps);
        guard.add(stranger);
        harness::supervised_run run;
        std::string child_pidfile = dir / "c.pid";
        // held_lock can't be copied and is needed in one setup, so it is made on demand. It lasts
        // to the end of the iteration and so covers the run of sentrel.
        std::unique_ptr<held_lock> lock;
        switch (c.setup) {
        case REFUSE_NO_SUPERVISOR:
            break;
        case REFUSE_STALE:
            harness::write_file(dir / "s.pid", pid_line(stranger));
            harness::write_file(dir / "c.pid", pid_line(stranger));
            break;
        case REFUSE_LOCKED_BY_OTHER:
            harness::write_file(dir / "s.pid", pid_line(stranger));
            harness::write_file(dir / "c.pid", pid_line(stranger));
            // Written first and locked second, as held_lock opens existing files only. The test
            // holds the lock while the file names the stranger, so a client that asked just
            // whether the file is locked would signal the wrong process.
            lock = std::make_unique<held_lock>(dir / "s.pid");
            break;
        case REFUSE_CHILD_NOT_HELD:
        case REFUSE_CHILD_NOT_ITS_CHILD:
            run = harness::start_supervised(dir, {"-o", "out.log", "-P", "s.pid", "-p", "c.pid"},
                                            trap_steps(dir / "child.traps"));
            ASSERT_GT(run.supervisor, 0);
            if (c.setup == REFUSE_CHILD_NOT_HELD) {
                child_pidfile = dir / "copy.pid";
                harness::write_file(child_pidfile, pid_line(run.command));
            } else {
                // The same locked file, now naming a process that is not the
                // supervisor's child.
                harness::write_file(dir / "c.pid", pid_line(stranger));
            }
            break;
        }
        std::vector<std::string> args{c.mode, "-P", dir / "s.pid"};
        if (c.mode != "--stop")
            args.insert(args.end(), {"-p", child_pidfile});
        const auto result = harness::run_sentrel(args);
        EXPECT_EQ(result.exit_code(), c.status);
        EXPECT_EQ(result.out, "");
        // The pids go in before the directory, so that a path containing SUPERVISOR or CHILD can't
        // be mistaken for a placeholder.
        std::string err = with_pids(c.err, run);
        for (const auto& [word, value] : {std::pair{std::string("DIR"), dir.path},
                                          std::pair{std::string("STRANGER"), std::to_string(stranger)}}) {
            const auto at = err.find(word);
            if (at != std::string::npos)
                err.replace(at, word.size(), value);
        }
        EXPECT_EQ(result.err, err);
        EXPECT_EQ(signals_received(stranger, stranger_traps), "") << "the stranger got a signal";
        // Holds for the two setups that start a supervisor. In the others no command was started,
        // so there is no pid to send the barrier to.
        if (run.command > 0) {
            EXPECT_EQ(signals_received(run.command, dir / "child.traps"), "") << "the child got a signal";
            EXPECT_TRUE(harness::process_exists(run.supervisor));
        }
    }
}

// One refused command line. with_usage and status go together in the table: options used wrongly
// give the usage text and status 1, while a bad value for --wait or --signal gives the message
// alone and status 6.
struct usage_case {
    std::vector<std::string> args; // PIDFILE stands for a path that must stay absent
    std::string message;
    bool with_usage;
    int status;
};

TEST(Client, WrongCombinationsAreUsageErrorsAndOpenNothing)
{
    const std::string probe = probe_binary;
    // Several values sit just past an edge. A wait of 31536001 is one second over 365 days. Where
    // SIGRTMIN is 34, RTMIN+31 is 65, one past 64, the highest signal on x86 Linux; 0 is what
    // kill() takes as a mere check for existence. Giving --status twice is no conflict with
    // itself: that row fails for its command.
    const std::vector<usage_case> cases = {
        {{"--status"}, "sentrel: --status needs the supervisor pidfile (-P)\n", true, 1},
        {{"--stop", "-p", "PIDFILE"}, "sentrel: --stop needs the supervisor pidfile (-P)\n", true, 1},
        {{"--signal=HUP", "-p", "PIDFILE"}, "sentrel: --signal needs the supervisor pidfile (-P)\n", true, 1},
        {{"--signal=HUP", "-P", "PIDFILE"}, "sentrel: --signal needs the child pidfile (-p)\n", true, 1},
        {{"--status", "-P", "PIDFILE", probe}, "sentrel: --status takes no command\n", true, 1},
        {{"--stop", "-P", "PIDFILE", "--", probe}, "sentrel: --stop takes no command\n", true, 1},
        {{"--status", "--stop", "-P", "PIDFILE"}, "sentrel: --status and --stop cannot be combined\n", true, 1},
        {{"--stop", "--signal=HUP", "-P", "PIDFILE", "-p", "PIDFILE"},
         "sentrel: --stop and --signal cannot be combined\n", true, 1},
        {{"--status", "--status", "-P", "PIDFILE", probe}, "sentrel: --status takes no command\n", true, 1},
        {{"--wait=5", "--status", "-P", "PIDFILE"}, "sentrel: --wait needs --stop\n", true, 1},
        {{"--wait=5", "-P", "PIDFILE", probe}, "sentrel: --wait needs --stop\n", true, 1},
        {{"--signal"}, "sentrel: option '--signal' requires an argument\n", true, 1},
        {{"--stop=now", "-P", "PIDFILE"}, "sentrel: option '--stop' doesn't allow an argument\n", true, 1},
        {{"--stop", "--wait=0", "-P", "PIDFILE"}, "sentrel: invalid stop wait: too small\n", false, 6},
        {{"--stop", "--wait=31536001", "-P", "PIDFILE"}, "sentrel: invalid stop wait: too large\n", false, 6},
        {{"--stop", "--wait", "soon", "-P", "PIDFILE"}, "sentrel: invalid stop wait: invalid\n", false, 6},
        {{"--signal=HUPP", "-P", "PIDFILE", "-p", "PIDFILE"}, "sentrel: unrecognized signal: HUPP\n", false, 6},
        {{"--signal=0", "-P", "PIDFILE", "-p", "PIDFILE"}, "sentrel: unrecognized signal: 0\n", false, 6},
        {{"--signal=65", "-P", "PIDFILE", "-p", "PIDFILE"}, "sentrel: unrecognized signal: 65\n", false, 6},
        {{"--signal=SIG", "-P", "PIDFILE", "-p", "PIDFILE"}, "sentrel: unrecognized signal: SIG\n", false, 6},
        {{"--signal=RTMIN+31", "-P", "PIDFILE", "-p", "PIDFILE"}, "sentrel: unrecognized signal: RTMIN+31\n",
         false, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("sentrel" + harness::shown_args(c.args));
        harness::temp_dir dir;
        const auto result = harness::run_sentrel(harness::with_placeholder(c.args, "PIDFILE", dir / "x.pid"));
        EXPECT_EQ(result.exit_code(), c.status);
        EXPECT_EQ(result.out, "");
        if (c.with_usage) {
            // The message is compared exactly, then the start of the usage text right behind it.
            // If the output is shorter than the message, the second substr() throws, so the test
            // fails either way.
            EXPECT_EQ(result.err.substr(0, c.message.size()), c.message);
            EXPECT_EQ(result.err.substr(c.message.size(), usage_first_line.size()), usage_first_line);
        } else {
            EXPECT_EQ(result.err, c.message);
        }
        EXPECT_FALSE(harness::file_exists(dir / "x.pid"));
        // A detached process outlives the command that started it, so the exit status alone would
        // not show that one was left running.
        EXPECT_TRUE(harness::end_children_of_test().empty()) << "something was started";
    }
}

} // namespace
