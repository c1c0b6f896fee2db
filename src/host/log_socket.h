// Connection to the host's log service: a datagram socket connected to the
// host's log socket, never blocking the caller.
#pragma once

#include <cstddef>

// Opens the connection under tag and facility (kept until log_close; the
// tag is not copied); every message carries the sending process's id.
// Connects at once when a receiver is there; a missing receiver is not an
// error (messages sent meanwhile are dropped, and the connection is tried
// again at every message). 0, or -1 with errno when no socket can be made.
int log_open(const char* tag, int facility);

// Sends the first length bytes of message (up to a zero byte among them)
// with priority, which takes the facility of log_open unless it carries
// one, as one datagram "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE" (local
// time, English month names, the day padded with a space). 0 when it was
// handed to the receiver, or dropped because none is there even after one
// new connection (a receiver that went away or was restarted is connected
// again) or because it is too large for any receiver; -1 with errno EAGAIN
// when the receiver's queue is full (nothing was sent: try again once
// log_fd() is writable).
int log_send(int priority, const char* message, std::size_t length);

// The connection's descriptor, to watch for room while a send waits (it
// is connected whenever log_send gave EAGAIN, and reports writable when
// the receiver has room or has gone); -1 when not connected. A new
// connection may bring a new descriptor: a watch is good for one wait.
int log_fd();

// The connection's number: it changes whenever the descriptor log_fd()
// gave is closed, which takes any watch on it along (a new connection may
// get the same descriptor number back).
unsigned log_connection();

// Closes the connection.
void log_close();
