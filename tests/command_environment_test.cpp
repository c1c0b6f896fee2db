// The command's environment as the command sees it: what it inherits or
// starts from, the user's variables, env files, --env and --unset-env in
// their order, in both forms; bad files at the first start and at a
// restart; a secrets file only root can read, given to a command run as
// another user.
#include "harness.h"

#include <gtest/gtest.h>

#include <map>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "launch/environment.h"

namespace {

using harness::probe_binary;

// Stands in the expected values for a variable the command must not have; one that really held
// this text could not be told from a missing one.
constexpr const char* unset = "(unset)";

// Plain: the detached process becomes the command; supervised: a child of
// a supervisor that relays to a file.
const std::vector<std::string> forms[] = {{}, {"-o", "OUT"}};

std::string form_name(const std::vector<std::string>& form)
{
    return form.empty() ? "plain" : "supervised";
}

// One row of the table. The variables named in expected are compared and the others are not looked
// at, so a row that must rule one out names it with unset.
struct environment_case {
    const char* name;
    std::vector<std::string> caller;                    // the caller's extra variables
    std::map<std::string, std::string> files;           // name in the run's directory -> content
    std::vector<std::string> options;                   // FILE:name stands for that file's path
    std::map<std::string, std::string> expected;        // variable -> value, or unset
    bool needs_root = false;
};

std::vector<std::string> with_files(const std::vector<std::string>& options, const harness::temp_dir& dir)
{
    std::vector<std::string> result;
    for (std::string option : options) {
        // For a directory /tmp/x, "--env-file=-FILE:env" becomes "--env-file=-/tmp/x/env": what
        // precedes the marker is kept, the 5 characters of "FILE:" go, and the rest is the file's
        // name. Options without the marker pass through unchanged.
        const auto at = option.find("FILE:");
        if (at != std::string::npos)
            option = option.substr(0, at) + (dir / option.substr(at + 5));
        result.push_back(option);
    }
    return result;
}

// The variables the command reported, its detached process ended.
std::map<std::string, std::string> run_and_report(const std::vector<std::string>& form,
                                                  const std::vector<std::string>& options,
                                                  const harness::run_options& run, const harness::temp_dir& dir)
{
    const std::string report = dir / "environ";
    std::vector<std::string> args = harness::with_placeholder(form, "OUT", dir / "out");
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {probe_binary, "environ:" + report, "exit:0"});
    const auto result = harness::run_sentrel(args, run);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.err, "");
    // run_sentrel() returns when the caller ends, while the command runs detached, so its report
    // has to be waited for. The wait for the detached process lets the directory go without that
    // process still using it. The checks are EXPECT because ASSERT can't be used in a function
    // that returns a value.
    const auto fields = harness::wait_for_report(report);
    EXPECT_TRUE(harness::wait_for_detached_exit(result.detached));
    return fields;
}

TEST(CommandEnvironment, BuildsInOrderInheritedOrClearedUserFilesEnvThenUnset)
{
    // Taken from the program's own header, so the test follows the constant instead of repeating
    // its value.
    const std::string standard_path = ENV_STANDARD_PATH;
    // The rows that give --env or --unset-env ahead of --env-file show that the kind of option
    // decides, not its place; among files the later one wins. In the file syntax row HOME is
    // /caller so that an expanded $HOME would show, and the report gives the line break in D as a
    // backslash and an n.
    const std::vector<environment_case> cases = {
        {"inherited as it is without options", {"KEPT=caller", "HOME=/caller"}, {}, {},
         {{"KEPT", "caller"}, {"HOME", "/caller"}}},
        {"a file overrides the caller",
         {"A=caller", "B=caller"},
         {{"env", "A=file\n"}},
         {"--env-file=FILE:env"},
         {{"A", "file"}, {"B", "caller"}}},
        {"a later file overrides an earlier one",
         {},
         {{"one", "A=one\nB=one\n"}, {"two", "A=two\n"}},
         {"--env-file=FILE:one", "--env-file", "FILE:two"},
         {{"A", "two"}, {"B", "one"}}},
        {"--env overrides every file, whatever the options' order",
         {},
         {{"env", "A=file\n"}},
         {"--env=A=option", "--env-file=FILE:env", "--env", "B=x=y"},
         {{"A", "option"}, {"B", "x=y"}}},
        {"--unset-env comes last, over files, --env and the caller",
         {"C=caller"},
         {{"env", "A=file\n"}},
         {"--unset-env=A", "--env-file=FILE:env", "--env=B=option", "--unset-env=B", "--unset-env=C",
          "--unset-env=NEVER_SET"},
         {{"A", unset}, {"B", unset}, {"C", unset}}},
        {"an optional file that does not exist is skipped",
         {},
         {{"env", "A=file\n"}},
         {"--env-file=-FILE:missing", "--env-file=-FILE:env"},
         {{"A", "file"}}},
        {"file syntax: export, quotes, comments, # in a value, nothing expanded",
         {"HOME=/caller"},
         {{"env", "# comment\n; comment\n\n  export A=plain value  # kept\nB='single $HOME'\n"
                  "C=\"double \\\"q\\\" \\$HOME\"\nD=\"two\nlines\"\nE=\nA2=$HOME\nPW = s3cr3t #42\n"}},
         {"--env-file=FILE:env"},
         {{"A", "plain value  # kept"},
          {"PW", "s3cr3t #42"},
          {"B", "single $HOME"},
          {"C", "double \"q\" $HOME"},
          {"D", "two\\nlines"},
          {"E", ""},
          {"A2", "$HOME"}}},
        {"--clear-env keeps only a standard PATH, then adds files and --env",
         {"KEPT=caller", "PATH=/caller/bin"},
         {{"env", "A=file\n"}},
         {"--clear-env", "--env-file=FILE:env", "--env=B=option"},
         {{"KEPT", unset}, {"HOME", unset}, {"PATH", standard_path}, {"A", "file"}, {"B", "option"}}},
        {"-u's variables come after the clearing and before files and --env",
         {"KEPT=caller", "USER=caller"},
         {{"env", "HOME=/from/file\n"}},
         {"-u", "root", "--clear-env", "--env-file=FILE:env", "--env=SHELL=/from/option"},
         {{"KEPT", unset}, {"USER", "root"}, {"LOGNAME", "root"}, {"HOME", "/from/file"},
          {"SHELL", "/from/option"}, {"PATH", standard_path}},
         true},
    };
    for (const auto& form : forms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " (" + form_name(form) + ")");
            // Passes over this row alone: GTEST_SKIP() would return from the test and lose the
            // remaining rows and forms.
            if (c.needs_root && !harness::running_as_root()) {
                std::cout << "skipped without root (-u needs it): " << c.name << "\n";
                continue;
            }
            harness::temp_dir dir;
            for (const auto& [name, content] : c.files)
                harness::write_file(dir / name, content);
            harness::run_options run;
            run.environment = c.caller;
            const auto seen = run_and_report(form, with_files(c.options, dir), run, dir);
            // Needed before the loop: with an empty report, an expected unset would pass for a
            // command that never ran.
            ASSERT_FALSE(seen.empty()) << "the command did not report";
            for (const auto& [name, value] : c.expected) {
                const auto found = seen.find(name);
                EXPECT_EQ(found == seen.end() ? unset : found->second, value) << name;
            }
        }
    }
}

struct bad_file_case {
    const char* name;
    std::string content; // of "env"
    std::string option;  // FILE:name stands for that file's path
    std::string message; // after "sentrel: " and the file's path
};

TEST(CommandEnvironment, ABadFileAtTheFirstStartEndsTheCallerWithStatus1HavingMadeNothing)
{
    const std::vector<bad_file_case> cases = {
        {"unterminated quote, named by its opening line", "A=1\n\nB=\"open\nstill open\n", "--env-file=FILE:env",
         ":3: unterminated quote"},
        {"a bad name", "# fine\nA=1\n2B=x\n", "--env-file=FILE:env", ":3: invalid variable name"},
        {"text after a closing quote", "A='x' y\n", "--env-file=FILE:env", ":1: text after the closing quote"},
        {"a missing file", "", "--env-file=FILE:missing", ": No such file or directory"},
        {"a directory, even optional", "", "--env-file=-FILE:subdir", ": not a regular file"},
    };
    for (const auto& form : forms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " (" + form_name(form) + ")");
            harness::temp_dir dir;
            harness::write_file(dir / "env", c.content);
            ASSERT_EQ(mkdir((dir / "subdir").c_str(), 0755), 0);
            const std::string path = with_files({c.option}, dir)[0];
            // path holds the whole option, such as --env-file=-/tmp/x/subdir; cutting it at the
            // directory leaves the file name as the message shows it.
            const std::string file = path.substr(path.find(dir.path));
            std::vector<std::string> args = harness::with_placeholder(form, "OUT", dir / "out");
            args.insert(args.end(), {"-p", dir / "child.pid", path, probe_binary, "touch:" + (dir / "ran")});
            const auto result = harness::run_sentrel(args);
            EXPECT_EQ(result.exit_code(), 1);
            EXPECT_EQ(result.err, "sentrel: " + file + c.message + "\n");
            // The files are read before anything is made, so a failed start leaves no output file,
            // no child pidfile and no trace of the command. In the plain form no option names out,
            // so there the other checks carry the weight.
            EXPECT_FALSE(harness::file_exists(dir / "out"));
            EXPECT_FALSE(harness::file_exists(dir / "child.pid"));
            EXPECT_FALSE(harness::file_exists(dir / "ran"));
            EXPECT_TRUE(harness::end_children_of_test().empty()) << "a process was detached although the start failed";
        }
    }
}

TEST(CommandEnvironment, ALineWithoutEqualsIsSkippedWithAWarningNamingFileAndLine)
{
    for (const auto& form : forms) {
        SCOPED_TRACE(form_name(form));
        harness::temp_dir dir;
        harness::write_file(dir / "env", "A=1\nJUST_A_NAME\nB=2\nstray words\n");
        std::vector<std::string> args = harness::with_placeholder(form, "OUT", dir / "out");
        args.insert(args.end(), {"--env-file=" + (dir / "env"), probe_binary, "environ:" + (dir / "environ"), "exit:0"});
        const auto result = harness::run_sentrel(args);
        EXPECT_EQ(result.exit_code(), 0);
        EXPECT_EQ(result.err, "sentrel: " + (dir / "env") + ":2: line without =, skipped\nsentrel: " + (dir / "env") +
                                  ":4: line without =, skipped\n");
        const auto seen = harness::wait_for_report(dir / "environ");
        EXPECT_EQ(seen.count("JUST_A_NAME"), 0u);
        EXPECT_EQ(seen.at("A"), "1");
        EXPECT_EQ(seen.at("B"), "2");
        EXPECT_TRUE(harness::wait_for_detached_exit(result.detached));
    }
}

// The stamp step adds a line per run, so on its file this is the number of runs that got as far as
// that step.
std::size_t line_count(const std::string& path)
{
    return harness::split_lines(harness::read_file(path)).size();
}

// Files are read again before every restart: one that went bad fails that
// run (no child, a warning naming file and line), counts as a restart, and
// the supervisor carries on to the next run, which sees the file repaired.
TEST(CommandEnvironment, AFileGoneBadAtARestartFailsThatRunAndTheSupervisorCarriesOn)
{
    harness::temp_dir dir;
    const std::string env = dir / "env";
    const std::string runs = dir / "runs";
    const std::string go = dir / "go";
    const std::string report = dir / "environ";
    const std::string err = dir / "supervisor.err";
    harness::write_file(env, "STAGE=first\n");
    harness::run_options options;
    // The supervisor outlives the caller, so its warnings at restarts go to a file the test can
    // read while it runs.
    options.stderr_path = err;
    // The order of the steps carries the test. environ comes before stamp, so once a new line is
    // in runs, that run's report is written; wait-file comes after both and holds the first run
    // until the test has changed the env file. go stays in place, so a later run is not held
    // there.
    const auto result = harness::run_sentrel({"-r", "-C", "2", "-P", dir / "supervisor.pid", "--env-file=" + env,
                                              probe_binary, "environ:" + report, "stamp:" + runs, "wait-file:" + go,
                                              "exit:0"},
                                             options);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const pid_t supervisor = harness::read_pid_file(dir / "supervisor.pid");
    ASSERT_GT(supervisor, 0);
    harness::process_guard guard({supervisor});
    ASSERT_TRUE(harness::wait_until([&] { return line_count(runs) == 1; }));
    EXPECT_EQ(harness::wait_for_report(report)["STAGE"], "first");

    harness::write_file(env, "STAGE=second\nSTAGE='broken\n");
    harness::write_file(go, "");
    const std::string warning = "sentrel: " + env + ":2: unterminated quote\n";
    ASSERT_TRUE(harness::wait_until([&] { return harness::read_file(err) == warning; })) << harness::read_file(err);
    EXPECT_EQ(line_count(runs), 1u) << "a child was started with a bad file";
    EXPECT_TRUE(harness::process_exists(supervisor));

    harness::write_file(env, "STAGE=third\n");
    ASSERT_TRUE(harness::wait_until([&] { return line_count(runs) == 2; }));
    // The failed run was the first of the two restarts: this one is the last.
    const auto status = harness::wait_for_exit(supervisor);
    // -C 2 allows two restarts. The first run stamps once, restart 1 fails on the bad file and
    // stamps nothing, restart 2 stamps again and uses up the limit, so the supervisor ends with
    // status 1 and runs has 2 lines.
    ASSERT_TRUE(status);
    EXPECT_TRUE(harness::exited_with(status, 1));
    EXPECT_EQ(harness::wait_for_report(report)["STAGE"], "third");
    EXPECT_EQ(harness::read_file(err), warning);
}

// With -c the supervisor works in /, yet a relative file, optional or not,
// is read again at every restart where the caller meant it: neither a run
// without a child nor one without the file's variables.
TEST(CommandEnvironment, ARelativeFileIsFoundAtEveryRestartWithC)
{
    // The optional spelling needs its own check: a file looked for in / would be skipped without a
    // word, both runs would succeed, and the missing STAGE alone would tell.
    for (const char* option : {"--env-file=app.env", "--env-file=-app.env"}) {
        SCOPED_TRACE(option);
        harness::temp_dir dir;
        harness::write_file(dir / "app.env", "STAGE=relative\n");
        const std::string runs = dir / "runs";
        const auto run = harness::run_supervised_to_end(dir, {"-c", "-r", "-C", "1", option},
                                                        {"stamp:" + runs, "environ:" + (dir / "environ")});
        ASSERT_EQ(run.caller.exit_code(), 0) << run.caller.err;
        EXPECT_TRUE(harness::exited_with(run.supervisor_status, 1));
        // -C 1 gives the first run and one restart, so two stamps. The report read next is then
        // the restart's, written over that of the first run.
        EXPECT_EQ(line_count(runs), 2u);
        EXPECT_EQ(harness::wait_for_report(dir / "environ")["STAGE"], "relative");
        EXPECT_EQ(harness::read_file(dir / "caller.err"), "");
    }
}

// The supervisor (or, plain, the process before detaching) reads the file
// as root; the command, run as nobody, could not.
TEST(CommandEnvironment, ASecretsFileOnlyRootCanReadReachesACommandRunAsAnotherUser)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "a file only root reads and a command run as another user need root";
    // The entry lives in static storage: it is not freed here, and a later passwd lookup may
    // overwrite it.
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "this host has no user nobody";
    for (const auto& form : forms) {
        SCOPED_TRACE(form_name(form));
        harness::temp_dir dir;
        // The probe runs as nobody and has to write both reports, which it could not do in a
        // directory that root alone may write to.
        const std::string shared = harness::writable_by_all(dir, "shared");
        ASSERT_FALSE(shared.empty());
        const std::string secrets = dir / "secrets";
        harness::write_file(secrets, "DB_PASSWORD='s3cret value'\n");
        // Owner root and mode 0600 together keep nobody out, so a value that arrives must have
        // been read with root's rights.
        ASSERT_EQ(chown(secrets.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(secrets.c_str(), 0600), 0);
        const std::string report = shared + "/environ";
        const std::string access_report = shared + "/access";
        std::vector<std::string> args = harness::with_placeholder(form, "OUT", dir / "out");
        args.insert(args.end(), {"-u", "nobody", "--env-file=" + secrets, probe_binary, "environ:" + report,
                                 "report:" + access_report, "exit:0"});
        const auto result = harness::run_sentrel(args);
        ASSERT_EQ(result.exit_code(), 0) << result.err;
        auto seen = harness::wait_for_report(report);
        const auto who = harness::wait_for_report(access_report);
        EXPECT_TRUE(harness::wait_for_detached_exit(result.detached));
        EXPECT_EQ(seen["DB_PASSWORD"], "s3cret value");
        EXPECT_EQ(seen["USER"], "nobody");
        ASSERT_FALSE(who.empty());
        const std::string uid = std::to_string(nobody->pw_uid);
        // Real, effective, saved and file system uid, in the layout of the Uid line of
        // /proc/PID/status. All four must be nobody's: for uid 65534 the text is that number four
        // times with tabs between. One left at 0 could mean that the command still had a way to
        // root's rights.
        EXPECT_EQ(who.at("uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    }
}

} // namespace
