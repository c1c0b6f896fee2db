// The watchdog interval a service manager asks of sentrel, read from the
// two variables it sets.
#include "host/manager_watchdog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Runs manager_watchdog_usec over pairs of interval and process id texts and compares the
// microseconds it returns. The interval counts when it is a plain positive decimal up to
// 9223372036854775807 and the id is unset or exactly ours; the other rows expect 0.
struct watchdog_case {
    const char* usec; // WATCHDOG_USEC; null unset
    const char* pid;  // WATCHDOG_PID; null unset; "SELF" our id
    std::uint64_t expected;
};

TEST(ManagerWatchdog, TheIntervalCountsOnlyWhenMeantForThisProcess)
{
    constexpr pid_t self = 4242;
    const std::vector<watchdog_case> cases = {
        {"30000000", "SELF", 30'000'000},
        {"30000000", nullptr, 30'000'000},
        {"1", "SELF", 1},
        {"9223372036854775807", "SELF", 9'223'372'036'854'775'807ULL},
        {"30000000", "4243", 0},
        {"30000000", "1", 0},
        {"30000000", "", 0},
        {"30000000", "04242x", 0},
        {"30000000", " 4242", 0},
        {nullptr, "SELF", 0},
        {"", "SELF", 0},
        {"0", "SELF", 0},
        {"-5", "SELF", 0},
        {"+5", "SELF", 0},
        {"5s", "SELF", 0},
        {"9223372036854775808", "SELF", 0},
    };
    for (const watchdog_case& c : cases) {
        SCOPED_TRACE(std::string(c.usec != nullptr ? c.usec : "(unset)") + " " +
                     (c.pid != nullptr ? c.pid : "(unset)"));
        // Turns "SELF" into the text of self and passes null on as unset. The null check comes
        // first because std::string must not be built from a null pointer.
        const char* pid = c.pid != nullptr && std::string(c.pid) == "SELF" ? "4242" : c.pid;
        EXPECT_EQ(manager_watchdog_usec(c.usec, pid, self), c.expected);
    }
}

} // namespace
