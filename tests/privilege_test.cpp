// What the command is given and nothing more: the user's ids and groups
// only and no way back to root, no descriptor sentrel opened, and files
// created with the modes asked for.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using harness::probe_binary;

// Each test starts sentrel with the probe as its command, then compares what the probe saw or left
// on disk with values worked out beforehand from the user database, a table or the file's earlier
// state. The first two tests repeat their checks over a shared table of option sets, giving every
// pass a fresh directory, and hand the probe's report to a common ending that picks the process to
// wait for. That ending depends on the report, so the report must be read first. The mode tests
// take the pids from pidfiles instead.
std::set<long> numbers_in(const std::string& text)
{
    std::set<long> numbers;
    std::istringstream in(text);
    for (long n; in >> n;)
        numbers.insert(n);
    return numbers;
}

using harness::exited_with;

// A null return means reason has been filled in and the caller must skip. The entry otherwise
// points at getpwnam's static storage, which a later lookup may overwrite, so it is not to be
// freed or kept for long.
const passwd* nobody_or_skip_reason(std::string& reason)
{
    if (!harness::running_as_root()) {
        reason = "needs root to run the command as another user";
        return nullptr;
    }
    const passwd* entry = getpwnam("nobody");
    if (entry == nullptr)
        reason = "no user nobody on this host";
    return entry;
}

struct run_mode {
    const char* name;
    std::vector<std::string> options; // "DIR/" prefixes a path in the test's directory
};

// end_run takes an entry as supervised when its options contain "-P", so a new supervised entry
// must carry it. The relative "out" resolves against the working directory, which the tests set to
// the temporary directory.
const run_mode direct_and_supervised[] = {
    {"direct", {}},
    {"direct, -c -f", {"-c", "-f"}},
    {"supervised", {"-o", "DIR/out", "-p", "DIR/c.pid", "-P", "DIR/s.pid", "-H", "-r", "-C", "0"}},
    {"supervised, -c relative -o", {"-c", "-o", "out", "-p", "DIR/c.pid", "-P", "DIR/s.pid", "-m", "1"}},
};

std::vector<std::string> with_paths(const std::vector<std::string>& options, const harness::temp_dir& dir)
{
    std::vector<std::string> args;
    // rfind with position 0 can match just at the start, making this a prefix test: "DIR/c.pid"
    // becomes c.pid inside dir, while "-p" or "out" passes unchanged.
    for (const auto& option : options)
        args.push_back(option.rfind("DIR/", 0) == 0 ? dir / option.substr(4) : option);
    return args;
}

// A direct run's detached process is the command itself, a child of the
// test; a supervised run ends through its supervisor, the command's parent
// and also a child of the test (a short run may have removed its pidfile
// already, so the command's report names it).
void end_run(const run_mode& mode, std::map<std::string, std::string>& report, bool stop)
{
    const bool supervised = std::find(mode.options.begin(), mode.options.end(), "-P") != mode.options.end();
    if (!supervised) {
        const pid_t command = static_cast<pid_t>(std::atoi(report["pid"].c_str()));
        harness::process_guard guard({command});
        // Status 0 comes from the probe's own exit:0 step, so callers must end the step list with
        // it.
        EXPECT_TRUE(exited_with(harness::wait_for_exit(command), 0));
        return;
    }
    const pid_t supervisor = static_cast<pid_t>(std::atoi(report["ppid"].c_str()));
    harness::process_guard guard({supervisor});
    if (stop)
        kill(supervisor, SIGTERM);
    // The supervisor is expected to end with 1 both after SIGTERM and when its run finishes
    // unprompted.
    EXPECT_TRUE(exited_with(harness::wait_for_exit(supervisor), 1));
}

TEST(Privilege, CommandAsUserHasOnlyItsIdsAndCannotRegainRoot)
{
    std::string reason;
    const passwd* nobody = nobody_or_skip_reason(reason);
    if (nobody == nullptr)
        GTEST_SKIP() << reason;
    // Passes the capacity in and receives the number of groups found; with more than 64 the call
    // returns -1 and the test stops here.
    int group_count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(group_count));
    ASSERT_NE(getgrouplist(nobody->pw_name, nobody->pw_gid, groups.data(), &group_count), -1);
    // Sets are compared because neither the order nor repeats of group ids matter.
    std::set<long> expected_groups(groups.begin(), groups.begin() + group_count);
    const std::string uid = std::to_string(nobody->pw_uid);
    const std::string gid = std::to_string(nobody->pw_gid);

    for (const auto& mode : direct_and_supervised) {
        SCOPED_TRACE(mode.name);
        harness::temp_dir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0); // the command writes its report here as nobody
        auto args = with_paths(mode.options, dir);
        // The report comes before the attempts to regain root, so it shows the ids as sentrel
        // handed them over.
        args.insert(args.end(), {"-u", "nobody", probe_binary, "report:" + (dir / "report"),
                                 "regain-root:" + (dir / "regain"), "exit:0"});
        harness::run_options options;
        options.working_directory = dir.path;
        const auto caller = harness::run_sentrel(args, options);
        ASSERT_EQ(caller.exit_code(), 0) << caller.err;
        auto report = harness::wait_for_report(dir / "report");
        ASSERT_FALSE(report.empty());
        // Created first, then written: wait for every attempt's line.
        ASSERT_TRUE(harness::wait_until(
            [&] { return harness::split_lines(harness::read_file(dir / "regain")).size() == 8; }));

        // The kernel's Uid line holds the real, effective, saved and filesystem ids, separated by
        // tabs. All four must match, since a leftover saved id of 0 would let the command become
        // root again.
        EXPECT_EQ(report["uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
        EXPECT_EQ(report["gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
        EXPECT_EQ(numbers_in(report["groups"]), expected_groups);
        // Every attempt refused with EPERM.
        const auto attempts = harness::split_lines(harness::read_file(dir / "regain"));
        EXPECT_EQ(attempts.size(), 8u);
        // A line such as "setuid=1" is cut to "=1", EPERM's number on Linux; a call that succeeded
        // would leave "=ok".
        for (const auto& attempt : attempts)
            EXPECT_EQ(attempt.substr(attempt.find('=')), "=1") << attempt;

        // A supervised run ends after its one run and delay; let it.
        end_run(mode, report, false);
    }
}

TEST(Privilege, NoDescriptorSentrelOpenedReachesTheCommand)
{
    for (const auto& mode : direct_and_supervised) {
        SCOPED_TRACE(mode.name);
        harness::temp_dir dir;
        auto args = with_paths(mode.options, dir);
        args.insert(args.end(), {probe_binary, "report:" + (dir / "report"), "exit:0"});
        harness::run_options options;
        options.working_directory = dir.path;
        const auto caller = harness::run_sentrel(args, options);
        ASSERT_EQ(caller.exit_code(), 0) << caller.err;
        // The probe leaves the descriptor it lists the directory with out of "fds", so anything
        // beyond the standard streams was inherited.
        auto report = harness::wait_for_report(dir / "report");
        ASSERT_FALSE(report.empty());
        // The caller passed only the standard streams.
        EXPECT_EQ(report["fds"], "0,1,2");
        end_run(mode, report, true);
    }
}

struct mode_case {
    mode_t umask;
    const char* mode_option; // null: the default
    mode_t expected;
};

// The expected mode is the requested one with the umask's bits cleared: 0666 under 022 gives 0644,
// and 0777 under 027 gives 0750.
const mode_case created_mode_cases[] = {
    {022, nullptr, 0600}, {0, "0666", 0666}, {022, "0666", 0644},
    {077, "0640", 0600},  {0, "u=rw,g=r", 0640}, {027, "0777", 0750},
};

TEST(Privilege, CreatedFilesTakeTheAskedModeUnderTheUmaskPidfiles0600)
{
    for (const auto& c : created_mode_cases) {
        // The umask appears in decimal here, so 022 reads as 18 in a failure message.
        SCOPED_TRACE("umask " + std::to_string(c.umask) + " -M " + (c.mode_option ? c.mode_option : "(default)"));
        harness::temp_dir dir;
        std::vector<std::string> args{"-o", dir / "out", "-p", dir / "c.pid", "-P", dir / "s.pid"};
        if (c.mode_option != nullptr)
            args.insert(args.end(), {"-M", c.mode_option});
        // The pausing command keeps the run alive while the pidfiles are read and their modes
        // checked.
        args.insert(args.end(), {probe_binary, "pause"});
        harness::run_options options;
        const mode_t mask = c.umask;
        // A umask belongs to the whole process; setting it in the test itself would carry over
        // into later cases.
        options.in_child = [mask] { umask(mask); };
        const auto caller = harness::run_sentrel(args, options);
        ASSERT_EQ(caller.exit_code(), 0) << caller.err;
        const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
        const pid_t child = harness::read_pid_file(dir / "c.pid");
        harness::process_guard guard({supervisor, child});

        for (const auto& [path, expected] : {std::pair{dir / "out", c.expected}, std::pair{dir / "c.pid", mode_t{0600}},
                                             std::pair{dir / "s.pid", mode_t{0600}}}) {
            struct stat info;
            ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
            // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a
            // stray one fails the comparison too.
            EXPECT_EQ(info.st_mode & 07777, expected) << path;
        }
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        EXPECT_TRUE(exited_with(harness::wait_for_exit(supervisor), 1));
    }
}

TEST(Privilege, ExistingOutputFileKeepsOwnerModeAndContents)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "needs root to give the file another owner";
    harness::temp_dir dir;
    const std::string out = dir / "out";
    harness::write_file(out, "old\n");
    ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    // 0664 differs from the 0600 requested below, so applying -M to an existing file would show.
    ASSERT_EQ(chmod(out.c_str(), 0664), 0);

    const auto caller =
        harness::run_sentrel({"-o", out, "-M", "0600", "-P", dir / "s.pid", probe_binary, "out:new"});
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
    harness::process_guard guard({supervisor});
    // Waiting for the supervisor comes before the checks, so the file is examined after the run is
    // over.
    EXPECT_TRUE(exited_with(harness::wait_for_exit(supervisor), 1));

    struct stat info;
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0664u);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    // The old line staying first shows that output was appended, with no truncation or replacement
    // of the file.
    EXPECT_EQ(harness::read_file(out), "old\nnew\n");
}

} // namespace
