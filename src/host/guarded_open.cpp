#include "host/guarded_open.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// A path being resolved: the directory reached so far and what is left.
struct path_walk {
    int directory_fd = -1;  // where the next component is looked up (O_PATH, ours)
    char rest[PATH_MAX];    // the path as it reads now, the links met spliced in
    std::size_t offset = 0; // where in rest the part still to resolve starts
    int links = 0;          // links followed so far
};

void close_keeping_errno(int fd)
{
    const int failure = errno;
    (void)close(fd); // an O_PATH descriptor: no data to lose
    errno = failure;
}

void enter_directory(path_walk& walk, int fd)
{
    close_keeping_errno(walk.directory_fd);
    walk.directory_fd = fd;
}

bool begin_walk(path_walk& walk, int directory_fd, const char* path)
{
    const std::size_t length = std::strlen(path);
    if (length == 0) {
        errno = ENOENT;
        return false;
    }
    if (length >= sizeof walk.rest) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(walk.rest, path, length + 1);
    walk.directory_fd = path[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                       : openat(directory_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return walk.directory_fd != -1;
}

// Whoever owns a link chooses where it leads: only a link of root's or of
// our own leads where we could have gone anyway.
bool may_follow(path_walk& walk, const struct stat& link)
{
    if (link.st_uid != 0 && link.st_uid != geteuid()) {
        errno = EACCES;
        return false;
    }
    if (++walk.links > GUARDED_LINKS_MAX) {
        errno = ELOOP;
        return false;
    }
    return true;
}

// The links under /proc lead to the open file or directory itself, and
// their text ("pipe:[...]", a deleted file's name) may name nothing a
// lookup finds: the kernel follows those. Nobody can plant one there.
bool on_proc(int fd)
{
    struct statfs info;
    return fstatfs(fd, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// Puts the text of the link open as link_fd in front of what is left of the
// path; an absolute one starts again at the root.
bool splice_link(path_walk& walk, int link_fd)
{
    char target[PATH_MAX];
    const ssize_t length = readlinkat(link_fd, "", target, sizeof target);
    if (length == -1)
        return false;
    if (length == 0) {
        errno = ENOENT;
        return false;
    }
    const std::size_t target_length = static_cast<std::size_t>(length);
    const std::size_t left = std::strlen(walk.rest + walk.offset);
    if (target_length + left >= sizeof walk.rest) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memmove(walk.rest + target_length, walk.rest + walk.offset, left + 1);
    std::memcpy(walk.rest, target, target_length);
    walk.offset = 0;
    if (target[0] == '/') {
        const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root == -1)
            return false;
        enter_directory(walk, root);
    }
    return true;
}

// Goes on through name, which must be a directory or a link to one.
bool enter(path_walk& walk, const char* name)
{
    const int fd = openat(walk.directory_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        return false;
    struct stat info;
    if (fstat(fd, &info) == -1) {
        close_keeping_errno(fd);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        enter_directory(walk, fd);
        return true;
    }
    if (!S_ISLNK(info.st_mode))
        errno = ENOTDIR;
    if (!S_ISLNK(info.st_mode) || !may_follow(walk, info)) {
        close_keeping_errno(fd);
        return false;
    }
    if (on_proc(fd)) {
        close_keeping_errno(fd);
        const int target = openat(walk.directory_fd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (target == -1)
            return false;
        enter_directory(walk, target);
        return true;
    }
    const bool spliced = splice_link(walk, fd);
    close_keeping_errno(fd);
    return spliced;
}

// Resolves the directories up to the last component of what is left and
// copies that component into name.
bool walk_to_last(path_walk& walk, char* name)
{
    for (;;) {
        const char* at = walk.rest + walk.offset;
        while (*at == '/')
            ++at;
        if (*at == '\0') {
            errno = EISDIR; // the path ends in a directory
            return false;
        }
        const std::size_t length = std::strcspn(at, "/");
        if (length > NAME_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(name, at, length);
        name[length] = '\0';
        walk.offset = static_cast<std::size_t>(at - walk.rest) + length;
        if (at[length] == '\0')
            return true;
        if (!enter(walk, name))
            return false;
    }
}

// Writing to a directory, a socket or a block device is never meant.
bool usable_kind(const struct stat& info)
{
    if (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode))
        return true;
    errno = S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
    return false;
}

int open_usable(int directory_fd, const char* name, int flags, mode_t mode)
{
    int fd;
    do
        fd = openat(directory_fd, name, flags | O_CLOEXEC, mode);
    while (fd == -1 && errno == EINTR); // a FIFO's open waits for its other end
    struct stat info;
    if (fd != -1 && (fstat(fd, &info) == -1 || !usable_kind(info))) {
        close_keeping_errno(fd); // opened for no use yet
        return -1;
    }
    return fd;
}

// Opens the end of the path, following the links met there as far as
// they may be followed.
int open_end(path_walk& walk, int flags, mode_t mode)
{
    char name[NAME_MAX + 1];
    if (!walk_to_last(walk, name))
        return -1;
    const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    for (;;) {
        // A look before the open, so nothing refused is ever opened for use.
        const int found = openat(walk.directory_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (found == -1 && (errno != ENOENT || !(flags & O_CREAT)))
            return -1;
        if (found != -1) {
            struct stat info;
            if (fstat(found, &info) == -1) {
                close_keeping_errno(found);
                return -1;
            }
            if (S_ISLNK(info.st_mode)) {
                if (exclusive)
                    errno = EEXIST;
                if (exclusive || !may_follow(walk, info)) {
                    close_keeping_errno(found);
                    return -1;
                }
                if (on_proc(found)) {
                    close_keeping_errno(found);
                    return open_usable(walk.directory_fd, name, flags, mode);
                }
                const bool spliced = splice_link(walk, found);
                close_keeping_errno(found);
                if (!spliced || !walk_to_last(walk, name))
                    return -1;
                continue;
            }
            close_keeping_errno(found);
            if (!usable_kind(info))
                return -1;
        }
        const int fd = open_usable(walk.directory_fd, name, flags | O_NOFOLLOW, mode);
        // A link put at the name since the look is judged like any other.
        if (fd != -1 || errno != ELOOP || ++walk.links > GUARDED_LINKS_MAX)
            return fd;
    }
}

} // namespace

int guarded_open(int directory_fd, const char* path, int flags, mode_t mode)
{
    path_walk walk;
    if (!begin_walk(walk, directory_fd, path))
        return -1;
    const int fd = open_end(walk, flags, mode);
    close_keeping_errno(walk.directory_fd);
    return fd;
}

int guarded_open_directory(int directory_fd, const char* path, char* name)
{
    path_walk walk;
    if (!begin_walk(walk, directory_fd, path))
        return -1;
    const bool found = walk_to_last(walk, name);
    if (found && (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0))
        errno = EISDIR; // names a directory, not an entry in one
    else if (found)
        return walk.directory_fd;
    close_keeping_errno(walk.directory_fd);
    return -1;
}

int rename_without_replacing(int directory_fd, const char* from, const char* to)
{
    if (renameat2(directory_fd, from, directory_fd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat there;
    if (fstatat(directory_fd, to, &there, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT)
        return -1;
    return renameat(directory_fd, from, directory_fd, to);
}
