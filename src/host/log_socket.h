// Connection to the host's log service.
#pragma once

#include <cstddef>

// Opens the connection under tag and facility; every message carries the
// process id. Connects at once when a receiver is there; a missing receiver
// is not an error (messages sent meanwhile are dropped, as the C library
// drops them, and the connection is tried again at the next message).
// 0, or -1 with errno when no socket can be made.
int log_open(const char* tag, int facility);

// Sends the first length bytes of message (up to a zero byte among them)
// with priority. 0 when it was handed to the receiver or dropped because
// none is there; -1 with errno EAGAIN when the receiver's queue is full
// (nothing was sent: try again once log_fd() is writable).
int log_send(int priority, const char* message, std::size_t length);

// The connection's descriptor, to watch for room while a send waits; -1
// when not connected.
int log_fd();

// Closes the connection.
void log_close();
