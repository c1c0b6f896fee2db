#include "host/pidfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/guarded_open.h"
#include "host/numbers.h"

struct pidfh {
    int fd;               // the open, locked file
    int directory_fd;     // its directory, so removal finds it after any chdir
    char name[NAME_MAX + 1];
    dev_t device;         // identity of the open file, to tell it from a
    ino_t inode;          // file that has since taken its name
};

namespace {

// How long a second opener waits for the holder to write its id.
constexpr int holder_wait_tries = 20;
constexpr long holder_wait_step_ns = 5'000'000;

// How often the name may turn out to belong to another file after our lock
// before the open gives up with EAGAIN.
constexpr int replaced_tries = 16;

pid_t read_holder_pid(int fd)
{
    for (int attempt = 0; attempt < holder_wait_tries; ++attempt) {
        char text[32];
        const ssize_t length = pread(fd, text, sizeof text - 1, 0);
        if (length > 0) {
            text[length] = '\0';
            char* end;
            errno = 0;
            const long value = std::strtol(text, &end, 10);
            if (errno == 0 && end != text && value > 0 && value <= INT_MAX)
                return static_cast<pid_t>(value);
        }
        // The holder may have locked the file but not written it yet.
        const timespec step{0, holder_wait_step_ns};
        (void)nanosleep(&step, nullptr);
    }
    return -1;
}

// A pidfile is a regular file; for anything else the errno that says why.
bool usable_kind(const struct stat& info)
{
    if (S_ISREG(info.st_mode))
        return true;
    if (S_ISLNK(info.st_mode))
        errno = ELOOP; // what the open itself says of a link it may not follow
    else if (S_ISDIR(info.st_mode))
        errno = EISDIR;
    else
        errno = EINVAL; // FIFO, socket or device: it cannot be truncated to hold an id
    return false;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

pidfh* pidfile_open(const char* path, mode_t mode, pid_t* holder_pid)
{
    pidfh handle{};
    // Whoever may write a directory on the way could swap it for a link
    // between two starts: the way there is guarded as the output file's is.
    handle.directory_fd = guarded_open_directory(AT_FDCWD, path, handle.name);
    if (handle.directory_fd == -1)
        return nullptr;

    handle.fd = -1;
    for (int attempt = 1;; ++attempt) {
        // Look before opening, so a FIFO or a device at the path is never
        // opened; whatever is swapped in after the look is caught below.
        struct stat named;
        if (fstatat(handle.directory_fd, handle.name, &named, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!usable_kind(named))
                break;
        } else if (errno != ENOENT) {
            break;
        }
        // The name itself is the pidfile: a link there is refused (ELOOP),
        // never followed, or whoever can write this directory could have us
        // create or lock a file anywhere. O_NONBLOCK keeps a node swapped in
        // after the look from holding us in the open; on a regular file it
        // changes nothing.
        handle.fd = openat(handle.directory_fd, handle.name,
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
        if (handle.fd == -1)
            break;
        struct stat opened;
        if (fstat(handle.fd, &opened) == -1 || !usable_kind(opened))
            break;
        if (flock(handle.fd, LOCK_EX | LOCK_NB) == -1) {
            const int lock_errno = errno;
            if (lock_errno == EWOULDBLOCK && holder_pid != nullptr)
                *holder_pid = read_holder_pid(handle.fd);
            (void)close(handle.fd);
            (void)close(handle.directory_fd);
            errno = lock_errno == EWOULDBLOCK ? EEXIST : lock_errno;
            return nullptr;
        }
        // The previous holder may have removed the file between our open and
        // our lock; a lock on a file that has lost its name guards nothing.
        const int found = fstatat(handle.directory_fd, handle.name, &named, AT_SYMLINK_NOFOLLOW);
        if (found == 0 && same_file(opened, named)) {
            handle.device = opened.st_dev;
            handle.inode = opened.st_ino;
            // What a dead holder left behind names no process.
            if (ftruncate(handle.fd, 0) == -1)
                break;
            auto* result = static_cast<pidfh*>(std::malloc(sizeof(pidfh)));
            if (result == nullptr)
                break;
            *result = handle;
            return result;
        }
        if (found == -1 && errno != ENOENT)
            break;
        // Only a file really replaced under us is worth another try, and only
        // a few: each try means other processes took and released the name.
        (void)close(handle.fd);
        handle.fd = -1;
        if (attempt == replaced_tries) {
            errno = EAGAIN;
            break;
        }
    }
    const int failure = errno;
    if (handle.fd != -1)
        (void)close(handle.fd);
    (void)close(handle.directory_fd);
    errno = failure;
    return nullptr;
}

int pidfile_write(pidfh* handle)
{
    if (handle == nullptr)
        return 0;
    // Digits by hand: a child sharing its parent's memory writes it too.
    char text[24];
    std::size_t length = format_decimal(text, sizeof text, static_cast<unsigned long long>(getpid()));
    text[length++] = '\n';
    if (ftruncate(handle->fd, 0) == -1)
        return -1;
    const ssize_t written = pwrite(handle->fd, text, length, 0);
    if (written != static_cast<ssize_t>(length)) {
        if (written >= 0)
            errno = EIO;
        return -1;
    }
    return 0;
}

int pidfile_remove(pidfh* handle)
{
    if (handle == nullptr)
        return 0;
    int result = 0;
    struct stat named;
    if (fstatat(handle->directory_fd, handle->name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == handle->device && named.st_ino == handle->inode) {
        result = unlinkat(handle->directory_fd, handle->name, 0);
    }
    const int failure = errno;
    // Closing the last descriptor of the open file releases the lock.
    (void)close(handle->fd);
    (void)close(handle->directory_fd);
    std::free(handle);
    errno = failure;
    return result;
}

int pidfile_fileno(const pidfh* handle)
{
    return handle != nullptr ? handle->fd : -1;
}
