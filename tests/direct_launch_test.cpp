// Without supervision the detached process becomes the command: observed
// from inside the running command, and through its exit status.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::probe_binary;

bool signal_in_set(const std::string& hex_mask, int signal_number)
{
    const unsigned long long mask = std::strtoull(hex_mask.c_str(), nullptr, 16);
    return (mask >> (signal_number - 1)) & 1U;
}

struct detach_case {
    std::vector<std::string> options;
    bool in_root;       // working directory is /
    bool null_streams;  // standard streams on the null device
};

TEST(DirectLaunch, TheDetachedProcessIsTheCommandInASessionOfItsOwn)
{
    const std::vector<detach_case> cases = {
        {{}, false, false},
        {{"-c"}, true, false},
        {{"-f"}, false, true},
        {{"-c", "-f"}, true, true},
        {{"--change-dir", "--close-fds"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("sentrel" + harness::shown_args(c.options));
        harness::temp_dir dir;
        const std::string cwd = std::filesystem::canonical(dir.path);
        const std::string report = dir / "report";
        const std::string go = dir / "go";
        harness::write_file(dir / "in", "");
        harness::run_options options;
        options.working_directory = dir.path;
        options.stdin_path = dir / "in";
        options.stdout_path = dir / "out";
        options.stderr_path = dir / "err";
        options.environment = {"USER=caller-user", "LOGNAME=caller-user", "HOME=/caller/home", "SHELL=/caller/shell"};
        // A descriptor the caller passes on purpose must arrive, and nothing else.
        options.in_child = [] {
            const int fd = open("/dev/null", O_RDONLY);
            if (fd == -1 || dup2(fd, 7) == -1)
                _exit(125);
            close(fd);
        };
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {probe_binary, "report:" + report, "wait-file:" + go, "exit:7"});

        const auto result = harness::run_sentrel(args, options);
        ASSERT_EQ(result.exit_code(), 0) << result.err;
        const auto fields = harness::wait_for_report(report);
        ASSERT_FALSE(fields.empty()) << harness::read_file(dir / "err");
        const pid_t command = std::atoi(fields.at("pid").c_str());
        harness::process_guard guard({command});

        EXPECT_NE(command, result.pid);
        // Its parent is the caller, or the test once the caller has gone:
        // the report can be written before the caller's exit has landed.
        const pid_t parent = std::atoi(fields.at("ppid").c_str());
        EXPECT_TRUE(parent == getpid() || parent == result.pid) << "parent " << parent;
        EXPECT_EQ(harness::children_of_test(), std::vector<pid_t>{command}) << "more than one process was left behind";
        EXPECT_TRUE(harness::children_of(command).empty()) << "the command is not the detached process itself";
        EXPECT_EQ(fields.at("sid"), std::to_string(command));
        EXPECT_EQ(fields.at("pgid"), std::to_string(command));
        EXPECT_EQ(fields.at("cwd"), c.in_root ? "/" : cwd);
        EXPECT_EQ(fields.at("fd0"), c.null_streams ? "/dev/null" : cwd + "/in");
        EXPECT_EQ(fields.at("fd1"), c.null_streams ? "/dev/null" : cwd + "/out");
        EXPECT_EQ(fields.at("fd2"), c.null_streams ? "/dev/null" : cwd + "/err");
        EXPECT_EQ(fields.at("fds"), "0,1,2,7");
        EXPECT_EQ(fields.at("sigblk"), "0000000000000000");
        EXPECT_EQ(fields.at("sighup"), "default");
        EXPECT_EQ(fields.at("sigterm"), "default");
        EXPECT_FALSE(signal_in_set(fields.at("sigign"), SIGHUP));
        EXPECT_FALSE(signal_in_set(fields.at("sigign"), SIGTERM));
        EXPECT_EQ(fields.at("USER"), "caller-user");
        EXPECT_EQ(fields.at("LOGNAME"), "caller-user");
        EXPECT_EQ(fields.at("HOME"), "/caller/home");
        EXPECT_EQ(fields.at("SHELL"), "/caller/shell");

        // The command's own status reaches its parent: no process in between.
        harness::write_file(go, "");
        const auto status = harness::wait_for_exit(command);
        ASSERT_TRUE(status);
        EXPECT_TRUE(harness::exited_with(status, 7));
    }
}

struct unrunnable_case {
    std::string name;
    std::string command;   // as given on the command line; ${DIR} is the temp dir
    std::string error_text;
    int missing_directories; // searched before the temp dir
};

// A search path of count directories that do not exist, then dir: a name
// not found takes a while to fail.
std::string search_path(int count, const std::string& dir)
{
    std::string path;
    for (int i = 0; i < count; ++i)
        path += "/nonexistent/sentrel-test-directory-" + std::to_string(i) + ":";
    return path + dir;
}

std::string expand(std::string text, const std::string& dir)
{
    const std::string marker = "${DIR}";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker))
        text.replace(at, marker.size(), dir);
    return text;
}

TEST(DirectLaunch, CallerSucceedsEvenWhenTheCommandCannotBeExecutedAndHasTheMessageFirst)
{
    const std::vector<unrunnable_case> cases = {
        {"missing path", "${DIR}/missing", "No such file or directory", 0},
        {"name not on the search path", "sentrel-no-such-command", "No such file or directory", 0},
        {"name not on a long search path", "sentrel-no-such-command", "No such file or directory", 3000},
        {"not executable", "${DIR}/plain", "Permission denied", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        harness::write_file(dir / "plain", "#!/bin/sh\n");
        ASSERT_EQ(chmod((dir / "plain").c_str(), 0644), 0);
        const std::string command = expand(c.command, dir.path);
        harness::run_options options;
        options.stderr_path = dir / "err";
        options.environment = {"PATH=" + search_path(c.missing_directories, dir.path)};

        const auto result = harness::run_sentrel({command, "arg"}, options);
        EXPECT_EQ(result.exit_code(), 0);
        const std::string message = "sentrel: " + command + ": " + c.error_text + "\n";
        // Already there when the caller has returned, not after the prompt.
        EXPECT_EQ(result.err, message);
        const auto status = harness::wait_for_detached_exit(result.detached);
        ASSERT_TRUE(status);
        EXPECT_TRUE(harness::exited_with(status, 1));
        EXPECT_EQ(harness::read_file(dir / "err"), message);
    }
}

} // namespace
