// The child's side of held sockets and the watchdog: the sockets moved onto
// descriptors 3 and up wherever they were, whatever was in the way, open
// across the exec; the variables that announce them and the watchdog.
// Each case runs in a forked copy of the test, as the child of a run would.
#include "launch/activation.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Failures seen in the forked copy, told to the test through its output.
struct findings {
    std::ostringstream text;
    bool ok = true;
    void check(bool condition, const std::string& what)
    {
        if (!condition) {
            text << what << "\n";
            ok = false;
        }
    }
    int result()
    {
        std::fputs(text.str().c_str(), stdout);
        return ok ? 0 : 1;
    }
};

ino_t inode_of(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

struct placement_case {
    const char* name;
    std::vector<int> at; // where each socket is before; its index is its place
    int keep_at;         // a descriptor the child still needs until the exec; -1 none
};

TEST(PlaceListenSockets, EverySocketLandsOnItsDescriptorWhereverItWas)
{
    const std::vector<placement_case> cases = {
        {"already in place", {3, 4, 5}, -1},
        {"in the range, the wrong way round", {5, 4, 3}, -1},
        {"each on the next one's place", {4, 5, 6}, -1},
        {"far above", {40, 41}, -1},
        {"one in place, one above", {3, 30}, -1},
        {"the exec report in the way", {20, 21, 22}, 4},
        {"the exec report in the way, sockets in the range", {4, 5}, 3},
        {"the exec report above the range stays", {10}, 7},
        {"one socket", {9}, 3},
    };
    for (const placement_case& c : cases) {
        SCOPED_TRACE(c.name);
        const harness::program_result result = harness::run_in_fork([&c] {
            findings found;
            std::vector<int> sockets;
            std::vector<ino_t> inodes;
            for (std::size_t i = 0; i < c.at.size(); ++i) {
                // Far out of the way first, then where the case puts it.
                const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 200);
                close(fd);
                sockets.push_back(moved);
                inodes.push_back(inode_of(moved));
            }
            int keep = -1;
            ino_t keep_inode = 0;
            if (c.keep_at >= 0) {
                int ends[2];
                found.check(pipe2(ends, O_CLOEXEC) == 0, "pipe2");
                const int far = fcntl(ends[1], F_DUPFD_CLOEXEC, 300);
                close(ends[0]);
                close(ends[1]);
                found.check(dup3(far, c.keep_at, O_CLOEXEC) == c.keep_at, "dup3 of the report");
                close(far);
                keep = c.keep_at;
                keep_inode = inode_of(keep);
            }
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                found.check(dup3(sockets[i], c.at[i], O_CLOEXEC) == c.at[i], "dup3 of a socket");
                close(sockets[i]);
                sockets[i] = c.at[i];
            }
            int* keep_list[] = {&keep};
            const int placed = place_listen_sockets(sockets.data(), sockets.size(), keep_list, keep >= 0 ? 1 : 0);
            found.check(placed == 0, "place_listen_sockets failed");
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                const int target = LISTEN_FDS_START + static_cast<int>(i);
                const std::string which = "descriptor " + std::to_string(target);
                found.check(inode_of(target) == inodes[i], which + " is not socket " + std::to_string(i));
                found.check((fcntl(target, F_GETFD) & FD_CLOEXEC) == 0, which + " is close-on-exec");
                found.check((fcntl(target, F_GETFL) & O_NONBLOCK) == 0, which + " is non-blocking");
            }
            if (c.keep_at >= 0) {
                const int above = LISTEN_FDS_START + static_cast<int>(sockets.size());
                if (c.keep_at < LISTEN_FDS_START || c.keep_at >= above)
                    found.check(keep == c.keep_at, "a descriptor out of the way was moved");
                else
                    found.check(keep >= above, "the kept descriptor is still in the range");
                found.check(inode_of(keep) == keep_inode, "the kept descriptor is another file now");
                found.check((fcntl(keep, F_GETFD) & FD_CLOEXEC) != 0, "the kept descriptor lost close-on-exec");
            }
            return found.result();
        });
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    }
}

TEST(PlaceListenSockets, TheSocketsAndOnlyTheyAreOpenAfterTheExec)
{
    harness::temp_dir dir;
    const std::string report = dir / "report";
    const harness::program_result result = harness::run_in_fork([&report] {
        // Whatever the test process holds besides the standard streams is
        // close-on-exec from here, so the probe sees only what is placed.
        for (int fd = 3; fd < 1024; ++fd) {
            const int flags = fcntl(fd, F_GETFD);
            if (flags != -1)
                fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
        int sockets[2];
        for (int& fd : sockets)
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int report_fd = fcntl(1, F_DUPFD_CLOEXEC, 3); // lands in the range
        int* keep[] = {&report_fd};
        if (place_listen_sockets(sockets, 2, keep, 1) == -1)
            return 2;
        execl(harness::probe_binary, harness::probe_binary, ("report:" + report).c_str(), nullptr);
        return 3;
    });
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto fields = harness::wait_for_report(report);
    ASSERT_TRUE(fields.count("fds"));
    EXPECT_EQ(fields.at("fds"), "0,1,2,3,4");
}

TEST(ListenEnvironment, AnnouncesTheCountTheNamesAndTheProcessThatIsMeant)
{
    harness::temp_dir dir;
    const std::string environment = dir / "environment";
    const std::string report = dir / "report";
    const harness::program_result result = harness::run_in_fork([&environment, &report] {
        findings found;
        listen_address addresses[3];
        for (const auto& [argument, index] :
             {std::pair{"web=tcp:8080", 0}, std::pair{"unix:/run/app/control.sock", 1}, std::pair{"udp:53", 2}})
            found.check(parse_listen_address(argument, addresses[index]) == nullptr, argument);
        found.check(set_listen_environment(addresses, 3) == 0, "set_listen_environment failed");
        found.check(set_watchdog_environment(3) == 0, "set_watchdog_environment failed");
        found.check(set_listen_environment(addresses, LISTEN_MAX + 1) == -1, "more than LISTEN_MAX announced");
        // The exec keeps the process, so the ids stay right for the command.
        execl(harness::probe_binary, harness::probe_binary, ("environ:" + environment).c_str(),
              ("report:" + report).c_str(), nullptr);
        return found.result() + 10;
    });
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::vector<std::string> lines = harness::split_lines(harness::read_file(environment));
    const auto value = [&lines](const std::string& name) {
        for (const std::string& line : lines)
            if (line.rfind(name + "=", 0) == 0)
                return line.substr(name.size() + 1);
        return std::string("(unset)");
    };
    EXPECT_EQ(value("LISTEN_FDS"), "3");
    EXPECT_EQ(value("LISTEN_FDNAMES"), "web:control.sock:udp-53");
    EXPECT_EQ(value("WATCHDOG_USEC"), "3000000");
    // The forked copy's id, which the command it became has.
    const auto fields = harness::wait_for_report(report);
    ASSERT_TRUE(fields.count("pid"));
    EXPECT_EQ(value("LISTEN_PID"), fields.at("pid"));
    EXPECT_EQ(value("WATCHDOG_PID"), fields.at("pid"));
}

} // namespace
