// The README's recipes ("Choosing options"), run as written: only the
// paths, the user and the worker are the test's own. Every other command
// block of the README is checked for options the program takes, and its
// option tables against the option table.
#include "harness.h"

#include <gtest/gtest.h>

#include "options/option_table.h"

#include <csignal>
#include <filesystem>
#include <linux/capability.h>
#include <map>
#include <pwd.h>
#include <regex>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using harness::file_exists;
using harness::probe_binary;
using harness::program_result;
using harness::read_file;
using harness::temp_dir;
using harness::wait_until;

// A fenced block of the README, under the nearest heading above it.
struct code_block {
    std::string heading;  // "Run a service under an init script"
    std::string language; // "sh", "ini", ... or empty
    std::string text;
};

std::vector<code_block> readme_blocks()
{
    std::vector<code_block> blocks;
    std::string heading;
    code_block* open = nullptr;
    const std::string readme = read_file((fs::path(harness::source_dir) / "README.md").string());
    for (const std::string& line : harness::split_lines(readme)) {
        if (line.rfind("```", 0) == 0) {
            if (open != nullptr) {
                open = nullptr;
            } else {
                blocks.push_back({heading, line.substr(3), ""});
                open = &blocks.back();
            }
        } else if (open != nullptr) {
            open->text += line + "\n";
        } else if (line.rfind("#", 0) == 0) {
            heading = line.substr(line.find(' ') + 1);
        }
    }
    EXPECT_EQ(open, nullptr) << "a block is not closed";
    return blocks;
}

// The blocks under heading, in order.
std::vector<code_block> blocks_under(const std::string& heading)
{
    std::vector<code_block> found;
    for (const code_block& block : readme_blocks())
        if (block.heading == heading)
            found.push_back(block);
    EXPECT_FALSE(found.empty()) << "no block under " << heading;
    return found;
}

// A shell block's commands, each with its continued lines joined.
std::vector<std::string> commands_of(const std::string& text)
{
    std::vector<std::string> commands;
    std::string joined;
    for (const std::string& line : harness::split_lines(text)) {
        const bool continued = !line.empty() && line.back() == '\\';
        joined += continued ? line.substr(0, line.size() - 1) : line;
        if (!continued && !joined.empty()) {
            commands.push_back(joined);
            joined.clear();
        }
    }
    return commands;
}

std::vector<std::string> words_of(const std::string& command)
{
    std::vector<std::string> words;
    static const std::regex word(R"(\S+)");
    for (auto it = std::sregex_iterator(command.begin(), command.end(), word); it != std::sregex_iterator(); ++it)
        words.push_back(it->str());
    return words;
}

std::string current_user()
{
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "root";
}

std::string replaced_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A recipe's place on the test's machine: its directory holds what the
// README's paths name (run/, log/, etc/worker/), the worker (a script that
// runs the probe with the test's steps) and bin/sentrel, the built binary,
// first on the PATH the recipe's commands run with.
struct recipe_place {
    temp_dir dir;
    std::string worker = dir / "worker";

    recipe_place()
    {
        for (const char* sub : {"bin", "run", "log", "etc"})
            fs::create_directory(dir / sub);
        fs::create_symlink(harness::sentrel_binary, dir / "bin/sentrel");
    }

    // The worker runs the probe with steps (or another program with its
    // arguments).
    void worker_does(const std::vector<std::string>& steps, const std::string& program = probe_binary) const
    {
        std::string script = "#!/bin/sh\nexec " + program;
        for (const std::string& step : steps)
            script += " '" + step + "'";
        harness::write_file(worker, script + "\n");
        fs::permissions(worker, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }

    // text with the README's paths and user replaced by the test's.
    std::string local(const std::string& text, const std::string& worker_path = "") const
    {
        std::string result = replaced_all(text, "/usr/local/bin/worker", worker_path.empty() ? worker : worker_path);
        result = replaced_all(result, "/var/log/", dir / "log/");
        result = replaced_all(result, "/run/", dir / "run/");
        result = replaced_all(result, "/etc/worker", dir / "etc/worker");
        return replaced_all(result, " -u worker ", " -u " + current_user() + " ");
    }

    std::string pidfile() const { return dir / "run/worker-sentrel.pid"; }
    std::string log() const { return dir / "log/worker.log"; }

    // The command (already local) run by sh as a script or an init system
    // would, with the environment's extra entries; in_child runs before sh.
    // The process sentrel detached, if any, is the test's child then.
    struct command_run {
        int exit_code = -1;
        std::string out;
        std::string err;
        pid_t detached = -1;
    };
    command_run run(const std::string& command, const std::vector<std::string>& environment = {},
                    const std::function<void()>& in_child = {}) const
    {
        const std::vector<pid_t> before = harness::children_of_test();
        harness::run_options options;
        options.stdout_path = dir / "command.out";
        options.stderr_path = dir / "command.err";
        options.environment = environment;
        options.environment.push_back("PATH=" + (dir / "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin");
        options.in_child = in_child;
        unlink(options.stdout_path.c_str());
        unlink(options.stderr_path.c_str());
        const pid_t pid = harness::spawn({"/bin/sh", "-c", command}, options);
        command_run result;
        const auto status = harness::wait_for_exit(pid);
        if (!status)
            harness::kill_and_reap(pid);
        else if (WIFEXITED(*status))
            result.exit_code = WEXITSTATUS(*status);
        result.out = read_file(options.stdout_path);
        result.err = read_file(options.stderr_path);
        result.detached = harness::detached_since(before);
        return result;
    }
};

std::string skip_unless_root()
{
    return harness::running_as_root() ? "" : "the recipe runs its worker as another user (-u), which needs root";
}

// ---------------------------------------------------------------------------
// Every block

// Each command block is one the suite knows: a recipe it runs below, or a
// block whose sentrel commands use only options the program takes, with -f
// and --wait-start on every start (the caller's status is what a script
// acts on).
TEST(Readme, EveryStartInACommandBlockTakesItsStatusFromTheStart)
{
    std::size_t starts = 0;
    for (const code_block& block : readme_blocks()) {
        if (block.language != "sh" || block.heading == "Quick start")
            continue;
        for (const std::string& command : commands_of(block.text)) {
            const std::vector<std::string> words = words_of(command);
            if (words[0] != "sentrel")
                continue;
            SCOPED_TRACE(block.heading + ": " + command);
            harness::expect_accepted_options(words);
            if (words[1] == "--status" || words[1] == "--stop" || words[1].rfind("--signal=", 0) == 0)
                continue;
            ++starts;
            EXPECT_NE(command.find(" -f "), std::string::npos);
            EXPECT_NE(command.find(" --wait-start"), std::string::npos);
        }
    }
    EXPECT_GE(starts, 6u);
}

// The options by group, with whether each asks for a supervisor, as the
// option table has them.
TEST(Readme, OptionTablesAreTheParsersByGroup)
{
    std::map<std::string, std::pair<std::string, bool>> readme;
    std::string heading;
    bool in_usage = false;
    static const std::regex row(R"(^\| (`(-[A-Za-z])[^`]*`)? *\| `(--[a-z-]+)[^`]*` \| ([a-z]+) \|)");
    const std::string text = read_file((fs::path(harness::source_dir) / "README.md").string());
    for (const std::string& line : harness::split_lines(text)) {
        if (line.rfind("## ", 0) == 0)
            in_usage = line == "## Usage";
        if (!in_usage)
            continue;
        if (line.rfind("### ", 0) == 0)
            heading = line.substr(4);
        std::smatch match;
        if (!std::regex_search(line, match, row))
            continue;
        const std::pair<std::string, bool> place{heading, match[4].str() == "yes"};
        EXPECT_TRUE(match[4].str() == "yes" || match[4].str() == "no") << line;
        if (match[2].matched)
            readme[match[2].str()] = place;
        EXPECT_EQ(readme.count(match[3].str()), 0u) << match[3].str() << " is listed twice";
        readme[match[3].str()] = place;
    }
    std::map<std::string, std::pair<std::string, bool>> table;
    for (const option_row& row : option_table()) {
        if (row.group == GROUP_GENERAL)
            continue;
        const std::pair<std::string, bool> place{option_group_title(row.group), (row.switches & SUPERVISED) != 0};
        if (row.short_name != 0)
            table[std::string{'-', static_cast<char>(row.short_name)}] = place;
        table[std::string("--") + row.long_name] = place;
    }
    EXPECT_EQ(readme, table);
}

// ---------------------------------------------------------------------------
// Run a service under an init script

TEST(Readme, InitScriptRecipeStartsTellsSignalsAndStops)
{
    if (const std::string reason = skip_unless_root(); !reason.empty())
        GTEST_SKIP() << reason;
    recipe_place recipe;
    recipe.worker_does({"out:worker-up", "trap:1:" + (recipe.dir / "hups"), "pause"});
    const std::vector<std::string> commands = commands_of(blocks_under("Run a service under an init script")[0].text);
    ASSERT_EQ(commands.size(), 4u);

    auto result = recipe.run(recipe.local(commands[0]));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const pid_t supervisor = harness::read_pid_file(recipe.pidfile());
    const pid_t child = harness::read_pid_file(recipe.dir / "run/worker.pid");
    harness::process_guard guard({supervisor, child});
    ASSERT_GT(child, 0);
    EXPECT_TRUE(wait_until([&] { return read_file(recipe.log()).find("worker-up\n") != std::string::npos; }))
        << read_file(recipe.log());
    EXPECT_NE(read_file(recipe.log()).find("] started\n"), std::string::npos) << "no event line";

    result = recipe.run(recipe.local(commands[1]));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(harness::matches_with_ages(result.out, "running, pid " + std::to_string(supervisor) + ", child pid " +
                                                           std::to_string(child) + " up <age> s, 0 restarts\n"))
        << result.out;

    result = recipe.run(recipe.local(commands[2]));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(wait_until([&] { return read_file(recipe.dir / "hups") == "1\n"; }));

    result = recipe.run(recipe.local(commands[3]));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(harness::process_exists(supervisor));
    EXPECT_FALSE(harness::process_exists(child));
    EXPECT_FALSE(file_exists(recipe.pidfile()));
    EXPECT_EQ(recipe.run(recipe.local(commands[1])).exit_code, 3);
}

// The start's status is the command's: one that is not there fails it, and
// nothing is left running.
TEST(Readme, InitScriptRecipeFailsTheStartOfAWorkerThatIsNotThere)
{
    if (const std::string reason = skip_unless_root(); !reason.empty())
        GTEST_SKIP() << reason;
    recipe_place recipe;
    recipe.worker_does({"pause"});
    const std::string start = commands_of(blocks_under("Run a service under an init script")[0].text)[0];
    const auto result = recipe.run(recipe.local(start, recipe.dir / "no-such-worker"));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("no-such-worker: No such file or directory"), std::string::npos) << result.err;
    EXPECT_FALSE(file_exists(recipe.pidfile()));
    EXPECT_TRUE(harness::exited_with(harness::wait_for_detached_exit(result.detached), 1));
    EXPECT_TRUE(harness::end_children_of_test().empty()) << "the failed start left a process behind";
}

// ---------------------------------------------------------------------------
// Run it under systemd; run it in a container

// The README shows these as examples/ has them, where examples_test runs
// them: the unit's lines in their order, the ENTRYPOINT line whole.
TEST(Readme, SystemdAndContainerRecipesAreTheExamplesTheSuiteRuns)
{
    const auto example = [](const std::string& name) {
        return read_file((fs::path(harness::source_dir) / "examples" / name).string());
    };
    const code_block unit = blocks_under("Run it under systemd")[0];
    EXPECT_EQ(unit.language, "ini");
    const std::string service = example("worker-foreground.service");
    const std::size_t at = service.find(unit.text);
    EXPECT_NE(at, std::string::npos) << "the unit is not examples/worker-foreground.service's:\n" << unit.text;
    EXPECT_TRUE(at == 0 || service[at - 1] == '\n');

    const code_block container = blocks_under("Run it in a container")[0];
    EXPECT_EQ(container.language, "dockerfile");
    ASSERT_EQ(harness::split_lines(container.text).size(), 1u);
    EXPECT_NE(("\n" + example("Dockerfile")).find("\n" + container.text), std::string::npos)
        << "not the ENTRYPOINT of examples/Dockerfile: " << container.text;
}

// ---------------------------------------------------------------------------
// Restart a server without refusing a connection

// A worker that takes its socket as socket-activated servers do, killed
// three times while a client keeps connecting: every connection is
// answered, by the next run, none refused; the JSON status counts the
// restarts; the socket file goes with the supervisor.
TEST(Readme, HeldSocketRecipeRestartsTheServerWithoutARefusedConnection)
{
    recipe_place recipe;
    recipe.worker_does({"serve"}, harness::listen_server_binary);
    const std::vector<std::string> commands =
        commands_of(blocks_under("Restart a server without refusing a connection")[0].text);
    ASSERT_EQ(commands.size(), 2u);
    const std::string address = "unix:" + (recipe.dir / "run/worker.sock");
    ASSERT_NE(commands[0].find("--listen=unix:/run/worker.sock"), std::string::npos);

    const auto started = recipe.run(recipe.local(commands[0]));
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const pid_t supervisor = harness::read_pid_file(recipe.pidfile());
    harness::process_guard guard({supervisor});
    int refused = 0;
    const auto answer = [&] {
        pid_t server = -1;
        wait_until([&] {
            server = harness::ask(address);
            refused += server == -1 && (errno == ECONNREFUSED || errno == ENOENT);
            return server > 0;
        });
        guard.add(server);
        return server;
    };
    std::vector<pid_t> servers{answer()};
    for (int restart = 0; restart < 3; ++restart) {
        ASSERT_GT(servers.back(), 0);
        ASSERT_EQ(kill(servers.back(), SIGKILL), 0);
        servers.push_back(answer());
        EXPECT_NE(servers.back(), servers[servers.size() - 2]) << "answered by the run that was killed";
    }
    EXPECT_EQ(refused, 0);

    const auto status = recipe.run(recipe.local(commands[1]));
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_TRUE(harness::matches_with_ages(status.out, "{\"running\":true,\"pid\":" + std::to_string(supervisor) +
                                                           ",\"child_pid\":" + std::to_string(servers.back()) +
                                                           ",\"child_uptime_s\":<age>,\"restarts\":3,\"last_end\":"
                                                           "{\"signal\":9,\"core_dumped\":false,\"ago_s\":<age>}}\n"))
        << status.out;

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(harness::wait_for_exit(supervisor).has_value());
    EXPECT_FALSE(file_exists(recipe.dir / "run/worker.sock"));
}

// ---------------------------------------------------------------------------
// Log to files, with rotation

// More than 10 MiB of stamped and tagged lines: the file is rotated, no
// file exceeds the size, and every line is there once, in order.
TEST(Readme, RotationRecipeKeepsEachFileUnderItsSizeAndEveryLine)
{
    const int lines = 120000;
    const std::string text(60, 'x');
    recipe_place recipe;
    recipe.worker_does({"repeat:" + std::to_string(lines) + ":" + text, "pause"});
    const std::vector<code_block> blocks = blocks_under("Log to files, with rotation");
    ASSERT_GE(blocks.size(), 1u);
    const std::vector<std::string> commands = commands_of(blocks[0].text);
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_NE(commands[0].find("--rotate-size=10M"), std::string::npos);

    const auto result = recipe.run(recipe.local(commands[0]));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const pid_t supervisor = harness::read_pid_file(recipe.pidfile());
    harness::process_guard guard({supervisor});
    const auto all_lines = [&] {
        std::string whole;
        for (int copy = 5; copy >= 1; --copy)
            whole += read_file(recipe.log() + "." + std::to_string(copy));
        return whole + read_file(recipe.log());
    };
    // The probe counts its lines from 0.
    ASSERT_TRUE(wait_until([&] { return all_lines().find(" " + std::to_string(lines - 1) + "\n") != std::string::npos; }))
        << "the lines did not all arrive";
    EXPECT_TRUE(file_exists(recipe.log() + ".1"));
    for (const std::string suffix : {"", ".1", ".2"}) {
        if (file_exists(recipe.log() + suffix)) {
            EXPECT_LE(fs::file_size(recipe.log() + suffix), 10u * 1024 * 1024) << suffix;
        }
    }
    const std::vector<std::string> relayed = harness::split_lines(all_lines());
    ASSERT_EQ(relayed.size(), static_cast<std::size_t>(lines));
    static const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d out x{60} (\d+)$)");
    for (std::size_t i = 0; i < relayed.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(relayed[i], match, stamped)) << relayed[i];
        ASSERT_EQ(match[1].str(), std::to_string(i));
    }
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(harness::exited_with(harness::wait_for_exit(supervisor), 1));
}

// The other rotator: logrotate with the README's configuration, twice,
// while the worker writes between the rotations. Each line is in one file
// once, the older copy compressed.
TEST(Readme, LogrotateRecipeRotatesAndLosesOrDoublesNoLine)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "logrotate insists on a configuration owned by root";
    const std::string logrotate = harness::find_program("logrotate");
    const std::string gzip = harness::find_program("gzip");
    if (logrotate.empty() || gzip.empty())
        GTEST_SKIP() << "logrotate or gzip is not installed (Debian packages logrotate, gzip)";
    recipe_place recipe;
    recipe.worker_does({"out:first", "wait-file:" + (recipe.dir / "go1"), "out:second",
                        "wait-file:" + (recipe.dir / "go2"), "out:third", "pause"});
    const std::vector<code_block> blocks = blocks_under("Log to files, with rotation");
    ASSERT_EQ(blocks.size(), 3u);
    const std::vector<std::string> commands = commands_of(blocks[1].text);
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_NE(commands[0].find(" -H "), std::string::npos);
    EXPECT_EQ(commands[0].find("--rotate-size"), std::string::npos) << "one rotator per file";
    EXPECT_EQ(blocks[2].language, "");
    harness::write_file(recipe.dir / "logrotate.conf", recipe.local(blocks[2].text));
    ASSERT_EQ(chmod((recipe.dir / "logrotate.conf").c_str(), 0644), 0);

    const auto started = recipe.run(recipe.local(commands[0]));
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const pid_t supervisor = harness::read_pid_file(recipe.pidfile());
    harness::process_guard guard({supervisor});
    const auto rotate = [&] {
        const program_result rotated =
            harness::run_program({logrotate, "-f", "-s", recipe.dir / "state", recipe.dir / "logrotate.conf"});
        EXPECT_EQ(rotated.exit_code, 0) << rotated.err;
        EXPECT_TRUE(wait_until([&] { return file_exists(recipe.log()); })) << "no new file after the rotation";
    };
    ASSERT_TRUE(wait_until([&] { return read_file(recipe.log()) == "first\n"; })) << read_file(recipe.log());
    rotate();
    harness::touch(recipe.dir / "go1");
    ASSERT_TRUE(wait_until([&] { return read_file(recipe.log()) == "second\n"; })) << read_file(recipe.log());
    rotate();
    harness::touch(recipe.dir / "go2");
    ASSERT_TRUE(wait_until([&] { return read_file(recipe.log()) == "third\n"; })) << read_file(recipe.log());

    EXPECT_EQ(read_file(recipe.log() + ".1"), "second\n");
    const program_result oldest = harness::run_program({gzip, "-dc", recipe.log() + ".2.gz"});
    EXPECT_EQ(oldest.exit_code, 0) << oldest.err;
    EXPECT_EQ(oldest.out, "first\n");
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(harness::exited_with(harness::wait_for_exit(supervisor), 1));
}

// ---------------------------------------------------------------------------
// Log to syslog

TEST(Readme, SyslogRecipeSendsEachStreamAtItsPriority)
{
    if (const std::string reason = skip_unless_root(); !reason.empty())
        GTEST_SKIP() << reason;
    ASSERT_EQ(harness::enter_private_dev(), "");
    const int receiver = harness::bind_datagram_socket("/dev/log");
    ASSERT_NE(receiver, -1);
    recipe_place recipe;
    recipe.worker_does({"out:to-info", "err:to-err", "pause"});
    const std::vector<std::string> commands = commands_of(blocks_under("Log to syslog")[0].text);
    ASSERT_EQ(commands.size(), 1u);

    const auto result = recipe.run(recipe.local(commands[0]));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const pid_t supervisor = harness::read_pid_file(recipe.pidfile());
    harness::process_guard guard({supervisor});
    // local3 is facility 19: info 19 * 8 + 6, err 19 * 8 + 3. The two
    // streams are relayed in the order they are read.
    std::set<std::string> received;
    static const std::regex stamped(R"(^(<\d+>)[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([^]*)$)");
    for (int i = 0; i < 2; ++i) {
        const std::string message = harness::receive_datagram(receiver);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(message, match, stamped)) << message;
        received.insert(match[1].str() + match[2].str());
    }
    const std::string tag = "worker[" + std::to_string(supervisor) + "]: ";
    EXPECT_EQ(received, (std::set<std::string>{"<158>" + tag + "to-info\n", "<155>" + tag + "to-err\n"}));
    close(receiver);
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(harness::exited_with(harness::wait_for_exit(supervisor), 1));
}

// ---------------------------------------------------------------------------
// Give it secrets and limits

// The probe's environ: file writes newlines as \n and backslashes as \\.
std::string as_environ_writes(const std::string& value)
{
    return replaced_all(replaced_all(value, "\\", "\\\\"), "\n", "\\n");
}

const std::string awkward_password = "it's \"quoted\" $HOME `id` back\\slash #1 and; more";

TEST(Readme, SecretsRecipeGivesAnyPasswordAndTheLimits)
{
    if (const std::string reason = skip_unless_root(); !reason.empty())
        GTEST_SKIP() << reason;
    recipe_place recipe;
    recipe.worker_does({"environ:" + (recipe.dir / "environ"), "report:" + (recipe.dir / "report"), "pause"});
    const std::vector<std::string> commands = commands_of(blocks_under("Give it secrets and limits")[0].text);
    ASSERT_EQ(commands.size(), 4u);
    harness::process_guard guard;
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const auto result = recipe.run(recipe.local(command), {"password=" + awkward_password});
        guard.add(result.detached);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }
    guard.add(harness::read_pid_file(recipe.pidfile()));
    struct stat info {};
    ASSERT_EQ(stat((recipe.dir / "etc/worker/secrets.env").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const auto report = harness::wait_for_report(recipe.dir / "report");
    ASSERT_FALSE(report.empty());
    // The worker by its own pid as well, as every process the test starts.
    guard.add(std::atoi(report.at("pid").c_str()));
    const std::vector<std::string> environment = harness::split_lines(read_file(recipe.dir / "environ"));
    const auto has = [&](const std::string& entry) {
        return std::find(environment.begin(), environment.end(), entry) != environment.end();
    };
    EXPECT_TRUE(has("DB_PASSWORD=" + as_environ_writes(awkward_password))) << read_file(recipe.dir / "environ");
    EXPECT_TRUE(has("WORKER_MODE=production"));
    std::smatch limit;
    ASSERT_TRUE(std::regex_search(commands.back(), limit, std::regex(R"( --limit=nofile=(\d+) )")));
    EXPECT_EQ(report.at("limit.Max open files"), limit[1].str() + " " + limit[1].str());
    EXPECT_EQ(report.at("umask"), "0027");
    EXPECT_EQ(report.at("nice"), "5");
}

// Where even root may not raise the hard limit (no CAP_SYS_RESOURCE, as in
// many containers), the start fails with status 1 and says why, and nothing
// is left to retry it.
TEST(Readme, SecretsRecipeFailsTheStartWhenItsLimitCannotBeSet)
{
    if (const std::string reason = skip_unless_root(); !reason.empty())
        GTEST_SKIP() << reason;
    recipe_place recipe;
    recipe.worker_does({"pause"});
    const std::vector<std::string> commands = commands_of(blocks_under("Give it secrets and limits")[0].text);
    ASSERT_EQ(commands.size(), 4u);
    for (std::size_t i = 0; i + 1 < commands.size(); ++i)
        ASSERT_EQ(recipe.run(recipe.local(commands[i]), {"password=x"}).exit_code, 0) << commands[i];
    const auto result = recipe.run(recipe.local(commands.back()), {}, [] {
        const rlimit lower{1024, 1024};
        if (setrlimit(RLIMIT_NOFILE, &lower) != 0 || prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0) != 0)
            _exit(125);
    });
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("nofile"), std::string::npos) << result.err;
    EXPECT_FALSE(file_exists(recipe.pidfile()));
    EXPECT_TRUE(harness::exited_with(harness::wait_for_detached_exit(result.detached), 1));
    EXPECT_TRUE(harness::end_children_of_test().empty()) << "the failed start left a process behind";
}

} // namespace
