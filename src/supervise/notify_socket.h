// The notify socket's pieces that both its user, the start watch, and the
// supervisor's end need. They keep no state and end nothing.
#pragma once

constexpr const char* NOTIFY_SOCKET_NAME = "notify"; // the socket's name in its directory

// Warns about count refused notifications, the last from uid sender (-1
// when the kernel named none), in one line.
void report_refused_notifications(long count, long sender);

// Removes the socket and its directory: the socket through dir_fd (the
// command's user may have put a link in the directory's place), the
// directory by its path, which rmdir never follows. Closes fd and dir_fd
// (-1: none); dir empty: none was made.
void remove_notify_socket(int fd, int dir_fd, const char* dir);
