// A supervisor in the foreground, a start the caller can wait for,
// readiness by descriptor and by notify socket, telling a service manager,
// and a child that dies with its supervisor: the built binary over the
// probe, real signals, real sockets, real namespaces as root.
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::exited_with;
using harness::file_exists;
using harness::probe_binary;
using harness::process_guard;
using harness::run_options;
using harness::run_sentrel;
using harness::sentrel_binary;
using harness::spawn;
using harness::temp_dir;
using harness::wait_for_exit;
using harness::wait_until;

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Notify directories the supervisor left in dir.
int notify_dirs_in(const std::string& dir)
{
    int count = 0;
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr)
        return -1;
    while (const dirent* entry = readdir(listing))
        if (std::string(entry->d_name).rfind("sentrel-notify.", 0) == 0)
            ++count;
    closedir(listing);
    return count;
}

std::string notify_socket_in(const std::string& dir)
{
    std::string found;
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr)
        return found;
    while (const dirent* entry = readdir(listing))
        if (std::string(entry->d_name).rfind("sentrel-notify.", 0) == 0)
            found = dir + "/" + entry->d_name + "/notify";
    closedir(listing);
    return found;
}

// ---------------------------------------------------------------------------
// The status a supervisor in the foreground ends with.

struct status_case {
    const char* name;
    std::vector<std::string> options; // before the probe; OUT: the output file
    std::vector<std::string> steps;   // the probe's
    int stop_signal;                  // sent once "started" exists; 0 none
    int expected;
};

TEST(Foreground, EndsWithTheChildsStatus)
{
    const std::vector<status_case> cases = {
        {"exit 0", {"-o", "OUT"}, {"exit:0"}, 0, 0},
        {"exit 7", {"-o", "OUT"}, {"exit:7"}, 0, 7},
        {"killed by SIGSEGV", {"-o", "OUT"}, {"kill-group:11"}, 0, 139},
        {"stopped by SIGTERM", {"-o", "OUT"}, {"touch:STARTED", "pause"}, SIGTERM, 0},
        {"stopped by SIGINT", {"-o", "OUT"}, {"touch:STARTED", "pause"}, SIGINT, 0},
        {"stop answered by exit 0", {"-o", "OUT"}, {"exit-on-term:bye", "touch:STARTED", "pause"}, SIGTERM, 0},
        {"restart limit reached", {"-R", "1", "-C", "1", "-o", "OUT"}, {"exit:5"}, 0, 5},
        {"the plain form is the command", {}, {"exit:7"}, 0, 7},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::vector<std::string> steps;
        for (const std::string& step : c.steps)
            steps.push_back(step == "touch:STARTED" ? "touch:" + (dir / "started") : step);
        const std::vector<std::string> options = harness::with_placeholder(c.options, "OUT", dir / "out");
        const pid_t pid = spawn(concat(concat(concat({sentrel_binary, "--foreground"}, options), {probe_binary}), steps));
        process_guard guard({pid});
        if (c.stop_signal != 0) {
            ASSERT_TRUE(wait_until([&] { return file_exists(dir / "started"); }));
            ASSERT_EQ(kill(pid, c.stop_signal), 0);
        }
        const auto status = wait_for_exit(pid);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_TRUE(exited_with(status, c.expected)) << "raw status " << *status;
    }
}

// Process 1 of a new PID namespace: orphans are reaped, SIGTERM stops, and a
// grandchild that keeps the output pipe does not hold the end up.
TEST(Foreground, AsProcessOneReapsOrphansAndStopsOnSigterm)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "a new PID namespace needs root";
    const std::string unshare = harness::find_program("unshare");
    if (unshare.empty())
        GTEST_SKIP() << "unshare is not installed (Debian package util-linux)";
    temp_dir dir;
    const pid_t outer = spawn({unshare, "-p", "-f", sentrel_binary, "--foreground", "-o", dir / "out", probe_binary,
                               "orphan:200", "orphan:0", "touch:" + (dir / "started"), "pause"});
    process_guard guard({outer});
    const pid_t init = harness::wait_for_child_of(outer);
    ASSERT_GT(init, 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(dir / "started"); }));
    // The probe and the orphan that lives on; the short-lived orphan was
    // re-parented to process 1 and reaped, no zombie left.
    EXPECT_TRUE(wait_until([&] {
        const std::vector<pid_t> children = harness::children_of(init);
        if (children.size() != 2)
            return false;
        for (const pid_t child : children)
            if (harness::process_state(child) == 'Z')
                return false;
        return true;
    })) << "children of process 1: " << harness::children_of(init).size();
    ASSERT_EQ(kill(init, SIGTERM), 0);
    EXPECT_TRUE(exited_with(wait_for_exit(outer), 0));
}

// ---------------------------------------------------------------------------
// --wait-start: the caller's status tells whether the command runs.

struct start_case {
    const char* name;
    std::vector<std::string> options; // before the command
    std::vector<std::string> command; // PROBE: the probe
    int expected;
    const char* reason;               // in the caller's standard error; null: none expected
};

TEST(WaitStart, TheCallerLearnsWhetherTheCommandRuns)
{
    const std::vector<start_case> cases = {
        {"missing command", {"--wait-start"}, {"/nonexistent/command"}, 1,
         "/nonexistent/command: No such file or directory\n"},
        {"unknown user", {"--wait-start", "-u", "sentrel-no-such-user"}, {"PROBE", "pause"}, 1,
         "unknown user: sentrel-no-such-user\n"},
        {"exits at once", {"--wait-start=1"}, {"PROBE", "exit:3"}, 1, "exited with status 3 before it was running\n"},
        {"killed at once", {"--wait-start=1"}, {"PROBE", "kill-group:9"}, 1, "killed by signal 9 before it was running\n"},
        {"exits within the seconds", {"--wait-start=2"}, {"PROBE", "sleep-ms:300", "exit:0"}, 1,
         "exited with status 0 before it was running\n"},
        {"lives", {"--wait-start"}, {"PROBE", "pause"}, 0, nullptr},
        {"lives the seconds", {"--wait-start=1"}, {"PROBE", "pause"}, 0, nullptr},
        {"with -f the reason still reaches the caller", {"--wait-start", "-f"}, {"/nonexistent/command"}, 1,
         "/nonexistent/command: No such file or directory\n"},
    };
    for (const bool supervised : {true, false}) {
        for (const start_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (supervised ? " (supervised)" : " (plain)"));
            temp_dir dir;
            std::vector<std::string> args = c.options;
            if (supervised)
                args = concat(args, {"-p", dir / "child.pid", "-P", dir / "sentrel.pid", "-o", dir / "out"});
            args = concat(args, harness::with_placeholder(c.command, "PROBE", probe_binary));
            const auto started = std::chrono::steady_clock::now();
            const harness::run_result result = run_sentrel(args);
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_EQ(result.exit_code(), c.expected) << result.err;
            if (c.reason != nullptr) {
                EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
                EXPECT_EQ(harness::split_lines(result.err).size(), 1u) << "one line: " << result.err;
                // Nothing is left: the pidfiles are gone when the caller returns.
                EXPECT_FALSE(file_exists(dir / "child.pid"));
                EXPECT_FALSE(file_exists(dir / "sentrel.pid"));
                const auto ended = harness::wait_for_detached_exit();
                EXPECT_TRUE(ended.has_value());
            } else {
                EXPECT_EQ(result.err, "");
                if (std::string(c.options[0]) == "--wait-start=1") {
                    EXPECT_GE(took, 1s) << "returned before the command lived its second";
                }
                if (supervised) {
                    const pid_t supervisor = harness::read_pid_file(dir / "sentrel.pid");
                    const pid_t command = harness::read_pid_file(dir / "child.pid");
                    EXPECT_TRUE(harness::process_exists(command));
                    process_guard guard({supervisor, command});
                    ASSERT_GT(supervisor, 0);
                    kill(supervisor, SIGTERM);
                    EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 1));
                } else {
                    for (const pid_t pid : harness::children_of_test())
                        harness::kill_and_reap(pid);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Readiness, by descriptor and by notify socket, with --wait-start.

struct ready_case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> steps;
    int expected;
    const char* reason; // null: none expected
};

TEST(Readiness, TheStartWaitsForReady)
{
    const std::vector<ready_case> cases = {
        {"descriptor: ready", {"--ready-fd=5"}, {"ready-fd:5", "pause"}, 0, nullptr},
        {"descriptor: never ready", {"--ready-fd=5", "--ready-timeout=1"}, {"pause"}, 1, "not ready within 1 seconds\n"},
        {"descriptor: dies before ready", {"--ready-fd=5"}, {"exit:4"}, 1, "exited with status 4 before it was ready\n"},
        {"descriptor: on a number the supervisor uses", {"--ready-fd=3"}, {"ready-fd:3", "pause"}, 0, nullptr},
        {"socket: ready", {"--notify-socket"}, {"notify:STATUS=warming up", "notify:READY=1", "pause"}, 0, nullptr},
        {"socket: never ready", {"--notify-socket", "--ready-timeout=1"}, {"notify:STATUS=busy", "pause"}, 1,
         "not ready within 1 seconds\n"},
        {"socket: dies before ready", {"--notify-socket"}, {"exit:4"}, 1, "exited with status 4 before it was ready\n"},
        {"socket: reports a failure", {"--notify-socket"}, {"notify:ERRNO=2", "pause"}, 1,
         "failed to start: No such file or directory\n"},
    };
    for (const ready_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        run_options run;
        run.environment = {"TMPDIR=" + dir.path};
        const std::vector<std::string> args =
            concat(concat(concat({"--wait-start", "-P", dir / "sentrel.pid", "-o", dir / "out"}, c.options),
                          {probe_binary, "touch:" + (dir / "started")}),
                   c.steps);
        const harness::run_result result = run_sentrel(args, run);
        EXPECT_EQ(result.exit_code(), c.expected) << result.err;
        if (c.reason != nullptr) {
            EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
            EXPECT_FALSE(file_exists(dir / "sentrel.pid"));
            EXPECT_TRUE(harness::wait_for_detached_exit().has_value());
            EXPECT_EQ(notify_dirs_in(dir.path), 0) << "the notify socket's directory was left behind";
        } else {
            EXPECT_TRUE(file_exists(dir / "started"));
            const pid_t supervisor = harness::read_pid_file(dir / "sentrel.pid");
            ASSERT_GT(supervisor, 0);
            process_guard guard({supervisor});
            kill(supervisor, SIGTERM);
            EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 1));
            EXPECT_EQ(notify_dirs_in(dir.path), 0);
        }
    }
}

// The caller does not return while the command has yet to say it is ready.
TEST(Readiness, TheCallerWaitsUntilReady)
{
    for (const std::vector<std::string>& protocol :
         {std::vector<std::string>{"--ready-fd=7", "ready-fd:7"},
          std::vector<std::string>{"--notify-socket", "notify:READY=1"}}) {
        SCOPED_TRACE(protocol[0]);
        temp_dir dir;
        run_options run;
        run.environment = {"TMPDIR=" + dir.path};
        const pid_t caller = spawn({sentrel_binary, "--wait-start", protocol[0], "-P", dir / "sentrel.pid", "-o",
                                    dir / "out", probe_binary, "touch:" + (dir / "started"),
                                    "wait-file:" + (dir / "go"), protocol[1], "pause"},
                                   run);
        process_guard guard({caller});
        ASSERT_TRUE(wait_until([&] { return file_exists(dir / "started"); }));
        int status;
        EXPECT_EQ(waitpid(caller, &status, WNOHANG), 0) << "the caller returned before the command was ready";
        harness::write_file(dir / "go", "");
        EXPECT_TRUE(exited_with(wait_for_exit(caller), 0));
        const pid_t supervisor = harness::read_pid_file(dir / "sentrel.pid");
        guard.add(supervisor);
        kill(supervisor, SIGTERM);
        EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 1));
    }
}

// Anyone may reach the socket; a READY=1 from another user is not believed.
TEST(Readiness, ANotificationFromAnotherUserIsRefused)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "sending as another user needs root";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user nobody";
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0); // nobody must reach the socket to be refused by it
    run_options run;
    run.environment = {"TMPDIR=" + dir.path};
    run.stderr_path = dir / "caller.err";
    const pid_t caller = spawn({sentrel_binary, "--wait-start", "--notify-socket", "--ready-timeout=2", "-o",
                                dir / "out", probe_binary, "touch:" + (dir / "started"), "pause"},
                               run);
    process_guard guard({caller});
    ASSERT_TRUE(wait_until([&] { return file_exists(dir / "started"); }));
    const std::string socket_path = notify_socket_in(dir.path);
    ASSERT_FALSE(socket_path.empty());
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const harness::program_result forged = harness::run_in_fork([&] {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            return 2;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        const char message[] = "READY=1";
        return sendto(fd, message, sizeof message - 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
                       static_cast<ssize_t>(sizeof message - 1)
                   ? 0
                   : 3;
    });
    ASSERT_EQ(forged.exit_code, 0) << "the forged datagram was not even sent";
    EXPECT_TRUE(exited_with(wait_for_exit(caller), 1));
    const std::string err = harness::read_file(dir / "caller.err");
    EXPECT_NE(err.find("not ready within 2 seconds"), std::string::npos) << err;
    EXPECT_TRUE(harness::wait_for_detached_exit().has_value());
}

// In the foreground with NOTIFY_SOCKET, readiness by either protocol is told
// to the service manager, whose socket the test plays.
TEST(Readiness, ForwardedToTheServiceManager)
{
    for (const std::vector<std::string>& protocol :
         {std::vector<std::string>{"--ready-fd=5", "ready-fd:5"},
          std::vector<std::string>{"--notify-socket", "notify:READY=1"}}) {
        SCOPED_TRACE(protocol[0]);
        temp_dir dir;
        const int manager = harness::bind_datagram_socket(dir / "manager");
        ASSERT_GE(manager, 0);
        run_options run;
        run.environment = {"TMPDIR=" + dir.path, "NOTIFY_SOCKET=" + (dir / "manager")};
        const pid_t supervisor = spawn({sentrel_binary, "--foreground", protocol[0], "-o", dir / "out", probe_binary,
                                        "report:" + (dir / "report"), protocol[1], "pause"},
                                       run);
        process_guard guard({supervisor});
        EXPECT_EQ(harness::receive_datagram(manager), "READY=1");
        // The command itself does not talk to the manager.
        const auto report = harness::wait_for_report(dir / "report");
        ASSERT_TRUE(report.count("NOTIFY_SOCKET"));
        if (protocol[0] == "--ready-fd=5")
            EXPECT_EQ(report.at("NOTIFY_SOCKET"), "(unset)");
        else
            EXPECT_EQ(report.at("NOTIFY_SOCKET"), notify_socket_in(dir.path));
        kill(supervisor, SIGTERM);
        EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 0));
        close(manager);
    }
}

// ---------------------------------------------------------------------------
// --die-with-supervisor: the child's signal when its supervisor is killed.

struct death_case {
    const char* name;
    std::vector<std::string> options;
    int signal;
    bool needs_root;
};

TEST(DieWithSupervisor, TheChildGetsItsSignal)
{
    const std::vector<death_case> cases = {
        {"default TERM", {"--die-with-supervisor"}, SIGTERM, false},
        {"USR1 by name", {"--die-with-supervisor=USR1"}, SIGUSR1, false},
        {"after the user switch", {"--die-with-supervisor", "-u", "nobody"}, SIGTERM, true},
    };
    for (const death_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && (!harness::running_as_root() || getpwnam("nobody") == nullptr)) {
            std::printf("skipped \"%s\": needs root and the user nobody\n", c.name);
            continue;
        }
        temp_dir dir;
        const std::string shared = dir / "shared";
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
        ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
        const std::string trapped = shared + "/trapped";
        const pid_t supervisor = spawn(concat(concat({sentrel_binary, "--foreground", "-p", dir / "child.pid"}, c.options),
                                              {probe_binary, "trap:" + std::to_string(c.signal) + ":" + trapped,
                                               "touch:" + shared + "/started", "pause"}));
        process_guard guard({supervisor});
        ASSERT_TRUE(wait_until([&] { return file_exists(shared + "/started"); }));
        const pid_t child = harness::read_pid_file(dir / "child.pid");
        ASSERT_GT(child, 0);
        ASSERT_EQ(kill(supervisor, SIGKILL), 0);
        EXPECT_TRUE(wait_for_exit(supervisor).has_value());
        EXPECT_TRUE(wait_until([&] { return harness::read_file(trapped) == std::to_string(c.signal) + "\n"; }))
            << "the child got: " << harness::read_file(trapped);
        harness::kill_and_reap(child);
    }
}

} // namespace
