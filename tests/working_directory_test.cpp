// --chdir=DIR: the command's and the supervisor's working directory, with
// relative -o, --env-file, pidfile and unix: paths still meant from where
// sentrel was started; and --group=GROUP with -u: the primary group, the
// user's supplementary groups kept.
#include "harness.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::file_exists;
using harness::probe_binary;
using harness::process_guard;
using harness::read_file;
using harness::run_sentrel;
using harness::temp_dir;
using harness::wait_for_report;
using harness::concat;

// Asks the kernel through the /proc/PID/cwd link, so the process itself need not report anything.
// A failed readlink, for instance because the process is gone, gives an empty string, which then
// fails the caller's comparison with a real path.
std::string working_directory_of(pid_t pid)
{
    char target[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length.
    const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

TEST(Chdir, TheCommandAndTheSupervisorWorkThereAndRelativePathsMeanTheStartDirectory)
{
    temp_dir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    harness::write_file(dir / "env", "GREETING=from the start directory\n");
    harness::run_options run;
    // The start directory and the --chdir target differ, so a relative name such as "out" can land
    // in either dir/out or dir/work/out, and the checks below can tell which base was used.
    run.working_directory = dir.path;
    const harness::run_result caller =
        run_sentrel({"--chdir=" + work, "-o", "out", "-P", "s.pid", "-p", "c.pid", "--env-file=env",
                     "--listen=unix:app.sock", "--listen-mode=0600", probe_binary, "report:report",
                     "environ:environ", "out:written", "pause"},
                    run);
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
    // The probe ends in "pause" and does not exit by itself, so both processes go to the guard as
    // soon as their pids are known, ahead of the assertions on their state.
    process_guard guard({supervisor});
    // The command's own relative paths are its working directory's.
    const auto report = wait_for_report(work + "/report");
    // Has to stop the test here: at() throws on a key that an empty report lacks.
    ASSERT_FALSE(report.empty());
    guard.add(std::atoi(report.at("pid").c_str()));
    EXPECT_EQ(report.at("cwd"), work);
    EXPECT_EQ(working_directory_of(supervisor), work);
    // sentrel's own are the start directory's.
    EXPECT_TRUE(harness::wait_until([&] { return read_file(dir / "out") == "written\n"; })) << read_file(dir / "out");
    EXPECT_FALSE(file_exists(work + "/out"));
    EXPECT_TRUE(file_exists(dir / "c.pid"));
    EXPECT_TRUE(file_exists(dir / "app.sock"));
    EXPECT_FALSE(file_exists(work + "/app.sock"));
    // The variable exists only in the env file in the start directory, while the dump is written
    // relative to the new one, so this line covers both rules at once.
    EXPECT_NE(read_file(work + "/environ").find("GREETING=from the start directory\n"), std::string::npos);
}

// One target does not exist and the other is a regular file, giving two different chdir errors.
// The message is compared whole, so extra output fails too, and neither the log, the pidfile nor
// the command's own file may appear.
TEST(Chdir, ADirectoryThatCannotBeEnteredFailsTheStartAndLeavesNothing)
{
    temp_dir dir;
    harness::write_file(dir / "file", "");
    for (const std::string& target : {dir / "missing", dir / "file"}) {
        SCOPED_TRACE(target);
        const harness::run_result caller = run_sentrel({"--chdir=" + target, "-o", dir / "out", "-P", dir / "s.pid",
                                                        probe_binary, "touch:" + (dir / "ran")});
        EXPECT_EQ(caller.exit_code(), 1);
        const std::string reason = target == dir / "missing" ? "No such file or directory" : "Not a directory";
        EXPECT_EQ(caller.err, "sentrel: chdir " + target + ": " + reason + "\n");
        EXPECT_FALSE(file_exists(dir / "out"));
        EXPECT_FALSE(file_exists(dir / "s.pid"));
        EXPECT_FALSE(file_exists(dir / "ran"));
    }
}

TEST(Chdir, ThePlainFormRunsTheCommandThere)
{
    temp_dir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    // No -o, -P or other supervising option is given here. The caller's status covers only the
    // start; the command's own exit is awaited separately below, using the pid from its report.
    const harness::run_result caller = run_sentrel({"--chdir=" + work, probe_binary, "report:report", "exit:0"});
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    const auto report = wait_for_report(work + "/report");
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.at("cwd"), work);
    EXPECT_TRUE(harness::exited_with(harness::wait_for_exit(std::atoi(report.at("pid").c_str())), 0));
}

// Splits on any whitespace and drops order and repeats, so "65534 65534\n" becomes {"65534"} and a
// trailing blank makes no difference.
std::set<std::string> words(const std::string& text)
{
    std::set<std::string> found;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        found.insert(word);
    return found;
}

TEST(Group, IsTheCommandsPrimaryGroupAndTheUsersSupplementaryGroupsStay)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "running as another user needs root";
    temp_dir dir;
    // The command writes its report as nobody, so the report needs a directory that user can write
    // to.
    const std::string shared = harness::writable_by_all(dir, "shared");
    ASSERT_FALSE(shared.empty());
    for (const bool supervised : {false, true}) {
        SCOPED_TRACE(supervised ? "supervised" : "plain");
        const std::string report_path = shared + (supervised ? "/supervised" : "/plain");
        std::vector<std::string> args{"-u", "nobody", "--group=daemon"};
        // Adding -o is what makes the second round supervised; the user and group options are the
        // same in both rounds.
        if (supervised)
            args = concat(args, {"-o", dir / "out"});
        const harness::run_result caller =
            run_sentrel(concat(args, {probe_binary, "report:" + report_path, "exit:0"}));
        ASSERT_EQ(caller.exit_code(), 0) << caller.err;
        const auto report = wait_for_report(report_path);
        ASSERT_FALSE(report.empty());
        // Four tab-separated ids as in the Uid line of /proc/PID/status: real, effective, saved
        // and filesystem. All four must have changed, since a leftover 0 in one of them would mean
        // root was not fully given up.
        EXPECT_EQ(report.at("uid"), "65534\t65534\t65534\t65534");
        EXPECT_EQ(report.at("gid"), "1\t1\t1\t1");
        // The primary group became 1 above, yet the supplementary list must still hold just 65534:
        // --group replaces the first and leaves the second alone.
        EXPECT_EQ(words(report.at("groups")), std::set<std::string>{"65534"}) << "nobody's own, not daemon";
        // The plain form's command is the detached process, a child of the test.
        if (!supervised) {
            EXPECT_TRUE(harness::wait_for_exit(std::atoi(report.at("pid").c_str())).has_value());
        }
    }
}

// The missing -u is refused for any caller, so that half runs before the root check; the unknown
// group is tested together with -u and comes after it.
TEST(Group, WithoutAUserOrWithAnUnknownGroupIsRefused)
{
    temp_dir dir;
    const harness::run_result alone = run_sentrel({"--group=daemon", probe_binary, "touch:" + (dir / "ran")});
    EXPECT_EQ(alone.exit_code(), 1);
    // Compares just the first line, newline included. Without a newline, npos + 1 wraps to 0 and
    // the empty substring fails the comparison.
    EXPECT_EQ(alone.err.substr(0, alone.err.find('\n') + 1), "sentrel: --group needs -u\n");
    if (!harness::running_as_root())
        GTEST_SKIP() << "running as another user needs root";
    const harness::run_result unknown =
        run_sentrel({"--wait-start", "-u", "nobody", "--group=sentrel-no-such-group", probe_binary,
                     "touch:" + (dir / "ran")});
    EXPECT_EQ(unknown.exit_code(), 1);
    // Searched for rather than compared whole, so text may stand before the message.
    EXPECT_NE(unknown.err.find("unknown group: sentrel-no-such-group\n"), std::string::npos) << unknown.err;
    // Both runs name the same file, so one check shows that neither started the command.
    EXPECT_FALSE(file_exists(dir / "ran"));
}

} // namespace
