// Pidfiles and the other resources taken before detaching: held locks seen
// by real concurrent invocations, open failures with their statuses, the
// order of acquisition and paths relative to the caller.
#include "harness.h"
#include "host/pidfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::probe_binary;

mode_t permissions(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// One row starts a supervisor with first, then runs an invocation with second that must collide
// with it. The pidfile's name has to be the second element of first, because the test takes the
// held path from first[1].
struct held_case {
    std::string name;
    std::vector<std::string> first;        // options of the running supervisor
    std::vector<std::string> second;       // options of the invocation that must fail
    bool holder_is_supervisor;             // else the holder's file names the command
    std::vector<std::string> not_created;  // files the failing invocation must not leave
};

// Each row keeps a real supervisor running while a second invocation asks for the same pidfile.
// The expected pid depends on which file is held: a -p file names the command, a -P file names the
// supervisor.
TEST(Pidfile, AHeldPidfileEndsTheSecondInvocationWithTheHoldersPid)
{
    const std::vector<held_case> cases = {
        {"child pidfile held", {"-p", "child.pid"}, {"-p", "child.pid", "-P", "fresh.pid"}, false, {"fresh.pid"}},
        {"supervisor pidfile held", {"-P", "supervisor.pid"}, {"-p", "fresh.pid", "-P", "supervisor.pid"}, true,
         {"fresh.pid"}},
        {"long forms", {"--supervisor-pidfile", "supervisor.pid"}, {"--supervisor-pidfile", "supervisor.pid"}, true,
         {}},
        {"an output file the failing start created", {"-p", "child.pid"}, {"-o", "fresh.log", "-p", "child.pid"}, false,
         {"fresh.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        const auto first = harness::start_supervised(dir, c.first);
        ASSERT_GT(first.supervisor, 0);
        const std::string held = dir / c.first[1];
        const pid_t holder = c.holder_is_supervisor ? first.supervisor : first.command;
        ASSERT_EQ(harness::read_pid_file(held), holder);
        EXPECT_EQ(permissions(held), 0600u);

        std::vector<std::string> args = c.second;
        // The options come first and the command last. The command would create ran, so the
        // absence of that file afterwards shows that the failing invocation never started it.
        args.insert(args.end(), {probe_binary, "touch:" + (dir / "ran")});
        harness::run_options run;
        run.working_directory = dir.path;
        const auto second = harness::run_sentrel(args, run);
        EXPECT_EQ(second.exit_code(), 3);
        EXPECT_EQ(second.err, "sentrel: process already running, pid: " + std::to_string(holder) + "\n");
        // The loser must not truncate or rewrite the file on its way to finding the lock, so the
        // whole text is compared and not just the number.
        EXPECT_EQ(harness::read_file(held), std::to_string(holder) + "\n");
        // The rows with fresh.pid or fresh.log cover resources other than the one held: whether
        // their turn comes before or after the conflict, they must not be there once the
        // invocation has failed.
        for (const auto& name : c.not_created)
            EXPECT_FALSE(harness::file_exists(dir / name)) << name;
        EXPECT_FALSE(harness::file_exists(dir / "ran"));
        EXPECT_TRUE(harness::process_exists(first.supervisor));
    }
}

// Starts four invocations before waiting for the first, so that their attempts can overlap. One
// must exit with 0 and the other three with 3, and the winner's supervisor must be the one the
// file names.
TEST(Pidfile, OfInvocationsRacingForOnePidfileExactlyOneDetaches)
{
    constexpr int racers = 4;
    harness::temp_dir dir;
    std::vector<pid_t> callers;
    harness::process_guard guard;
    for (int i = 0; i < racers; ++i) {
        harness::run_options run;
        run.working_directory = dir.path;
        run.stderr_path = dir / ("err" + std::to_string(i));
        callers.push_back(harness::spawn({harness::sentrel_binary, "-P", "supervisor.pid", probe_binary,
                                          "report:" + (dir / ("report" + std::to_string(i))), "pause"},
                                         run));
        guard.add(callers.back());
    }
    int winner = -1;
    std::vector<int> losers;
    for (int i = 0; i < racers; ++i) {
        const auto status = harness::wait_for_exit(callers[i]);
        ASSERT_TRUE(status && WIFEXITED(*status));
        if (WEXITSTATUS(*status) == 0) {
            EXPECT_EQ(winner, -1) << "two invocations took the same pidfile";
            winner = i;
        } else {
            EXPECT_EQ(WEXITSTATUS(*status), 3);
            losers.push_back(i);
        }
    }
    ASSERT_NE(winner, -1);
    const auto fields = harness::wait_for_report(dir / ("report" + std::to_string(winner)));
    ASSERT_FALSE(fields.empty());
    const pid_t command = std::atoi(fields.at("pid").c_str());
    // The command's parent is the supervisor, so the report yields both ids. The pid returned by
    // spawn is no use for this: it belongs to the caller, which has already exited.
    const pid_t supervisor = std::atoi(fields.at("ppid").c_str());
    guard.add(command);
    guard.add(supervisor);
    EXPECT_EQ(harness::read_pid_file(dir / "supervisor.pid"), supervisor);
    for (const int i : losers) {
        // A loser that looked before the winner wrote its id may report -1.
        const std::string err = harness::read_file(dir / ("err" + std::to_string(i)));
        EXPECT_TRUE(err == "sentrel: process already running, pid: " + std::to_string(supervisor) + "\n" ||
                    err == "sentrel: process already running, pid: -1\n")
            << err;
        EXPECT_FALSE(harness::file_exists(dir / ("report" + std::to_string(i))));
    }
}

// Status 2 stands for a pidfile that could not be taken and 7 for an output file. Names in created
// and not_created are looked up in the run's directory after the failure.
struct open_failure_case {
    std::string name;
    std::vector<std::string> options;     // relative to the run's directory
    std::string err;
    int status;
    std::vector<std::string> created;     // files the failure leaves behind
    std::vector<std::string> not_created;
};

// The order is output file, child pidfile, supervisor pidfile, whatever the order of the options.
// In the row with -P missing/s.pid -p missing/c.pid both opens would fail, and the message names
// c.pid because it is tried first. Later failures must also undo what earlier steps created.
TEST(Pidfile, ResourcesAreTakenInOrderAndEachFailureHasItsStatus)
{
    const std::vector<open_failure_case> cases = {
        {"child pidfile in a missing directory", {"-p", "missing/child.pid"},
         "sentrel: pidfile ``missing/child.pid'': No such file or directory\n", 2, {}, {}},
        {"supervisor pidfile in a missing directory", {"-P", "missing/supervisor.pid"},
         "sentrel: ppidfile ``missing/supervisor.pid'': No such file or directory\n", 2, {}, {}},
        {"empty supervisor pidfile name", {"-P", ""}, "sentrel: ppidfile ``'': No such file or directory\n", 2, {}, {}},
        {"child pidfile is a directory", {"-p", "directory"},
         "sentrel: pidfile ``directory'': Is a directory\n", 2, {}, {}},
        {"supervisor pidfile fails after the child pidfile was created", {"-p", "child.pid", "-P", "plain/s.pid"},
         "sentrel: ppidfile ``plain/s.pid'': Not a directory\n", 2, {}, {"child.pid"}},
        {"output file before pidfiles", {"-p", "child.pid", "-P", "supervisor.pid", "-o", "missing/out.log"},
         "sentrel: open: No such file or directory\n", 7, {}, {"child.pid", "supervisor.pid"}},
        {"output file is a directory", {"-o", "directory"}, "sentrel: open: Is a directory\n", 7, {}, {}},
        {"child pidfile before supervisor pidfile", {"-P", "missing/s.pid", "-p", "missing/c.pid"},
         "sentrel: pidfile ``missing/c.pid'': No such file or directory\n", 2, {}, {}},
        {"an existing output file stays", {"-o", "plain", "-p", "missing/child.pid"},
         "sentrel: pidfile ``missing/child.pid'': No such file or directory\n", 2, {"plain"}, {}},
        {"an output file this start created is removed again", {"-o", "out.log", "-p", "missing/child.pid"},
         "sentrel: pidfile ``missing/child.pid'': No such file or directory\n", 2, {}, {"out.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        // directory and plain are there to provoke errors: opening the first for writing gives Is
        // a directory, and plain/s.pid gives Not a directory because plain is a regular file.
        // plain also serves as the output file that existed before the start and must survive.
        ASSERT_EQ(mkdir((dir / "directory").c_str(), 0755), 0);
        harness::write_file(dir / "plain", "");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {probe_binary, "touch:" + (dir / "ran")});
        harness::run_options run;
        run.working_directory = dir.path;
        const auto result = harness::run_sentrel(args, run);
        EXPECT_EQ(result.exit_code(), c.status);
        EXPECT_EQ(result.err, c.err);
        for (const auto& name : c.created)
            EXPECT_TRUE(harness::file_exists(dir / name)) << name;
        for (const auto& name : c.not_created)
            EXPECT_FALSE(harness::file_exists(dir / name)) << name;
        EXPECT_FALSE(harness::file_exists(dir / "ran"));
    }
}

// Mode 0555 lets a user search the directory but not create a file in it, so both options must
// fail on the open itself with status 2.
TEST(Pidfile, ADirectoryTheCallerCannotWriteGivesStatus2)
{
    harness::temp_dir dir;
    // uid 4321 has to pass through this directory to reach locked. Without search permission here
    // the denial would come from the wrong directory.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    const std::string locked = dir / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-p", "sentrel: pidfile ``" + locked + "/child.pid'': Permission denied\n"},
        {"-P", "sentrel: ppidfile ``" + locked + "/supervisor.pid'': Permission denied\n"},
    };
    for (const auto& [option, err] : cases) {
        SCOPED_TRACE(option);
        harness::run_options run;
        run.stderr_path = dir / "err";
        // Root writes anywhere; the caller gives up root as an ordinary user would not have it.
        if (harness::running_as_root())
            run.in_child = [] {
                // Groups go first and the user id last, since giving up uid 0 takes away the right
                // to change the others. Status 125 keeps a failure here apart from the 2 the test
                // expects.
                if (setgroups(0, nullptr) != 0 || setresgid(4321, 4321, 4321) != 0 || setresuid(4321, 4321, 4321) != 0)
                    _exit(125);
            };
        const std::string path = locked + (option == "-p" ? "/child.pid" : "/supervisor.pid");
        const auto result = harness::run_sentrel({option, path, probe_binary}, run);
        EXPECT_EQ(result.exit_code(), 2);
        EXPECT_EQ(harness::read_file(dir / "err"), err);
        EXPECT_FALSE(harness::file_exists(path));
        unlink((dir / "err").c_str());
    }
}

// The command stays alive on wait-file until go appears, which splits the test in two: first the
// files are checked while they are held, then go is written and their removal is checked. The
// pidfiles and the log are given relative to dir, although the command reports / as its directory.
TEST(Pidfile, RelativePathsFollowTheCallerEvenIntoRootAndAreRemovedAtTheEnd)
{
    harness::temp_dir dir;
    // Left by an earlier run that died: taken over, and the old ids dropped.
    harness::write_file(dir / "child.pid", "999999999\nstale\n");
    harness::write_file(dir / "supervisor.pid", "999999999\nstale\n");
    harness::write_file(dir / "out.log", "earlier\n");
    harness::run_options run;
    run.working_directory = dir.path;
    const std::string go = dir / "go";
    const auto result = harness::run_sentrel({"-c", "-o", "replaced.log", "-o", "out.log", "-p", "child.pid", "-P",
                                              "supervisor.pid", probe_binary, "report:" + (dir / "report"),
                                              "out:hello", "wait-file:" + go},
                                             run);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const auto fields = harness::wait_for_report(dir / "report");
    ASSERT_FALSE(fields.empty());
    const pid_t command = std::atoi(fields.at("pid").c_str());
    const pid_t supervisor = std::atoi(fields.at("ppid").c_str());
    harness::process_guard guard({command, supervisor});

    EXPECT_EQ(fields.at("cwd"), "/");
    EXPECT_EQ(fields.at("fds"), "0,1,2") << "a pidfile or the output file reached the command";
    EXPECT_EQ(harness::read_pid_file(dir / "child.pid"), command);
    // The planted text is longer than a real entry, so an exact comparison also proves the
    // truncation. Writing 1234 and a newline over it in place would leave 9999, a newline and
    // stale behind.
    EXPECT_EQ(harness::read_file(dir / "child.pid"), std::to_string(command) + "\n");
    EXPECT_EQ(harness::read_pid_file(dir / "supervisor.pid"), supervisor);
    EXPECT_EQ(harness::read_file(dir / "supervisor.pid"), std::to_string(supervisor) + "\n");
    // The report can be complete before hello has reached the log, so the content is polled. The
    // line earlier must survive, with the new output added after it.
    EXPECT_TRUE(harness::wait_until([&] { return harness::read_file(dir / "out.log") == "earlier\nhello\n"; }))
        << harness::read_file(dir / "out.log");
    EXPECT_FALSE(harness::file_exists(dir / "replaced.log")) << "a repeated -o must replace the first";

    // The supervisor ends with its command, removing both files from the
    // caller's directory although its own is /.
    harness::write_file(go, "");
    // The pidfiles are removed on the supervisor's way out, so its exit has to be awaited before
    // their absence can be checked.
    const auto status = harness::wait_for_exit(supervisor);
    ASSERT_TRUE(status);
    EXPECT_TRUE(harness::exited_with(status, 1));
    EXPECT_FALSE(harness::file_exists(dir / "child.pid"));
    EXPECT_FALSE(harness::file_exists(dir / "supervisor.pid"));
    EXPECT_EQ(harness::read_file(dir / "out.log"), "earlier\nhello\n");
}

// expected is the requested mode with the umask bits cleared: 0666 under 027 gives 0640. The
// default row asks for no mode and gets 0600, from which 022 takes nothing.
struct created_mode_case {
    std::vector<std::string> options;
    mode_t caller_umask;
    mode_t expected;
};

TEST(Pidfile, TheOutputFileIsCreatedWithItsModeUnderTheCallersUmask)
{
    const std::vector<created_mode_case> cases = {
        {{}, 022, 0600},
        {{"-M", "0666"}, 027, 0640},
        {{"--output-file-mode", "u=rw,g=r"}, 0, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default mode" : c.options[1]);
        harness::temp_dir dir;
        harness::run_options run;
        run.working_directory = dir.path;
        const mode_t caller_umask = c.caller_umask;
        run.in_child = [caller_umask] { umask(caller_umask); };
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", "out.log", probe_binary, "report:" + (dir / "report")});
        const auto result = harness::run_sentrel(args, run);
        ASSERT_EQ(result.exit_code(), 0) << result.err;
        EXPECT_EQ(permissions(dir / "out.log"), c.expected);
        const auto fields = harness::wait_for_report(dir / "report");
        ASSERT_FALSE(fields.empty());
        const pid_t supervisor = std::atoi(fields.at("ppid").c_str());
        harness::process_guard guard({supervisor});
        ASSERT_TRUE(harness::wait_for_exit(supervisor));
    }
}

// What stands at a pidfile's path that must not become the pidfile, and
// what must be left as it was.
struct refused_node_case {
    std::string name;
    std::function<void(const harness::temp_dir&)> plant; // puts the node at "x.pid"
    std::string error_text;
    std::string target;         // where a followed link would lead (relative), or empty
    std::string target_content; // what it holds before; empty: it must not appear
};

// Runs sentrel with the planted node as -p or -P and checks the refusal.
void expect_refused(const refused_node_case& c, const std::string& option, const std::string& path = "x.pid")
{
    SCOPED_TRACE(c.name + ", " + option);
    harness::temp_dir dir;
    c.plant(dir);
    // lstat looks at the node itself. With stat a link to a missing file would fail here, and a
    // link to an existing one would be compared by its target.
    struct stat before {}, after {};
    ASSERT_EQ(lstat((dir / path).c_str(), &before), 0);
    harness::run_options run;
    run.working_directory = dir.path;
    const auto result = harness::run_sentrel({option, path, probe_binary, "touch:" + (dir / "ran")}, run);
    // Opening a FIFO just for writing waits for a reader, so a start that blocks on the node is
    // seen here, before its status and message are judged.
    EXPECT_NE(result.status, -1) << "the caller did not return by the deadline and was killed";
    EXPECT_EQ(result.exit_code(), 2);
    const std::string prefix = option == "-p" ? "pidfile" : "ppidfile";
    EXPECT_EQ(result.err, "sentrel: " + prefix + " ``" + path + "'': " + c.error_text + "\n");
    ASSERT_EQ(lstat((dir / path).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the node was replaced";
    // For a dangling link absence is the proof, since creating a file through it would make the
    // target appear. For an existing target the proof is its untouched text, since taking it as a
    // pidfile would replace the content.
    if (!c.target.empty()) {
        if (c.target_content.empty())
            EXPECT_FALSE(harness::file_exists(dir / c.target)) << "the link was followed";
        else
            EXPECT_EQ(harness::read_file(dir / c.target), c.target_content);
    }
    EXPECT_FALSE(harness::file_exists(dir / "ran"));
}

// The link rows expect the text of ELOOP, which open gives under O_NOFOLLOW for a link in the last
// place of the path; the FIFO row expects that of EINVAL.
TEST(Pidfile, ALinkOrANodeThatIsNoRegularFileIsRefusedAndNeverFollowed)
{
    const auto link_to = [](const std::string& target) {
        // target is captured by value because the returned function runs after link_to has
        // returned. ASSERT macros leave the enclosing function without a value, so the planting
        // functions must return void.
        return [target](const harness::temp_dir& dir) {
            ASSERT_EQ(symlink((dir / target).c_str(), (dir / "x.pid").c_str()), 0);
        };
    };
    const std::vector<refused_node_case> cases = {
        {"link to an existing file",
         [&](const harness::temp_dir& dir) {
             harness::write_file(dir / "precious", "precious\n");
             link_to("precious")(dir);
         },
         "Too many levels of symbolic links", "precious", "precious\n"},
        {"link to a missing file", link_to("absent"), "Too many levels of symbolic links", "absent", ""},
        {"FIFO",
         [](const harness::temp_dir& dir) { ASSERT_EQ(mkfifo((dir / "x.pid").c_str(), 0600), 0); },
         "Invalid argument", "", ""},
    };
    for (const auto& c : cases)
        for (const std::string option : {"-p", "-P"})
            expect_refused(c, option);
}

// The link is relative and starts in service, so ../root-only/created leads to root-only/created
// beside it, the path given as target. Following it as root would succeed, so an absent target
// proves the refusal, not a lack of rights.
TEST(Pidfile, ALinkPlantedByWhoeverOwnsTheDirectoryCannotMakeRootCreateAFile)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "needs root: the link must lead where only root may create a file";
    // A service's own directory, writable by the service's user, holds a link
    // into a directory only root may write.
    const refused_node_case c{"link into a root-only directory",
                              [](const harness::temp_dir& dir) {
                                  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
                                  ASSERT_EQ(mkdir((dir / "root-only").c_str(), 0755), 0);
                                  ASSERT_EQ(mkdir((dir / "service").c_str(), 0755), 0);
                                  ASSERT_EQ(chown((dir / "service").c_str(), 4321, 4321), 0);
                                  ASSERT_EQ(symlink("../root-only/created", (dir / "service/x.pid").c_str()), 0);
                                  // lchown changes the link itself; chown would follow it to a
                                  // file that does not exist and fail.
                                  ASSERT_EQ(lchown((dir / "service/x.pid").c_str(), 4321, 4321), 0);
                              },
                              "Too many levels of symbolic links", "root-only/created", ""};
    for (const std::string option : {"-p", "-P"})
        expect_refused(c, option, "service/x.pid");
}

// Refusal applies to the last part of the path alone. Here linked is a directory link in the
// middle, so x.pid must be opened in real, written with this process's id and removed from there.
TEST(Pidfile, ALinkEarlierInThePathIsFollowedAsAnyDirectoryIs)
{
    harness::temp_dir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (dir / "linked").c_str()), 0);
    const std::string path = dir / "linked/x.pid";
    pid_t unused = 0;
    pidfh* handle = pidfile_open(path.c_str(), 0600, &unused);
    ASSERT_NE(handle, nullptr) << std::strerror(errno);
    ASSERT_EQ(pidfile_write(handle), 0);
    EXPECT_EQ(harness::read_file(dir / "real/x.pid"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(pidfile_remove(handle), 0);
    EXPECT_FALSE(harness::file_exists(dir / "real/x.pid"));
}

// The routines themselves, where a second opener is this very process: the
// lock belongs to the open file, so a second open of the same path conflicts.
TEST(Pidfile, ASecondOpenerLearnsTheHoldersIdOrMinusOneBeforeItIsWritten)
{
    harness::temp_dir dir;
    const std::string path = dir / "held.pid";
    pid_t unused = 0;
    // The file is open and locked but has no id written yet, the window in which a second opener
    // can learn nothing better than -1.
    pidfh* held = pidfile_open(path.c_str(), 0600, &unused);
    ASSERT_NE(held, nullptr);

    // errno and holder are preset to values the call must change, so a result left over from
    // before cannot pass.
    pid_t holder = 0;
    errno = 0;
    EXPECT_EQ(pidfile_open(path.c_str(), 0600, &holder), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(holder, -1);

    ASSERT_EQ(pidfile_write(held), 0);
    holder = 0;
    errno = 0;
    EXPECT_EQ(pidfile_open(path.c_str(), 0600, &holder), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(holder, getpid());
    // The failed opens must not have disturbed the first handle: it still owns the file and can
    // remove it.
    EXPECT_EQ(pidfile_remove(held), 0);
    EXPECT_FALSE(harness::file_exists(path));
}

// The handle keeps referring to the file now called moved.pid, while the path leads to a new one.
// Removal has to tell the two apart before unlinking, or it would delete a file it does not own.
TEST(Pidfile, RemovalSparesAFileThatHasSinceTakenTheName)
{
    harness::temp_dir dir;
    const std::string path = dir / "taken.pid";
    pid_t unused = 0;
    pidfh* handle = pidfile_open(path.c_str(), 0600, &unused);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(rename(path.c_str(), (dir / "moved.pid").c_str()), 0);
    harness::write_file(path, "someone else\n");
    pidfile_remove(handle);
    EXPECT_EQ(harness::read_file(path), "someone else\n");
}

} // namespace
