// A supervisor in the foreground, a start the caller can wait for,
// readiness by descriptor and by notify socket, telling a service manager,
// and a child that dies with its supervisor: the built binary over the
// probe, real signals, real sockets, real namespaces as root.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::concat;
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

// The directory of the notify socket the supervisor made in dir; empty if none.
std::string notify_dir_in(const std::string& dir)
{
    const std::string socket_path = notify_socket_in(dir);
    return socket_path.empty() ? socket_path : socket_path.substr(0, socket_path.rfind('/'));
}

// A datagram socket the test (root) connected to path: handed to a process
// of another user, it reaches a socket whose directory keeps that user out,
// as a descriptor passed on by the command would. -1 on failure.
int connect_datagram(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct user_ids {
    uid_t uid;
    gid_t gid;
};

bool become(const user_ids& user)
{
    return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0;
}

// A process of user sending text on the connected fd count times, or until
// a send fails when count is 0; its pid. It exits 0 after count sends, and
// writes a byte to under_way_fd (unless -1) once 100 went out. A full queue
// is tried again at once, as a flood does: the supervisor then finds a
// datagram waiting whenever it looks.
pid_t send_as(const user_ids& user, int fd, const std::string& text, long count, int under_way_fd = -1)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (!become(user))
        _exit(2);
    for (long sent = 0; count == 0 || sent < count;) {
        if (send(fd, text.data(), text.size(), MSG_DONTWAIT) == static_cast<ssize_t>(text.size())) {
            if (++sent == 100 && under_way_fd >= 0 && write(under_way_fd, "", 1) != 1)
                _exit(4);
        } else if (errno != EAGAIN) {
            _exit(3);
        }
    }
    _exit(0);
}

// nobody's ids, for a sender of another user; empty when there is none or
// the test cannot become another user (then reason says why).
std::optional<user_ids> nobody_ids(std::string& reason)
{
    reason = "sending as another user needs root";
    if (!harness::running_as_root())
        return std::nullopt;
    reason = "no user nobody";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr)
        return std::nullopt;
    return user_ids{nobody->pw_uid, nobody->pw_gid};
}

// A supervisor in the foreground (with options) over a command that said
// it is ready on the notify socket (in dir, as TMPDIR) and then waits; its
// output file is dir/out, its warnings go to stderr_path. Its pid once the
// command is there, or -1.
pid_t start_ready_supervisor(const temp_dir& dir, const std::string& stderr_path,
                             const std::vector<std::string>& options = {})
{
    run_options run;
    run.environment = {"TMPDIR=" + dir.path};
    run.stderr_path = stderr_path;
    const pid_t supervisor =
        spawn(concat(concat({sentrel_binary, "--foreground", "--notify-socket", "-o", dir / "out"}, options),
                     {probe_binary, "notify:READY=1", "touch:" + (dir / "started"), "pause"}),
              run);
    if (!wait_until([&] { return file_exists(dir / "started"); })) {
        harness::kill_and_reap(supervisor);
        return -1;
    }
    return supervisor;
}

// CPU time pid has used so far (user and system), from /proc/PID/stat.
std::chrono::milliseconds cpu_time_of(pid_t pid)
{
    const std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos)
        return std::chrono::milliseconds(-1);
    // After the name: state, then fields 4 to 13, then utime and stime.
    std::istringstream fields(stat.substr(end_of_name + 1));
    std::string skipped;
    for (int field = 3; field <= 13; ++field)
        fields >> skipped;
    long long user_ticks = 0;
    long long system_ticks = 0;
    fields >> user_ticks >> system_ticks;
    return std::chrono::milliseconds((user_ticks + system_ticks) * 1000 / sysconf(_SC_CLK_TCK));
}

// How many refused notifications the supervisor's warnings in text count,
// and in how many lines.
struct refusal_tally {
    long refused = 0;
    std::size_t lines = 0;
};

refusal_tally refusals_in(const std::string& text)
{
    refusal_tally tally;
    for (const std::string& line : harness::split_lines(text)) {
        long count = 0;
        long uid = 0;
        if (std::sscanf(line.c_str(), "sentrel: notification from uid %ld refused", &uid) == 1)
            count = 1;
        else if (std::sscanf(line.c_str(), "sentrel: %ld notifications refused, the last from uid %ld", &count,
                             &uid) != 2)
            continue;
        tally.refused += count;
        ++tally.lines;
    }
    return tally;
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
        {"stopped by SIGINT, not passed on", {"--forward-signals=none", "-o", "OUT"}, {"touch:STARTED", "pause"}, SIGINT,
         0},
        {"SIGINT passed on kills the child", {"-o", "OUT"}, {"touch:STARTED", "pause"}, SIGINT, 130},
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

// Process 1 of a container (with a /proc of its own, as containers have
// it) with more orphans than any fixed list holds, all ending while it is
// not scheduled (here: stopped): one SIGCHLD comes for them all, and every
// one is reaped, in every kill mode.
TEST(Foreground, AsProcessOneReapsHundredsOfOrphansThatEndAtOnce)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "a new PID namespace needs root";
    const std::string unshare = harness::find_program("unshare");
    if (unshare.empty())
        GTEST_SKIP() << "unshare is not installed (Debian package util-linux)";
    constexpr std::size_t orphans = 600;
    for (const char* mode : {"--kill-mode=process", "--kill-mode=group", "--kill-mode=tree"}) {
        SCOPED_TRACE(mode);
        temp_dir dir;
        const pid_t outer = spawn({unshare, "-p", "-f", "--mount-proc", sentrel_binary, "--foreground", mode, "-o", dir / "out",
                                   probe_binary, "orphans:600", "touch:" + (dir / "ready"), "wait-file:" + (dir / "go"),
                                   "release-orphans", "pause"});
        process_guard guard({outer});
        const pid_t init = harness::wait_for_child_of(outer);
        ASSERT_GT(init, 0);
        ASSERT_TRUE(wait_until([&] { return file_exists(dir / "ready"); }));
        const auto zombies = [&] {
            const std::vector<pid_t> children = harness::children_of(init);
            return static_cast<std::size_t>(std::count_if(children.begin(), children.end(),
                                                          [](pid_t pid) { return harness::process_state(pid) == 'Z'; }));
        };
        ASSERT_TRUE(wait_until([&] { return harness::children_of(init).size() == orphans + 1; }))
            << harness::children_of(init).size();
        ASSERT_EQ(kill(init, SIGSTOP), 0);
        ASSERT_TRUE(wait_until([&] { return harness::process_state(init) == 'T'; }));
        harness::touch(dir / "go");
        ASSERT_TRUE(wait_until([&] { return zombies() == orphans; })) << zombies();
        ASSERT_EQ(kill(init, SIGCONT), 0);
        EXPECT_TRUE(wait_until([&] { return zombies() == 0; })) << zombies() << " orphans left unreaped";
        ASSERT_EQ(kill(init, SIGTERM), 0);
        EXPECT_TRUE(exited_with(wait_for_exit(outer), 0));
    }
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
                const auto ended = harness::wait_for_detached_exit(result.detached);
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
            EXPECT_TRUE(harness::wait_for_detached_exit(result.detached).has_value());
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

// A READY=1 from another user that reaches the socket is not believed.
TEST(Readiness, ANotificationFromAnotherUserIsRefused)
{
    std::string reason;
    const auto nobody = nobody_ids(reason);
    if (!nobody)
        GTEST_SKIP() << reason;
    temp_dir dir;
    run_options run;
    run.environment = {"TMPDIR=" + dir.path};
    run.stderr_path = dir / "caller.err";
    const std::vector<pid_t> before = harness::children_of_test();
    const pid_t caller = spawn({sentrel_binary, "--wait-start", "--notify-socket", "--ready-timeout=2", "-o",
                                dir / "out", probe_binary, "touch:" + (dir / "started"), "pause"},
                               run);
    process_guard guard({caller});
    ASSERT_TRUE(wait_until([&] { return file_exists(dir / "started"); }));
    const std::string socket_path = notify_socket_in(dir.path);
    ASSERT_FALSE(socket_path.empty());
    const int connected = connect_datagram(socket_path);
    ASSERT_GE(connected, 0) << std::strerror(errno);
    const pid_t sender = send_as(*nobody, connected, "READY=1", 1);
    guard.add(sender);
    close(connected);
    ASSERT_TRUE(exited_with(wait_for_exit(sender), 0)) << "the forged datagram was not even sent";
    EXPECT_TRUE(exited_with(wait_for_exit(caller), 1));
    const std::string err = harness::read_file(dir / "caller.err");
    EXPECT_NE(err.find("not ready within 2 seconds"), std::string::npos) << err;
    EXPECT_TRUE(harness::wait_for_detached_exit(harness::detached_since(before)).has_value());
}

// Only root and the command's user reach the socket: its directory is
// theirs alone, mode 0700 and owned by the command's user, who can still
// send after the switch, with or without credentials of its own.
TEST(Readiness, TheSocketsDirectoryIsTheCommandsUsersAlone)
{
    std::string reason;
    const auto nobody = nobody_ids(reason);
    if (!nobody)
        GTEST_SKIP() << reason;
    struct owner_case {
        const char* name;
        std::vector<std::string> options;
        std::string ready_step;
        uid_t owner;
    };
    const std::vector<owner_case> cases = {
        {"the supervisor's own user", {}, "notify:READY=1", geteuid()},
        {"-u nobody", {"-u", "nobody"}, "notify:READY=1", nobody->uid},
        {"-u nobody, credentials sent along", {"-u", "nobody"}, "notify-creds:READY=1", nobody->uid},
    };
    const user_ids outsider{4242, 4242}; // neither root nor the command's user
    for (const owner_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        // Every user may pass through TMPDIR: only the directory decides.
        const std::string base = harness::writable_by_all(dir, "tmp");
        ASSERT_FALSE(base.empty());
        run_options run;
        run.environment = {"TMPDIR=" + base};
        const harness::run_result result = run_sentrel(
            concat(concat({"--wait-start", "--notify-socket", "--ready-timeout=10", "-P", dir / "sentrel.pid", "-o",
                           dir / "out"},
                          c.options),
                   {probe_binary, c.ready_step, "pause"}),
            run);
        const pid_t supervisor = harness::read_pid_file(dir / "sentrel.pid", 1s);
        process_guard guard({supervisor});
        EXPECT_EQ(result.exit_code(), 0) << "the command could not say it is ready: " << result.err;

        const std::string notify_dir = notify_dir_in(base);
        struct stat status{};
        ASSERT_EQ(stat(notify_dir.c_str(), &status), 0) << notify_dir;
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(status.st_uid, c.owner);
        const std::string socket_path = notify_socket_in(base);
        const harness::program_result reached = harness::run_in_fork([&] {
            if (!become(outsider))
                return 2;
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
            const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const char message[] = "READY=1";
            if (sendto(fd, message, sizeof message - 1, 0, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address) != -1)
                return 1;
            return errno == EACCES ? 0 : 3;
        });
        EXPECT_EQ(reached.exit_code, 0) << "another user reached the socket (1) or could not try (2, 3)";

        ASSERT_GT(supervisor, 0);
        kill(supervisor, SIGTERM);
        EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 1));
        EXPECT_EQ(notify_dirs_in(base), 0) << "the notify socket's directory was left behind";
    }
}

// An empty datagram is a datagram like any other: taken, judged, and the
// READY=1 behind it read; the supervisor sleeps meanwhile instead of
// spinning on it. The command's own pause sets how long the test looks.
TEST(Readiness, AnEmptyDatagramIsTakenAndTheReadyBehindItCounts)
{
    temp_dir dir;
    run_options run;
    run.environment = {"TMPDIR=" + dir.path};
    const pid_t caller = spawn({sentrel_binary, "--wait-start", "--notify-socket", "--ready-timeout=10", "-P",
                                dir / "sentrel.pid", "-o", dir / "out", probe_binary, "notify:",
                                "touch:" + (dir / "sent"), "sleep-ms:500", "touch:" + (dir / "later"),
                                "notify:READY=1", "pause"},
                               run);
    process_guard guard({caller});
    const pid_t supervisor = harness::read_pid_file(dir / "sentrel.pid");
    ASSERT_GT(supervisor, 0);
    guard.add(supervisor);
    ASSERT_TRUE(wait_until([&] { return file_exists(dir / "sent"); }));
    const auto cpu_before = cpu_time_of(supervisor);
    const auto wall_before = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return file_exists(dir / "later"); }));
    const auto cpu_used = cpu_time_of(supervisor) - cpu_before;
    const auto wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall_before);
    EXPECT_LT(cpu_used, wall / 4) << "the supervisor used " << cpu_used.count() << " ms of CPU in " << wall.count()
                                  << " ms: it spins on the empty datagram";
    EXPECT_TRUE(exited_with(wait_for_exit(caller), 0)) << "the READY=1 behind the empty datagram was not read";
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 1));
}

// A flood of refused notifications: every one is counted, in a warning
// line a second at most.
TEST(Readiness, RefusedNotificationsAreCountedNotWarnedAboutOneByOne)
{
    std::string reason;
    const auto nobody = nobody_ids(reason);
    if (!nobody)
        GTEST_SKIP() << reason;
    temp_dir dir;
    const pid_t supervisor = start_ready_supervisor(dir, dir / "supervisor.err");
    ASSERT_GT(supervisor, 0);
    process_guard guard({supervisor});
    const int connected = connect_datagram(notify_socket_in(dir.path));
    ASSERT_GE(connected, 0) << std::strerror(errno);

    constexpr long senders = 4;
    constexpr long each = 5000;
    const auto flood_began = std::chrono::steady_clock::now();
    std::vector<pid_t> flood;
    for (long i = 0; i < senders; ++i) {
        flood.push_back(send_as(*nobody, connected, "READY=1", each));
        guard.add(flood.back());
    }
    close(connected);
    for (const pid_t sender : flood)
        EXPECT_TRUE(exited_with(wait_for_exit(sender), 0));
    // The last of them are told once the pause after a warning is over.
    refusal_tally tally;
    EXPECT_TRUE(wait_until([&] {
        tally = refusals_in(harness::read_file(dir / "supervisor.err"));
        return tally.refused >= senders * each;
    }));
    const auto seconds =
        std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - flood_began).count();
    EXPECT_EQ(tally.refused, senders * each);
    EXPECT_GE(tally.lines, 1u);
    EXPECT_LE(tally.lines, static_cast<std::size_t>(seconds) + 2) << "more than a warning a second";
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 0));
}

// Signals are served between the datagrams of a flood, whether they are
// refused or believed (a command that sends status lines without end):
// SIGTERM stops the supervisor while the flood goes on.
TEST(Readiness, ASigtermStopsTheSupervisorDuringAFlood)
{
    std::string reason;
    const auto nobody = nobody_ids(reason);
    if (!nobody)
        GTEST_SKIP() << reason;
    // As many lines as the supervisor reads of a datagram: each is a write.
    std::string status_lines;
    while (status_lines.size() + 8 < 4096)
        status_lines += "STATUS=\n";
    struct flood_case {
        const char* name;
        user_ids sender;
        std::string datagram;
    };
    const std::vector<flood_case> cases = {
        {"refused, from another user", *nobody, "READY=1"},
        {"status lines, from root", {0, 0}, status_lines},
    };
    for (const flood_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const pid_t supervisor = start_ready_supervisor(dir, "/dev/null"); // the status lines would fill a file
        ASSERT_GT(supervisor, 0);
        process_guard guard({supervisor});
        const int connected = connect_datagram(notify_socket_in(dir.path));
        ASSERT_GE(connected, 0) << std::strerror(errno);
        int under_way[2];
        ASSERT_EQ(pipe2(under_way, O_CLOEXEC), 0);
        std::vector<pid_t> flood;
        for (int i = 0; i < 4; ++i) {
            flood.push_back(send_as(c.sender, connected, c.datagram, 0, under_way[1]));
            guard.add(flood.back());
        }
        close(connected);
        close(under_way[1]);
        pollfd flowing{under_way[0], POLLIN, 0};
        ASSERT_EQ(poll(&flowing, 1, static_cast<int>(harness::default_deadline.count())), 1) << "no flood";
        close(under_way[0]);
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        ASSERT_TRUE(exited_with(wait_for_exit(supervisor, 5s), 0)) << "the flood held the stop up";
        // With the socket gone, their sends fail and they end.
        for (const pid_t sender : flood)
            EXPECT_TRUE(exited_with(wait_for_exit(sender), 3));
    }
}

// The socket is read a few datagrams at a time: a SIGTERM that came while
// the socket's queue was full is served before the queue is through. The
// supervisor is held stopped while the queue fills and the signal comes;
// its status lines and its stop's event line then share one file, in the
// order it wrote them.
TEST(Readiness, ASigtermIsServedBeforeTheWaitingDatagramsAreAllRead)
{
    temp_dir dir;
    const pid_t supervisor = start_ready_supervisor(dir, dir / "out", {"--log-events"});
    ASSERT_GT(supervisor, 0);
    process_guard guard({supervisor});
    const int connected = connect_datagram(notify_socket_in(dir.path));
    ASSERT_GE(connected, 0) << std::strerror(errno);
    // Held only once it sleeps in its wait, READY=1 read: held with the
    // socket's report in hand, it would read that turn's datagrams on and
    // find the socket, reported again then, ahead of the signal in the
    // queue: two turns, the whole queue, before the stop.
    ASSERT_TRUE(wait_until([&] { return harness::process_state(supervisor) == 'S'; }));
    ASSERT_EQ(kill(supervisor, SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] { return harness::process_state(supervisor) == 'T'; }));
    int waiting = 0;
    for (;; ++waiting) {
        const std::string datagram = "STATUS=queued " + std::to_string(waiting);
        if (send(connected, datagram.data(), datagram.size(), MSG_DONTWAIT) == -1)
            break;
    }
    EXPECT_EQ(errno, EAGAIN);
    close(connected);
    if (waiting < 10)
        GTEST_SKIP() << "the kernel queues only " << waiting << " datagrams (net.unix.max_dgram_qlen): too few to tell";
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    ASSERT_EQ(kill(supervisor, SIGCONT), 0);
    EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 0));

    int read_before_stop = 0;
    bool stopped = false;
    for (const std::string& line : harness::split_lines(harness::read_file(dir / "out"))) {
        stopped = stopped || line.find("stopping ") != std::string::npos;
        if (!stopped && line.find(": queued ") != std::string::npos)
            ++read_before_stop;
    }
    EXPECT_TRUE(stopped) << "no stop event line";
    EXPECT_LT(read_before_stop, waiting) << "every waiting datagram was read before the SIGTERM";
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
