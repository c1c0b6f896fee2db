// Limits, umask and niceness as the command sees them (its own
// /proc/self/limits), in both forms, never given to the supervisor; and
// the ones the process may not take, which fail the run with a message.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::probe_binary;

constexpr uid_t unprivileged = 4321; // an id no test user has

// Plain: the detached process becomes the command; supervised: a child of
// a supervisor that relays to a file.
const std::vector<std::string> forms[] = {{}, {"-o", "OUT"}};

std::string form_name(const std::vector<std::string>& form)
{
    return form.empty() ? "plain" : "supervised";
}

// Spells a limit as the expected reports do. Without the special case, RLIM_INFINITY would come
// out as a long number and never match "unlimited".
std::string text_of(rlim_t value)
{
    return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

// ASSERT cannot return from a function that has a result, so a failing getrlimit only marks the
// test as failed and hands back zeros from the value-initialized struct.
rlimit current(int resource)
{
    rlimit limit{};
    EXPECT_EQ(getrlimit(resource, &limit), 0);
    return limit;
}

// strtoull stops at the newline that ends the proc file, so the text needs no trimming.
rlim_t nr_open()
{
    return std::strtoull(harness::read_file("/proc/sys/fs/nr_open").c_str(), nullptr, 10);
}

// Root may lack the capability to raise hard limits (in a container).
bool can_raise_hard_limit()
{
    // The attempt really raises the limit, so it is made in a forked process: limits belong to a
    // process, and the test's own stay as they were. Exit status 0 means that a hard limit one
    // higher was accepted.
    const auto probe = harness::run_in_fork([] {
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) != 0)
            return 1;
        ++files.rlim_max;
        return setrlimit(RLIMIT_NOFILE, &files) == 0 ? 0 : 1;
    });
    return probe.exit_code == 0;
}

// One set of options with what the probe should report. Only the fields named in expected are
// compared, and the flags default to false so that just the rows needing special rights set them.
struct limit_case {
    const char* name;
    std::vector<std::string> options;
    std::map<std::string, std::string> expected; // report field -> value
    bool needs_root = false;
    bool raises_hard_limit = false;
};

TEST(CommandLimits, TheCommandRunsUnderItsLimitsUmaskAndNicenessAndTheSupervisorDoesNot)
{
    const rlimit files = current(RLIMIT_NOFILE);
    // The first row sets a hard limit of 512, which works without root only as a lowering; from a
    // hard limit under 512 it would be a raise.
    if (files.rlim_max < 512)
        GTEST_SKIP() << "the hard limit of open files is below 512 here";
    const rlim_t raised = files.rlim_max + 1;
    // Limits are expected as soft, then hard. A side left out of an option keeps what the test
    // itself has, so those values are read from the test: "200:" keeps its hard limit. Suffixes
    // count in steps of 1024: 64k is 65536 and 8M is 8388608.
    const std::vector<limit_case> cases = {
        {"soft and hard", {"--limit=nofile=256:512"}, {{"limit.Max open files", "256 512"}}},
        {"one value sets both", {"--limit=nofile=300"}, {{"limit.Max open files", "300 300"}}},
        {"SOFT: keeps the hard limit",
         {"--limit=nofile=200:"},
         {{"limit.Max open files", "200 " + text_of(files.rlim_max)}}},
        {"unlimited and suffixes, several resources",
         {"--limit=core=unlimited", "--limit=fsize=64k", "--limit=stack=8M:"},
         {{"limit.Max core file size", "unlimited unlimited"},
          {"limit.Max file size", "65536 65536"},
          {"limit.Max stack size", "8388608 " + text_of(current(RLIMIT_STACK).rlim_max)}}},
        {"the last of one resource wins", {"--limit=cpu=300", "--limit=cpu=200:250"},
         {{"limit.Max cpu time", "200 250"}}},
        {"umask", {"--umask=027"}, {{"umask", "0027"}}},
        {"umask 0", {"--umask=0"}, {{"umask", "0000"}}},
        {"niceness", {"--nice=19"}, {{"nice", "19"}}},
        {"a lower niceness", {"--nice=-5"}, {{"nice", "-5"}}, true},
        {"taken before the switch to nobody, who could not lower its niceness",
         {"-u", "nobody", "--limit=nofile=100", "--nice=-3", "--umask=077"},
         {{"limit.Max open files", "100 100"}, {"nice", "-3"}, {"umask", "0077"}, {"USER", "nobody"}},
         true},
        {"a raised hard limit, taken before the switch to nobody",
         {"-u", "nobody", "--limit=nofile=:" + std::to_string(raised)},
         {{"limit.Max open files", text_of(files.rlim_cur) + " " + std::to_string(raised)}, {"USER", "nobody"}},
         true,
         true},
    };
    for (const auto& form : forms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " (" + form_name(form) + ")");
            // Passed over with continue, since GTEST_SKIP would return from the whole test and
            // drop the remaining rows.
            if (c.needs_root && !harness::running_as_root()) {
                std::cout << "skipped without root: " << c.name << "\n";
                continue;
            }
            // Above nr_open the kernel refuses even a privileged process, so the ceiling is
            // compared first and the fork is made only if there is room below it.
            if (c.raises_hard_limit && (raised > nr_open() || !can_raise_hard_limit())) {
                std::cout << "skipped, this root may not raise the hard limit of open files: " << c.name << "\n";
                continue;
            }
            harness::temp_dir dir;
            // Rows with -u nobody write their report as nobody, so the directory must be open to
            // all.
            const std::string shared = harness::writable_by_all(dir, "shared");
            ASSERT_FALSE(shared.empty());
            const std::string report = shared + "/report";
            std::vector<std::string> args = harness::with_placeholder(form, "OUT", dir / "out");
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.insert(args.end(), {probe_binary, "report:" + report, "pause"});
            const auto result = harness::run_sentrel(args);
            ASSERT_EQ(result.exit_code(), 0) << result.err;
            // The status above is the caller's, so the command's report has to be waited for. It
            // is not const because of operator[]: a missing field reads as an empty string and
            // fails its comparison by name.
            auto seen = harness::wait_for_report(report);
            ASSERT_FALSE(seen.empty()) << "the command did not report";
            const pid_t command = std::atoi(seen["pid"].c_str());
            const pid_t parent = std::atoi(seen["ppid"].c_str());
            harness::process_guard guard({command});
            for (const auto& [field, value] : c.expected)
                EXPECT_EQ(seen[field], value) << field;
            if (!form.empty()) {
                guard.add(parent);
                EXPECT_EQ(harness::read_file("/proc/" + std::to_string(parent) + "/limits"),
                          harness::read_file("/proc/self/limits"));
                EXPECT_EQ(harness::proc_status_field(parent, "Umask"), harness::proc_status_field(getpid(), "Umask"));
                EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(parent)), getpriority(PRIO_PROCESS, 0));
                // Stopped in order, so that no killed child is left to the test.
                ASSERT_EQ(kill(parent, SIGTERM), 0);
                EXPECT_TRUE(harness::exited_with(harness::wait_for_exit(parent), 1));
            }
        }
    }
}

// The caller as an unprivileged user (root gives its rights up first), with
// a hard limit of open files and no right to lower its niceness.
void as_unprivileged_caller()
{
    const rlimit files{256, 256};
    // RLIMIT_NICE lets niceness go down to 20 minus its value. A value of 0 gives 20, above the
    // highest niceness of 19, so no lowering is allowed.
    const rlimit nice{0, 0};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0 || setrlimit(RLIMIT_NICE, &nice) != 0)
        _exit(125);
    // The groups go first, then the group ids, and the user ids last: once those are given up, the
    // process no longer has the right to change its groups. Setting real, effective and saved ids
    // together leaves no way back to root.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(unprivileged, unprivileged, unprivileged) != 0 ||
         setresuid(unprivileged, unprivileged, unprivileged) != 0))
        _exit(125);
}

struct refused_case {
    const char* name;
    std::vector<std::string> options;
    bool unprivileged;   // the caller runs as_unprivileged_caller
    std::string message; // the child's report, after "sentrel: "
};

TEST(CommandLimits, ALimitOrNicenessTheProcessMayNotTakeFailsTheRunWithAMessage)
{
    // The unprivileged rows start from 256 for both soft and hard. So 512 for both, or ":512",
    // would raise the hard limit and the kernel refuses; "512:" puts soft 512 over hard 256, and
    // ":100" leaves soft 256 over hard 100, which gives a message with both numbers.
    const std::vector<refused_case> cases = {
        {"open files beyond the kernel's ceiling",
         {"--limit=nofile=" + std::to_string(nr_open() + 1)},
         false,
         "setrlimit nofile: Operation not permitted"},
        {"a hard limit raised without the right to",
         {"--limit=nofile=512"},
         true,
         "setrlimit nofile: Operation not permitted"},
        {"the first failing limit ends it", {"--limit=core=0", "--limit=nofile=:512"}, true,
         "setrlimit nofile: Operation not permitted"},
        {"a lower niceness without the right to", {"--nice=-5"}, true, "setpriority: Permission denied"},
        {"a soft limit above the hard one in force", {"--limit=nofile=512:"}, true,
         "setrlimit nofile: soft limit 512 above hard limit 256"},
        {"a hard limit below the soft one in force", {"--limit=nofile=:100"}, true,
         "setrlimit nofile: soft limit 256 above hard limit 100"},
    };
    for (const auto& form : forms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " (" + form_name(form) + ")");
            harness::temp_dir dir;
            const std::string shared = harness::writable_by_all(dir, "shared");
            ASSERT_FALSE(shared.empty());
            const std::string ran = shared + "/ran";
            const std::string err = shared + "/err";
            // The output file lies in the shared directory because the caller may already be the
            // unprivileged user when it is opened.
            std::vector<std::string> args = harness::with_placeholder(form, "OUT", shared + "/out");
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.insert(args.end(), {probe_binary, "touch:" + ran});
            harness::run_options options;
            options.stderr_path = err;
            if (c.unprivileged)
                options.in_child = as_unprivileged_caller;
            const auto result = harness::run_sentrel(args, options);
            // Two statuses are involved: the caller ends with 0 because detaching worked, and the
            // detached process ends with 1 when the limit or niceness is refused.
            EXPECT_EQ(result.exit_code(), 0) << result.err;
            const auto status = harness::wait_for_detached_exit(result.detached);
            EXPECT_TRUE(harness::exited_with(status, 1));
            const std::string expected = "sentrel: " + c.message + "\n";
            // Plain, the caller's standard error; supervised, relayed from the child.
            EXPECT_EQ(harness::read_file(form.empty() ? err : shared + "/out"), expected);
            if (!form.empty()) {
                EXPECT_EQ(harness::read_file(err), "");
            }
            EXPECT_FALSE(harness::file_exists(ran)) << "the command ran";
        }
    }
}

} // namespace
