// Listening sockets that a supervisor makes once and holds for every run of
// its command: TCP and UDP on an IP address and port, stream sockets bound
// at a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

constexpr std::size_t LISTEN_PATH_MAX = 107; // longest unix socket path, its terminating zero not counted

enum listen_kind : std::int32_t {
    LISTEN_TCP = 0,  // a stream socket on an IP address and port
    LISTEN_UDP = 1,  // a datagram socket on an IP address and port
    LISTEN_UNIX = 2, // a stream socket bound at a file
};

// Where a socket listens, in the form bind takes.
struct listen_endpoint {
    listen_kind kind = LISTEN_TCP;
    // TCP, UDP without an address: every address of both families (IPv4
    // alone on a host without IPv6). address then holds the IPv6 wildcard.
    bool every_address = false;
    sockaddr_storage address{}; // IPv4 or IPv6 address and port, or the unix socket's path
    socklen_t address_length = 0;
};

// What a unix socket's file is made with.
struct listen_file_access {
    mode_t mode = 0666;                     // permission bits, whatever the umask
    uid_t owner = static_cast<uid_t>(-1);   // -1: the caller's
    gid_t group = static_cast<gid_t>(-1);   // -1: as the file system gives it
};

// A socket made by listen_socket_open.
struct listen_socket {
    int fd = -1;           // bound (and listening, for TCP and unix), close-on-exec
    int directory_fd = -1; // unix: the directory of its file (O_PATH); -1 none
    dev_t device = 0;      // unix: the file made
    ino_t inode = 0;
    char name[LISTEN_PATH_MAX + 1] = {}; // unix: the file's last name in directory_fd
};

// Makes the socket of endpoint into made: SO_REUSEADDR for TCP, IPV6_V6ONLY
// on an IPv6 socket with an address given (off for every address), a
// backlog of SOMAXCONN. A unix socket's file is made with access.mode and
// then given to access.owner and access.group; the directory part of the
// path is followed as given, the last name never: a stale socket file of an
// earlier run (a socket owned by the caller or by access.owner that no
// process listens on) is replaced; anything else there fails the call,
// EADDRINUSE when a socket that is listened on, EEXIST for any other file
// (another user's socket, a link, a regular file), left as it is. 0, or -1
// with errno and nothing left open or made.
int listen_socket_open(const listen_endpoint& endpoint, const listen_file_access& access, listen_socket& made);

// Closes made's socket and, for a unix socket, removes its file when the
// name still names the file that was made. 0, or -1 with errno (the socket
// is closed all the same).
int listen_socket_close(listen_socket& made);
