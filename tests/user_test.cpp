// -u with real users: ids, supplementary groups and login variables as the
// command sees them, and the failures that keep the command from running.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::probe_binary;

// A group the caller carries and no target user has: seen in the command,
// it shows the caller's groups were not replaced.
constexpr gid_t caller_only_group = 4242;

// A set, so order and repeated ids do not matter in comparisons. Reading stops at the first word
// that is not a number.
std::set<gid_t> group_set(const std::string& groups_line)
{
    std::set<gid_t> groups;
    std::istringstream in(groups_line);
    unsigned long id;
    while (in >> id)
        groups.insert(static_cast<gid_t>(id));
    return groups;
}

// The layout of the Uid and Gid lines in /proc/PID/status: real, effective, saved and filesystem
// id, separated by tabs.
std::string all_four(unsigned id)
{
    const std::string text = std::to_string(id);
    return text + "\t" + text + "\t" + text + "\t" + text;
}

// A temp dir the target user can reach, with a subdirectory it can write.
struct shared_dir {
    // Must stay declared before writable, whose initializer uses it; members are initialized in
    // declaration order.
    harness::temp_dir dir;
    std::string writable = dir / "shared";
    shared_dir()
    {
        EXPECT_EQ(chmod(dir.path.c_str(), 0755), 0);
        EXPECT_EQ(mkdir(writable.c_str(), 0777), 0);
        // mkdir's mode is reduced by the umask, 0777 under 022 becoming 0755, while chmod's is
        // not.
        EXPECT_EQ(chmod(writable.c_str(), 0777), 0);
    }
};

// Filled by position in the tests. uid and gid are both plain integers, so swapping them would
// still compile.
struct expected_user {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::set<gid_t> groups;
    std::string home;
    std::string shell;
};

// Runs the probe directly as name and checks what it reports.
void expect_command_runs_as(const expected_user& user, const shared_dir& where,
                            const std::function<void()>& before_exec = {})
{
    // In the writable subdirectory, because the probe writes it as the target user.
    const std::string report = where.writable + "/report";
    harness::run_options options;
    options.working_directory = where.dir.path;
    // Values no target user has, so a variable merely inherited from the caller fails the checks
    // below.
    options.environment = {"USER=caller-user", "LOGNAME=caller-user", "HOME=/caller/home", "SHELL=/caller/shell"};
    options.in_child = [before_exec] {
        // Replaces the whole supplementary list, which needs root. It runs in the child, so the
        // test process keeps its own groups, and _exit leaves without running the test process's
        // exit handlers.
        if (setgroups(1, &caller_only_group) != 0)
            _exit(125);
        if (before_exec)
            before_exec();
    };
    const auto result =
        harness::run_sentrel({"-u", user.name, probe_binary, "report:" + report, "exit:0"}, options);
    // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const auto fields = harness::wait_for_report(report);
    // Guards the at() calls below, which throw for a missing field.
    ASSERT_FALSE(fields.empty()) << "the command did not run";
    const pid_t command = std::atoi(fields.at("pid").c_str());
    harness::process_guard guard({command});
    // All four ids must have changed: a saved uid still at 0 would let the command become root
    // again.
    EXPECT_EQ(fields.at("uid"), all_four(user.uid));
    EXPECT_EQ(fields.at("gid"), all_four(user.gid));
    // Compared as a whole set, so a group that is missing fails as surely as one left over from
    // the caller.
    EXPECT_EQ(group_set(fields.at("groups")), user.groups);
    EXPECT_EQ(fields.at("USER"), user.name);
    EXPECT_EQ(fields.at("LOGNAME"), user.name);
    EXPECT_EQ(fields.at("HOME"), user.home);
    EXPECT_EQ(fields.at("SHELL"), user.shell);
    const auto status = harness::wait_for_exit(command);
    ASSERT_TRUE(status);
    EXPECT_TRUE(harness::exited_with(status, 0));
}

TEST(User, NobodyRunsTheCommandWithItsOwnIdsGroupsAndLoginVariablesLognameToo)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "switching to another user needs root";
    const passwd* entry = getpwnam("nobody");
    if (entry == nullptr)
        GTEST_SKIP() << "this host has no user nobody";
    // The strings are copied here, since getpwnam's result lives in storage that a later lookup
    // may overwrite.
    expected_user nobody{entry->pw_name, entry->pw_uid, entry->pw_gid, {}, entry->pw_dir, entry->pw_shell};
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    // Returns -1 if the user is in more than 64 groups; otherwise count becomes the number found,
    // the primary group included.
    ASSERT_NE(getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count), -1);
    nobody.groups.insert(groups.begin(), groups.begin() + count);
    // If nobody really were in this group, seeing it in the command would prove nothing about the
    // caller's list.
    ASSERT_EQ(nobody.groups.count(caller_only_group), 0u);
    if (nobody.shell.empty())
        nobody.shell = "/bin/sh";
    shared_dir where;
    expect_command_runs_as(nobody, where);
}

// In a private mount namespace, so the host's own files stay as they are.
void put_over(const std::string& file, const char* target)
{
    // A bind mount covers the target path without changing the file beneath. Called in the child
    // before exec, where a failure can only be signalled by the exit status.
    if (mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
        _exit(125);
}

TEST(User, AUserWithAnEmptyShellFieldGetsBinShAndEveryGroupItIsListedIn)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "a private mount namespace and another user need root";
    // Read before the run, to compare afterwards.
    const std::string host_passwd = harness::read_file("/etc/passwd");
    const std::string host_group = harness::read_file("/etc/group");
    shared_dir where;
    const std::string home = where.dir / "home";
    const std::string passwd_file = where.dir / "passwd";
    const std::string group_file = where.dir / "group";
    // The line for sentrel-empty ends in a colon, leaving its shell field empty; its primary group
    // is 4322.
    harness::write_file(passwd_file, "root:x:0:0:root:/root:/bin/sh\n"
                                     "sentrel-empty:x:4321:4322:test user:" + home + ":\n");
    // The expected groups are 4322, from the passwd entry, and 4323, whose member list names the
    // user. 4324 lists only someone else and must not appear.
    harness::write_file(group_file, "root:x:0:\n"
                                    "sentrel-main:x:4322:\n"
                                    "sentrel-extra:x:4323:someone,sentrel-empty\n"
                                    "sentrel-other:x:4324:someone\n");
    // Once mounted, the files show their own modes in place of the host's, so these are set
    // whatever the umask was.
    ASSERT_EQ(chmod(passwd_file.c_str(), 0644), 0);
    ASSERT_EQ(chmod(group_file.c_str(), 0644), 0);

    expect_command_runs_as({"sentrel-empty", 4321, 4322, {4322, 4323}, home, "/bin/sh"}, where,
                           [passwd_file, group_file] {
                               // The order matters: a new namespace can still share mount
                               // propagation with the old one, so everything is made private
                               // before the first bind mount, or the mounts could reach the host.
                               if (unshare(CLONE_NEWNS) != 0 ||
                                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                                   _exit(125);
                               put_over(passwd_file, "/etc/passwd");
                               put_over(group_file, "/etc/group");
                           });

    // Had the mounts spread beyond the child, these reads would return the test's files.
    EXPECT_EQ(harness::read_file("/etc/passwd"), host_passwd);
    EXPECT_EQ(harness::read_file("/etc/group"), host_group);
    EXPECT_EQ(getpwnam("sentrel-empty"), nullptr);
}

// The command must not run; the caller still sees 0, as the user is looked
// up only after detaching (a directory service may not be up yet at boot).
void expect_refused(const std::string& user, const std::function<void()>& in_caller, const std::string& err)
{
    shared_dir where;
    // In a directory open to everyone, so a missing file means the command did not run, not that
    // it lacked permission to create it.
    const std::string ran = where.writable + "/ran";
    harness::run_options options;
    options.stderr_path = where.dir / "err";
    options.in_child = in_caller;
    const auto result = harness::run_sentrel({"-u", user, probe_binary, "touch:" + ran}, options);
    EXPECT_EQ(result.exit_code(), 0);
    // The caller waits for the outcome, so the message is there when it returns.
    EXPECT_EQ(result.err, err);
    // Waited for before looking at the files: once this process has ended, its message is complete
    // and it can no longer start the command.
    const auto status = harness::wait_for_detached_exit(result.detached);
    ASSERT_TRUE(status);
    EXPECT_TRUE(harness::exited_with(status, 1));
    EXPECT_EQ(harness::read_file(where.dir / "err"), err);
    EXPECT_FALSE(harness::file_exists(ran));
}

TEST(User, AnUnknownUserIsReportedOnTheKeptStandardError)
{
    // Needs no root: the name is expected to fail at the lookup, before any ids change.
    expect_refused("sentrel-no-such-user", {}, "sentrel: unknown user: sentrel-no-such-user\n");
}

TEST(User, ACallerWithoutTheRightToSwitchUsersGetsNoCommandRun)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "the caller gives up root here, which needs root to begin with";
    // The target is root, a user that exists, so the lookup succeeds and it is the switch that
    // fails.
    expect_refused(
        "root",
        [] {
            // Groups go first and the uid last, because giving up uid 0 takes away the right to
            // change the others. Setting all three uids leaves no saved 0 to return to.
            if (setgroups(0, nullptr) != 0 || setresgid(4321, 4321, 4321) != 0 || setresuid(4321, 4321, 4321) != 0)
                _exit(125);
        },
        "sentrel: failed to set user environment\n");
}

TEST(User, ASupervisedChildRecordsItsPidBeforeGivingUpRoot)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "switching to another user needs root";
    const passwd* entry = getpwnam("nobody");
    if (entry == nullptr)
        GTEST_SKIP() << "this host has no user nobody";
    shared_dir where;
    const std::string report = where.writable + "/report";
    // Created 0600 by root, so nobody could not open it: only the descriptor
    // opened before the switch can write it.
    const std::string pidfile = where.dir / "child.pid";
    // The probe pauses instead of exiting, so both it and its supervisor are still there when
    // their ids are read.
    const auto result =
        harness::run_sentrel({"-u", "nobody", "-p", pidfile, probe_binary, "report:" + report, "pause"});
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const auto fields = harness::wait_for_report(report);
    ASSERT_FALSE(fields.empty());
    const pid_t command = std::atoi(fields.at("pid").c_str());
    // The command's parent is the supervisor, so the probe's own report gives its pid.
    const pid_t supervisor = std::atoi(fields.at("ppid").c_str());
    harness::process_guard guard({command, supervisor});
    // entry still points into getpwnam's storage, so no other user lookup may be made in this
    // process before this line.
    EXPECT_EQ(fields.at("uid"), all_four(entry->pw_uid));
    EXPECT_EQ(harness::proc_status_field(supervisor, "Uid"), all_four(0)) << "the supervisor stays root";
    // The file must hold the command's pid, not the supervisor's.
    EXPECT_EQ(harness::read_pid_file(pidfile), command);
}

} // namespace
