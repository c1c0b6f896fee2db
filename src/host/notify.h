// Readiness notifications as service managers take them: datagrams of
// NAME=VALUE lines on a local socket whose sender the kernel vouches for.
#pragma once

#include <cstddef>
#include <sys/types.h>

// A close-on-exec, non-blocking datagram socket bound at path, which the
// kernel tags every datagram on with its sender's credentials; its mode
// lets any user send who can reach it (the directory decides who can), and
// receivers still check who sent. A descriptor or -1.
int notify_socket_open(const char* path);

// One datagram into buffer (at most size - 1 bytes, then a 0). Sets
// *sender_uid to the sender's user id, or to (uid_t)-1 when the kernel gave
// none. The length, or -1 with errno (EAGAIN when nothing waits).
ssize_t notify_receive(int fd, char* buffer, std::size_t size, uid_t* sender_uid);

// Sends message as one datagram to the socket at path ('@' first: an
// abstract name), as a service manager's NOTIFY_SOCKET names it, without
// waiting: 0, or -1 with errno (EAGAIN when the receiver has no room for
// it now).
int notify_send(const char* path, const char* message);
