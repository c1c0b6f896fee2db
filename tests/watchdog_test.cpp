// The watchdog (--watchdog): a child that stops proving it lives is
// stopped as a stop is and restarted by the rules; WATCHDOG=trigger stops
// it at once; what it is told; and, in the foreground under a service
// manager of its own, the pings sentrel sends that manager and the
// messages it passes on, with a receiver of the test's own playing it.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::exited_with;
using harness::file_exists;
using harness::probe_binary;
using harness::process_guard;
using harness::read_file;
using harness::read_stamps;
using harness::sentrel_binary;
using harness::spawn;
using harness::temp_dir;
using harness::wait_for_exit;
using harness::wait_until;
using harness::concat;
using harness::manager_receiver;

constexpr long long ns_per_ms = 1'000'000;

// The moment process pid is gone, on the test's steady clock in
// nanoseconds (as the probe's stamps); -1 by the deadline.
long long ended_at(pid_t pid)
{
    long long at = -1;
    wait_until([&] {
        if (harness::process_exists(pid))
            return false;
        at = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count();
        return true;
    });
    return at;
}

// Probe steps that feed the watchdog count times, interval_ms apart, the
// way protocol says ("notify" or a descriptor number), stamping FILE
// before each: a run's last stamp is its last sign of life.
std::vector<std::string> feeding(const std::string& protocol, int count, int interval_ms, const std::string& stamps)
{
    std::vector<std::string> steps;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            steps.push_back("sleep-ms:" + std::to_string(interval_ms));
        steps.push_back("stamp:" + stamps);
        steps.push_back(protocol == "notify" ? "notify:WATCHDOG=1" : "ready-fd:" + protocol);
    }
    return steps;
}

// ---------------------------------------------------------------------------
// The child's side.

struct silence_case {
    const char* name;
    std::vector<std::string> options;  // besides the watchdog's and the output's
    std::vector<std::string> ready;    // the probe's step that makes it ready
    std::string protocol;              // how it feeds the watchdog
};

TEST(Watchdog, AChildThatFallsSilentIsStoppedAfterTheSecondsAndRestartedOnFailure)
{
    const std::vector<silence_case> cases = {
        {"notify socket", {"--notify-socket"}, {"notify:READY=1"}, "notify"},
        {"ready descriptor", {"--ready-fd=5"}, {"ready-fd:5"}, "5"},
    };
    for (const silence_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string runs = dir / "runs";
        const std::string fed = dir / "fed";
        // Each run feeds for 1.2 s, longer than the watchdog's second, then
        // falls silent.
        std::vector<std::string> steps{"stamp:" + runs};
        steps = concat(steps, c.ready);
        steps = concat(steps, feeding(c.protocol, 4, 400, fed));
        steps.push_back("pause");
        const pid_t supervisor = spawn(concat(
            concat({sentrel_binary, "--foreground", "-t", "worker", "--log-events", "-o", dir / "out",
                    "--watchdog=1", "--restart-on=failure", "-C", "1"},
                   c.options),
            concat({probe_binary}, steps)));
        process_guard guard({supervisor});
        ASSERT_TRUE(wait_until([&] { return read_stamps(runs).size() >= 1 && read_stamps(fed).size() >= 4; }))
            << read_file(dir / "out");
        const pid_t first = read_stamps(runs).at(0).pid;
        guard.add(first);
        const long long last_sign = read_stamps(fed).at(3).ns;
        const long long end = ended_at(first);
        ASSERT_GT(end, 0) << "the silent child was never stopped";
        // Not before the second of silence is up; soon after it.
        EXPECT_GE(end - last_sign, 1000 * ns_per_ms);
        EXPECT_LT(end - last_sign, 2500 * ns_per_ms);
        // Fed for longer than the watchdog's second, and not stopped for it.
        EXPECT_GE(last_sign - read_stamps(fed).at(0).ns, 1200 * ns_per_ms);
        ASSERT_TRUE(wait_until([&] { return read_stamps(runs).size() == 2; })) << "not restarted";
        const pid_t second = read_stamps(runs).at(1).pid;
        guard.add(second);
        // The restart count is used up: the second silence ends it all.
        EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 128 + SIGTERM));
        const std::string out = read_file(dir / "out");
        const std::string first_id = "worker[" + std::to_string(first) + "]";
        const std::string second_id = "worker[" + std::to_string(second) + "]";
        EXPECT_NE(out.find("sentrel: watchdog: " + first_id + " silent for 1 s, stopping\n"), std::string::npos) << out;
        EXPECT_NE(out.find("sentrel: " + first_id + " killed by SIGTERM after "), std::string::npos) << out;
        EXPECT_NE(out.find("sentrel: watchdog: " + second_id + " silent for 1 s, stopping\n"), std::string::npos)
            << out;
    }
}

TEST(Watchdog, AStopItDoesNotObeyGoesOnAsAnyStopDoes)
{
    temp_dir dir;
    const pid_t supervisor = spawn({sentrel_binary, "--foreground", "-t", "worker", "--log-events", "-o", dir / "out",
                                    "--notify-socket", "--watchdog=1", "--stop-timeout=1", probe_binary,
                                    "ignore:15", "notify:READY=1", "stamp:" + (dir / "ready"), "pause"});
    process_guard guard({supervisor});
    ASSERT_TRUE(wait_until([&] { return read_stamps(dir / "ready").size() == 1; }));
    guard.add(read_stamps(dir / "ready").at(0).pid);
    EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 128 + SIGKILL));
    const std::string out = read_file(dir / "out");
    EXPECT_NE(out.find(" silent for 1 s, stopping\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" still running after 1 s, killed\n"), std::string::npos) << out;
}

TEST(Watchdog, TriggerStopsTheChildAtOnce)
{
    temp_dir dir;
    const pid_t supervisor = spawn({sentrel_binary, "--foreground", "-t", "worker", "--log-events", "-o", dir / "out",
                                    "--notify-socket", "--watchdog=60", probe_binary, "notify:READY=1",
                                    "stamp:" + (dir / "triggered"), "notify:WATCHDOG=trigger", "pause"});
    process_guard guard({supervisor});
    ASSERT_TRUE(wait_until([&] { return read_stamps(dir / "triggered").size() == 1; }));
    const harness::stamp triggered = read_stamps(dir / "triggered").at(0);
    guard.add(triggered.pid);
    const long long end = ended_at(triggered.pid);
    ASSERT_GT(end, 0);
    EXPECT_LT(end - triggered.ns, 2000 * ns_per_ms) << "long before the watchdog's minute";
    EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 128 + SIGTERM));
    const std::string out = read_file(dir / "out");
    EXPECT_NE(out.find("sentrel: watchdog: worker[" + std::to_string(triggered.pid) + "] triggered, stopping\n"),
              std::string::npos)
        << out;
}

TEST(Watchdog, TheChildIsToldTheIntervalAndThatItIsMeant)
{
    temp_dir dir;
    const pid_t supervisor = spawn({sentrel_binary, "--foreground", "-o", dir / "out", "--notify-socket",
                                    "--watchdog=3", probe_binary, "environ:" + (dir / "environ"),
                                    "report:" + (dir / "report"), "notify:READY=1", "pause"});
    process_guard guard({supervisor});
    const auto report = harness::wait_for_report(dir / "report");
    ASSERT_FALSE(report.empty());
    guard.add(std::stoi(report.at("pid")));
    const std::vector<std::string> environment = harness::split_lines(read_file(dir / "environ"));
    const auto has = [&](const std::string& line) {
        return std::find(environment.begin(), environment.end(), line) != environment.end();
    };
    EXPECT_TRUE(has("WATCHDOG_USEC=3000000"));
    EXPECT_TRUE(has("WATCHDOG_PID=" + report.at("pid")));
}

TEST(Watchdog, BadCommandLinesEndWithTheirMessageAndStatus)
{
    struct refused_case {
        std::vector<std::string> options;
        int status;
        const char* message;
    };
    const std::vector<refused_case> cases = {
        {{"--watchdog=1"}, 1, "sentrel: --watchdog needs --notify-socket or --ready-fd\n"},
        {{"--watchdog=0", "--notify-socket"}, 6, "sentrel: invalid watchdog: too small\n"},
        {{"--watchdog=1s", "--notify-socket"}, 6, "sentrel: invalid watchdog: invalid\n"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        temp_dir dir;
        const harness::run_result result =
            harness::run_sentrel(concat(concat({"-o", dir / "out"}, c.options), {probe_binary, "pause"}));
        EXPECT_EQ(result.exit_code(), c.status);
        EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), c.message);
        EXPECT_FALSE(file_exists(dir / "out"));
    }
}

// ---------------------------------------------------------------------------
// sentrel's own service manager.

TEST(ServiceManager, PingedAtHalfItsIntervalWhileTheChildLivesAndNotOnceItHangs)
{
    temp_dir dir;
    manager_receiver manager(dir / "manager");
    ASSERT_GE(manager.fd, 0);
    harness::run_options run;
    run.environment = {"NOTIFY_SOCKET=" + (dir / "manager"), "WATCHDOG_USEC=400000"};
    // The child feeds its own watchdog (2 s) for 1.5 s, then hangs and
    // ignores the stop, which never ends without --stop-timeout.
    std::vector<std::string> steps{"ignore:15", "stamp:" + (dir / "started"), "notify:READY=1"};
    steps = concat(steps, feeding("notify", 6, 300, dir / "fed"));
    steps = concat(steps, {"touch:" + (dir / "hung"), "pause"});
    const pid_t supervisor = spawn(concat({sentrel_binary, "--foreground", "-o", dir / "out", "--notify-socket",
                                           "--watchdog=2", probe_binary},
                                          steps),
                                   run);
    process_guard guard({supervisor});
    const auto ready = manager.receive_until("READY=1");
    ASSERT_FALSE(ready.empty());
    guard.add(read_stamps(dir / "started").at(0).pid);
    ASSERT_EQ(ready.back().text, "READY=1");
    // While the child lives: a ping about every 200 ms.
    const auto healthy = manager.receive_for(1000ms);
    const auto pings =
        std::count_if(healthy.begin(), healthy.end(), [](const auto& d) { return d.text == "WATCHDOG=1"; });
    EXPECT_GE(pings, 3) << "pings while the child lives";
    EXPECT_LE(pings, 7);
    ASSERT_TRUE(wait_until([&] { return file_exists(dir / "hung"); }));
    // Overdue 2 s after its last sign of life, and stopped in vain: from
    // then on the manager hears nothing, so its own watchdog can act.
    const auto after_hang = manager.receive_for(4000ms);
    const auto overdue_at = std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(read_stamps(dir / "fed").back().ns) + 2s + 250ms);
    for (const auto& datagram : after_hang)
        EXPECT_FALSE(datagram.text == "WATCHDOG=1" && datagram.at > overdue_at)
            << "a ping " << std::chrono::duration<double>(datagram.at - overdue_at).count()
            << " s after the child was overdue";
}

TEST(ServiceManager, NotPingedWhenTheIntervalIsMeantForAnotherProcess)
{
    temp_dir dir;
    manager_receiver manager(dir / "manager");
    harness::run_options run;
    run.environment = {"NOTIFY_SOCKET=" + (dir / "manager"), "WATCHDOG_USEC=200000", "WATCHDOG_PID=1"};
    const pid_t supervisor = spawn({sentrel_binary, "--foreground", "-o", dir / "out", "--notify-socket", probe_binary,
                                    "stamp:" + (dir / "started"), "notify:READY=1", "pause"},
                                   run);
    process_guard guard({supervisor});
    const auto ready = manager.receive_until("READY=1");
    ASSERT_FALSE(ready.empty());
    ASSERT_EQ(ready.back().text, "READY=1");
    guard.add(read_stamps(dir / "started").at(0).pid);
    for (const auto& datagram : manager.receive_for(800ms))
        EXPECT_NE(datagram.text, "WATCHDOG=1");
}

// A manager that reads nothing: its queue is full before sentrel starts.
// Every message sentrel has for it (READY=1, then pings every 10 ms) is
// lost, with a warning at most once a second, and the supervisor still
// takes its stop at once.
TEST(ServiceManager, AManagerWithNoRoomCostsMessagesNeverTheLoop)
{
    temp_dir dir;
    manager_receiver manager(dir / "manager");
    ASSERT_GE(manager.fd, 0);
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "manager").c_str());
    int queued = 0;
    while (sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 1)
        ++queued;
    ASSERT_EQ(errno, EAGAIN) << "after " << queued << " datagrams";
    close(sender);

    harness::run_options run;
    run.environment = {"NOTIFY_SOCKET=" + (dir / "manager"), "WATCHDOG_USEC=20000"};
    run.stderr_path = dir / "caller.err";
    const pid_t supervisor = spawn({sentrel_binary, "--foreground", "-o", dir / "out", "--notify-socket", probe_binary,
                                    "notify:READY=1", "stamp:" + (dir / "ready"), "pause"},
                                   run);
    process_guard guard({supervisor});
    ASSERT_TRUE(wait_until([&] { return read_stamps(dir / "ready").size() == 1; }));
    guard.add(read_stamps(dir / "ready").at(0).pid);
    const auto began = std::chrono::steady_clock::now();
    // Over a second of pings that find no room.
    ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() - began > 1500ms; }));
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(exited_with(wait_for_exit(supervisor, 5s), 0)) << "the supervisor's loop was held up";
    const auto lasted = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::string warnings = read_file(dir / "caller.err");
    const auto count = std::count(warnings.begin(), warnings.end(), '\n');
    EXPECT_GE(count, 1) << "a lost message goes unwarned";
    EXPECT_LE(count, static_cast<long>(lasted) + 1) << warnings;
    for (const std::string& line : harness::split_lines(warnings))
        EXPECT_EQ(line, "sentrel: notify " + (dir / "manager") + ": Resource temporarily unavailable");
}

TEST(ServiceManager, TheChildsStatusReloadingAndStoppingReachTheManager)
{
    temp_dir dir;
    manager_receiver manager(dir / "manager");
    harness::run_options run;
    run.environment = {"NOTIFY_SOCKET=" + (dir / "manager")};
    run.stderr_path = dir / "caller.err";
    const pid_t supervisor = spawn({sentrel_binary, "--foreground", "-o", dir / "out", "--notify-socket", probe_binary,
                                    "notify:STATUS=warming up", "notify:READY=1", "notify:RELOADING=1",
                                    "notify:READY=1", "notify:STOPPING=1", "exit:0"},
                                   run);
    process_guard guard({supervisor});
    EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 0));
    std::vector<std::string> texts;
    for (const auto& datagram : manager.receive_for(300ms))
        texts.push_back(datagram.text);
    // In this order; sentrel may add messages of its own between them.
    const std::vector<std::string> expected{"STATUS=warming up", "READY=1", "RELOADING=1", "READY=1", "STOPPING=1"};
    auto next = texts.begin();
    for (const std::string& message : expected) {
        next = std::find(next, texts.end(), message);
        ASSERT_NE(next, texts.end()) << message << " did not come in its place";
        ++next;
    }
}

} // namespace
