/*
 * Checks how limit and umask texts are parsed, and how parsed limits and a niceness take effect on
 * a process. The parsing tests run tables of texts in the test process itself. The others change
 * process-wide state that an unprivileged process may be unable to undo, so they work in a forked
 * copy, which prints what /proc then says for the parent to compare. Expected values that depend
 * on the host are read from it first, and cases that need privilege are left out or skipped where
 * the host does not suit them.
 */
#include "launch/limits.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "options/values.h"

namespace {

// On 64-bit Linux this is the largest 64-bit value, 18446744073709551615, which is why the largest
// number a case can give is unlimited - 1.
constexpr rlim_t unlimited = RLIM_INFINITY;

TEST(Limits, Parse)
{
    struct Case {
        const char* text;
        const char* error; // null on success
        int resource = -1;
        // Which halves the text gave: "1024" sets both, "1k:" only the soft one and ":8k" only the
        // hard one.
        bool set_soft = false, set_hard = false;
        rlim_t soft = 0, hard = 0;
    };
    // Suffixes are powers of 1024 in either case, so 64k is 64 * 1024 = 65536. The soft and hard
    // halves are compared after scaling, which is why 2k:1k is refused. 17179869184G is 2^34 *
    // 2^30 = 2^64, one past what 64 bits hold, so the multiplication has to be checked as well as
    // the digits.
    const Case cases[] = {
        {"nofile=1024", nullptr, RLIMIT_NOFILE, true, true, 1024, 1024},
        {"nofile=1024:4096", nullptr, RLIMIT_NOFILE, true, true, 1024, 4096},
        {"nofile=64k", nullptr, RLIMIT_NOFILE, true, true, 65536, 65536},
        {"nofile=1k:", nullptr, RLIMIT_NOFILE, true, false, 1024, 0},
        {"nofile=:8k", nullptr, RLIMIT_NOFILE, false, true, 0, 8192},
        {"nofile=4096:4096", nullptr, RLIMIT_NOFILE, true, true, 4096, 4096},
        {"core=unlimited", nullptr, RLIMIT_CORE, true, true, unlimited, unlimited},
        {"core=0:unlimited", nullptr, RLIMIT_CORE, true, true, 0, unlimited},
        {"core=infinity:", nullptr, RLIMIT_CORE, true, false, unlimited, 0},
        {"as=2G", nullptr, RLIMIT_AS, true, true, 2ULL << 30, 2ULL << 30},
        {"stack=8M:16m", nullptr, RLIMIT_STACK, true, true, 8ULL << 20, 16ULL << 20},
        {"cpu=60", nullptr, RLIMIT_CPU, true, true, 60, 60},
        {"data=1g", nullptr, RLIMIT_DATA, true, true, 1ULL << 30, 1ULL << 30},
        {"fsize=0", nullptr, RLIMIT_FSIZE, true, true, 0, 0},
        {"locks=10", nullptr, RLIMIT_LOCKS, true, true, 10, 10},
        {"memlock=64k", nullptr, RLIMIT_MEMLOCK, true, true, 65536, 65536},
        {"msgqueue=800k", nullptr, RLIMIT_MSGQUEUE, true, true, 800 * 1024, 800 * 1024},
        {"nice=25", nullptr, RLIMIT_NICE, true, true, 25, 25},
        {"nproc=100:200", nullptr, RLIMIT_NPROC, true, true, 100, 200},
        {"rss=1M", nullptr, RLIMIT_RSS, true, true, 1 << 20, 1 << 20},
        {"rtprio=10", nullptr, RLIMIT_RTPRIO, true, true, 10, 10},
        {"rttime=1000000", nullptr, RLIMIT_RTTIME, true, true, 1000000, 1000000},
        {"sigpending=1k", nullptr, RLIMIT_SIGPENDING, true, true, 1024, 1024},
        {"nofile=18446744073709551614", nullptr, RLIMIT_NOFILE, true, true, unlimited - 1, unlimited - 1},
        {"nofile=4096:1024", "soft limit above hard limit"},
        {"core=unlimited:0", "soft limit above hard limit"},
        {"nofile=2k:1k", "soft limit above hard limit"},
        {"files=1024", "unknown resource"},
        {"NOFILE=1024", "unknown resource"},
        {"nofil=1", "unknown resource"},
        {"nofile", "unknown resource"},
        {"=1024", "unknown resource"},
        {"", "unknown resource"},
        {"nofile=", "invalid value"},
        {"nofile=:", "invalid value"},
        {"nofile=-1", "invalid value"},
        {"nofile=1:2:3", "invalid value"},
        {"nofile=ten", "invalid value"},
        {"nofile=1 ", "invalid value"},
        {"nofile=1kb", "invalid value"},
        {"nofile=unlimitedx", "invalid value"},
        {"nofile=Unlimited", "invalid value"},
        // The number that means unlimited is not a number one may give.
        {"nofile=18446744073709551615", "too large"},
        {"nofile=17179869184G", "too large"},
        {"nofile=100000000000000000000000000000000", "too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        resource_limit limit;
        // A marker that no case expects as its soft limit, so a failed parse that wrote to the
        // result would show.
        limit.soft = 7;
        // EXPECT_STREQ takes two null pointers as equal and null as different from any text, so
        // this one check covers both success and the exact error.
        EXPECT_STREQ(parse_limit(c.text, limit), c.error);
        if (c.error != nullptr) {
            EXPECT_EQ(limit.soft, 7u); // left alone
            continue;
        }
        EXPECT_EQ(limit.resource, c.resource);
        EXPECT_EQ(limit.set_soft, c.set_soft);
        EXPECT_EQ(limit.set_hard, c.set_hard);
        // A half the text did not give is not compared; only its flag matters.
        if (c.set_soft) {
            EXPECT_EQ(limit.soft, c.soft);
        }
        if (c.set_hard) {
            EXPECT_EQ(limit.hard, c.hard);
        }
        // Must stop the test here, since building a std::string from a null name below is
        // undefined.
        ASSERT_NE(limit.name, nullptr);
        // rfind from position 0 is a prefix test: for "nofile=64k" the name has to be "nofile",
        // with the "=" ruling out a name that is merely the start of it.
        EXPECT_EQ(std::string(c.text).rfind(std::string(limit.name) + "=", 0), 0u);
    }
}

TEST(Limits, ParseUmask)
{
    struct Case {
        const char* text;
        const char* error;
        mode_t mask;
    };
    // The digits are octal with or without a leading zero, so "22" and "0022" are the same mask.
    // Extra zeros do no harm; the value decides, and 0777 is the largest accepted.
    const Case cases[] = {
        {"022", nullptr, 022}, {"0022", nullptr, 022}, {"22", nullptr, 022}, {"0", nullptr, 0},
        {"777", nullptr, 0777}, {"0777", nullptr, 0777}, {"000000027", nullptr, 027},
        {"1000", "too large", 0}, {"7777", "too large", 0}, {"", "invalid", 0}, {"8", "invalid", 0},
        {"09", "invalid", 0}, {"-022", "invalid", 0}, {"u=rwx", "invalid", 0}, {"022 ", "invalid", 0},
        {"0x12", "invalid", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Larger than 0777, so it cannot be mistaken for an accepted mask; it must survive every
        // failed parse.
        mode_t mask = 01234;
        EXPECT_STREQ(parse_umask(c.text, &mask), c.error);
        EXPECT_EQ(mask, c.error == nullptr ? c.mask : 01234);
    }
}

// The "Max ..." line of /proc/self/limits for a resource: soft and hard
// as the kernel prints them ("unlimited" or a number).
std::string limits_line(const std::string& limits, const std::string& label)
{
    std::istringstream lines(limits);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(label, 0) != 0)
            continue;
        // With the label cut off, the first two words are the soft and hard limits; the unit after
        // them is not read.
        std::istringstream fields(line.substr(label.size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    }
    // Names the label, so a failed comparison shows that the line was absent rather than wrong.
    return "(missing " + label + ")";
}

// Applies the limits in a copy of the test process and gives back what
// that copy's /proc/self/limits then says, or the failure it reported.
harness::program_result limits_after(const std::vector<const char*>& texts)
{
    // Parsed before the fork, because a failed expectation inside the copy would not be recorded
    // in the test process.
    std::vector<resource_limit> limits(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(parse_limit(texts[i], limits[i]), nullptr) << texts[i];
    return harness::run_in_fork([&] {
        const char* failed = nullptr;
        if (apply_limits(limits.data(), limits.size(), &failed) != 0) {
            // A nonzero errno means failed holds only what was being done, such as "setrlimit
            // nofile", and the reason is added here. With errno zero it is already the whole
            // message.
            if (errno != 0)
                std::fprintf(stderr, "%s: %s\n", failed, std::strerror(errno));
            else
                std::fprintf(stderr, "%s\n", failed);
        }
        // Printed after a failure too, so that callers can see which limits stayed in force. The
        // copy returns 0 either way, and a failure shows only on standard error.
        std::fputs(harness::read_file("/proc/self/limits").c_str(), stdout);
        return 0;
    });
}

// Whether the test holds the capability that raising a hard limit takes
// (root in a container may lack it).
bool may_raise_hard_limits()
{
    // CAP_SYS_RESOURCE is capability number 24, so its bit in the mask is 0x1000000.
    constexpr unsigned long long sys_resource = 1ULL << 24;
    const std::string effective = harness::proc_status_field(getpid(), "CapEff");
    // CapEff is hexadecimal without a prefix, hence base 16. The empty check comes first because
    // stoull throws on an empty string.
    return !effective.empty() && (std::stoull(effective, nullptr, 16) & sys_resource) != 0;
}

TEST(Limits, AppliedAsTheCommandSeesThem)
{
    rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // The cases below set hard limits of up to 500 open files, which without privilege works only
    // if the present hard limit is no lower.
    if (files.rlim_max < 512)
        GTEST_SKIP() << "the hard limit of open files is below 512 here";
    const std::string own_stack = limits_line(harness::read_file("/proc/self/limits"), "Max stack size");
    // The stack case sets only the soft limit, so its expected hard limit is whatever this host
    // has: "8388608 unlimited" gives "unlimited".
    const std::string own_stack_hard = own_stack.substr(own_stack.find(' ') + 1);
    // Needs a name of its own because the case keeps only a pointer to its characters.
    const std::string raised_files = "nofile=1:" + std::to_string(files.rlim_max + 1);
    struct Case {
        std::vector<const char*> limits;
        const char* label;
        std::string expected; // "soft hard"
    };
    // Limits in one case are applied in order to the same copy, so a later one acts on what the
    // earlier one left.
    std::vector<Case> cases = {
        {{"nofile=256"}, "Max open files", "256 256"},
        {{"nofile=100:500"}, "Max open files", "100 500"},
        {{"nofile=300", "nofile=100:"}, "Max open files", "100 300"},  // soft only: hard kept
        {{"nofile=200:400", "nofile=:300"}, "Max open files", "200 300"}, // hard only: soft kept
        {{"core=0"}, "Max core file size", "0 0"},
        {{"cpu=1k"}, "Max cpu time", "1024 1024"},
        {{"fsize=64k:1M"}, "Max file size", "65536 1048576"},
        {{"stack=512k:"}, "Max stack size", "524288 " + own_stack_hard},
    };
    // Lowering core to 0 first makes the second limit a real raise, even where the hard limit was
    // unlimited to begin with.
    if (may_raise_hard_limits()) {
        // Raising a hard limit takes privilege, as it does for the command.
        cases.push_back({{"core=0", "core=unlimited"}, "Max core file size", "unlimited unlimited"});
        cases.push_back({{raised_files.c_str()}, "Max open files", "1 " + std::to_string(files.rlim_max + 1)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limits.back());
        const harness::program_result result = limits_after(c.limits);
        ASSERT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(limits_line(result.out, c.label), c.expected);
    }
}

TEST(Limits, FailuresNameTheResource)
{
    struct Case {
        std::vector<const char*> limits;
        const char* error;       // what the copy reported
        const char* label;
        const char* expected;    // the limits left after the failure
    };
    // Where two limits name the same resource, the first sets known values, so the message and the
    // limits left do not depend on the host.
    const Case cases[] = {
        // Above the kernel's ceiling for open files, even with privilege.
        {{"nofile=unlimited"}, "setrlimit nofile: Operation not permitted\n", nullptr, nullptr},
        // A soft limit above the hard limit already in force, and a hard
        // limit below the soft one: said as such, not as EINVAL.
        {{"nofile=200", "nofile=300:"}, "setrlimit nofile: soft limit 300 above hard limit 200\n", "Max open files",
         "200 200"},
        {{"nofile=200", "nofile=:100"}, "setrlimit nofile: soft limit 200 above hard limit 100\n", "Max open files",
         "200 200"},
        {{"core=100:200", "core=unlimited:"}, "setrlimit core: soft limit unlimited above hard limit 200\n",
         "Max core file size", "100 200"},
        // The limits before the failing one stay; the ones after it are not tried.
        {{"core=0", "nofile=unlimited", "cpu=5"}, "setrlimit nofile: Operation not permitted\n",
         "Max core file size", "0 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limits.back());
        const harness::program_result result = limits_after(c.limits);
        ASSERT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, c.error);
        // The first case has no label: nothing was set before the failure, so the limits left are
        // the host's own.
        if (c.label != nullptr) {
            EXPECT_EQ(limits_line(result.out, c.label), c.expected);
        }
        // Matters for the last case, where cpu=5 follows the failing limit: had it been applied,
        // this line would read "5 5".
        EXPECT_NE(limits_line(result.out, "Max cpu time"), "5 5");
    }
}

// Field 19 of /proc/self/stat, after the parenthesised command name.
std::string niceness_in_stat(const std::string& stat)
{
    // The command name may itself hold spaces or parentheses, so the search is for the last ")".
    // Skipping it and the space after it lands on field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Each read overwrites the last, so after fields 3 to 19 the niceness is what remains.
    for (int i = 3; i <= 19; ++i)
        fields >> field;
    return field;
}

TEST(Limits, Niceness)
{
    const harness::program_result raised = harness::run_in_fork([] {
        if (apply_nice(10) != 0)
            return 2;
        std::fputs(niceness_in_stat(harness::read_file("/proc/self/stat")).c_str(), stdout);
        return 0;
    });
    ASSERT_EQ(raised.exit_code, 0);
    EXPECT_EQ(raised.out, "10");

    // A lower niceness takes privilege: without it the call fails and says so.
    const harness::program_result refused = harness::run_in_fork([] {
        // Root could lower the niceness, so it first gives up its user ID, and with it the
        // capabilities.
        if (geteuid() == 0 && setuid(65534) != 0)
            return 2;
        rlimit nice_limit;
        // The lowest niceness this limit allows is 20 minus its value: 20 allows 0, and 25 allows
        // -5. Anything above 20 already permits negative values.
        if (getrlimit(RLIMIT_NICE, &nice_limit) == 0 && nice_limit.rlim_cur > 20)
            return 3; // the limit allows it: nothing to show
        if (apply_nice(-5) == 0)
            return 4;
        std::fputs(std::strerror(errno), stdout);
        return 0;
    });
    // Checked before the assertion below, which would otherwise report this exit code as a
    // failure.
    if (refused.exit_code == 3)
        GTEST_SKIP() << "the nice limit lets anyone lower the niceness here";
    ASSERT_EQ(refused.exit_code, 0);
    // On Linux setpriority refuses a lower niceness with EACCES while nice() gives EPERM, so the
    // text depends on which call is made.
    EXPECT_EQ(refused.out, std::strerror(EACCES));
}

}  // namespace
