// Interoperation with a real syslog daemon: rsyslogd, started by the test in
// a private mount namespace whose /dev is a fresh tmpfs (so its /dev/log is
// the namespace's own and the machine's logging never sees a message), with
// a configuration that writes each message's facility, severity, tag and
// process id to a file in the test's directory. sentrel's relayed lines must
// arrive there with the facility, priority and tag of its command line.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct syslog_case {
    std::vector<std::string> options;
    std::string facility; // as the daemon names them
    std::string severity;
    std::string tag;
};

// Options go before the probe; each case's lines are told apart by their text.
const std::vector<syslog_case> cases = {
    {{"-S"}, "daemon", "notice", "sentrel"},
    {{"-l", "local3", "-s", "warning", "-T", "worker"}, "local3", "warning", "worker"},
    {{"--syslog-facility=local7", "--syslog-priority=debug", "--syslog-tag=long-form"}, "local7", "debug",
     "long-form"},
    {{"-T", "tag-alone"}, "daemon", "notice", "tag-alone"},
    {{"-l", "auth", "-s", "err"}, "auth", "err", "sentrel"},
    // 16 goes out unchanged as the priority and brings its own facility bits.
    {{"-s", "none", "-l", "local5"}, "mail", "emerg", "sentrel"},
};

std::string find_rsyslogd()
{
    std::vector<std::string> dirs = {"/usr/sbin", "/sbin"};
    if (const char* path = std::getenv("PATH")) {
        std::stringstream in(path);
        for (std::string dir; std::getline(in, dir, ':');)
            dirs.push_back(dir);
    }
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/rsyslogd";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::string line_text(std::size_t index, const char* stream)
{
    return "case-" + std::to_string(index) + "-" + stream;
}

// Gives the calling process (the forked namespace child) a /dev of its own:
// a tmpfs with the few device nodes a daemon opens, and no /dev/log until
// rsyslogd creates one. Empty on success, else what failed.
std::string make_private_dev()
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Without this the tmpfs would propagate back to the machine's /dev.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making mounts private: ") + std::strerror(errno);
    const std::vector<std::string> nodes = {"null", "zero", "random", "urandom"};
    std::map<std::string, dev_t> devices;
    for (const std::string& node : nodes) {
        struct stat info {};
        if (stat(("/dev/" + node).c_str(), &info) == 0 && S_ISCHR(info.st_mode))
            devices[node] = info.st_rdev;
    }
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
        return std::string("tmpfs on /dev: ") + std::strerror(errno);
    for (const auto& [node, device] : devices) {
        const std::string path = "/dev/" + node;
        if (mknod(path.c_str(), S_IFCHR | 0666, device) != 0 || chmod(path.c_str(), 0666) != 0)
            return "mknod " + path + ": " + std::strerror(errno);
    }
    return {};
}

bool is_socket(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The namespace child's whole life: start the daemon, run every case, wait
// for the daemon to have written every line, end the daemon. The report file
// gets one supervisor pid per case, or the reason for failing.
[[noreturn]] void run_cases_in_namespace(const harness::temp_dir& dir, const std::string& rsyslogd)
{
    const auto fail = [&](const std::string& reason, pid_t daemon) {
        harness::write_file(dir / "report", "error: " + reason + "\n");
        if (daemon > 0)
            harness::kill_and_reap(daemon);
        _exit(1);
    };
    if (const std::string problem = make_private_dev(); !problem.empty())
        fail(problem, -1);
    // Detached supervisors become our children, so we can wait for them.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        fail("PR_SET_CHILD_SUBREAPER", -1);

    harness::run_options daemon_options;
    daemon_options.stdout_path = dir / "rsyslogd.log";
    daemon_options.stderr_path = dir / "rsyslogd.log";
    const pid_t daemon = harness::spawn({rsyslogd, "-n", "-f", dir / "rsyslog.conf", "-i", dir / "rsyslogd.pid"},
                                        daemon_options);
    if (!harness::wait_until([] { return is_socket("/dev/log"); }))
        fail("rsyslogd made no /dev/log: " + harness::read_file(dir / "rsyslogd.log"), daemon);

    std::string report;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string pidfile = dir / ("supervisor-" + std::to_string(i) + ".pid");
        const std::string go = dir / ("go-" + std::to_string(i));
        std::vector<std::string> args = cases[i].options;
        args.insert(args.end(), {"-P", pidfile, harness::probe_binary, "out:" + line_text(i, "out"),
                                 "err:" + line_text(i, "err"), "wait-file:" + go});
        const harness::run_result caller = harness::run_sentrel(args);
        if (caller.exit_code() != 0)
            fail("sentrel " + std::to_string(i) + " exited with " + std::to_string(caller.exit_code()) + ": " +
                     caller.err,
                 daemon);
        const pid_t supervisor = harness::read_pid_file(pidfile);
        if (supervisor <= 0)
            fail("no supervisor pid in " + pidfile, daemon);
        harness::write_file(go, "");
        if (!harness::wait_for_exit(supervisor)) {
            harness::kill_and_reap(supervisor);
            fail("the supervisor of case " + std::to_string(i) + " did not end", daemon);
        }
        report += std::to_string(supervisor) + "\n";
    }

    // Every line the daemon wrote ends with a newline; wait for all of them.
    const bool complete = harness::wait_until([&] {
        const std::string text = harness::read_file(dir / "messages");
        for (std::size_t i = 0; i < cases.size(); ++i) {
            for (const char* stream : {"out", "err"}) {
                // Appended piece by piece: GCC 12 at -O3 sees an overlap that is
                // not there in `" " + line + "\n"` (a false -Wrestrict).
                std::string whole_line = " ";
                whole_line += line_text(i, stream);
                whole_line += '\n';
                if (text.find(whole_line) == std::string::npos)
                    return false;
            }
        }
        return true;
    });
    kill(daemon, SIGTERM);
    if (!harness::wait_for_exit(daemon))
        harness::kill_and_reap(daemon);
    if (!complete)
        fail("rsyslogd did not write every line", -1);
    harness::write_file(dir / "report", report);
    _exit(0);
}

struct received {
    std::string facility, severity, tag, pid;
};

// "FACILITY SEVERITY TAG PID MESSAGE" lines, keyed by message.
std::map<std::string, received> parse_messages(const std::string& text)
{
    std::map<std::string, received> messages;
    for (const std::string& line : harness::split_lines(text)) {
        std::istringstream in(line);
        received entry;
        std::string message;
        in >> entry.facility >> entry.severity >> entry.tag >> entry.pid >> message;
        messages[message] = entry;
    }
    return messages;
}

TEST(Rsyslog, ReceivesRelayedLinesWithTheFacilityPriorityAndTagGiven)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "needs root: the log daemon runs in a private mount namespace with its own /dev";
    const std::string rsyslogd = find_rsyslogd();
    if (rsyslogd.empty())
        GTEST_SKIP() << "rsyslogd is not installed (Debian package rsyslog)";

    const bool machine_had_log_socket = harness::file_exists("/dev/log");
    harness::temp_dir dir;
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    // The socket input alone, one file output; no rate limit so no line of
    // a quick burst is dropped.
    harness::write_file(dir / "rsyslog.conf",
                        "global(workDirectory=\"" + (dir / "work") + "\")\n"
                        "module(load=\"imuxsock\" SysSock.Name=\"/dev/log\" SysSock.RateLimit.Interval=\"0\")\n"
                        "template(name=\"fields\" type=\"string\" string=\"%syslogfacility-text% "
                        "%syslogseverity-text% %programname% %procid% %msg%\\n\")\n"
                        "*.* action(type=\"omfile\" file=\"" + (dir / "messages") + "\" template=\"fields\")\n");

    const pid_t namespace_child = fork();
    ASSERT_NE(namespace_child, -1);
    if (namespace_child == 0)
        run_cases_in_namespace(dir, rsyslogd);
    const auto status = harness::wait_for_exit(namespace_child, std::chrono::seconds(120));
    if (!status)
        harness::kill_and_reap(namespace_child);
    const std::string report = harness::read_file(dir / "report");
    ASSERT_TRUE(harness::exited_with(status, 0))
        << report << "\nrsyslogd said: " << harness::read_file(dir / "rsyslogd.log");

    const std::vector<std::string> supervisors = harness::split_lines(report);
    ASSERT_EQ(supervisors.size(), cases.size()) << report;
    const std::string text = harness::read_file(dir / "messages");
    const std::map<std::string, received> messages = parse_messages(text);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        for (const char* stream : {"out", "err"}) {
            const std::string line = line_text(i, stream);
            const auto found = messages.find(line);
            ASSERT_NE(found, messages.end()) << line << " missing from:\n" << text;
            EXPECT_EQ(found->second.facility, cases[i].facility) << line;
            EXPECT_EQ(found->second.severity, cases[i].severity) << line;
            EXPECT_EQ(found->second.tag, cases[i].tag) << line;
            // The supervisor sends, with its own id in every message.
            EXPECT_EQ(found->second.pid, supervisors[i]) << line;
        }
    }
    // The daemon's socket stayed inside the namespace.
    EXPECT_EQ(harness::file_exists("/dev/log"), machine_had_log_socket);
}

} // namespace
