// The examples shipped with the package (examples/), run as written: only
// their paths, their user and the worker command are replaced by the test's
// own. An init script driven through its actions, the systemd units' commands
// run the way systemd runs them (and checked by systemd-analyze where it is
// installed), the container's entrypoint as process 1 of a PID namespace.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <pwd.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using harness::file_exists;
using harness::probe_binary;
using harness::program_result;
using harness::read_file;
using harness::run_program;
using harness::sentrel_binary;
using harness::temp_dir;
using harness::wait_until;

// Reads from the source tree, so the file under test is the one that is shipped. Empty text is
// recorded with EXPECT rather than ASSERT, because a function that returns a value cannot use
// ASSERT; the caller goes on with the empty text.
std::string example(const std::string& name)
{
    const std::string text = read_file((fs::path(harness::source_dir) / "examples" / name).string());
    EXPECT_FALSE(text.empty()) << "examples/" << name;
    return text;
}

std::string current_user()
{
    // getpwuid gives null for a uid without a passwd entry, which is why there is a fallback. The
    // entry lies in static storage that a later lookup may overwrite, so the name is returned as a
    // string of its own.
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "root";
}

// text with each line NAME=... of the table set to NAME=value instead.
std::string with_assignments(const std::string& text, const std::map<std::string, std::string>& values)
{
    std::string result;
    std::map<std::string, bool> found;
    for (const std::string& line : harness::split_lines(text)) {
        const std::string name = line.substr(0, line.find('='));
        // Without a '=' the name above is the whole line, so a bare word "PIDFILE" would match the
        // table; the first test keeps such lines as they are. With PIDFILE set to /b, "PIDFILE=/a"
        // becomes "PIDFILE=/b", while an indented line or one starting with "export " is copied
        // unchanged. Values go in verbatim, so any shell quotes must be part of them.
        if (line.find('=') != std::string::npos && values.count(name)) {
            result += name + "=" + values.at(name) + "\n";
            found[name] = true;
        } else {
            result += line + "\n";
        }
    }
    // found[name] is false for a name no line matched. That fails the test when an example renames
    // a variable, which would otherwise run with the path it ships with.
    for (const auto& [name, value] : values)
        EXPECT_TRUE(found[name]) << "no line " << name << "= to set";
    return result;
}

// The words of a unit file's KEY= setting, its continued lines joined, as
// systemd splits a command line without quotes.
std::vector<std::string> unit_setting(const std::string& unit, const std::string& key)
{
    std::string value;
    bool reading = false;
    for (const std::string& line : harness::split_lines(unit)) {
        // The "=" belongs to the prefix, so ExecStart does not pick up a line such as
        // ExecStartPre=. Once a value is being read, the lines after it are taken whatever they
        // start with.
        if (!reading && line.rfind(key + "=", 0) != 0)
            continue;
        const std::string part = reading ? line : line.substr(key.size() + 1);
        // A trailing backslash means the value goes on in the next line. "ExecStart=/a -x \"
        // followed by "  -y" adds "/a -x " and "  -y", each with a space after it, and so ends as
        // the words /a, -x and -y. The first line without a backslash ends the loop, so a second
        // setting of the same key is not read.
        reading = !part.empty() && part.back() == '\\';
        value += (reading ? part.substr(0, part.size() - 1) : part) + " ";
        if (!reading)
            break;
    }
    // Quotes, variables and % specifiers are expanded by systemd but not here; a unit that starts
    // using them has to fail instead of being run with the wrong words.
    EXPECT_EQ(value.find_first_of("\"'$%"), std::string::npos) << key << " needs more than word splitting";
    std::vector<std::string> words;
    static const std::regex word(R"(\S+)");
    for (auto it = std::sregex_iterator(value.begin(), value.end(), word); it != std::sregex_iterator(); ++it)
        words.push_back(it->str());
    EXPECT_FALSE(words.empty()) << "no " << key << "=";
    return words;
}

// words with each one the table names replaced by its words, and the user
// after -u by the test's own.
std::vector<std::string> replaced(const std::vector<std::string>& words,
                                  const std::map<std::string, std::vector<std::string>>& table)
{
    std::vector<std::string> result;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The user is recognised by the original word before it, and this test comes ahead of the
        // table, so a user name that is also a key is still replaced by the user. Only a separate
        // "-u" counts, not a name joined to it.
        if (i > 0 && words[i - 1] == "-u")
            result.push_back(current_user());
        else if (table.count(words[i]))
            result.insert(result.end(), table.at(words[i]).begin(), table.at(words[i]).end());
        else
            result.push_back(words[i]);
    }
    return result;
}

std::vector<std::string> with_words(std::vector<std::string> words, const std::vector<std::string>& more)
{
    // words is a copy, so the caller's list stays as it was.
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

// ---------------------------------------------------------------------------
// examples/worker.init

TEST(InitScriptExample, StartsTellsReloadsRestartsAndStops)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "the script runs its command as another user (-u), which needs root";
    temp_dir dir;
    const std::string pidfile = dir / "worker-sentrel.pid";
    const std::string child_pidfile = dir / "worker.pid";
    const std::string logfile = dir / "worker.log";
    // Both scripts made from this share their pidfiles and log and differ in DAEMON alone. The
    // script with the missing command can therefore be tried only after the working one has
    // stopped, or its actions would find the other's supervisor.
    const auto script = [&](const std::string& daemon) {
        return with_assignments(example("worker.init"),
                                {{"DAEMON", daemon},
                                 {"DAEMON_ARGS", "\"out:worker-up trap:1:" + (dir / "hups") + " pause\""},
                                 {"RUN_AS", current_user()},
                                 {"SENTREL", sentrel_binary},
                                 {"PIDFILE", pidfile},
                                 {"CHILD_PIDFILE", child_pidfile},
                                 {"LOGFILE", logfile}});
    };
    harness::write_file(dir / "worker", script(probe_binary));
    harness::write_file(dir / "missing", script(dir / "no-such-worker"));
    const auto action = [&](const std::string& name, const std::string& which = "worker") {
        // The script is passed to the shell as an argument, so the written copy needs no execute
        // permission.
        return run_program({"/bin/sh", dir / which, name});
    };
    harness::process_guard guard;

    program_result result = action("start");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const pid_t supervisor = harness::read_pid_file(pidfile);
    const pid_t child = harness::read_pid_file(child_pidfile);
    // Both pids go to the guard before the next ASSERT, which could leave the test at that point.
    guard.add(supervisor);
    guard.add(child);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(wait_until([&] { return read_file(logfile).find("worker-up\n") != std::string::npos; }))
        << read_file(logfile);

    result = action("status");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(harness::matches_with_ages(result.out, "running, pid " + std::to_string(supervisor) + ", child pid " +
                                                           std::to_string(child) + " up <age> s, 0 restarts\n"))
        << result.out;
    // Started already: nothing more is started.
    EXPECT_EQ(action("start").exit_code, 0);
    // An unchanged pid in the file shows that the second start neither replaced the supervisor nor
    // wrote over its pidfile.
    EXPECT_EQ(harness::read_pid_file(pidfile), supervisor);

    // force-reload: SIGHUP to the command alone; reload: the log re-opened.
    EXPECT_EQ(action("force-reload").exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return read_file(dir / "hups") == "1\n"; }));
    // A rename does not disturb a file that is already open, so writing on would fill the renamed
    // one. The old path can exist again only if the log was opened anew.
    fs::rename(logfile, logfile + ".1");
    EXPECT_EQ(action("reload").exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return file_exists(logfile); }));
    EXPECT_TRUE(harness::process_exists(child));

    result = action("restart");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const pid_t restarted = harness::read_pid_file(pidfile);
    guard.add(restarted);
    guard.add(harness::read_pid_file(child_pidfile));
    EXPECT_NE(restarted, supervisor);
    // Checked without waiting, as after the stop below: the action has to return only once the old
    // processes are gone.
    EXPECT_FALSE(harness::process_exists(child));

    EXPECT_EQ(action("stop").exit_code, 0);
    EXPECT_FALSE(harness::process_exists(restarted));
    EXPECT_FALSE(file_exists(pidfile));
    // 3 is the status init scripts use for a program that is not running.
    EXPECT_EQ(action("status").exit_code, 3);
    EXPECT_EQ(action("stop").exit_code, 0) << "stopping what does not run";

    // A command that cannot run fails the start, and nothing is left.
    result = action("start", "missing");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("no-such-worker: No such file or directory"), std::string::npos) << result.err;
    EXPECT_EQ(action("status", "missing").exit_code, 3);

    result = action("frobnicate");
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find("usage: "), std::string::npos);
}

// ---------------------------------------------------------------------------
// examples/worker.service, examples/worker-foreground.service

// systemd's own check of a unit, with the programs it names replaced by
// ones that exist here.
void expect_unit_verified(const std::string& name, const temp_dir& dir)
{
    // Returns quietly where the tool is not installed; the calling test reports that once, as a
    // skip, after its loop.
    const std::string analyze = harness::find_program("systemd-analyze");
    if (analyze.empty())
        return;
    std::string unit = example(name);
    for (const auto& [from, to] : std::map<std::string, std::string>{
             {"/usr/sbin/sentrel", sentrel_binary}, {"/usr/local/bin/worker", probe_binary}, {"/run/", dir.path + "/"}}) {
        // The search resumes behind the inserted text. Starting again from the same place would
        // never end if a replacement contained the text it replaces.
        for (std::size_t at = unit.find(from); at != std::string::npos; at = unit.find(from, at + to.size()))
            unit.replace(at, from.size(), to);
    }
    // The copy keeps the unit's own file name, since systemd tells the type of a unit from its
    // suffix.
    harness::write_file(dir / name, unit);
    const program_result check = run_program({analyze, "verify", "--man=no", dir / name});
    EXPECT_EQ(check.exit_code, 0) << name << ": " << check.err;
    // A warning can come with exit status 0, so the standard error has to be empty as well.
    EXPECT_EQ(check.err, "") << name;
}

TEST(SystemdUnitExamples, OptionsAreSentrelsAndSystemdTakesTheUnits)
{
    temp_dir dir;
    for (const std::string name : {"worker.service", "worker-foreground.service"}) {
        SCOPED_TRACE(name);
        const std::string unit = example(name);
        const std::vector<std::string> start = unit_setting(unit, "ExecStart");
        // Checked on the words as shipped, before any replacement: the path must be the one the
        // package installs.
        ASSERT_EQ(start[0], "/usr/sbin/sentrel");
        harness::expect_accepted_options(start);
        // The newline in front ties the match to the start of a line, so the key inside a comment
        // does not count. A unit without ExecReload= is valid and skips this check.
        if (unit.find("\nExecReload=") != std::string::npos)
            harness::expect_accepted_options(unit_setting(unit, "ExecReload"));
        expect_unit_verified(name, dir);
    }
    // Comes after the loop so that the options of both units are checked even where the test ends
    // up marked as skipped.
    if (harness::find_program("systemd-analyze").empty())
        GTEST_SKIP() << "systemd-analyze is not installed: only the options were checked";
}

// The forking unit's commands as systemd runs them, its lines to a syslog
// receiver of the test's own, and the stop systemd's KillMode=mixed makes:
// SIGTERM to the process in PIDFile.
TEST(SystemdUnitExamples, TheForkingServiceStartsReloadsAndStops)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "the unit runs its command as another user (-u), and its syslog needs a private /dev: root only";
    const std::string unit = example("worker.service");
    temp_dir dir;
    const std::string pidfile = dir / "worker-sentrel.pid";
    const std::map<std::string, std::vector<std::string>> table = {
        {"/usr/sbin/sentrel", {sentrel_binary}},
        {"/usr/local/bin/worker", {probe_binary, "out:worker-up", "trap:1:" + (dir / "hups"), "pause"}},
        {"/run/worker-sentrel.pid", {pidfile}},
        {"/run/worker.pid", {dir / "worker.pid"}},
    };
    // systemd finds the main process through PIDFile, so it must be the very path that the table
    // redirects for the commands.
    ASSERT_EQ(unit_setting(unit, "PIDFile"), std::vector<std::string>{"/run/worker-sentrel.pid"});
    // The private /dev has to be in place before the bind, which would otherwise meet the host's
    // own log socket, and the bind has to come before the start, so that the worker's first line
    // finds a receiver.
    ASSERT_EQ(harness::enter_private_dev(), "");
    const int receiver = harness::bind_datagram_socket("/dev/log");
    ASSERT_NE(receiver, -1);

    const program_result started = run_program(replaced(unit_setting(unit, "ExecStart"), table));
    ASSERT_EQ(started.exit_code, 0) << started.err;
    // The start command returns once the service is in the background, so the pids come from the
    // pidfiles and not from the process that was run.
    const pid_t main_pid = harness::read_pid_file(pidfile);
    const pid_t child = harness::read_pid_file(dir / "worker.pid");
    harness::process_guard guard({main_pid, child});
    ASSERT_TRUE(harness::process_exists(main_pid));
    const std::string line = harness::receive_datagram(receiver);
    EXPECT_NE(line.find(" worker["), std::string::npos) << line;
    EXPECT_NE(line.find("worker-up"), std::string::npos) << line;

    const program_result reloaded = run_program(replaced(unit_setting(unit, "ExecReload"), table));
    EXPECT_EQ(reloaded.exit_code, 0) << reloaded.err;
    EXPECT_TRUE(wait_until([&] { return read_file(dir / "hups") == "1\n"; }));

    ASSERT_EQ(kill(main_pid, SIGTERM), 0);
    // The test signals only the supervisor; the child's end shows that the stop reached it too.
    EXPECT_TRUE(wait_until([&] { return !harness::process_exists(main_pid) && !harness::process_exists(child); }));
    EXPECT_FALSE(file_exists(pidfile));
    close(receiver);
}

// The foreground unit's command: lines on its standard output (the journal),
// a signal sent to the main process (systemctl kill) passed on to the
// worker, and 0 after systemd's stop, so Restart=on-failure does not
// restart it.
TEST(SystemdUnitExamples, TheForegroundServiceEndsWithZeroAfterItsStop)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "the unit runs its command as another user (-u), which needs root";
    temp_dir dir;
    const std::string hups = harness::writable_by_all(dir, "hups");
    ASSERT_FALSE(hups.empty());
    const std::vector<std::string> command =
        replaced(unit_setting(example("worker-foreground.service"), "ExecStart"),
                 {{"/usr/sbin/sentrel", {sentrel_binary}},
                  {"/usr/local/bin/worker", {probe_binary, "trap:1:" + (hups + "/got"), "out:worker-up", "pause"}}});
    harness::run_options options;
    options.stdout_path = dir / "journal";
    // Spawned without waiting, since the command stays in the foreground: this pid is the main
    // process systemd would signal.
    const pid_t main_pid = harness::spawn(command, options);
    harness::process_guard guard({main_pid});
    ASSERT_TRUE(wait_until([&] { return read_file(dir / "journal") == "worker-up\n"; })) << read_file(dir / "journal");
    ASSERT_EQ(kill(main_pid, SIGHUP), 0);
    EXPECT_TRUE(wait_until([&] { return read_file(hups + "/got") == "1\n"; })) << "SIGHUP was not passed on";
    ASSERT_EQ(kill(main_pid, SIGTERM), 0);
    // Exit status 0 is required, which an end by the SIGTERM itself would not satisfy.
    EXPECT_TRUE(harness::exited_with(harness::wait_for_exit(main_pid), 0));
}

// ---------------------------------------------------------------------------
// examples/Dockerfile

TEST(ContainerExample, TheEntrypointIsProcessOneAndStopsWithZero)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "a new PID namespace needs root";
    const std::string unshare = harness::find_program("unshare");
    if (unshare.empty())
        GTEST_SKIP() << "unshare is not installed (Debian package util-linux)";
    const std::string dockerfile = example("Dockerfile");
    std::smatch match;
    // Takes only the JSON form of ENTRYPOINT, on one line. The shell form would put a shell in the
    // place of process 1.
    ASSERT_TRUE(std::regex_search(dockerfile, match, std::regex(R"(\nENTRYPOINT \[(.*)\]\n)")));
    const std::string list = match[1].str();
    std::vector<std::string> entrypoint;
    // Matches one quoted string without escapes, followed by a comma and a space or by the end:
    // "a", "-b" gives a and -b.
    static const std::regex item(R"("([^"\\]*)\"(?:, |$))");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it)
        entrypoint.push_back((*it)[1].str());
    ASSERT_FALSE(entrypoint.empty());
    harness::expect_accepted_options(entrypoint);

    temp_dir dir;
    const std::vector<std::string> command =
        replaced(entrypoint, {{"/usr/sbin/sentrel", {sentrel_binary}},
                              {"/usr/local/bin/worker",
                               {probe_binary, "trap:1:" + (dir / "hups"), "report:" + (dir / "report"), "out:worker-up",
                                "pause"}}});
    harness::run_options options;
    options.stdout_path = dir / "container.out";
    // A new PID namespace holds only the children of the process that asks for it, hence -f:
    // unshare forks, and its child becomes process 1. So outer is unshare itself, waiting outside.
    const pid_t outer = harness::spawn(with_words({unshare, "-p", "-f"}, command), options);
    harness::process_guard guard({outer});
    // This is the pid of process 1 as the test's own namespace numbers it, which is what kill
    // needs here. The pids in the report are the ones seen inside.
    const pid_t init = harness::wait_for_child_of(outer);
    ASSERT_GT(init, 0);
    guard.add(init);
    const auto report = harness::wait_for_report(dir / "report");
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.at("ppid"), "1") << "sentrel is not process 1 with the worker its child";
    EXPECT_NE(report.at("pid"), "1");
    EXPECT_TRUE(wait_until([&] { return read_file(dir / "container.out") == "worker-up\n"; }))
        << read_file(dir / "container.out");
    // docker kill -s HUP: the kernel would drop it for a process 1 without a handler.
    ASSERT_EQ(kill(init, SIGHUP), 0);
    EXPECT_TRUE(wait_until([&] { return read_file(dir / "hups") == "1\n"; })) << "SIGHUP was not passed on";
    ASSERT_EQ(kill(init, SIGTERM), 0);
    // unshare passes on the exit status of the child it forked, so 0 from outer means that process
    // 1 ended with 0.
    EXPECT_TRUE(harness::exited_with(harness::wait_for_exit(outer), 0));
}

} // namespace
