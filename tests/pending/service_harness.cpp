/*
 * Hands tests a loopback port number, a one-shot client that reads the pid an address answers
 * with, and a datagram socket whose messages are stamped on arrival. The client and the receiver
 * both fix an end point on steady_clock once and recompute the time left before each poll, so a
 * trickle of partial reads cannot stretch the limit. Errors differ by role: free_port aborts, ask
 * returns -1 with errno set, and the receive calls return what has come so far.
 */
#include "service_harness.h"

#include "harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace service_harness {

namespace {

std::chrono::milliseconds ms_until(std::chrono::steady_clock::time_point until)
{
    // The cast truncates toward zero, so 0.4 ms left counts as 0. Callers must stop at 0 or below,
    // because a negative timeout would make poll wait without end.
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
}

} // namespace

std::uint16_t free_port(int type)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still 0, so bind lets the kernel choose a port and getsockname writes that
    // choice back into address.
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    close(fd);
    return ntohs(address.sin_port);
}

pid_t ask(const std::string& address, std::chrono::milliseconds deadline)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    int type = SOCK_STREAM;
    if (address.rfind("unix:", 0) == 0) {
        auto* path = reinterpret_cast<sockaddr_un*>(&storage);
        path->sun_family = AF_UNIX;
        std::strncpy(path->sun_path, address.c_str() + 5, sizeof path->sun_path - 1);
        length = sizeof *path;
        family = AF_UNIX;
    } else {
        type = address.rfind("udp:", 0) == 0 ? SOCK_DGRAM : SOCK_STREAM;
        const std::string rest = address.substr(4);
        const auto colon = rest.rfind(':');
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(std::atoi(rest.c_str() + colon + 1)));
        inet_pton(AF_INET, rest.substr(0, colon).c_str(), &v4->sin_addr);
        length = sizeof *v4;
    }
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    // close may overwrite errno, so the cause is saved around it for the caller.
    const auto fail = [fd]() {
        const int failure = errno;
        close(fd);
        errno = failure;
        return static_cast<pid_t>(-1);
    };
    if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0)
        return fail();
    // Connecting a UDP socket sends nothing, so a byte must go out before the server knows whom to
    // answer; a stream client just waits.
    if (type == SOCK_DGRAM && send(fd, "?", 1, 0) != 1)
        return fail();
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + deadline;
    // A stream may split the reply, so 12 followed by 34 and a newline must be joined before it is
    // read as 1234.
    while (answer.empty() || answer.back() != '\n') {
        const auto left = ms_until(until);
        pollfd watch{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) != 1) {
            errno = EAGAIN;
            return fail();
        }
        char bytes[32];
        const ssize_t n = recv(fd, bytes, sizeof bytes, 0);
        if (n <= 0) {
            errno = n == 0 ? ECONNRESET : errno;
            return fail();
        }
        answer.append(bytes, static_cast<std::size_t>(n));
    }
    close(fd);
    return static_cast<pid_t>(std::atoi(answer.c_str()));
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

manager_receiver::manager_receiver(const std::string& path) : fd(harness::bind_datagram_socket(path)) {}

manager_receiver::~manager_receiver()
{
    if (fd >= 0)
        close(fd);
}

namespace {

// Datagrams until the deadline, or until one equals *stop.
std::vector<manager_receiver::datagram> receive_datagrams(int fd, std::chrono::milliseconds span,
                                                          const std::string* stop)
{
    std::vector<manager_receiver::datagram> got;
    const auto until = std::chrono::steady_clock::now() + span;
    while (stop == nullptr || got.empty() || got.back().text != *stop) {
        const auto left = ms_until(until);
        if (left.count() <= 0)
            break;
        pollfd watch{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check instead of ending the
        // collection early.
        if (poll(&watch, 1, static_cast<int>(left.count())) != 1)
            continue;
        char bytes[4096];
        const ssize_t n = recv(fd, bytes, sizeof bytes, 0);
        if (n > 0)
            got.push_back({std::string(bytes, static_cast<std::size_t>(n)), std::chrono::steady_clock::now()});
    }
    return got;
}

} // namespace

std::vector<manager_receiver::datagram> manager_receiver::receive_for(std::chrono::milliseconds span)
{
    return receive_datagrams(fd, span, nullptr);
}

std::vector<manager_receiver::datagram> manager_receiver::receive_until(const std::string& text,
                                                                       std::chrono::milliseconds deadline)
{
    return receive_datagrams(fd, deadline, &text);
}

} // namespace service_harness
