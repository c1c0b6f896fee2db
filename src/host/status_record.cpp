#include "host/status_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned every_seal = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

void close_keeping_errno(int fd)
{
    const int failure = errno;
    (void)close(fd); // given up on, or read to the end; its close has nothing to report
    errno = failure;
}

int write_record(int fd, const status_record& record)
{
    const char* bytes = reinterpret_cast<const char*>(&record);
    std::size_t done = 0;
    while (done < sizeof record) {
        const ssize_t written = pwrite(fd, bytes + done, sizeof record - done, static_cast<off_t>(done));
        if (written == -1 && errno == EINTR)
            continue;
        if (written <= 0)
            return -1;
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

// The record in the memory file open on fd, if it is one this program
// would have published about (device, inode): 1, 0, or -1 with errno.
int take_record(int fd, dev_t device, ino_t inode, status_record& record)
{
    // Only a memory file can carry these seals, and with them nobody can
    // change it any more, its publisher included.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals == -1)
        return errno == EINVAL ? 0 : -1;
    if ((static_cast<unsigned>(seals) & every_seal) != every_seal)
        return 0;
    struct stat info;
    if (fstat(fd, &info) == -1)
        return -1;
    if (info.st_size != static_cast<off_t>(sizeof record))
        return 0;
    status_record read_in;
    ssize_t length;
    do {
        length = pread(fd, &read_in, sizeof read_in, 0);
    } while (length == -1 && errno == EINTR);
    if (length == -1)
        return -1;
    const status_record layout;
    if (length != static_cast<ssize_t>(sizeof read_in) ||
        std::memcmp(read_in.magic, layout.magic, sizeof layout.magic) != 0 || read_in.version != layout.version ||
        read_in.size != layout.size || read_in.pidfile_device != static_cast<std::uint64_t>(device) ||
        read_in.pidfile_inode != static_cast<std::uint64_t>(inode))
        return 0;
    record = read_in;
    return 1;
}

} // namespace

int status_publish(int* fd, const status_record& record)
{
    const int made = memfd_create(STATUS_RECORD_NAME, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (made == -1)
        return -1;
    if (write_record(made, record) == -1 || fchmod(made, 0444) == -1 ||
        fcntl(made, F_ADD_SEALS, static_cast<int>(every_seal)) == -1) {
        close_keeping_errno(made);
        return -1;
    }
    if (*fd == -1) {
        *fd = made;
        return 0;
    }
    // One step: a reader opening *fd meanwhile gets the old file or this.
    if (dup3(made, *fd, O_CLOEXEC) == -1) {
        close_keeping_errno(made);
        return -1;
    }
    (void)close(made); // it lives on as *fd
    return 0;
}

int status_read(pid_t holder, dev_t device, ino_t inode, status_record& record)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(holder));
    DIR* descriptors = opendir(path);
    if (descriptors == nullptr) {
        if (errno == ENOENT)
            errno = ESRCH;
        return -1;
    }
    char wanted[sizeof STATUS_RECORD_NAME + 32];
    std::snprintf(wanted, sizeof wanted, "/memfd:%s (deleted)", STATUS_RECORD_NAME);
    int found = 0;
    int failure = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(descriptors);
        if (entry == nullptr) {
            failure = errno;
            break;
        }
        char target[sizeof wanted + 1];
        const ssize_t length = readlinkat(dirfd(descriptors), entry->d_name, target, sizeof target - 1);
        // "." and "..", or a descriptor closed since the listing.
        if (length == -1 && (errno == EINVAL || errno == ENOENT))
            continue;
        if (length == -1) {
            failure = errno;
            break;
        }
        target[length] = '\0';
        if (std::strcmp(target, wanted) != 0)
            continue;
        const int fd = openat(dirfd(descriptors), entry->d_name, O_RDONLY | O_CLOEXEC);
        if (fd == -1) {
            if (errno == ENOENT)
                continue;
            failure = errno;
            break;
        }
        found = take_record(fd, device, inode, record);
        close_keeping_errno(fd);
        if (found != 0) {
            if (found == -1)
                failure = errno;
            break;
        }
    }
    // A directory; its close has nothing to report.
    (void)closedir(descriptors);
    if (found == 1)
        return 1;
    if (failure != 0) {
        // The process ended while we looked.
        errno = failure == ENOENT ? ESRCH : failure;
        return -1;
    }
    return 0;
}
