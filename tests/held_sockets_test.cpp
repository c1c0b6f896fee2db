// Listening sockets the supervisor holds for its command (--listen): a
// server of the tests' own takes them as socket-activated services do; no
// connection is refused while the command restarts; ports in use, stale
// and foreign socket files, modes and owners, and the command lines that
// are refused.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::exited_with;
using harness::file_exists;
using harness::process_guard;
using harness::sentrel_binary;
using harness::spawn;
using harness::temp_dir;
using harness::wait_for_exit;
using harness::wait_for_report;
using harness::wait_until;
using harness::ask;
using harness::concat;
using harness::free_port;
using harness::listen_server_binary;

// The newline stays in the result, so "a\nb" gives "a\n". Text without a newline gives an empty
// string, because npos + 1 wraps round to 0.
std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n') + 1);
}

// A socket of the test's own at a loopback address or a path, bound (and
// listening for streams) while it lives, or closed at once to leave a
// stale file behind.
int bind_socket(const std::string& address, int type, bool keep)
{
    const harness::socket_address at = harness::socket_address_of(address);
    // SOCK_CLOEXEC keeps this descriptor out of every program the test later executes. Otherwise a
    // started process could inherit the socket and keep it open after the test has closed its own.
    const int fd = socket(at.family, type | SOCK_CLOEXEC, 0);
    // EXPECT and not ASSERT, since gtest's fatal assertions can only stand in functions that
    // return void. After a failed bind the function therefore runs on.
    EXPECT_EQ(bind(fd, at.get(), at.length), 0) << address << ": " << std::strerror(errno);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(listen(fd, 8), 0);
    }
    if (keep)
        return fd;
    // Closing a bound unix socket does not unlink its path, and the file that remains is the stale
    // one. The -1 tells the caller that there is nothing to close.
    close(fd);
    return -1;
}

// address with PORT a free loopback port and DIR the test's directory.
std::string filled_in(std::string address, const temp_dir& dir)
{
    // Only the first PORT is replaced, and each call asks for a free port again. A caller has to
    // fill in an address once and use that one string for the supervisor and the clients alike.
    // DIR comes second, so a directory whose own path contains "PORT" stays intact.
    if (address.find("PORT") != std::string::npos)
        address.replace(address.find("PORT"), 4, std::to_string(free_port(SOCK_STREAM)));
    if (address.find("DIR") != std::string::npos)
        address.replace(address.find("DIR"), 3, dir.path);
    return address;
}

// ---------------------------------------------------------------------------
// What the command gets.

TEST(HeldSockets, TheCommandGetsThemOn3AndUpWithTheVariablesAndNothingElse)
{
    temp_dir dir;
    const std::string tcp = "127.0.0.1:" + std::to_string(free_port(SOCK_STREAM));
    const std::uint16_t udp_port = free_port(SOCK_DGRAM);
    const std::string udp = "127.0.0.1:" + std::to_string(udp_port);
    const pid_t supervisor =
        spawn({sentrel_binary, "--foreground", "-o", dir / "out", "--listen=web=tcp:" + tcp,
               "--listen=unix:" + (dir / "app.sock"), "--listen=udp:" + udp, listen_server_binary,
               "report:" + (dir / "report"), "serve"});
    process_guard guard({supervisor});
    const auto report = wait_for_report(dir / "report");
    // The at() calls below throw on a missing key, so an empty report has to end the test here,
    // with the supervisor's output as the explanation.
    ASSERT_FALSE(report.empty()) << harness::read_file(dir / "out");
    guard.add(std::stoi(report.at("pid")));
    // A supervisor holds them: the server is its child, not sentrel itself.
    EXPECT_EQ(report.at("ppid"), std::to_string(supervisor));
    EXPECT_EQ(report.at("LISTEN_FDS"), "3");
    EXPECT_EQ(report.at("LISTEN_PID"), report.at("pid"));
    EXPECT_EQ(report.at("listen_pid_ours"), "1");
    // The names follow the order of the options and are joined by colons. The first was given as
    // "web=", the unix socket takes the last component of its path, and the udp socket takes its
    // type and port.
    EXPECT_EQ(report.at("LISTEN_FDNAMES"), "web:app.sock:udp-" + std::to_string(udp_port));
    // Three standard streams and three sockets make 0 to 5. A descriptor the supervisor had opened
    // for itself, such as the one for the -o file, would show up here as a further number if it
    // leaked into the command.
    EXPECT_EQ(report.at("fds"), "0,1,2,3,4,5") << "the sockets and the standard streams, nothing else";
    EXPECT_EQ(report.at("fd3.kind"), "tcp4");
    EXPECT_EQ(report.at("fd3.address"), tcp);
    EXPECT_EQ(report.at("fd3.listening"), "1");
    EXPECT_EQ(report.at("fd4.kind"), "unix");
    EXPECT_EQ(report.at("fd4.address"), dir / "app.sock");
    EXPECT_EQ(report.at("fd4.listening"), "1");
    EXPECT_EQ(report.at("fd5.kind"), "udp4");
    EXPECT_EQ(report.at("fd5.address"), udp);
    for (const char* fd : {"fd3", "fd4", "fd5"})
        EXPECT_EQ(report.at(std::string(fd) + ".nonblocking"), "0") << fd;
    const pid_t server = std::stoi(report.at("pid"));
    // The answer is the pid of the process that took the request, so it shows that each inherited
    // socket really serves its address, beyond what the report says about it.
    EXPECT_EQ(ask("tcp:" + tcp), server);
    EXPECT_EQ(ask("unix:" + (dir / "app.sock")), server);
    EXPECT_EQ(ask("udp:" + udp), server);

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    // Waiting for the exit comes before the two checks below, since the socket file and the port
    // may still be there while the supervisor is shutting down.
    EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 0));
    EXPECT_FALSE(file_exists(dir / "app.sock")) << "the socket file goes with the supervisor";
    // A refusal means that no process has the listening socket open any more, neither the
    // supervisor nor the server that inherited it. errno is read directly afterwards, before
    // another call can change it.
    EXPECT_EQ(ask("tcp:" + tcp, 1s), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(HeldSockets, EveryRunGetsTheSameSocketsAsTheFirstWhateverARunDidToThem)
{
    temp_dir dir;
    const std::string tcp = "tcp:127.0.0.1:" + std::to_string(free_port(SOCK_STREAM));
    // Each run makes the shared sockets non-blocking after it reported.
    const pid_t supervisor = spawn({sentrel_binary, "--foreground", "-r", "-o", dir / "out", "--listen=" + tcp,
                                    "--listen=unix:" + (dir / "app.sock"), listen_server_binary,
                                    "report:" + (dir / "report"), "nonblock", "serve"});
    process_guard guard({supervisor});
    auto first = wait_for_report(dir / "report");
    ASSERT_FALSE(first.empty());
    const pid_t first_server = std::stoi(first.at("pid"));
    guard.add(first_server);
    // The arguments put "nonblock" before "serve", so an answer shows that this run has got past
    // changing the sockets. With the report alone as the signal, the kill could come before the
    // change that the second run is checked against.
    ASSERT_EQ(ask(tcp), first_server);
    ASSERT_EQ(kill(first_server, SIGKILL), 0);
    std::map<std::string, std::string> second;
    // Both runs write to the same path, so the first run's report may still be read for a while
    // after the kill. The loop goes on until the pid differs, and leaves the new report in second
    // for the checks below.
    ASSERT_TRUE(wait_until([&] {
        second = wait_for_report(dir / "report", 100ms);
        return !second.empty() && second.at("pid") != first.at("pid");
    })) << "no second run";
    guard.add(std::stoi(second.at("pid")));
    // The pid changes with each run, so the variable has to be set anew for the second one. A
    // value kept from the first run would name a dead process.
    EXPECT_EQ(second.at("LISTEN_PID"), second.at("pid"));
    EXPECT_EQ(second.at("listen_pid_ours"), "1");
    for (const char* fd : {"fd3", "fd4"}) {
        SCOPED_TRACE(fd);
        // A new socket bound to the same address would have another inode. The same number means
        // that the kernel's socket outlived the run, and with it the connections queued on it.
        EXPECT_EQ(second.at(std::string(fd) + ".inode"), first.at(std::string(fd) + ".inode")) << "the same socket";
        // O_NONBLOCK belongs to the open file description, which all holders of an inherited
        // descriptor share. What the first run set would still be in force after its death, so a 0
        // here means that it was cleared before the second run started.
        EXPECT_EQ(second.at(std::string(fd) + ".nonblocking"), "0") << "as the first run got it";
    }
    EXPECT_EQ(ask(tcp), std::stoi(second.at("pid")));
}

// ---------------------------------------------------------------------------
// Restarts: the next run takes what waited in the backlog.

struct restart_case {
    const char* name;
    bool held;            // the supervisor holds the socket (--listen), else each run binds its own
    const char* address;  // tcp or unix; PORT and DIR filled in
};

TEST(HeldSockets, NoConnectionIsRefusedWhileTheCommandRestarts)
{
    // The last case has each run bind its own socket. It shows that the clients are quick enough
    // to notice the gap between two runs, without which a count of zero in the held cases would
    // prove little.
    const std::vector<restart_case> cases = {
        {"held tcp", true, "tcp:127.0.0.1:PORT"},
        {"held unix", true, "unix:DIR/app.sock"},
        {"tcp made by each run", false, "tcp:127.0.0.1:PORT"},
    };
    constexpr int restarts = 4;
    for (const restart_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string address = filled_in(c.address, dir);
        std::vector<std::string> args{sentrel_binary, "--foreground", "-r", "-o", dir / "out"};
        if (c.held)
            args.push_back("--listen=" + address);
        args.push_back(listen_server_binary);
        if (!c.held)
            args.push_back("bind:" + address);
        args.push_back("serve");
        const pid_t supervisor = spawn(args);
        process_guard guard({supervisor});

        // Every client is let in eventually; the refusals on the way count.
        int refusals = 0;
        std::chrono::steady_clock::duration longest{};
        // Asks again until a server answers with its pid, and counts each refused attempt, so one
        // client can add several. ECONNREFUSED means that nobody listens at the address, ENOENT
        // that the unix socket's file is not there. Other failures are retried without being
        // counted. If the waiting ends without an answer, -1 is returned.
        const auto ask_until_answered = [&]() {
            const auto began = std::chrono::steady_clock::now();
            pid_t answer = -1;
            wait_until([&] {
                answer = ask(address);
                if (answer == -1 && (errno == ECONNREFUSED || errno == ENOENT))
                    ++refusals;
                return answer > 0;
            });
            longest = std::max(longest, std::chrono::steady_clock::now() - began);
            guard.add(answer);
            return answer;
        };
        // Takes the refusals of the first start out of the count. If the first client was turned
        // away 3 times before the server was up, this yields 3 and sets refusals back to 0, so
        // that what is counted from here on comes from the restarts.
        const int refused_at_start = [&] {
            ask_until_answered();
            const int at_start = refusals;
            refusals = 0;
            return at_start;
        }();
        (void)refused_at_start; // the first run may bind after the first try
        pid_t server = ask_until_answered();
        std::vector<pid_t> servers{server};
        for (int restart = 0; restart < restarts; ++restart) {
            // This has to stop the test before the kill: with -1 as the pid, kill() signals every
            // process the caller may signal, not a single server.
            ASSERT_GT(server, 0);
            ASSERT_EQ(kill(server, SIGKILL), 0);
            // At once: the run is gone and the next starts only after the delay.
            server = ask_until_answered();
            // servers.back() is still the run just killed, as the new pid is appended only
            // afterwards.
            EXPECT_NE(server, servers.back()) << "answered by the run that was killed";
            servers.push_back(server);
        }
        std::printf("%s: %d refused, longest wait %.3f s\n", c.name, refusals,
                    std::chrono::duration<double>(longest).count());
        if (c.held)
            EXPECT_EQ(refusals, 0);
        else
            EXPECT_GT(refusals, 0) << "the control: without --listen a restart refuses connections";
        EXPECT_EQ(servers.size(), static_cast<std::size_t>(restarts + 1));
    }
}

// ---------------------------------------------------------------------------
// Failures at the start reach the caller.

// What stands at the address before the start.
enum in_the_way {
    NOTHING,
    LIVE_SOCKET,   // a socket of the test's own, listening
    REGULAR_FILE,
    LINK_TO_STALE, // a symbolic link to a stale socket file of ours
    FOREIGN_STALE, // a stale socket file of another user
};

struct start_failure_case {
    const char* name;
    std::string address; // DIR and PORT filled in
    in_the_way setup;
    const char* error;   // after "listen ADDRESS: "
};

// Each case prepares what stands at the address, notes it with lstat, runs sentrel to its end and
// compares. Besides the status and the message, it checks that no process or file of the failed
// start remains and that whatever was in the way is unchanged.
TEST(HeldSockets, AnAddressThatCannotBeHadFailsTheStartWithStatus1AndLeavesNothing)
{
    const std::vector<start_failure_case> cases = {
        {"a port in use", "tcp:127.0.0.1:PORT", LIVE_SOCKET, "Address already in use"},
        {"an address of another host", "tcp:192.0.2.1:80", NOTHING, "Cannot assign requested address"},
        {"a live unix socket", "unix:DIR/app.sock", LIVE_SOCKET, "Address already in use"},
        {"a regular file", "unix:DIR/app.sock", REGULAR_FILE, "File exists"},
        {"a link to a stale socket", "unix:DIR/app.sock", LINK_TO_STALE, "File exists"},
        {"another user's stale socket", "unix:DIR/app.sock", FOREIGN_STALE, "File exists"},
        {"a missing directory", "unix:DIR/missing/app.sock", NOTHING, "No such file or directory"},
    };
    for (const start_failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a file to another user needs root. Only this case is passed over, while
        // GTEST_SKIP would return from the whole test and drop the cases after it.
        if (c.setup == FOREIGN_STALE && !harness::running_as_root()) {
            std::printf("skipped \"%s\": needs root\n", c.name);
            continue;
        }
        temp_dir dir;
        const std::string address = filled_in(c.address, dir);
        // Used in the tcp cases too, where nothing stands at this path before the start and
        // nothing may stand there afterwards.
        const std::string path = dir / "app.sock";
        int holder = -1;
        switch (c.setup) {
        case NOTHING:
            break;
        case LIVE_SOCKET:
            // The descriptor stays open until the end of the case, because closing it earlier
            // would free the port or turn the unix socket into a stale one.
            holder = bind_socket(address, SOCK_STREAM, true);
            break;
        case REGULAR_FILE:
            harness::write_file(path, "x\n");
            break;
        case LINK_TO_STALE:
            // The stale socket lies beside the path and the link stands at the path itself. Its
            // target belongs to the test's own user, so the link is the only reason for the start
            // to fail.
            bind_socket("unix:" + path + ".real", SOCK_STREAM, false);
            ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
            break;
        case FOREIGN_STALE:
            bind_socket("unix:" + path, SOCK_STREAM, false);
            // The test runs as root here, so a file owned by 65534 counts as another user's.
            // lchown acts on the path itself and would not follow a link.
            ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
            break;
        }
        struct stat before {};
        const bool existed = lstat(path.c_str(), &before) == 0;
        // The first --listen address is free and the second is the one that fails. The start
        // therefore breaks off when one socket could already have been opened, and still nothing
        // may be left behind.
        const harness::run_result result =
            harness::run_sentrel({"-o", dir / "out", "-P", dir / "sentrel.pid", "-p", dir / "child.pid",
                                  "--listen=tcp:127.0.0.1:" + std::to_string(free_port(SOCK_STREAM)),
                                  "--listen=" + address, harness::probe_binary, "pause"});
        EXPECT_EQ(result.exit_code(), 1);
        // The whole of standard error is compared, so an additional line would fail the case as
        // well.
        EXPECT_EQ(result.err, "sentrel: listen " + address + ": " + c.error + "\n");
        EXPECT_TRUE(harness::children_of_test().empty()) << "nothing was started";
        for (const char* left : {"out", "sentrel.pid", "child.pid"})
            EXPECT_FALSE(file_exists(dir / left)) << left << " was left behind";
        struct stat after {};
        // Presence must be the same as before, which catches both a file that was removed and one
        // that was newly made. As lstat does not follow links, the link case compares the link and
        // not its target.
        EXPECT_EQ(lstat(path.c_str(), &after) == 0, existed);
        if (existed) {
            EXPECT_EQ(after.st_ino, before.st_ino) << "what stood there is left alone";
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
        if (holder >= 0)
            close(holder);
    }
}

// A unix socket's file is given to its owner when it is made, at the start:
// a user or group that names nobody fails the start there.
TEST(HeldSockets, AnOwnerThatNamesNobodyFailsTheStartWithStatus1)
{
    // The second case names a user that exists, so the lookup of the user succeeds and the group
    // is what the message has to be about.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-u", "sentrel-no-such-user"}, "sentrel: unknown user: sentrel-no-such-user\n"},
        {{"-u", "nobody", "--group=sentrel-no-such-group"}, "sentrel: unknown group: sentrel-no-such-group\n"},
    };
    for (const auto& [options, message] : cases) {
        SCOPED_TRACE(message);
        temp_dir dir;
        const harness::run_result result = harness::run_sentrel(
            concat(concat({"-o", dir / "out", "-P", dir / "sentrel.pid", "--listen=unix:" + (dir / "app.sock")},
                          options),
                   {harness::probe_binary, "touch:" + (dir / "ran")}));
        EXPECT_EQ(result.exit_code(), 1);
        EXPECT_EQ(result.err, message);
        EXPECT_TRUE(harness::children_of_test().empty()) << "nothing was started";
        // "ran" is the file the probe would touch, so its absence shows that the command was never
        // executed.
        for (const char* left : {"out", "sentrel.pid", "app.sock", "ran"})
            EXPECT_FALSE(file_exists(dir / left)) << left << " was left behind";
    }
}

TEST(HeldSockets, AStaleSocketFileOfAnEarlierRunIsReplaced)
{
    temp_dir dir;
    const std::string path = dir / "app.sock";
    // bind() fails with EADDRINUSE on a path that exists, even if no process has the socket open.
    // The start can only succeed if the supervisor removes this file first.
    bind_socket("unix:" + path, SOCK_STREAM, false); // the earlier run's
    const pid_t supervisor = spawn({sentrel_binary, "--foreground", "-o", dir / "out", "--listen=unix:" + path,
                                    listen_server_binary, "report:" + (dir / "report"), "serve"});
    process_guard guard({supervisor});
    const auto report = wait_for_report(dir / "report");
    ASSERT_FALSE(report.empty()) << harness::read_file(dir / "out");
    guard.add(std::stoi(report.at("pid")));
    // The file alone would prove nothing, as the stale one stood at the same path. An answer with
    // the new server's pid shows that a live socket has taken its place.
    EXPECT_EQ(ask("unix:" + path), std::stoi(report.at("pid")));
}

TEST(HeldSockets, AUnixSocketGetsItsModeAndBelongsToTheUserAndGroup)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "running as another user needs root";
    struct mode_case {
        const char* name;
        std::vector<std::string> options;
        mode_t mode;
        gid_t group;
    };
    // Without --group the socket is expected to have the group 65534 along with the user nobody,
    // while --group=daemon changes only the group, to 1. The numbers are those the host must have
    // for these names. The symbolic mode "u=rw,g=rw" comes to 0660, with nothing for others.
    const std::vector<mode_case> cases = {
        {"the default, whatever the umask", {"-u", "nobody"}, 0666, 65534},
        {"--listen-mode", {"-u", "nobody", "--listen-mode=0660"}, 0660, 65534},
        {"symbolic, with --group", {"-u", "nobody", "--group=daemon", "--listen-mode=u=rw,g=rw"}, 0660, 1},
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        // The command runs as nobody and has to be able to create its report in this directory.
        const std::string shared = harness::writable_by_all(dir, "shared");
        ASSERT_FALSE(shared.empty());
        const std::string path = shared + "/app.sock";
        harness::run_options run;
        // On Linux bind() makes the socket file with 0777 less the umask, which would be 0700
        // under 077. The expected 0666 and 0660 can thus only come from a mode that is set
        // explicitly.
        run.in_child = [] { umask(077); };
        const pid_t supervisor =
            spawn(concat(concat({sentrel_binary, "--foreground", "-o", dir / "out"}, c.options),
                         {"--listen=unix:" + path, listen_server_binary, "report:" + shared + "/report", "serve"}),
                  run);
        process_guard guard({supervisor});
        const auto report = wait_for_report(shared + "/report");
        ASSERT_FALSE(report.empty()) << harness::read_file(dir / "out");
        guard.add(std::stoi(report.at("pid")));
        struct stat info;
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        // The mask takes off the file type and keeps the permission, set-ID and sticky bits:
        // 0140660 & 07777 is 0660.
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, c.group);
    }
}

// ---------------------------------------------------------------------------
// Command lines that are refused before anything is opened.

struct refused_case {
    const char* name;
    std::vector<std::string> options;
    int status;
    const char* message; // the first line of standard error
};

TEST(HeldSockets, BadCommandLinesEndWithTheirMessageAndStatus)
{
    // One more than the limit of 16, on ports 20000 to 20016. Each address is valid by itself, so
    // only their number can be the cause of the refusal.
    std::vector<std::string> seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen.push_back("--listen=tcp:127.0.0.1:" + std::to_string(20000 + i));
    // Status 6 goes with a value that is itself unacceptable, status 1 with options that are valid
    // singly but not together. A name may not contain a colon, the separator in LISTEN_FDNAMES, so
    // "a:b=tcp:80" is read as an address of unknown type. Two sockets take descriptors 3 and 4,
    // which is why --ready-fd=4 clashes. In 4666 the leading 4 is the set-user-ID bit.
    const std::vector<refused_case> cases = {
        {"a malformed address", {"--listen=tcp:80x"}, 6, "sentrel: invalid listen address: tcp:80x: invalid port\n"},
        {"a host name", {"--listen=tcp:localhost:80"}, 6,
         "sentrel: invalid listen address: tcp:localhost:80: not a numeric IPv4 address\n"},
        {"a bad name", {"--listen=a:b=tcp:80"}, 6, "sentrel: invalid listen address: a:b=tcp:80: not tcp:, udp: or unix:\n"},
        {"seventeen", seventeen, 1, "sentrel: too many --listen options (at most 16)\n"},
        {"--ready-fd on a socket's descriptor", {"--listen=tcp:1", "--listen=tcp:2", "--ready-fd=4"}, 1,
         "sentrel: --ready-fd 4 clashes with the --listen descriptors 3 to 4\n"},
        {"a bad mode", {"--listen=unix:/tmp/x.sock", "--listen-mode=rwx"}, 6, "sentrel: unrecognized listen mode: rwx\n"},
        {"a set-id mode", {"--listen=unix:/tmp/x.sock", "--listen-mode=4666"}, 6,
         "sentrel: set-user-ID or set-group-ID listen mode: 4666\n"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const harness::run_result result = harness::run_sentrel(
            concat(concat({"-o", dir / "out"}, c.options), {harness::probe_binary, "touch:" + (dir / "ran")}));
        EXPECT_EQ(result.exit_code(), c.status);
        // Only the first line is compared, so the cases do not depend on what may follow it on
        // standard error.
        EXPECT_EQ(first_line(result.err), c.message);
        // With no output file and no "ran", the refusal came before the -o file was created and
        // before the command was started.
        EXPECT_FALSE(file_exists(dir / "out"));
        EXPECT_FALSE(file_exists(dir / "ran"));
    }
}

} // namespace
