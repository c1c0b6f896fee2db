// What the tests of services need besides the harness: free ports,
// clients that ask the listen server who answers, and a receiver that
// plays the service manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace service_harness {

constexpr const char* listen_server_binary = LISTEN_SERVER_BINARY;

// A loopback port of type (SOCK_STREAM, SOCK_DGRAM) that nobody uses now.
std::uint16_t free_port(int type);

// Asks the listen server at address (tcp:HOST:PORT, udp:HOST:PORT or
// unix:PATH) who answers: the pid it says, or -1 with errno (ECONNREFUSED
// when nothing listens, EAGAIN when no answer came within the deadline).
pid_t ask(const std::string& address, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// a followed by b.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b);

// A datagram socket bound at a path, as a service manager's notify socket.
struct manager_receiver {
    int fd = -1;
    explicit manager_receiver(const std::string& path);
    ~manager_receiver();
    manager_receiver(const manager_receiver&) = delete;
    manager_receiver& operator=(const manager_receiver&) = delete;

    struct datagram {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    // Every datagram that comes within the next span.
    std::vector<datagram> receive_for(std::chrono::milliseconds span);
    // Datagrams until one equals text (included), within deadline; what
    // came, the last one text unless the deadline passed.
    std::vector<datagram> receive_until(const std::string& text,
                                        std::chrono::milliseconds deadline = std::chrono::seconds(20));
};

} // namespace service_harness
