// Stopping for sure through the built binary: the stop timeout and its
// SIGKILL, the stop signal, and what each kill mode reaches, with real
// commands that ignore SIGTERM and leave workers behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

// A supervisor over the probe with both pidfiles and the output file in
// dir; its caller's standard error, where the supervisor's warnings go, is
// dir/caller.err (the run's err()).
harness::supervised_run start(const harness::temp_dir& dir, std::vector<std::string> options,
                              const std::vector<std::string>& steps)
{
    options.insert(options.end(), {"-o", "out.log", "-P", "s.pid", "-p", "c.pid"});
    return harness::start_supervised(dir, options, steps);
}

using harness::signal_supervisor;

// --- Stop timeout -------------------------------------------------------------

TEST(Stop, ACommandThatIgnoresTheStopIsKilledAfterTheTimeoutOrAtASecondSigterm)
{
    struct {
        const char* name;
        const char* timeout;
        bool second_sigterm;
        const char* warning; // before the pid
    } cases[] = {
        {"timeout", "--stop-timeout=1", false, "sentrel: stop timeout (1s) reached: pid "},
        {"second SIGTERM within a long timeout", "--stop-timeout=3600", true, "sentrel: second SIGTERM: pid "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        auto run = start(dir, {c.timeout}, {"trap-term:" + (dir / "terms"), "out:before the kill"});
        ASSERT_GT(run.supervisor, 0);

        signal_supervisor(run.supervisor, SIGTERM);
        ASSERT_TRUE(harness::wait_until([&] { return harness::read_file(dir / "terms") == "TERM\n"; }));
        if (c.second_sigterm)
            signal_supervisor(run.supervisor, SIGTERM);
        // The deadline is far below the long timeout: only the second
        // SIGTERM can end this one in time.
        const auto status = run.end();
        EXPECT_TRUE(harness::exited_with(status, 1));
        EXPECT_FALSE(harness::process_exists(run.command));
        EXPECT_EQ(run.err(),
                  std::string(c.warning) + std::to_string(run.command) + " still running, sending SIGKILL\n");
        EXPECT_EQ(run.output(), "before the kill\n");
        EXPECT_FALSE(harness::file_exists(dir / "s.pid"));
        EXPECT_FALSE(harness::file_exists(dir / "c.pid"));
    }
}

// --- Stop signal ------------------------------------------------------------------

TEST(Stop, TheStopSignalReachesTheChildAndSigcontFollows)
{
    struct {
        const char* option;
        int signal_number;
    } cases[] = {
        {"--stop-signal=INT", SIGINT},
        {"--stop-signal=sigusr1", SIGUSR1},
        {"--stop-signal=12", SIGUSR2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        harness::temp_dir dir;
        const std::string trapped = dir / "trapped";
        const std::string n = std::to_string(c.signal_number);
        auto run = start(dir, {c.option, "--stop-timeout=1"},
                         {"trap-term:" + (dir / "terms"), "trap:" + n + ":" + trapped, "trap:18:" + trapped});
        ASSERT_GT(run.supervisor, 0);

        signal_supervisor(run.supervisor, SIGTERM);
        // Both lines, in either order: the two signals may be pending at
        // once, and the lower number is taken first.
        ASSERT_TRUE(harness::wait_until([&] {
            const std::string text = harness::read_file(trapped);
            return text == n + "\n18\n" || text == "18\n" + n + "\n";
        })) << harness::read_file(trapped);
        EXPECT_TRUE(harness::exited_with(run.end(), 1));
        EXPECT_EQ(harness::read_file(dir / "terms"), "") << "SIGTERM went to the child as well";
    }
}

// --- A failed start -------------------------------------------------------------------

struct failed_start_case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> steps;     // DIR stands for the run's directory
    const char* reason;                 // in the caller's standard error
    bool timeout_warning;               // the stop timeout's SIGKILL ended it
    std::vector<std::string> trapped;   // what DIR/trapped may hold at the end; empty: not looked at
};

// A start that readiness fails is stopped as a requested stop is: the stop
// signal, SIGCONT, the kill mode's scope, SIGKILL after --stop-timeout;
// the caller learns why and returns once nothing runs any more.
TEST(Stop, AFailedStartStopsTheChildAsARequestedStopDoes)
{
    const std::vector<failed_start_case> cases = {
        {"a command that ignores SIGTERM, never ready",
         {"--ready-fd=5", "--ready-timeout=1", "--stop-timeout=1"},
         {"ignore:15"},
         "not ready within 1 seconds\n",
         true,
         {}},
        {"the stop signal, then SIGCONT, after a failed readiness",
         {"--notify-socket", "--stop-signal=USR1", "--stop-timeout=1"},
         {"trap:10:DIR/trapped", "trap:18:DIR/trapped", "trap-term:DIR/terms", "notify:ERRNO=5"},
         "failed to start: Input/output error\n",
         true,
         {"10\n18\n", "18\n10\n"}},
        {"a worker in the command's group", {"--ready-fd=5", "--ready-timeout=1", "--kill-mode=group"},
         {"background:DIR/worker", "exit-on-term:bye"},
         "not ready within 1 seconds\n",
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        std::vector<std::string> args{"--wait-start", "-o", dir / "out.log", "-P", dir / "s.pid", "-p", dir / "c.pid"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {harness::probe_binary, "stamp:" + (dir / "command")});
        for (std::string step : c.steps) {
            if (const auto at = step.find("DIR"); at != std::string::npos)
                step.replace(at, 3, dir.path);
            args.push_back(step);
        }
        args.push_back("pause");
        harness::run_options options;
        options.environment = {"TMPDIR=" + dir.path};
        const auto caller = harness::run_sentrel(args, options);
        EXPECT_EQ(caller.exit_code(), 1) << harness::describe_status(caller.status) << "\n" << caller.err;
        EXPECT_NE(caller.err.find(c.reason), std::string::npos) << caller.err;
        EXPECT_EQ(caller.err.find("stop timeout (1s) reached: pid ") != std::string::npos, c.timeout_warning)
            << caller.err;
        EXPECT_EQ(caller.err.find("stop timeout (10s)"), std::string::npos) << caller.err;
        const auto commands = harness::read_stamps(dir / "command");
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_FALSE(harness::process_exists(commands[0].pid));
        if (harness::file_exists(dir / "worker")) {
            EXPECT_FALSE(harness::process_exists(harness::read_pid_file(dir / "worker")));
        }
        if (!c.trapped.empty()) {
            const std::string trapped = harness::read_file(dir / "trapped");
            EXPECT_TRUE(trapped == c.trapped[0] || trapped == c.trapped[1]) << trapped;
            EXPECT_EQ(harness::read_file(dir / "terms"), "") << "SIGTERM went to the child as well";
        }
        EXPECT_FALSE(harness::file_exists(dir / "s.pid"));
        EXPECT_FALSE(harness::file_exists(dir / "c.pid"));
        (void)harness::wait_for_detached_exit(caller.detached);
    }
}

// A SIGTERM while a failed start's stop waits for the stop timeout sends
// SIGKILL at once, as during any stop.
TEST(Stop, ASigtermWhileAFailedStartIsStoppedSendsSigkillAtOnce)
{
    harness::temp_dir dir;
    harness::run_options options;
    options.stderr_path = dir / "caller.err";
    const pid_t caller = harness::spawn({harness::sentrel_binary, "--wait-start", "--ready-fd=5", "--ready-timeout=1",
                                         "--stop-timeout=3600", "-o", dir / "out.log", "-P", dir / "s.pid", "-p",
                                         dir / "c.pid", harness::probe_binary, "ignore:15", "pause"},
                                        options);
    harness::process_guard guard({caller});
    const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
    const pid_t command = harness::read_pid_file(dir / "c.pid");
    guard.add(supervisor);
    guard.add(command);
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(harness::wait_until([&] {
        return harness::read_file(dir / "caller.err").find("not ready within 1 seconds") != std::string::npos;
    }));
    ASSERT_TRUE(harness::process_exists(command));

    signal_supervisor(supervisor, SIGTERM);
    EXPECT_TRUE(harness::exited_with(harness::wait_for_exit(caller), 1));
    EXPECT_FALSE(harness::process_exists(command));
    EXPECT_NE(harness::read_file(dir / "caller.err")
                  .find("sentrel: second SIGTERM: pid " + std::to_string(command) + " still running, sending SIGKILL\n"),
              std::string::npos)
        << harness::read_file(dir / "caller.err");
    EXPECT_FALSE(harness::file_exists(dir / "s.pid"));
}

// --- Kill modes ---------------------------------------------------------------------

// The child ends on SIGTERM; a worker it started in its group and one that
// started a session of its own may outlive it.
TEST(Stop, EachKillModeStopsWhatItReaches)
{
    struct {
        const char* mode;
        bool group_worker_survives;
        bool session_worker_survives;
    } cases[] = {
        {"--kill-mode=process", true, true},
        {"--kill-mode=group", false, true},
        {"--kill-mode=tree", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        harness::temp_dir dir;
        auto run = start(dir, {c.mode},
                         {"background:" + (dir / "group"), "session:" + (dir / "session"), "exit-on-term:bye"});
        ASSERT_GT(run.supervisor, 0);
        const pid_t group_worker = harness::read_pid_file(dir / "group");
        const pid_t session_worker = harness::read_pid_file(dir / "session");
        run.guard.add(group_worker);
        run.guard.add(session_worker);
        ASSERT_GT(group_worker, 0);
        ASSERT_GT(session_worker, 0);

        signal_supervisor(run.supervisor, SIGTERM);
        EXPECT_TRUE(harness::exited_with(run.end(), 1));
        // The supervisor waited for what it stopped before it ended.
        EXPECT_EQ(harness::process_exists(group_worker), c.group_worker_survives);
        EXPECT_EQ(harness::process_exists(session_worker), c.session_worker_survives);
        EXPECT_EQ(run.output(), "bye\n");
        EXPECT_EQ(run.err(), "");
    }
}

// A worker whose main thread ended while another thread runs shows as a
// zombie, yet runs and ignores the stop signal: each scope that reaches it
// waits for it and kills it after the stop timeout.
TEST(Stop, AWorkerWhoseMainThreadEndedIsStoppedLikeAnyOther)
{
    struct {
        const char* mode;
        const char* step;
    } cases[] = {
        {"--kill-mode=group", "headless:"},
        {"--kill-mode=tree", "headless-session:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        harness::temp_dir dir;
        auto run = start(dir, {c.mode, "--stop-timeout=1"},
                         {"ignore:15", c.step + (dir / "worker"), "exit-on-term:bye"});
        ASSERT_GT(run.supervisor, 0);
        const pid_t worker = harness::read_pid_file(dir / "worker");
        run.guard.add(worker);
        ASSERT_GT(worker, 0);
        ASSERT_EQ(harness::process_state(worker), 'Z');
        ASSERT_TRUE(harness::process_exists(worker));

        signal_supervisor(run.supervisor, SIGTERM);
        EXPECT_TRUE(harness::exited_with(run.end(), 1));
        EXPECT_FALSE(harness::process_exists(worker));
        EXPECT_EQ(run.err(), "sentrel: stop timeout (1s) reached: pid " +
                                                        std::to_string(worker) + " still running, sending SIGKILL\n");
    }
}

// The stop signal to the group ends the child and the processes between
// it and the workers in sessions of their own while the tree is walked:
// the workers move to the supervisor mid-walk and must be reached all the
// same. Several such middles make a walk that misses them fail at once.
TEST(Stop, TheTreeScopeReachesWhatIsOrphanedWhileTheStopGoesOut)
{
    constexpr int middles = 8;
    harness::temp_dir dir;
    std::vector<std::string> steps(middles, "middle:" + (dir / "workers"));
    steps.push_back("exit-on-term:bye");
    auto run = start(dir, {"--kill-mode=tree", "--stop-timeout=2"}, steps);
    ASSERT_GT(run.supervisor, 0);
    std::vector<pid_t> workers;
    for (const auto& line : harness::split_lines(harness::read_file(dir / "workers")))
        workers.push_back(static_cast<pid_t>(std::stol(line)));
    for (const pid_t pid : workers)
        run.guard.add(pid);
    ASSERT_EQ(workers.size(), static_cast<std::size_t>(middles));

    signal_supervisor(run.supervisor, SIGTERM);
    EXPECT_TRUE(harness::exited_with(run.end(), 1));
    for (const pid_t pid : workers)
        EXPECT_FALSE(harness::process_exists(pid)) << "pid " << pid;
    EXPECT_EQ(run.err(), "");
}

// The pids in file, one a line.
std::vector<pid_t> pids_in(const std::string& file)
{
    std::vector<pid_t> pids;
    for (const auto& line : harness::split_lines(harness::read_file(file)))
        pids.push_back(static_cast<pid_t>(std::stol(line)));
    return pids;
}

// More workers than any fixed list of the tree would hold: every one gets
// the stop signal at once, none is left for the SIGKILL of a timeout.
TEST(Stop, TheTreeScopeStopsSixHundredWorkersInFull)
{
    constexpr std::size_t count = 600;
    harness::temp_dir dir;
    auto run = start(dir, {"--kill-mode=tree"}, {"workers:600:" + (dir / "workers"), "exit-on-term:bye"});
    ASSERT_GT(run.supervisor, 0);
    ASSERT_TRUE(harness::wait_until([&] { return pids_in(dir / "workers").size() == count; }));
    const std::vector<pid_t> workers = pids_in(dir / "workers");
    for (const pid_t pid : workers)
        run.guard.add(pid);

    signal_supervisor(run.supervisor, SIGTERM);
    EXPECT_TRUE(harness::exited_with(run.end(), 1));
    const auto running = std::count_if(workers.begin(), workers.end(), harness::process_exists);
    EXPECT_EQ(running, 0) << "of " << count << " workers";
    EXPECT_EQ(run.err(), "") << "some workers waited for the SIGKILL";
}

// Generations that fork, start a session and end faster than the
// supervisor reaps them (here: while it is stopped) leave it more ended
// children than running ones, the running one last in its list: the stop
// still finds it, and the supervisor does not end while it runs.
TEST(Stop, TheTreeScopeFindsTheLiveGenerationBehindThousandsOfEndedOnes)
{
    constexpr std::size_t generations = 3000;
    harness::temp_dir dir;
    auto run = harness::start_probe(dir, {"--kill-mode=tree"},
                                    {"exit-on-term:bye", "wait-file:" + (dir / "go"),
                                     "generations:3000:" + (dir / "last"), "pause"});
    ASSERT_GT(run.supervisor, 0);
    ASSERT_EQ(kill(run.supervisor, SIGSTOP), 0);
    ASSERT_TRUE(harness::wait_until([&] { return harness::process_state(run.supervisor) == 'T'; }));
    harness::touch(dir / "go");
    const pid_t last = harness::read_pid_file(dir / "last");
    run.guard.add(last);
    ASSERT_GT(last, 0);
    const auto ended_children = [&] {
        const auto children = harness::children_of(run.supervisor);
        return static_cast<std::size_t>(std::count_if(children.begin(), children.end(),
                                                      [](pid_t pid) { return harness::process_state(pid) == 'Z'; }));
    };
    // All but the first, which the probe reaps, and the last.
    ASSERT_TRUE(harness::wait_until([&] { return ended_children() == generations - 2; })) << ended_children();
    ASSERT_EQ(kill(run.supervisor, SIGCONT), 0);

    signal_supervisor(run.supervisor, SIGTERM);
    EXPECT_TRUE(harness::exited_with(run.end(), 1));
    EXPECT_FALSE(harness::process_exists(last)) << "the last generation outlived its supervisor";
    EXPECT_EQ(run.err(), "");
}

// A child that ends on its own leaves a worker in its group that ignores
// SIGTERM and one in a session of its own. The next run starts only once
// both are gone: the one that ignored the stop signal is killed after the
// stop timeout, with the warning, and both are reaped, not left as zombies.
TEST(Stop, WhatAChildLeftIsStoppedBeforeTheNextRun)
{
    harness::temp_dir dir;
    harness::process_guard guard;
    const std::string runs = dir / "runs";
    harness::run_options options;
    options.working_directory = dir.path;
    options.stderr_path = dir / "caller.err";
    const auto caller = harness::run_sentrel(
        {"--kill-mode=tree", "--stop-timeout=1", "-R", "1", "-C", "1", "-o", "out.log", "-P", "s.pid", "-p", "c.pid",
         harness::probe_binary, "session:" + (dir / "session"), "ignore:15", "background:" + (dir / "group"),
         "stamp:" + runs, "wait-file:" + (dir / "go"), "exit:0"},
        options);
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
    guard.add(supervisor);
    ASSERT_TRUE(harness::wait_until([&] { return harness::split_lines(harness::read_file(runs)).size() == 1; }));
    const pid_t workers[] = {harness::read_pid_file(dir / "group"), harness::read_pid_file(dir / "session")};
    for (const pid_t pid : workers)
        guard.add(pid);
    ASSERT_EQ(rename((dir / "group").c_str(), (dir / "group.1").c_str()), 0);
    harness::write_file(dir / "go", "");

    ASSERT_TRUE(harness::wait_until([&] { return harness::split_lines(harness::read_file(runs)).size() == 2; }));
    for (const pid_t pid : workers)
        EXPECT_EQ(harness::proc_status_field(pid, "State"), "") << "pid " << pid << " still there";
    // stamp: "PID NS". The second run came no sooner than the stop timeout
    // plus the restart delay after the first: it waited for the leftovers.
    const auto stamps = harness::split_lines(harness::read_file(runs));
    const auto nanoseconds = [](const std::string& line) { return std::stoll(line.substr(line.find(' ') + 1)); };
    EXPECT_GE(nanoseconds(stamps[1]) - nanoseconds(stamps[0]), 2'000'000'000LL);

    // The second run's leftovers are stopped before the supervisor ends.
    const pid_t second_worker = harness::read_pid_file(dir / "group");
    guard.add(second_worker);
    EXPECT_TRUE(harness::exited_with(harness::wait_for_exit(supervisor), 1));
    EXPECT_FALSE(harness::process_exists(second_worker));
    const auto warnings = harness::split_lines(harness::read_file(caller.stderr_path));
    ASSERT_EQ(warnings.size(), 2u) << harness::read_file(caller.stderr_path);
    EXPECT_EQ(warnings[0], "sentrel: stop timeout (1s) reached: pid " + std::to_string(workers[0]) +
                               " still running, sending SIGKILL");
}

// A child that ended stays unreaped, a zombie, while its group still runs:
// its id, which is the group's, cannot go to another process meanwhile, so
// no signal to that group can reach a stranger that got the id. The first
// SIGTERM then only cancels restarting; a second one kills the rest at once.
TEST(Stop, TheEndedChildHoldsItsIdUntilItsGroupIsGone)
{
    harness::temp_dir dir;
    auto run =
        start(dir, {"--kill-mode=group", "--stop-timeout=3600", "-r"}, {"ignore:15", "background:" + (dir / "group")});
    ASSERT_GT(run.supervisor, 0);
    const pid_t worker = harness::read_pid_file(dir / "group");
    run.guard.add(worker);
    ASSERT_GT(worker, 0);
    // Killed by someone else: for the supervisor it ended on its own.
    ASSERT_EQ(kill(run.command, SIGKILL), 0);

    ASSERT_TRUE(harness::wait_until([&] { return harness::process_state(run.command) == 'Z'; }));
    EXPECT_TRUE(harness::process_exists(worker));
    EXPECT_EQ(harness::proc_status_field(run.command, "PPid"), std::to_string(run.supervisor));

    signal_supervisor(run.supervisor, SIGTERM);
    EXPECT_TRUE(harness::process_exists(worker));
    signal_supervisor(run.supervisor, SIGTERM);
    EXPECT_TRUE(harness::exited_with(run.end(), 1));
    EXPECT_FALSE(harness::process_exists(worker));
    EXPECT_EQ(run.err(),
              "sentrel: second SIGTERM: pid " + std::to_string(worker) + " still running, sending SIGKILL\n");
    EXPECT_FALSE(harness::file_exists(dir / "s.pid"));
}

} // namespace
