// The client modes where containers put supervisors: in a PID namespace of
// their own, where the kernel's lock table leaves out the lock a detaching
// supervisor's caller took, and on an overlay over two file systems, whose
// files stat gives another device than the lock table names; and under a
// /proc that hides other users' processes. A client that cannot tell says
// so; it never calls a running supervisor stopped.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::probe_binary;

struct user_ids {
    uid_t uid;
    gid_t gid;
};

// A pidfile that the supervisor (root) opens as it is, readable by every
// user, in a directory every user may pass: as a service that lets its
// users ask for its status sets it up.
void make_readable_pidfile(const std::string& path)
{
    harness::write_file(path, "");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0) << std::strerror(errno);
}

// One client invocation, as root or as user, its output in capture files of
// dir (named after step) so that nothing depends on the pid the test has.
struct client_run {
    int status;
    std::string out;
    std::string err;
};
client_run run_client(const harness::temp_dir& dir, const std::string& step, const std::vector<std::string>& args,
                      const std::optional<user_ids>& user)
{
    harness::run_options options;
    options.stdout_path = dir / (step + ".out");
    options.stderr_path = dir / (step + ".err");
    if (user) {
        const user_ids ids = *user;
        options.in_child = [ids] {
            if (setgroups(0, nullptr) != 0 || setgid(ids.gid) != 0 || setuid(ids.uid) != 0)
                _exit(125);
        };
    }
    const auto result = harness::run_sentrel(args, options);
    return {result.exit_code(), result.out, result.err};
}

// "STEP: STATUS out=[OUT] err=[ERR]", a line to compare in whole.
std::string described(const std::string& step, const client_run& run)
{
    return step + ": " + std::to_string(run.status) + " out=[" + run.out + "] err=[" + run.err + "]\n";
}

// Runs body as process 1 of a PID namespace of its own, with a /proc of that
// namespace in a mount namespace of its own, as a container has them. What
// body writes to standard output comes back; everything it started ends
// with it, as a namespace's processes end with its first one.
harness::program_result in_pid_namespace(const std::function<int()>& body)
{
    return harness::run_in_fork([&] {
        if (unshare(CLONE_NEWPID) != 0)
            return 120;
        const pid_t first = fork();
        if (first == -1)
            return 121;
        if (first == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(122);
            const int code = body();
            std::fflush(nullptr);
            _exit(code);
        }
        int status;
        while (waitpid(first, &status, 0) == -1)
            if (errno != EINTR)
                return 123;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 124;
    });
}

// Root, with nobody's ids at hand for a client that is not root, and a
// directory every user may pass.
class ClientInContainers : public testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::running_as_root())
            GTEST_SKIP() << "a client of another user and the namespaces need root";
        const passwd* entry = getpwnam("nobody");
        if (entry == nullptr)
            GTEST_SKIP() << "this host has no user nobody";
        nobody = user_ids{entry->pw_uid, entry->pw_gid};
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    }

    harness::temp_dir dir;
    std::optional<user_ids> nobody;
};

std::string with_pid(std::string text, pid_t pid)
{
    const std::string word = "SUPERVISOR";
    for (std::size_t at; (at = text.find(word)) != std::string::npos;)
        text.replace(at, word.size(), std::to_string(pid));
    return text;
}

TEST_F(ClientInContainers, InAPidNamespaceSaysWhatItCannotTellAndNeverCallsARunningSupervisorStopped)
{
    const std::string pidfile = dir / "s.pid";
    const std::string ending_pidfile = dir / "ending.pid";
    make_readable_pidfile(pidfile);

    const harness::program_result result = in_pid_namespace([&]() -> int {
        // The supervisor detaches: the caller that took the lock is gone,
        // its id no longer in the namespace, while the supervisor holds it.
        const auto started = harness::run_sentrel({"-P", pidfile, probe_binary, "ignore:15", "pause"});
        const auto ending = harness::run_sentrel({"-P", ending_pidfile, probe_binary, "pause"});
        const pid_t supervisor = harness::read_pid_file(pidfile);
        const pid_t ending_supervisor = harness::read_pid_file(ending_pidfile);
        if (started.exit_code() != 0 || ending.exit_code() != 0 || supervisor <= 0 || ending_supervisor <= 0)
            return 2;
        std::printf("%d\n", static_cast<int>(supervisor));
        std::string report;
        report += described("nobody --status", run_client(dir, "status-nobody", {"--status", "-P", pidfile}, nobody));
        report += described("nobody --stop",
                            run_client(dir, "stop-nobody", {"--stop", "--wait=1", "-P", pidfile}, nobody));
        report += described("root --status", run_client(dir, "status-root", {"--status", "-P", pidfile}, {}));
        report += described("root --stop", run_client(dir, "stop-root", {"--stop", "--wait=1", "-P", pidfile}, {}));
        report += std::string("supervisor after the stops: ") +
                  (harness::process_exists(supervisor) ? "running" : "gone") + "\n";
        report += described("root --stop of one that ends",
                            run_client(dir, "stop-ending", {"--stop", "--wait=5", "-P", ending_pidfile}, {}));
        report += std::string("that one after its stop: ") +
                  (harness::process_exists(ending_supervisor) || harness::file_exists(ending_pidfile) ? "running"
                                                                                                      : "gone") +
                  "\n";
        std::fputs(report.c_str(), stdout);
        return 0;
    });
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::size_t first_line = result.out.find('\n');
    ASSERT_NE(first_line, std::string::npos) << result.out;
    const pid_t supervisor = static_cast<pid_t>(std::stoi(result.out.substr(0, first_line)));
    const std::string cannot_tell = "sentrel: cannot tell whether supervisor pid SUPERVISOR is running: its descriptors "
                                    "are not ours to see, and the lock table of this PID namespace may leave its "
                                    "lock out\n";
    EXPECT_TRUE(harness::matches_with_ages(result.out.substr(first_line + 1),
              with_pid("nobody --status: 4 out=[] err=[" + cannot_tell + "]\n"
                       "nobody --stop: 4 out=[] err=[" + cannot_tell + "]\n"
                       "root --status: 0 out=[running, pid SUPERVISOR, child pid <pid> up <age> s, 0 restarts\n] "
                       "err=[]\n"
                       "root --stop: 1 out=[] err=[sentrel: supervisor pid SUPERVISOR still running after 1 second\n]\n"
                       "supervisor after the stops: running\n"
                       "root --stop of one that ends: 0 out=[] err=[]\n"
                       "that one after its stop: gone\n",
                       supervisor)))
        << result.out;
}

// An overlay whose lower layer and upper layer are two file systems (two
// memory file systems of the test's own), mounted in a private mount
// namespace of the test; xino=off, so its files get a device of their own
// in stat on every kernel, not the overlay's that the lock table shows.
struct two_layer_overlay {
    std::string merged;
    std::vector<std::string> mounts; // unmounted at the end, last first
    std::string failure;             // empty once mounted

    explicit two_layer_overlay(const harness::temp_dir& dir)
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failure = std::string("a private mount namespace: ") + std::strerror(errno);
            return;
        }
        const std::string lower = dir / "lower", upper = dir / "upper";
        merged = dir / "merged";
        for (const std::string& path : {lower, upper, merged})
            if (mkdir(path.c_str(), 0755) != 0) {
                failure = path + ": " + std::strerror(errno);
                return;
            }
        for (const std::string& path : {lower, upper}) {
            if (mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m,mode=755") != 0) {
                failure = "tmpfs at " + path + ": " + std::strerror(errno);
                return;
            }
            mounts.push_back(path);
        }
        for (const std::string& path : {upper + "/data", upper + "/work"})
            if (mkdir(path.c_str(), 0755) != 0) {
                failure = path + ": " + std::strerror(errno);
                return;
            }
        const std::string layers =
            "lowerdir=" + lower + ",upperdir=" + upper + "/data,workdir=" + upper + "/work,xino=off";
        if (mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()) != 0) {
            failure = "overlay at " + merged + ": " + std::strerror(errno);
            return;
        }
        mounts.push_back(merged);
    }
    ~two_layer_overlay()
    {
        for (auto at = mounts.rbegin(); at != mounts.rend(); ++at)
            umount2(at->c_str(), MNT_DETACH);
    }
    two_layer_overlay(const two_layer_overlay&) = delete;
    two_layer_overlay& operator=(const two_layer_overlay&) = delete;
};

TEST_F(ClientInContainers, OnAnOverlayTellsARunningSupervisorAndWaitsForItsEnd)
{
    const two_layer_overlay overlay(dir);
    if (overlay.failure.find("overlay at") == 0)
        GTEST_SKIP() << "this kernel mounts no overlay: " << overlay.failure;
    ASSERT_EQ(overlay.failure, "");
    const std::string pidfile = overlay.merged + "/s.pid";
    make_readable_pidfile(pidfile);

    auto run = harness::start_supervisor(dir, {"-P", pidfile, probe_binary, "ignore:15", "pause"});
    ASSERT_TRUE(run.started());
    ASSERT_EQ(harness::read_pid_file(pidfile), run.supervisor);
    const std::string running = "running, pid " + std::to_string(run.supervisor) + "\n";

    const client_run by_nobody = run_client(dir, "status-nobody", {"--status", "-P", pidfile}, nobody);
    EXPECT_EQ(by_nobody.status, 0);
    EXPECT_EQ(by_nobody.out, running);
    EXPECT_EQ(by_nobody.err, "");
    // Root may look at the supervisor's descriptors, so it reads its record.
    const client_run by_root = run_client(dir, "status-root", {"--status", "-P", pidfile}, {});
    EXPECT_EQ(by_root.status, 0);
    EXPECT_TRUE(harness::matches_with_ages(
        by_root.out, "running, pid " + std::to_string(run.supervisor) + ", child pid <pid> up <age> s, 0 restarts\n"))
        << by_root.out;

    // Its command ignores SIGTERM, so the supervisor outlasts the wait.
    const client_run stop = run_client(dir, "stop", {"--stop", "--wait=1", "-P", pidfile}, {});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.err, "sentrel: supervisor pid " + std::to_string(run.supervisor) + " still running after 1 second\n");
    EXPECT_TRUE(harness::process_exists(run.supervisor));

    // Once its command is gone it ends, and the stop sees the lock go.
    const pid_t command = harness::wait_for_child_of(run.supervisor);
    ASSERT_GT(command, 0);
    harness::kill_and_reap(command);
    const client_run second = run_client(dir, "stop-again", {"--stop", "--wait=5", "-P", pidfile}, {});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(harness::exited_with(run.end(), 1));
    EXPECT_FALSE(harness::file_exists(pidfile));
}

// A /proc of the test's own (in a private mount namespace) that shows
// every user only their own processes, as hardened hosts mount it.
TEST_F(ClientInContainers, UnderAProcOfHiddenProcessesTellsARunningSupervisorItCannotSee)
{
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // Only kernels that give each /proc mount options of its own know the
    // word; on others the option would reach the host's /proc.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible") != 0)
        GTEST_SKIP() << "this kernel has no /proc of its own options: " << std::strerror(errno);
    const std::string pidfile = dir / "s.pid";
    make_readable_pidfile(pidfile);
    auto run = harness::start_supervisor(dir, {"-P", pidfile, probe_binary, "pause"});
    ASSERT_TRUE(run.started());
    // The command by its own pid as well, as every process the test starts.
    run.guard.add(harness::wait_for_child_of(run.supervisor));
    ASSERT_EQ(harness::read_pid_file(pidfile), run.supervisor);

    const client_run status = run_client(dir, "status", {"--status", "-P", pidfile}, nobody);
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "running, pid " + std::to_string(run.supervisor) + "\n");
    EXPECT_EQ(status.err, "");
}

} // namespace
