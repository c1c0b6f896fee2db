// --status and --status --json against real supervisors: the child's
// uptime, the restarts and how the last child ended, before the first
// restart, after restarts and between runs; a supervisor killed or frozen
// never has its record shown as current, a record that is not its own is
// never shown, and a user who may not look sees what it saw before.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/status_record.h"

namespace {

using namespace std::chrono_literals;
using harness::probe_binary;
using harness::process_guard;
using harness::read_file;
using harness::read_pid_file;
using harness::read_stamps;
using harness::run_sentrel;
using harness::temp_dir;
using harness::wait_until;

struct status_output {
    int status;
    std::string line;
    std::string json;
};

status_output ask_status(const temp_dir& dir, bool with_child_pidfile = true)
{
    std::vector<std::string> args{"--status", "-P", dir / "s.pid"};
    if (with_child_pidfile)
        args.insert(args.end(), {"-p", dir / "c.pid"});
    const harness::run_result line = run_sentrel(args);
    args.push_back("--json");
    const harness::run_result json = run_sentrel(args);
    EXPECT_EQ(line.exit_code(), json.exit_code());
    EXPECT_EQ(line.err, "");
    EXPECT_EQ(json.err, "");
    return {line.exit_code(), line.out, json.out};
}

// pattern with S and C standing for the pids; the rest is a regular expression.
void expect_matches(const std::string& text, std::string pattern, pid_t supervisor, pid_t child)
{
    for (const auto& [word, pid] : {std::pair{std::string("S"), supervisor}, std::pair{std::string("C"), child}})
        for (auto at = pattern.find("<" + word + ">"); at != std::string::npos; at = pattern.find("<" + word + ">"))
            pattern.replace(at, word.size() + 2, std::to_string(pid));
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text << "\ndoes not match\n" << pattern;
}

// A supervisor started as a caller would, with pidfiles s.pid and c.pid in dir.
pid_t start(const temp_dir& dir, const std::vector<std::string>& options, const std::vector<std::string>& steps)
{
    std::vector<std::string> args = harness::concat({"-o", dir / "out", "-P", dir / "s.pid", "-p", dir / "c.pid"},
                                                            options);
    args.push_back(probe_binary);
    args = harness::concat(args, steps);
    const harness::run_result caller = run_sentrel(args);
    EXPECT_EQ(caller.exit_code(), 0) << caller.err;
    return read_pid_file(dir / "s.pid");
}

// A supervisor under -r whose child pauses, once the child runs: both
// pids, both guarded.
struct paused_run {
    pid_t supervisor;
    pid_t child;
};
paused_run start_paused(const temp_dir& dir, process_guard& guard)
{
    const pid_t supervisor = start(dir, {"-r"}, {"stamp:" + (dir / "runs"), "pause"});
    guard.add(supervisor);
    EXPECT_TRUE(wait_until([&] { return read_stamps(dir / "runs").size() == 1; }));
    const auto runs = read_stamps(dir / "runs");
    const pid_t child = runs.empty() ? -1 : runs[0].pid;
    guard.add(child);
    return {supervisor, child};
}

TEST(StatusReport, BeforeTheFirstRestart)
{
    temp_dir dir;
    process_guard guard;
    const paused_run run = start_paused(dir, guard);
    const pid_t supervisor = run.supervisor;
    const pid_t child = run.child;
    ASSERT_GT(child, 0);
    const status_output out = ask_status(dir);
    EXPECT_EQ(out.status, 0);
    expect_matches(out.line, R"(running, pid <S>, child pid <C> up [0-9] s, 0 restarts\n)", supervisor, child);
    expect_matches(out.json,
                   R"(\{"running":true,"pid":<S>,"child_pid":<C>,"child_uptime_s":[0-9],"restarts":0,"last_end":null\}\n)",
                   supervisor, child);
    // Without -p the record still names the child.
    const status_output without = ask_status(dir, false);
    expect_matches(without.line, R"(running, pid <S>, child pid <C> up [0-9] s, 0 restarts\n)", supervisor, child);
}

TEST(StatusReport, AfterRestartsAndBetweenRuns)
{
    temp_dir dir;
    // Runs 1 and 2 exit with status 3 at once; run 3 lives 1.5 s, then
    // exits 3 as well, and the delays double: 4 s until run 4.
    const pid_t supervisor = start(dir, {"-R", "1", "--backoff=8"},
                                   {"stamp:" + (dir / "runs"), "sleep-at:" + (dir / "runs") + ":3:1500",
                                    "touch:" + (dir / "lived"), "exit:3"});
    process_guard guard({supervisor});
    ASSERT_TRUE(wait_until([&] { return read_stamps(dir / "runs").size() == 3; }));
    const pid_t third = read_stamps(dir / "runs")[2].pid;
    const status_output during = ask_status(dir);
    EXPECT_EQ(during.status, 0);
    expect_matches(during.line,
                   R"(running, pid <S>, child pid <C> up [0-9] s, 2 restarts, last: exited with status 3 [0-9] s ago\n)",
                   supervisor, third);
    expect_matches(
        during.json,
        R"(\{"running":true,"pid":<S>,"child_pid":<C>,"child_uptime_s":[0-9],"restarts":2,"last_end":\{"exit_status":3,"ago_s":[0-9]\}\}\n)",
        supervisor, third);
    // Between runs: the delay after the third.
    ASSERT_TRUE(wait_until([&] {
        return harness::file_exists(dir / "lived") && read_file(dir / "c.pid").empty() &&
               !harness::process_exists(third);
    }));
    const status_output between = ask_status(dir);
    EXPECT_EQ(between.status, 0);
    expect_matches(between.line,
                   R"(running, pid <S>, no child running, 2 restarts, last: exited with status 3 [0-9] s ago\n)",
                   supervisor, 0);
    expect_matches(
        between.json,
        R"(\{"running":true,"pid":<S>,"child_pid":null,"child_uptime_s":null,"restarts":2,"last_end":\{"exit_status":3,"ago_s":[0-9]\}\}\n)",
        supervisor, 0);
}

TEST(StatusReport, AKilledOrFrozenSupervisorNeverHasItsRecordShownAsCurrent)
{
    temp_dir dir;
    process_guard guard;
    const paused_run run = start_paused(dir, guard);
    const pid_t supervisor = run.supervisor;
    const pid_t child = run.child;
    ASSERT_GT(child, 0);

    // Frozen, its child killed: the record still names the child, which
    // is gone (a zombie nobody reaps).
    ASSERT_EQ(kill(supervisor, SIGSTOP), 0);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return !harness::process_exists(child); }));
    for (const bool with_child_pidfile : {true, false}) {
        SCOPED_TRACE(with_child_pidfile ? "with -p" : "without -p");
        const status_output frozen = ask_status(dir, with_child_pidfile);
        EXPECT_EQ(frozen.status, 0);
        expect_matches(frozen.line, R"(running, pid <S>, no child running, 0 restarts\n)", supervisor, child);
        expect_matches(frozen.json, R"(\{"running":true,"pid":<S>,"child_pid":null,.*\}\n)", supervisor, child);
    }
    // Killed: its pidfile stays behind, unlocked, and so does nothing else.
    ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(harness::wait_for_exit(supervisor).has_value());
    const status_output killed = ask_status(dir);
    EXPECT_EQ(killed.status, 1);
    EXPECT_EQ(killed.line, "not running, stale pidfile\n");
    EXPECT_EQ(killed.json, "{\"running\":false,\"stale_pidfile\":true}\n");
}

TEST(StatusReport, ARecordThatIsNotTheSupervisorsOwnIsNeverShown)
{
    temp_dir dir;
    // The test's own stand-in holds the pidfile's lock and names itself; the
    // record it carries is about another pidfile, as one passed to it by
    // another supervisor would be.
    harness::write_file(dir / "other.pid", "");
    struct stat other {};
    ASSERT_EQ(stat((dir / "other.pid").c_str(), &other), 0);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t stand_in = fork();
    if (stand_in == 0) {
        const int fd = open((dir / "s.pid").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        flock(fd, LOCK_EX);
        const std::string text = std::to_string(getpid()) + "\n";
        (void)!write(fd, text.data(), text.size());
        status_record record;
        record.pidfile_device = other.st_dev;
        record.pidfile_inode = other.st_ino;
        record.restarts = 99;
        int published = -1;
        (void)status_publish(&published, record);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    process_guard guard({stand_in});
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    const status_output out = ask_status(dir, false);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.line, "running, pid " + std::to_string(stand_in) + "\n");
    EXPECT_EQ(out.json, "{\"running\":true,\"pid\":" + std::to_string(stand_in) +
                            ",\"child_pid\":null,\"child_uptime_s\":null,\"restarts\":null,\"last_end\":null}\n");
}

TEST(StatusReport, AUserWhoMayNotLookSeesWhatItSawBefore)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "asking as another user needs root";
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    process_guard guard;
    const pid_t supervisor = start_paused(dir, guard).supervisor;
    ASSERT_EQ(chmod((dir / "s.pid").c_str(), 0644), 0);
    harness::run_options as_nobody;
    as_nobody.in_child = [] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(125);
    };
    const harness::run_result line = run_sentrel({"--status", "-P", dir / "s.pid"}, as_nobody);
    EXPECT_EQ(line.exit_code(), 0) << line.err;
    EXPECT_EQ(line.out, "running, pid " + std::to_string(supervisor) + "\n");
}

} // namespace
