// A server as socket-activated services are written, for the tests of
// --listen: it takes its listening sockets from descriptor 3 on when
// LISTEN_FDS and LISTEN_PID say they are its own, or makes one itself.
// Arguments, in order:
//   report:FILE   write what it was given (key=value lines, renamed into
//                 place): pid, ppid, the LISTEN_* and WATCHDOG_* variables,
//                 whether LISTEN_PID is its own, the open descriptors, and
//                 for each socket N: fdN.kind (tcp4, tcp6, udp4, udp6,
//                 unix), fdN.address (HOST:PORT, [V6]:PORT or the path),
//                 fdN.listening, fdN.nonblocking, fdN.inode
//   bind:ADDRESS  serve on a socket of its own instead (tcp:HOST:PORT or
//                 unix:PATH, with SO_REUSEADDR), as a server without a
//                 supervisor's sockets does
//   nonblock      set O_NONBLOCK on every socket it took, as some servers do
//   serve         answer for ever: each connection gets "PID\n" and is
//                 closed, each datagram gets "PID\n" back
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Repeats write() until the whole text is out, since a single call may take only part of it. An
// interrupted call is tried again; on another error the rest is dropped without a message.
void write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

std::string variable(const char* name)
{
    const char* value = std::getenv(name);
    // A variable that is set but empty gives an empty value in the report, so it can be told from
    // one that is not set.
    return value != nullptr ? value : "(unset)";
}

int option(int fd, int level, int name)
{
    // The result of getsockopt() is not checked: a failed call leaves the -1, which then stands in
    // the report.
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, name, &value, &length);
    return value;
}

std::string describe_address(const sockaddr_storage& address)
{
    char host[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    if (address.ss_family == AF_UNIX)
        return reinterpret_cast<const sockaddr_un*>(&address)->sun_path;
    return "?";
}

// Asks the socket itself for its domain and type, so it works for descriptors this process did not
// make. An IPv6 datagram socket gives "udp" and "6", thus "udp6"; a unix socket that is not a
// stream is "unix-other".
std::string kind_of(int fd)
{
    const int domain = option(fd, SOL_SOCKET, SO_DOMAIN);
    const int type = option(fd, SOL_SOCKET, SO_TYPE);
    if (domain == AF_UNIX)
        return type == SOCK_STREAM ? "unix" : "unix-other";
    const std::string family = domain == AF_INET ? "4" : domain == AF_INET6 ? "6" : "?";
    return (type == SOCK_STREAM ? "tcp" : type == SOCK_DGRAM ? "udp" : "other") + family;
}

// Lists the numbers in /proc/self/fd joined by commas, such as "0,1,2,3". The descriptor that
// reads the directory is left out, since it exists only during the listing.
std::string open_descriptors()
{
    std::string list;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return "-";
    std::vector<int> numbers;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(dir))
            numbers.push_back(std::atoi(entry->d_name));
    closedir(dir);
    // The order of directory entries is not guaranteed. Sorting them as numbers puts 10 after 9,
    // which sorting as text would not.
    std::sort(numbers.begin(), numbers.end());
    for (const int fd : numbers)
        list += (list.empty() ? "" : ",") + std::to_string(fd);
    return list;
}

// Describes the sockets as they are at this step, so a report after "nonblock" shows nonblocking=1
// and one before "bind:" lacks that socket.
void report(const char* path, const std::vector<int>& sockets, bool listen_pid_ours)
{
    std::string text;
    const auto add = [&text](const std::string& key, const std::string& value) {
        text += key + "=" + value + "\n";
    };
    add("pid", std::to_string(getpid()));
    add("ppid", std::to_string(getppid()));
    for (const char* name : {"LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES", "WATCHDOG_USEC", "WATCHDOG_PID"})
        add(name, variable(name));
    add("listen_pid_ours", listen_pid_ours ? "1" : "0");
    // Taken before the report file is opened, so that its descriptor is not in the list.
    add("fds", open_descriptors());
    for (const int fd : sockets) {
        const std::string prefix = "fd" + std::to_string(fd) + ".";
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        struct stat info {};
        // The inode number identifies the socket itself: two processes that hold the same socket
        // report the same inode, whatever their descriptor numbers.
        fstat(fd, &info);
        add(prefix + "kind", kind_of(fd));
        add(prefix + "address", describe_address(address));
        add(prefix + "listening", std::to_string(option(fd, SOL_SOCKET, SO_ACCEPTCONN)));
        add(prefix + "nonblocking", (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 ? "1" : "0");
        add(prefix + "inode", std::to_string(info.st_ino));
    }
    // Renaming within one directory is atomic, so a reader waiting for the path finds either no
    // new report or a complete one, never half of it.
    const std::string partial = std::string(path) + ".partial";
    const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
        return;
    write_all(fd, text);
    close(fd);
    rename(partial.c_str(), path);
}

// The sockets a service manager passed, as sd_listen_fds(3) takes them:
// only when LISTEN_PID names this process.
std::vector<int> passed_sockets(bool* ours)
{
    std::vector<int> sockets;
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    *ours = pid != nullptr && std::atol(pid) == static_cast<long>(getpid());
    // LISTEN_PID may name this process while LISTEN_FDS is missing: the list is then empty, but
    // the flag stays true for the report.
    if (!*ours || count == nullptr)
        return sockets;
    // Passed descriptors are numbered from 3 without gaps, so LISTEN_FDS=2 means 3 and 4. A count
    // that is no number reads as 0 and takes none.
    for (int fd = 3; fd < 3 + std::atoi(count); ++fd) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        sockets.push_back(fd);
    }
    return sockets;
}

// Makes a listening stream socket from a "unix:" or "tcp:" address, the latter for IPv4 only. When
// binding or listening fails the process ends with status 3, so a caller can tell this from other
// failures.
int own_socket(const char* address)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (std::strncmp(address, "unix:", 5) == 0) {
        auto* unix_address = reinterpret_cast<sockaddr_un*>(&storage);
        unix_address->sun_family = AF_UNIX;
        std::snprintf(unix_address->sun_path, sizeof unix_address->sun_path, "%s", address + 5);
        // A socket file left by an earlier run would make bind() fail with EADDRINUSE, even with
        // nobody listening on it.
        unlink(unix_address->sun_path);
        length = sizeof *unix_address;
        family = AF_UNIX;
    } else if (std::strncmp(address, "tcp:", 4) == 0) {
        const std::string rest = address + 4;
        const auto colon = rest.rfind(':');
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(std::atoi(rest.c_str() + colon + 1)));
        inet_pton(AF_INET, rest.substr(0, colon).c_str(), &v4->sin_addr);
        length = sizeof *v4;
    } else {
        return -1;
    }
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets bind() succeed while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == -1 || listen(fd, SOMAXCONN) == -1) {
        std::perror("listen_server: bind");
        std::exit(3);
    }
    return fd;
}

[[noreturn]] void serve(const std::vector<int>& sockets)
{
    // The process id in the answer tells a client which process served it, for instance after a
    // restart on the same socket.
    const std::string answer = std::to_string(getpid()) + "\n";
    std::vector<pollfd> watches;
    // poll() writes revents anew on each call, so this one list serves for the whole loop.
    for (const int fd : sockets)
        watches.push_back({fd, POLLIN, 0});
    for (;;) {
        if (poll(watches.data(), watches.size(), -1) == -1) {
            if (errno == EINTR)
                continue;
            std::perror("listen_server: poll");
            std::exit(4);
        }
        for (const pollfd& watch : watches) {
            if ((watch.revents & POLLIN) == 0)
                continue;
            // A datagram socket has no connections to accept, so its sender is answered directly.
            if (option(watch.fd, SOL_SOCKET, SO_TYPE) == SOCK_DGRAM) {
                char byte[512];
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                auto* sender = reinterpret_cast<sockaddr*>(&from);
                // Another process holding the same socket may have taken the datagram since poll()
                // returned; MSG_DONTWAIT then gives -1 instead of waiting. An empty datagram
                // returns 0 and is answered too.
                if (recvfrom(watch.fd, byte, sizeof byte, MSG_DONTWAIT, sender, &length) >= 0)
                    sendto(watch.fd, answer.data(), answer.size(), 0, sender, length);
                continue;
            }
            // On Linux the accepted connection does not inherit O_NONBLOCK from the listening
            // socket, so the write that follows blocks as usual even after the "nonblock" step.
            const int connection = accept4(watch.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection == -1)
                continue; // another run took it, or it gave up
            write_all(connection, answer);
            close(connection);
        }
    }
}

} // namespace

// Carries out the arguments strictly from left to right, and each step sees only the sockets
// gathered before it. Whatever should happen has to come before "serve", which does not return.
int main(int argc, char** argv)
{
    bool listen_pid_ours = false;
    std::vector<int> sockets = passed_sockets(&listen_pid_ours);
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step.rfind("bind:", 0) == 0) {
            sockets.push_back(own_socket(argv[i] + 5));
        } else if (step.rfind("report:", 0) == 0) {
            report(argv[i] + 7, sockets, listen_pid_ours);
        } else if (step == "nonblock") {
            // The new flag is added to those already set. O_NONBLOCK belongs to the open socket
            // and not to the descriptor, so other processes sharing the socket see the change as
            // well.
            for (const int fd : sockets)
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        } else if (step == "serve") {
            serve(sockets);
        } else {
            std::fprintf(stderr, "listen_server: unknown step %s\n", argv[i]);
            // Stops at the unknown step; the steps before it have already taken effect.
            return 64;
        }
    }
    return 0;
}
