// Writing to an inherited stream without ever blocking, and without
// changing the open file description that the stream shares with others.
#pragma once

#include <cstddef>
#include <sys/types.h>

// A descriptor for writing to what fd refers to that never blocks: for a
// pipe, FIFO or terminal a new open of it with O_NONBLOCK, a description of
// the caller's own; otherwise fd itself (a file or device whose writes do
// not wait, or a socket, which stream_write sends to without waiting).
// Sets *is_socket. -1 with errno when the new open fails.
int open_nonblocking_writer(int fd, bool* is_socket);

// One write of length bytes that never waits for room: -1 with EAGAIN when
// there is none. SIGPIPE is not raised for a socket whose reader left.
ssize_t stream_write(int fd, bool is_socket, const void* bytes, std::size_t length);

// Makes writes to fd, a descriptor this process opened itself, fail with
// EAGAIN instead of waiting. 0 or -1.
int set_nonblocking(int fd);

// Makes the pipe fd is an end of hold bytes (rounded up to a power of two
// of pages). The capacity it has then, or -1 with errno: EPERM beyond
// /proc/sys/fs/pipe-max-size or the user's pipe limits without privilege,
// EBUSY below what the pipe holds now.
int set_pipe_capacity(int fd, std::size_t bytes);
