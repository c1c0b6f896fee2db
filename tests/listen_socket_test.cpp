// Listening sockets made as a supervisor holds them, checked on real
// sockets: options, addresses, backlog, ports in use, and a unix socket's
// file with its mode and owner, a stale file replaced and every other file
// left alone.
#include "host/listen_socket.h"
#include "options/listen_address.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::temp_dir;

// Plain numbers, so the system needs no user or group of that name. The tests that give files to
// these ids need root.
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// Uses the real option parser, so these tests open the same endpoints a --listen argument would
// give. A refused argument is reported as a failure, but the endpoint is returned all the same and
// the test goes on.
listen_endpoint endpoint_of(const std::string& argument)
{
    listen_address address;
    const char* reason = parse_listen_address(argument.c_str(), address);
    EXPECT_EQ(reason, nullptr) << argument << ": " << reason;
    return address.endpoint;
}

// Counts rather than lists: tests take the number before and after an operation to find
// descriptors left open. With 0, 1 and 2 open, the directory shows those and the listing's own,
// four in all, and the result is 3.
int open_descriptors()
{
    int count = 0;
    DIR* listing = opendir("/proc/self/fd");
    while (const dirent* entry = readdir(listing))
        count += entry->d_name[0] != '.';
    closedir(listing);
    return count - 1; // the listing's own
}

int socket_option(int fd, int level, int name)
{
    // Unlike a plain getsockopt(), a failure is reported here with its error; the -1 returned then
    // also fails the caller's comparison.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0) << std::strerror(errno);
    return value;
}

// A TCP port of the loopback address nobody uses now.
std::uint16_t free_port()
{
    // Binding to port 0 makes the kernel choose a free port, which getsockname() then reads back.
    // The socket is closed before the return so that the caller can bind the port; from then on
    // nothing reserves it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A connection (or, for a datagram socket, a datagram sent) to host:port
// from a socket of the test's own: whether it got through.
bool reaches(int family, int type, const char* host, std::uint16_t port)
{
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_port = htons(port);
        inet_pton(AF_INET, host, &address->sin_addr);
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(port);
        inet_pton(AF_INET6, host, &address->sin6_addr);
        length = sizeof *address;
    }
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    // A TCP connection completes in the kernel as soon as the other side listens, without an
    // accept(), so one thread can play both client and server. For UDP, a result of 1 only says
    // that the datagram was sent, so the caller has to read it to know that it arrived.
    const bool through = type == SOCK_STREAM
                             ? connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0
                             : sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&storage), length) == 1;
    close(fd);
    return through;
}

// One form of address with the properties its socket must have; the same table serves streams and
// datagrams.
struct ip_case {
    const char* argument; // PORT stands for a free port
    int type;
    int family;
    int v6_only;          // IPV6_V6ONLY; -1 for IPv4
    std::vector<std::pair<int, const char*>> reachable; // family and address a client gets through on
};

TEST(ListenSocket, TcpAndUdpSocketsListenWhereAndHowTheyShould)
{
    // An address without a host gives one IPv6 socket with IPV6_V6ONLY off, which takes IPv4
    // clients as well, hence two reachable addresses. A bracketed IPv6 address sets the option and
    // takes IPv6 only.
    const std::vector<ip_case> cases = {
        {"tcp:127.0.0.1:PORT", SOCK_STREAM, AF_INET, -1, {{AF_INET, "127.0.0.1"}}},
        {"tcp:[::1]:PORT", SOCK_STREAM, AF_INET6, 1, {{AF_INET6, "::1"}}},
        {"tcp:PORT", SOCK_STREAM, AF_INET6, 0, {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}}},
        {"udp:127.0.0.1:PORT", SOCK_DGRAM, AF_INET, -1, {{AF_INET, "127.0.0.1"}}},
        {"udp:[::1]:PORT", SOCK_DGRAM, AF_INET6, 1, {{AF_INET6, "::1"}}},
        {"udp:PORT", SOCK_DGRAM, AF_INET6, 0, {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}}},
    };
    for (const ip_case& c : cases) {
        SCOPED_TRACE(c.argument);
        const std::uint16_t port = free_port();
        std::string argument = c.argument;
        argument.replace(argument.find("PORT"), 4, std::to_string(port));
        const int before = open_descriptors();
        listen_socket made;
        ASSERT_EQ(listen_socket_open(endpoint_of(argument), {}, made), 0) << std::strerror(errno);
        EXPECT_EQ(open_descriptors(), before + 1) << "only the socket stays open";
        // Only a unix socket has a file to remove later, so an IP socket holds no directory.
        EXPECT_EQ(made.directory_fd, -1);
        EXPECT_EQ(fcntl(made.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(fcntl(made.fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(socket_option(made.fd, SOL_SOCKET, SO_TYPE), c.type);
        EXPECT_EQ(socket_option(made.fd, SOL_SOCKET, SO_DOMAIN), c.family);
        EXPECT_EQ(socket_option(made.fd, SOL_SOCKET, SO_ACCEPTCONN), c.type == SOCK_STREAM ? 1 : 0);
        // On UDP it would let a second socket on the port take datagrams.
        EXPECT_EQ(socket_option(made.fd, SOL_SOCKET, SO_REUSEADDR), c.type == SOCK_STREAM ? 1 : 0);
        // An IPv4 socket has no such option, and asking for it would fail.
        if (c.v6_only >= 0) {
            EXPECT_EQ(socket_option(made.fd, IPPROTO_IPV6, IPV6_V6ONLY), c.v6_only);
        }
        for (const auto& [family, host] : c.reachable) {
            SCOPED_TRACE(host);
            EXPECT_TRUE(reaches(family, c.type, host, port)) << std::strerror(errno);
            // Taking the datagram out proves that it arrived and leaves the queue empty for the
            // next address. MSG_DONTWAIT turns a lost one into a failed check instead of a test
            // that hangs.
            if (c.type == SOCK_DGRAM) {
                char byte = 0;
                EXPECT_EQ(recv(made.fd, &byte, 1, MSG_DONTWAIT), 1);
            }
        }
        // Only streams can be checked this way: sending a datagram may succeed even when nobody
        // receives it, so for UDP the condition is false without an attempt.
        if (c.v6_only == 1) {
            EXPECT_FALSE(c.type == SOCK_STREAM && reaches(AF_INET, SOCK_STREAM, "127.0.0.1", port));
        }
        EXPECT_EQ(listen_socket_close(made), 0);
        // The close resets the descriptor, so the object no longer refers to a number the kernel
        // may give to another file.
        EXPECT_EQ(made.fd, -1);
        EXPECT_EQ(open_descriptors(), before);
    }
}

// Three parts that share one port: a listening socket blocks the open, connections in TIME_WAIT do
// not, and a bound UDP socket blocks a UDP open.
TEST(ListenSocket, APortInUseFailsAndAPortLeftInTimeWaitDoesNot)
{
    const std::uint16_t port = free_port();
    const std::string argument = "tcp:127.0.0.1:" + std::to_string(port);
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    // Counted after the holder is open, so that a difference can only come from the attempt
    // itself.
    const int before = open_descriptors();
    listen_socket made;
    EXPECT_EQ(listen_socket_open(endpoint_of(argument), {}, made), -1);
    // The error of the bind has to reach the caller even though the failed open also has to close
    // its socket, and a close can change errno.
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(made.fd, -1);
    EXPECT_EQ(open_descriptors(), before) << "a failed open leaves nothing open";
    EXPECT_TRUE(reaches(AF_INET, SOCK_STREAM, "127.0.0.1", port)) << "the holder's socket still listens";
    close(holder);

    // A supervisor started again at once finds the connections of the last
    // one in TIME_WAIT on its port: they must not keep it from binding.
    ASSERT_EQ(listen_socket_open(endpoint_of(argument), {}, made), 0) << std::strerror(errno);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address still names the same loopback port, so the client reaches the new socket and not
    // the holder, which is closed by now.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = accept4(made.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    close(accepted); // the server side closes first and keeps the TIME_WAIT
    listen_socket_close(made);
    close(client);
    // This bind meets the connection the server side closed first. It succeeds because the TCP
    // socket is made with SO_REUSEADDR, which the first test checks.
    EXPECT_EQ(listen_socket_open(endpoint_of(argument), {}, made), 0) << std::strerror(errno);
    listen_socket_close(made);

    // TCP and UDP ports are separate, so the TCP connections above do not get in the way and the
    // same address can be bound here.
    const int udp_holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(udp_holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen_socket_open(endpoint_of("udp:127.0.0.1:" + std::to_string(port)), {}, made), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    close(udp_holder);
}

// ---------------------------------------------------------------------------
// Unix sockets: the file.

struct UnixListenSocket : testing::Test {
    // Members are initialised in the order they are declared, and path is built from dir, so dir
    // has to stay first.
    temp_dir dir;
    std::string path = dir / "app.sock";
    mode_t saved_mask = umask(077); // a umask that would take bits away
    // The umask belongs to the whole process; without this the tests that run later would inherit
    // 077.
    ~UnixListenSocket() override { umask(saved_mask); }

    // Built from path at each call, so a test that changes path gets the endpoint of the new one.
    listen_endpoint endpoint() const { return endpoint_of("unix:" + path); }

    // A socket bound at at, listening when live, closed otherwise: the
    // file a run that ended left behind.
    int bind_at(const std::string& at, int type = SOCK_STREAM, bool live = false)
    {
        // Closing a bound unix socket does not remove its file. That is how a stale file comes
        // about here: bind, then close without unlink().
        const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, at.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        // A datagram socket needs no listen(); it is live as long as it stays open.
        if (type == SOCK_STREAM && live) {
            EXPECT_EQ(listen(fd, 4), 0);
        }
        // The caller owns a live socket and has to close it. For a stale one there is nothing to
        // close, and the result is -1.
        if (live)
            return fd;
        close(fd);
        return -1;
    }
};

// What a test compares to show a file was left alone; a FIFO is not read.
struct file_state {
    // A missing file keeps all the defaults, so two looks at a path where nothing stands compare
    // equal.
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    long long mtime_ns = 0;
    std::string content; // of a regular file
    // Compares every member, so a file removed and written again with the same content still
    // counts as changed when its inode or time differs.
    bool operator==(const file_state&) const = default;
};

file_state state_of(const std::string& path)
{
    file_state state;
    struct stat info;
    // lstat() describes a symbolic link itself, not its target, so a link that was replaced is
    // noticed.
    if (lstat(path.c_str(), &info) != 0)
        return state;
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
    state = {true, info.st_dev, info.st_ino, info.st_mode, info.st_uid,
             static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec, ""};
    // Opening a FIFO to read waits for a writer, so only regular files are read.
    if (S_ISREG(info.st_mode))
        state.content = harness::read_file(path);
    return state;
}

// Tells whether a stream socket listens behind the path. The kernel queues the connection, so it
// succeeds before anyone accepts it; a stale file refuses it.
bool connects(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

TEST_F(UnixListenSocket, TheFileGetsItsModeWhateverTheUmaskAndGoesAtTheClose)
{
    // The fixture's umask of 077 would cut 0666 and 0660 down to 0600, so the first two modes show
    // that the file does not depend on it.
    for (const mode_t mode : {mode_t{0666}, mode_t{0660}, mode_t{0600}}) {
        SCOPED_TRACE(mode);
        listen_socket made;
        listen_file_access access;
        access.mode = mode;
        ASSERT_EQ(listen_socket_open(endpoint(), access, made), 0) << std::strerror(errno);
        // The umask can only be read by setting it: the call returns the value in force and puts
        // the same 077 back.
        EXPECT_EQ(umask(077), mode_t{077}) << "the umask is given back";
        struct stat info;
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        // The mask drops the file type and keeps the permissions with the setuid, setgid and
        // sticky bits, so none of those may be set either.
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(fcntl(made.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        // A unix socket also holds its directory open. Neither descriptor may leak into a program
        // the supervisor starts.
        EXPECT_EQ(fcntl(made.directory_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(socket_option(made.fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
        EXPECT_TRUE(connects(path));
        EXPECT_EQ(listen_socket_close(made), 0);
        // Removing the file is part of closing, so the next mode starts with a free path.
        EXPECT_FALSE(harness::file_exists(path)) << "the file goes with the socket";
    }
}

// The address the socket was bound by, as its server sees it.
std::string bound_path(int fd)
{
    // The address starts zeroed, so the path read from it ends with a NUL even where the kernel
    // returns fewer bytes than the structure holds.
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return "(none)";
    return address.sun_path;
}

// Where nobody but root and the caller can change the path, the server
// sees the whole path as its socket's address; elsewhere only its name,
// since the path could lead somewhere else by the time it is bound.
TEST_F(UnixListenSocket, TheAddressIsTheWholePathWhereNobodyElseCanChangeIt)
{
    // One directory and whether the socket's address may be the whole path there.
    struct address_case {
        const char* name;
        const char* directory; // under dir; empty: dir itself
        mode_t mode;           // of that directory
        uid_t owner;           // -1: ours
        bool whole_path;
    };
    // What counts is who could rename or replace entries. The sticky bit keeps others from
    // touching files they do not own, so 01777 passes while 0777 and 0770 do not; in the foreign
    // directory its owner could change them.
    const std::vector<address_case> cases = {
        {"the test's own directory", "", 0700, static_cast<uid_t>(-1), true},
        {"a sticky directory all may write", "sticky", 01777, static_cast<uid_t>(-1), true},
        {"a directory all may write", "open", 0777, static_cast<uid_t>(-1), false},
        {"a directory its group may write", "group", 0770, static_cast<uid_t>(-1), false},
        {"another user's directory", "foreign", 0755, 65534, false},
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves out this case only. GTEST_SKIP() would end the test and lose the check of the
        // link after the loop.
        if (c.owner != static_cast<uid_t>(-1) && !harness::running_as_root()) {
            std::printf("skipped \"%s\": giving a directory away needs root\n", c.name);
            continue;
        }
        const std::string directory = c.directory[0] == '\0' ? dir.path : dir / c.directory;
        if (c.directory[0] != '\0') {
            ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        }
        // mkdir() is subject to the umask of 077 and could not give 0777 or 0770, so the mode is
        // set separately, and before the directory is given away.
        ASSERT_EQ(chmod(directory.c_str(), c.mode), 0);
        if (c.owner != static_cast<uid_t>(-1)) {
            ASSERT_EQ(chown(directory.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        const std::string at = directory + "/app.sock";
        listen_socket made;
        ASSERT_EQ(listen_socket_open(endpoint_of("unix:" + at), {}, made), 0) << std::strerror(errno);
        // Where the path could change, the socket is bound by its name alone, "app.sock", and that
        // is what getsockname() returns.
        EXPECT_EQ(bound_path(made.fd), c.whole_path ? at : std::string("app.sock"));
        // Clients use the whole path in both cases; the short address only affects what the server
        // sees.
        EXPECT_TRUE(connects(at));
        EXPECT_EQ(listen_socket_close(made), 0);
        ASSERT_EQ(chmod(directory.c_str(), 0700), 0);
    }
    // A link on the way, even one of our own, is a path that may change.
    ASSERT_EQ(symlink(dir.path.c_str(), (dir / "link").c_str()), 0);
    listen_socket made;
    ASSERT_EQ(listen_socket_open(endpoint_of("unix:" + (dir / "link/app.sock")), {}, made), 0);
    EXPECT_EQ(bound_path(made.fd), "app.sock");
    EXPECT_EQ(listen_socket_close(made), 0);
}

// Nobody accepts here, so each connection stays in the queue. The kernel cuts a backlog down to
// net.core.somaxconn, so that limit has to allow this many as well.
TEST_F(UnixListenSocket, TheBacklogHoldsHundredsOfConnectionsNobodyAcceptedYet)
{
    listen_socket made;
    ASSERT_EQ(listen_socket_open(endpoint(), {}, made), 0);
    std::vector<int> clients;
    for (int i = 0; i < 300; ++i) {
        // With the queue full, a blocking connect() would wait for ever; a non-blocking one fails
        // at once, and the message names the connection that did not fit.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << "connection " << i << ": " << std::strerror(errno);
        clients.push_back(fd);
    }
    for (const int fd : clients)
        close(fd);
    listen_socket_close(made);
}

// Owner, group and mode are checked together, because a change of owner and a change of mode must
// not undo each other.
TEST_F(UnixListenSocket, TheFileIsGivenToItsOwnerAndGroup)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "giving a file away needs root";
    listen_socket made;
    listen_file_access access;
    access.mode = 0660;
    access.owner = nobody;
    access.group = nogroup;
    ASSERT_EQ(listen_socket_open(endpoint(), access, made), 0) << std::strerror(errno);
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody);
    EXPECT_EQ(info.st_gid, nogroup);
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(listen_socket_close(made), 0);
    // The close must still recognise the file as its own although it now belongs to another user.
    EXPECT_FALSE(harness::file_exists(path));
}

// A stale file may be replaced if it belongs to the caller or to the owner the new socket is to
// have. The second case needs root to give the file away.
TEST_F(UnixListenSocket, AStaleSocketOfOursOrOfTheOwnerIsReplaced)
{
    for (const bool of_the_owner : {false, true}) {
        SCOPED_TRACE(of_the_owner ? "owned by the socket's owner" : "owned by us");
        if (of_the_owner && !harness::running_as_root()) {
            std::printf("skipped the owner's stale socket: needs root\n");
            continue;
        }
        bind_at(path);
        listen_file_access access;
        if (of_the_owner) {
            ASSERT_EQ(lchown(path.c_str(), nobody, nogroup), 0);
            // This makes the file of another user acceptable. With no owner asked for, the same
            // file is refused, as the test of foreign files shows.
            access.owner = nobody;
        }
        // O_PATH gives a handle on the old file, which a plain open() of a socket would not. The
        // handle keeps the inode alive, so its link count can be read after the file is replaced.
        const int stale = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        listen_socket made;
        ASSERT_EQ(listen_socket_open(endpoint(), access, made), 0) << std::strerror(errno);
        struct stat info;
        ASSERT_EQ(fstat(stale, &info), 0);
        // No name leads to the old inode any more, so the file was really replaced and not used
        // again.
        EXPECT_EQ(info.st_nlink, 0u) << "the stale file is gone";
        close(stale);
        EXPECT_TRUE(connects(path));
        listen_socket_close(made);
    }
}

// A live socket gives EADDRINUSE, while a file that is no stale socket gives EEXIST, so callers
// can tell the two apart.
TEST_F(UnixListenSocket, ASocketSomeoneListensOnIsInUseAndStays)
{
    // A datagram socket refuses a stream connection although it is in use, so a refused connection
    // must not simply be taken for a stale file.
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(type == SOCK_STREAM ? "stream" : "datagram");
        const int live = bind_at(path, type, true);
        const file_state before = state_of(path);
        listen_socket made;
        EXPECT_EQ(listen_socket_open(endpoint(), {}, made), -1);
        EXPECT_EQ(errno, EADDRINUSE);
        EXPECT_EQ(state_of(path), before);
        if (type == SOCK_STREAM) {
            EXPECT_TRUE(connects(path)) << "the live socket still answers";
        }
        close(live);
        // Closing the live socket leaves its file behind, and the next bind at the same path would
        // fail on it.
        unlink(path.c_str());
    }
}

// What stands at the socket's path before the start, made by make.
struct foreign_case {
    const char* name;
    bool needs_root;
    // The lambdas capture nothing, so they convert to a plain function pointer; they reach path,
    // dir and bind_at() through the fixture they are given.
    void (*make)(UnixListenSocket& fixture);
};

TEST_F(UnixListenSocket, AnyOtherFileAtThePathIsRefusedAndLeftAsItIs)
{
    const std::vector<foreign_case> cases = {
        {"a regular file", false, [](UnixListenSocket& f) { harness::write_file(f.path, "data\n"); }},
        {"a directory", false, [](UnixListenSocket& f) { mkdir(f.path.c_str(), 0755); }},
        {"a FIFO", false, [](UnixListenSocket& f) { mkfifo(f.path.c_str(), 0644); }},
        {"a dangling symbolic link", false,
         [](UnixListenSocket& f) { EXPECT_EQ(symlink((f.dir / "nowhere").c_str(), f.path.c_str()), 0); }},
        {"a link to a regular file", false,
         [](UnixListenSocket& f) {
             harness::write_file(f.dir / "target", "keep\n");
             EXPECT_EQ(symlink((f.dir / "target").c_str(), f.path.c_str()), 0);
         }},
        // The link's target would be replaced if the link were followed.
        {"a link to a stale socket of ours", false,
         [](UnixListenSocket& f) {
             f.bind_at(f.dir / "target");
             EXPECT_EQ(symlink((f.dir / "target").c_str(), f.path.c_str()), 0);
         }},
        {"another user's stale socket", true,
         [](UnixListenSocket& f) {
             // The same stale file would be replaced if it were ours. Only its owner makes the
             // difference, since the open below asks for none.
             f.bind_at(f.path);
             EXPECT_EQ(lchown(f.path.c_str(), nobody, nogroup), 0);
         }},
    };
    for (const foreign_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !harness::running_as_root()) {
            std::printf("skipped \"%s\": needs root\n", c.name);
            continue;
        }
        c.make(*this);
        const file_state before = state_of(path);
        // Most cases make no target. Both states are then those of a missing file and compare
        // equal, so the check below works for every case.
        const file_state target_before = state_of(dir / "target");
        // Taken after the file is made, so that only the failed open can change the count.
        const int descriptors = open_descriptors();
        listen_socket made;
        EXPECT_EQ(listen_socket_open(endpoint(), {}, made), -1);
        EXPECT_EQ(errno, EEXIST) << std::strerror(errno);
        EXPECT_EQ(made.fd, -1);
        EXPECT_EQ(made.directory_fd, -1);
        EXPECT_EQ(open_descriptors(), descriptors) << "a failed open leaves nothing open";
        EXPECT_EQ(state_of(path), before);
        EXPECT_EQ(state_of(dir / "target"), target_before);
        std::error_code ignored;
        // Handles files, directories and links alike, and removes a link without following it.
        // With the error code a missing target does not throw, and the next case starts with free
        // names.
        std::filesystem::remove_all(path, ignored);
        std::filesystem::remove_all(dir / "target", ignored);
    }
}

TEST_F(UnixListenSocket, TheCloseLeavesAFileThatTookTheNameSince)
{
    listen_socket made;
    ASSERT_EQ(listen_socket_open(endpoint(), {}, made), 0);
    // An administrator moved the socket aside and put a file of their own there.
    ASSERT_EQ(rename(path.c_str(), (dir / "moved.sock").c_str()), 0);
    harness::write_file(path, "theirs\n");
    const file_state theirs = state_of(path);
    // Finding a foreign file there is no error: the close succeeds, leaves that file and does not
    // look for the moved one.
    EXPECT_EQ(listen_socket_close(made), 0);
    EXPECT_EQ(state_of(path), theirs);
    EXPECT_TRUE(harness::file_exists(dir / "moved.sock"));
}

TEST_F(UnixListenSocket, TheDirectoryIsReachedThroughNoLinkOfAnotherUser)
{
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "ours").c_str()), 0);
    // The working directory belongs to the whole process. It is compared after a successful and
    // after a failed open, since every relative path would go wrong if it were left changed.
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);

    // endpoint() reads path anew, so the calls below go through the link.
    path = dir / "ours/app.sock";
    listen_socket made;
    ASSERT_EQ(listen_socket_open(endpoint(), {}, made), 0) << "a link of our own is followed: " << std::strerror(errno);
    EXPECT_TRUE(state_of(dir / "real/app.sock").exists);
    char after[PATH_MAX];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, before) << "the working directory is given back";
    listen_socket_close(made);
    // The close finds the file in the real directory, although it was opened through the link.
    EXPECT_FALSE(state_of(dir / "real/app.sock").exists);

    if (!harness::running_as_root())
        GTEST_SKIP() << "a link of another user needs root";
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "theirs").c_str()), 0);
    // lchown() changes the owner of the link itself. The directory behind it stays ours, so only
    // the link can be the reason for the refusal.
    ASSERT_EQ(lchown((dir / "theirs").c_str(), nobody, nogroup), 0);
    path = dir / "theirs/app.sock";
    EXPECT_EQ(listen_socket_open(endpoint(), {}, made), -1);
    EXPECT_EQ(errno, EACCES);
    // Refused before anything was made: no socket file may appear in the directory the link points
    // to.
    EXPECT_FALSE(state_of(dir / "real/app.sock").exists);
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, before);
}

// The error of the missing directory is passed on as it is, and neither the directory nor the
// socket is created.
TEST_F(UnixListenSocket, AMissingDirectoryFailsWithItsError)
{
    path = dir / "missing/app.sock";
    listen_socket made;
    EXPECT_EQ(listen_socket_open(endpoint(), {}, made), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(made.directory_fd, -1);
}

} // namespace
