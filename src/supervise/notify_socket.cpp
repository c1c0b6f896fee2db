#include "supervise/notify_socket.h"

#include <err.h>
#include <fcntl.h>
#include <unistd.h>

void report_refused_notifications(long count, long sender)
{
    if (count == 1)
        warnx("notification from uid %ld refused", sender);
    else
        warnx("%ld notifications refused, the last from uid %ld", count, sender);
}

void remove_notify_socket(int fd, int dir_fd, const char* dir)
{
    // Left behind they would only be untidy; the process ends.
    if (fd >= 0)
        (void)close(fd);
    if (dir_fd >= 0) {
        (void)unlinkat(dir_fd, NOTIFY_SOCKET_NAME, 0);
        (void)close(dir_fd); // only read from
    }
    if (dir[0] != '\0')
        (void)rmdir(dir);
}
