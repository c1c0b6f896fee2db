#include "host/file_lock.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The inode number the kernel gives its initial PID namespace, fixed since
// namespaces got inodes of their own; every other namespace gets another.
constexpr ino_t initial_pid_namespace_inode = 0xEFFFFFFCU;

// The line of /proc/locks or of an fdinfo file names a granted whole-file
// lock: "ID: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF". Waiters show
// as "ID: -> FLOCK ..." and hold nothing; every other kind of lock is
// independent of flock and does not count either.
bool granted_whole_file_lock(const char* fields, lock_identity* file)
{
    char kind[16];
    char mode[16];
    char access[16];
    long holder;
    if (std::sscanf(fields, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &holder, &file->major_number,
                    &file->minor_number, &file->inode) != 7)
        return false;
    return std::strcmp(kind, "FLOCK") == 0;
}

bool same_file(const lock_identity& a, const lock_identity& b)
{
    return a.major_number == b.major_number && a.minor_number == b.minor_number && a.inode == b.inode;
}

// Reads the rest of an over-long line, so the next fgets starts a line.
void skip_rest_of_line(std::FILE* in, const char* line)
{
    if (std::strchr(line, '\n') != nullptr)
        return;
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
    }
}

// Opens the file name in directory (AT_FDCWD: a path) as a stream to read.
std::FILE* open_to_read(int directory, const char* name)
{
    const int fd = openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return nullptr;
    std::FILE* in = fdopen(fd, "r");
    if (in == nullptr) {
        const int failure = errno;
        (void)close(fd); // read-only; its close has nothing to report
        errno = failure;
    }
    return in;
}

// Closes a stream that was only read: 0, or -1 with errno EIO when a read
// failed on the way.
int close_read(std::FILE* in)
{
    const bool failed = std::ferror(in) != 0;
    // Read-only; its close has nothing to report.
    (void)std::fclose(in);
    if (failed) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// Reads the file name in directory (AT_FDCWD: a path) line by line until
// matches(line) holds: 1 when a line did, 0 at the end, -1 (errno). A line
// longer than the buffer is seen by its start only.
template <typename predicate>
int find_line(int directory, const char* name, predicate matches)
{
    std::FILE* in = open_to_read(directory, name);
    if (in == nullptr)
        return -1;
    int found = 0;
    char line[256];
    while (found == 0 && std::fgets(line, sizeof line, in) != nullptr) {
        found = matches(line) ? 1 : 0;
        skip_rest_of_line(in, line);
    }
    return close_read(in) == -1 ? -1 : found;
}

// Whether the fdinfo file name in directory shows a granted whole-file lock
// owned by its descriptor: 1, 0, or -1 (errno).
int descriptor_holds_lock(int directory, const char* name)
{
    return find_line(directory, name, [](const char* line) {
        lock_identity file;
        return std::strncmp(line, "lock:", 5) == 0 && granted_whole_file_lock(line + 5, &file);
    });
}

// The device of the mount with id mount_id, as the mount table gives it:
// "ID PARENT MAJ:MIN ROOT MOUNTPOINT ...". 0, or -1 (errno ENOENT when the
// table has no such mount).
int mount_device(int mount_id, lock_identity* identity)
{
    unsigned major_number = 0;
    unsigned minor_number = 0;
    const int found = find_line(AT_FDCWD, "/proc/self/mountinfo", [&](const char* line) {
        int id;
        return std::sscanf(line, "%d %*d %u:%u", &id, &major_number, &minor_number) == 3 && id == mount_id;
    });
    if (found == -1)
        return -1;
    if (found == 0) {
        errno = ENOENT;
        return -1;
    }
    identity->major_number = major_number;
    identity->minor_number = minor_number;
    return 0;
}

// One pass over the kernel's lock table.
int lock_table_shows(const lock_identity& file)
{
    return find_line(AT_FDCWD, "/proc/locks", [&](const char* line) {
        lock_identity locked;
        return granted_whole_file_lock(line, &locked) && same_file(locked, file);
    });
}

// Whether process pid exists, visible in /proc to us or not.
bool process_exists(pid_t pid)
{
    // Signal 0 is never sent: only the checks of a kill are made.
    return kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

int lock_identity_of(int fd, lock_identity* identity)
{
    // "pos:", "flags:", "mnt_id:" and, on recent kernels, "ino:"; where
    // that is missing, the inode number stat gives stands in.
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
    int mount_id = -1;
    unsigned long inode = 0;
    bool inode_shown = false;
    const int scanned = find_line(AT_FDCWD, name, [&](const char* line) {
        if (std::strncmp(line, "mnt_id:", 7) == 0)
            (void)std::sscanf(line + 7, "%d", &mount_id); // a line it cannot read leaves -1, refused below
        else if (std::strncmp(line, "ino:", 4) == 0)
            inode_shown = std::sscanf(line + 4, "%lu", &inode) == 1;
        return false;
    });
    if (scanned == -1)
        return -1;
    if (mount_id < 0) {
        errno = ENOTSUP;
        return -1;
    }
    if (!inode_shown) {
        struct stat info;
        if (fstat(fd, &info) == -1)
            return -1;
        inode = info.st_ino;
    }
    lock_identity found{0, 0, inode};
    if (mount_device(mount_id, &found) == -1)
        return -1;
    *identity = found;
    return 0;
}

int file_lock_held(const lock_identity& file)
{
    // The table comes a page at a time, each page a fresh walk of the list:
    // locks taken or released meanwhile by other processes can make a pass
    // skip an entry that was there all along, never show one that was not.
    // So a lock seen once is held, and only several passes that all miss it
    // say that it is not.
    constexpr int passes = 3;
    int result = 0;
    for (int pass = 0; pass < passes && result == 0; ++pass)
        result = lock_table_shows(file);
    return result;
}

int lock_table_complete()
{
    // The table leaves out a lock whose taker has no id in the namespace of
    // the /proc it is read from; /proc/self resolves only in a /proc of our
    // own namespace or of one above it, so the initial namespace here means
    // an initial namespace /proc.
    struct stat info;
    if (stat("/proc/self/ns/pid", &info) == -1)
        return -1;
    return info.st_ino == initial_pid_namespace_inode ? 1 : 0;
}

int file_lock_held_by(pid_t pid, dev_t device, ino_t inode)
{
    // The lock's own record names the process that took it, which for a
    // lock taken before a fork may be long gone; what counts is which
    // process still has a descriptor of the locked open file.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    const int descriptors = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptors == -1) {
        if (errno != ENOENT)
            return -1;
        // A /proc mounted to hide other users' processes shows none of them.
        if (!process_exists(pid))
            return 0;
        errno = EACCES;
        return -1;
    }
    std::snprintf(path, sizeof path, "/proc/%d/fdinfo", static_cast<int>(pid));
    DIR* details = opendir(path);
    if (details == nullptr) {
        const int failure = errno;
        (void)close(descriptors); // a directory; its close has nothing to report
        errno = failure;
        return failure == ENOENT ? 0 : -1;
    }
    int held = 0;
    int failure = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(details);
        if (entry == nullptr) {
            failure = errno;
            break;
        }
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        struct stat target;
        // A descriptor closed since the listing is simply not the holder.
        if (fstatat(descriptors, entry->d_name, &target, 0) == -1) {
            if (errno == ENOENT)
                continue;
            failure = errno;
            break;
        }
        if (target.st_dev != device || target.st_ino != inode)
            continue;
        const int holds = descriptor_holds_lock(dirfd(details), entry->d_name);
        if (holds == 1) {
            held = 1;
            break;
        }
        if (holds == -1 && errno != ENOENT) {
            failure = errno;
            break;
        }
    }
    // Directories; their close has nothing to report.
    (void)closedir(details);
    (void)close(descriptors);
    if (held == 0 && failure != 0) {
        // The process ended while we looked: it holds nothing.
        if (failure == ENOENT || failure == ESRCH)
            return 0;
        errno = failure;
        return -1;
    }
    return held;
}
