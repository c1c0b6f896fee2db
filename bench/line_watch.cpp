// Line latency: line_watch FILE COUNT TIMEOUT_SECONDS
// Watches FILE with inotify and, for each line "SEQ MONOTONIC_NS" that
// appears in it, prints "SEQ LATENCY_NS": the time from the stamp to the
// moment the line could be read from the file. Prints "ready" once the
// watch is in place, so the writer can be started after it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

long long monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: line_watch FILE COUNT TIMEOUT_SECONDS\n");
        return 2;
    }
    const char* path = argv[1];
    const long long wanted = std::atoll(argv[2]);
    const long long deadline = monotonic_ns() + std::atoll(argv[3]) * 1'000'000'000LL;

    const int notify_fd = inotify_init1(IN_CLOEXEC);
    if (notify_fd == -1 || inotify_add_watch(notify_fd, path, IN_MODIFY) == -1) {
        std::perror("line_watch: inotify");
        return 1;
    }
    const int file_fd = open(path, O_RDONLY | O_CLOEXEC);
    if (file_fd == -1) {
        std::perror("line_watch: open");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    static char pending[1 << 16];
    std::size_t held = 0;
    long long seen = 0;
    while (seen < wanted) {
        const long long left_ms = (deadline - monotonic_ns()) / 1'000'000;
        if (left_ms <= 0)
            break;
        pollfd ready{notify_fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left_ms)) <= 0)
            continue;
        alignas(inotify_event) char events[4096];
        if (read(notify_fd, events, sizeof events) == -1 && errno != EINTR)
            break;
        for (;;) {
            const ssize_t count = read(file_fd, pending + held, sizeof pending - 1 - held);
            if (count <= 0)
                break;
            const long long now = monotonic_ns();
            held += static_cast<std::size_t>(count);
            pending[held] = '\0';
            char* line = pending;
            while (char* newline = static_cast<char*>(std::memchr(line, '\n', held - (line - pending)))) {
                *newline = '\0';
                long long seq = 0;
                long long stamp = 0;
                if (std::sscanf(line, "%lld %lld", &seq, &stamp) == 2) {
                    std::printf("%lld %lld\n", seq, now - stamp);
                    ++seen;
                }
                line = newline + 1;
            }
            held -= static_cast<std::size_t>(line - pending);
            std::memmove(pending, line, held);
        }
    }
    std::fflush(stdout);
    return seen == wanted ? 0 : 1;
}
