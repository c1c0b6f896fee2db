#include "launch/activation.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int set_number(const char* name, long long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%lld", value);
    return setenv(name, text, 1);
}

// Open across the exec, and blocking: O_NONBLOCK lives in the open file,
// which the supervisor and every run share.
int hand_over(int fd)
{
    const int status_flags = fcntl(fd, F_GETFL);
    if (status_flags == -1 ||
        ((status_flags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) == -1))
        return -1;
    const int descriptor_flags = fcntl(fd, F_GETFD);
    if (descriptor_flags == -1 || fcntl(fd, F_SETFD, descriptor_flags & ~FD_CLOEXEC) == -1)
        return -1;
    return 0;
}

} // namespace

int place_listen_sockets(const int* sockets, std::size_t count, int* const* keep, std::size_t keep_count)
{
    if (count > LISTEN_MAX) {
        errno = EINVAL;
        return -1;
    }
    const int above = LISTEN_FDS_START + static_cast<int>(count);
    for (std::size_t j = 0; j < keep_count; ++j) {
        const int fd = *keep[j];
        if (fd < LISTEN_FDS_START || fd >= above)
            continue;
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, above);
        if (moved == -1)
            return -1;
        (void)close(fd); // its copy above the range is the one kept
        *keep[j] = moved;
    }
    // Copies above the range first: the dup2 that fills one number of the
    // range must not close a socket that is still to be placed.
    int copies[LISTEN_MAX];
    for (std::size_t i = 0; i < count; ++i) {
        copies[i] = fcntl(sockets[i], F_DUPFD_CLOEXEC, above);
        if (copies[i] == -1)
            return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const int target = LISTEN_FDS_START + static_cast<int>(i);
        if (dup2(copies[i], target) == -1 || hand_over(target) == -1)
            return -1;
        (void)close(copies[i]); // the socket is on target now
    }
    return 0;
}

int set_listen_environment(const listen_address* addresses, std::size_t count)
{
    if (count > LISTEN_MAX) {
        errno = EINVAL;
        return -1;
    }
    char names[LISTEN_MAX * (LISTEN_NAME_MAX + 1)];
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            names[length++] = ':';
        const std::size_t name_length = std::strlen(addresses[i].name);
        std::memcpy(names + length, addresses[i].name, name_length);
        length += name_length;
    }
    names[length] = '\0';
    if (set_number("LISTEN_FDS", static_cast<long long>(count)) == -1 ||
        set_number("LISTEN_PID", static_cast<long long>(getpid())) == -1)
        return -1;
    return setenv("LISTEN_FDNAMES", names, 1);
}

int set_watchdog_environment(int secs)
{
    if (set_number("WATCHDOG_USEC", static_cast<long long>(secs) * 1'000'000) == -1)
        return -1;
    return set_number("WATCHDOG_PID", static_cast<long long>(getpid()));
}
