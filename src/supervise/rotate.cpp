#include "supervise/rotate.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// name.number into buffer (PATH_MAX bytes); number 0 is name itself.
bool copy_name(char* buffer, const char* name, int number)
{
    const int length = number == 0 ? std::snprintf(buffer, PATH_MAX, "%s", name)
                                   : std::snprintf(buffer, PATH_MAX, "%s.%d", name, number);
    if (length < 0 || length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

}  // namespace

int rotate_files(int directory_fd, const char* name, int keep)
{
    if (keep < 0) {
        errno = EINVAL;
        return -1;
    }
    char from[PATH_MAX];
    char to[PATH_MAX];
    // The oldest goes first and explicitly: with a gap below it no rename
    // would replace it, and it would stay as if it had been shifted.
    if (!copy_name(to, name, keep))
        return -1;
    if (unlinkat(directory_fd, to, 0) == -1 && errno != ENOENT)
        return -1;
    for (int number = keep - 1; number >= 0; --number) {
        if (!copy_name(from, name, number) || !copy_name(to, name, number + 1))
            return -1;
        if (renameat(directory_fd, from, directory_fd, to) == -1 && errno != ENOENT)
            return -1;
    }
    return 0;
}
