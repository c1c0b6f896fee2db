// --restart-limit=N/SECS: at most N starts within any SECS window, then the
// supervisor gives up as after -C; runs spread wider than the window go on
// for ever; -C keeps its meaning beside it; bad limits are refused.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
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

TEST(RestartLimit, AChildThatExitsAtOnceGetsExactlyNStartsThenTheSupervisorGivesUp)
{
    temp_dir dir;
    const pid_t supervisor =
        spawn({sentrel_binary, "--foreground", "-t", "worker", "--log-events", "-o", dir / "out", "-r",
               "--restart-limit=3/10", probe_binary, "stamp:" + (dir / "runs"), "exit:4"});
    process_guard guard({supervisor});
    const auto status = wait_for_exit(supervisor);
    ASSERT_TRUE(status.has_value()) << "the supervisor did not give up";
    EXPECT_TRUE(exited_with(status, 4)) << "the foreground supervisor ends as its last child did";
    const auto runs = read_stamps(dir / "runs");
    ASSERT_EQ(runs.size(), 3u);
    // Given up at the end of the third run, not after one more delay.
    const std::string out = read_file(dir / "out");
    const std::string last = "sentrel: worker[" + std::to_string(runs[2].pid) + "] exited with status 4 after ";
    const auto at = out.find(last);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find('\n', at) + 1), "sentrel: giving up: 3 starts within 10 s\n");
    EXPECT_EQ(out.find("restarting in 1 s", at), std::string::npos) << "no restart announced after the last run";
}

TEST(RestartLimit, StartsSpreadWiderThanTheWindowGoOn)
{
    temp_dir dir;
    // A run lasts 1.6 s, the delay 1 s: two starts are 2.6 s apart, so no
    // 3 s window ever holds more than two.
    const pid_t supervisor = spawn({sentrel_binary, "--foreground", "-o", dir / "out", "-r", "--restart-limit=2/3",
                                    probe_binary, "stamp:" + (dir / "runs"), "sleep-ms:1600", "exit:4"});
    process_guard guard({supervisor});
    EXPECT_TRUE(wait_until([&] { return read_stamps(dir / "runs").size() >= 3; }, 15s))
        << "stopped after " << read_stamps(dir / "runs").size() << " runs: " << read_file(dir / "out");
    EXPECT_TRUE(harness::process_exists(supervisor));
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_for_exit(supervisor).has_value());
}

TEST(RestartLimit, TheRestartCountKeepsItsMeaningBesideIt)
{
    temp_dir dir;
    const pid_t supervisor = spawn({sentrel_binary, "--foreground", "--log-events", "-o", dir / "out", "-r", "-C", "1",
                                    "--restart-limit=5/60", probe_binary, "stamp:" + (dir / "runs"), "exit:4"});
    process_guard guard({supervisor});
    EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 4));
    EXPECT_EQ(read_stamps(dir / "runs").size(), 2u);
    EXPECT_NE(read_file(dir / "out").find("sentrel: giving up after 1 restart\n"), std::string::npos)
        << read_file(dir / "out");
}

TEST(RestartLimit, BadLimitsEndWithStatus6HavingStartedNothing)
{
    for (const char* limit : {"0/10", "3/0", "3", "/10", "3/", "x/10", "3/10s", "-1/10", "3/10/2", "3/31536001"}) {
        SCOPED_TRACE(limit);
        temp_dir dir;
        const harness::run_result result = harness::run_sentrel(
            {"-r", "-o", dir / "out", std::string("--restart-limit=") + limit, probe_binary, "touch:" + (dir / "ran")});
        EXPECT_EQ(result.exit_code(), 6);
        EXPECT_EQ(result.err, std::string("sentrel: invalid restart limit: ") + limit + "\n");
        EXPECT_FALSE(file_exists(dir / "out"));
        EXPECT_FALSE(file_exists(dir / "ran"));
    }
}

} // namespace
