#include "host/stream.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

int open_nonblocking_writer(int fd, bool* is_socket)
{
    struct stat info;
    if (fstat(fd, &info) == -1)
        return -1;
    *is_socket = S_ISSOCK(info.st_mode);
    // A terminal is a character device; other devices (the null device
    // above all) never make a writer wait.
    const bool may_wait = S_ISFIFO(info.st_mode) || (S_ISCHR(info.st_mode) && isatty(fd));
    if (!may_wait)
        return fd;
    // O_NONBLOCK on fd itself would change the description the caller and
    // its other processes share; a new open through /proc gives our own.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

ssize_t stream_write(int fd, bool is_socket, const void* bytes, std::size_t length)
{
    if (is_socket)
        return send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(fd, bytes, length);
}

int set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int set_pipe_capacity(int fd, std::size_t bytes)
{
    return fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}
