#include "host/process_control.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

long remaining_ms(const timespec& deadline)
{
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) == -1)
        return 0;
    const long long left = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000 +
                           (deadline.tv_nsec - now.tv_nsec) / 1'000'000;
    return left > 0 ? static_cast<long>(left) : 0;
}

// 0, or -1 with errno ESRCH when pid is gone or no longer runs a command
// (a zombie's parent is still its parent, but it runs nothing any more).
int read_process_fields(pid_t pid, process_lineage& fields)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        if (errno == ENOENT)
            errno = ESRCH;
        return -1;
    }
    char text[1024];
    const ssize_t length = read(fd, text, sizeof text - 1);
    const int read_errno = errno;
    // Read-only; its close has nothing to report.
    (void)close(fd);
    if (length <= 0) {
        errno = length == 0 ? ESRCH : read_errno;
        return -1;
    }
    text[length] = '\0';
    // "PID (NAME) STATE PPID PGRP ...": the name may hold spaces and
    // parentheses, so the fields start after the last closing parenthesis.
    const char* name_end = std::strrchr(text, ')');
    // ... SESSION TTY TPGID FLAGS MINFLT CMINFLT MAJFLT CMAJFLT UTIME STIME
    // CUTIME CSTIME PRIORITY NICE THREADS ITREALVALUE STARTTIME: all read at
    // once, so the thread count and start are that same process's.
    char state;
    int parent;
    int group;
    long threads;
    unsigned long long started;
    if (name_end == nullptr ||
        std::sscanf(name_end + 1, " %c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %ld %*s %llu",
                    &state, &parent, &group, &threads, &started) != 5) {
        errno = EIO;
        return -1;
    }
    // A main thread that ended while other threads run shows as a zombie
    // too, yet its process still runs and still takes signals; it is gone
    // only once it is the last of its threads.
    if (state == 'X' || (state == 'Z' && threads <= 1)) {
        errno = ESRCH;
        return -1;
    }
    fields.parent = static_cast<pid_t>(parent);
    fields.group = static_cast<pid_t>(group);
    fields.started = started;
    return 0;
}

} // namespace

pid_t parent_of(pid_t pid)
{
    process_lineage fields;
    return read_process_fields(pid, fields) == -1 ? -1 : fields.parent;
}

int lineage_of(pid_t pid, process_lineage& lineage)
{
    return read_process_fields(pid, lineage);
}

std::uint64_t boot_ticks()
{
    const long per_second = sysconf(_SC_CLK_TCK);
    const std::int64_t ticks = per_second > 0 ? per_second : 100;
    const std::int64_t now = boottime_ns();
    return static_cast<std::uint64_t>(now / 1'000'000'000 * ticks + now % 1'000'000'000 * ticks / 1'000'000'000);
}

pid_t group_of(pid_t pid)
{
    process_lineage fields;
    return read_process_fields(pid, fields) == -1 ? -1 : fields.group;
}

std::int64_t boottime_ns()
{
    timespec now;
    // The boot clock exists on every kernel the program runs on.
    (void)clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t process_age_ns(pid_t pid)
{
    process_lineage fields;
    if (read_process_fields(pid, fields) == -1)
        return -1;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) {
        errno = EIO;
        return -1;
    }
    const auto ticks = static_cast<std::int64_t>(ticks_per_second);
    const auto start = static_cast<std::int64_t>(fields.started);
    const std::int64_t started_ns = start / ticks * 1'000'000'000 + start % ticks * 1'000'000'000 / ticks;
    const std::int64_t age = boottime_ns() - started_ns;
    return age > 0 ? age : 0;
}

int pidfd_of(pid_t pid)
{
    // Process handles are close-on-exec by their nature.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_signal(int handle, int signal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0));
}

int pidfd_wait_exit(int handle, int timeout_ms)
{
    timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) == -1)
        return -1;
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    for (;;) {
        pollfd watch{handle, POLLIN, 0};
        const long wait_ms = remaining_ms(deadline);
        const int ready = poll(&watch, 1, static_cast<int>(wait_ms > INT_MAX ? INT_MAX : wait_ms));
        if (ready == 1)
            return 1;
        if (ready == 0) {
            if (remaining_ms(deadline) == 0)
                return 0;
            continue;
        }
        if (errno != EINTR)
            return -1;
    }
}

int pidfd_alive(int handle)
{
    // The handle reads as ready once its process has ended.
    pollfd watch{handle, POLLIN, 0};
    for (;;) {
        const int ready = poll(&watch, 1, 0);
        if (ready >= 0)
            return ready == 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
}

int become_subreaper()
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

int children_of(pid_t pid, pid_t* ids, int capacity)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* threads = opendir(path);
    if (threads == nullptr) {
        if (errno == ENOENT)
            errno = ESRCH;
        return -1;
    }
    int count = 0;
    int failure = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(threads);
        if (entry == nullptr) {
            failure = errno;
            break;
        }
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        char name[sizeof entry->d_name + sizeof "/children"];
        std::snprintf(name, sizeof name, "%s/children", entry->d_name);
        const int fd = openat(dirfd(threads), name, O_RDONLY | O_CLOEXEC);
        if (fd == -1)
            continue; // a thread that ended since the listing has no children
        // "PID PID ... ": read in pieces, a number cut at a piece's end is
        // carried into the next.
        char text[4096];
        long long number = -1;
        for (;;) {
            const ssize_t length = read(fd, text, sizeof text);
            if (length == -1 && errno == EINTR)
                continue;
            if (length <= 0)
                break;
            for (ssize_t i = 0; i < length; ++i) {
                if (text[i] >= '0' && text[i] <= '9') {
                    number = (number < 0 ? 0 : number * 10) + (text[i] - '0');
                } else if (number >= 0) {
                    if (count < capacity)
                        ids[count] = static_cast<pid_t>(number);
                    ++count;
                    number = -1;
                }
            }
        }
        if (number >= 0) {
            if (count < capacity)
                ids[count] = static_cast<pid_t>(number);
            ++count;
        }
        // Read-only; its close has nothing to report.
        (void)close(fd);
    }
    // A directory; its close has nothing to report.
    (void)closedir(threads);
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    return count;
}

pid_t live_group_member(pid_t group, pid_t except, int* handle)
{
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return -1;
    pid_t found = 0;
    int failure = 0;
    while (found == 0) {
        errno = 0;
        const dirent* entry = readdir(processes);
        if (entry == nullptr) {
            failure = errno;
            break;
        }
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        // One that ended or cannot be read since the listing is no member.
        if (pid == except || group_of(pid) != group)
            continue;
        // The handle names whoever has the id now: a member only if it is
        // still in the group while the handle shows it running. One that
        // ended or left meanwhile is passed over, and the scan goes on.
        const int candidate = pidfd_of(pid);
        if (candidate == -1) {
            if (errno == ESRCH)
                continue;
            failure = errno;
            break;
        }
        if (group_of(pid) == group && pidfd_alive(candidate) == 1) {
            found = pid;
            *handle = candidate;
        } else {
            (void)close(candidate); // a handle; its close has nothing to report
        }
    }
    // A directory; its close has nothing to report.
    (void)closedir(processes);
    if (found == 0 && failure != 0) {
        errno = failure;
        return -1;
    }
    return found;
}
