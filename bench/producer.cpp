// The service the benchmarks run under a supervisor (or pipe into cat):
//   producer lines TOTAL_BYTES LINE_LENGTH  numbered lines, as fast as it can,
//                                           in writes of up to 64 KiB
//   producer timed COUNT [INTERVAL_US]      COUNT lines "SEQ MONOTONIC_NS", one
//                                           every INTERVAL_US (default 10000)
//   producer stamp FILE                     appends its start time and exits
//   producer has NAME=VALUE ...             exits 0 when the environment holds
//                                           each NAME=VALUE, 1 otherwise
//   producer serve                          answers each connection on the
//                                           listening socket it was given
//                                           (LISTEN_FDS, descriptor 3) with its
//                                           pid and a newline, for ever
//   producer serve-bind HOST:PORT           the same on a TCP socket it binds
//                                           itself
// With BENCH_RUSAGE_FILE set, "lines" writes its own user and system CPU
// seconds there at the end, so a caller can tell them from its parent's.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::size_t block_target = 64 * 1024;

bool write_all(int fd, const char* bytes, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written == -1) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

long long parse_count(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0) {
        std::fprintf(stderr, "producer: bad number: %s\n", text);
        std::exit(2);
    }
    return value;
}

long long monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void report_rusage()
{
    const char* path = std::getenv("BENCH_RUSAGE_FILE");
    if (path == nullptr || *path == '\0')
        return;
    rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return;
    FILE* out = std::fopen(path, "w");
    if (out == nullptr)
        return;
    std::fprintf(out, "%ld.%06ld %ld.%06ld\n", static_cast<long>(usage.ru_utime.tv_sec),
                 static_cast<long>(usage.ru_utime.tv_usec), static_cast<long>(usage.ru_stime.tv_sec),
                 static_cast<long>(usage.ru_stime.tv_usec));
    std::fclose(out);
}

// Each line: a decimal counter, 'x' filler, newline; the counter makes a
// reordered or lost line show up in a byte comparison.
int write_lines(long long total_bytes, long long line_length)
{
    if (line_length < 2 || line_length > 1'000'000) {
        std::fprintf(stderr, "producer: line length must be 2 to 1000000\n");
        return 2;
    }
    const std::size_t length = static_cast<std::size_t>(line_length);
    const std::size_t per_block = length >= block_target ? 1 : block_target / length;
    const std::size_t block_bytes = per_block * length;
    char* block = static_cast<char*>(std::malloc(block_bytes));
    if (block == nullptr)
        return 1;
    std::memset(block, 'x', block_bytes);
    for (std::size_t i = 0; i < per_block; ++i)
        block[i * length + length - 1] = '\n';

    const std::size_t digits = length - 1 < 12 ? length - 1 : 12;
    char counter[12];
    std::memset(counter, '0', sizeof counter);

    long long lines_left = (total_bytes + line_length - 1) / line_length;
    while (lines_left > 0) {
        const std::size_t lines = static_cast<long long>(per_block) < lines_left
                                      ? per_block
                                      : static_cast<std::size_t>(lines_left);
        for (std::size_t i = 0; i < lines; ++i) {
            std::memcpy(block + i * length, counter + sizeof counter - digits, digits);
            for (std::size_t d = sizeof counter; d-- > 0;) {
                if (counter[d] != '9') {
                    ++counter[d];
                    break;
                }
                counter[d] = '0';
            }
        }
        if (!write_all(STDOUT_FILENO, block, lines * length)) {
            std::perror("producer: write");
            return 1;
        }
        lines_left -= static_cast<long long>(lines);
    }
    std::free(block);
    report_rusage();
    return 0;
}

int write_timed(long long count, long long interval_us)
{
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long long seq = 0; seq < count; ++seq) {
        next.tv_nsec += static_cast<long>(interval_us * 1000);
        while (next.tv_nsec >= 1'000'000'000L) {
            next.tv_nsec -= 1'000'000'000L;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        char line[64];
        const int length = std::snprintf(line, sizeof line, "%lld %lld\n", seq, monotonic_ns());
        if (!write_all(STDOUT_FILENO, line, static_cast<std::size_t>(length))) {
            std::perror("producer: write");
            return 1;
        }
    }
    return 0;
}

int append_stamp(const char* path)
{
    const long long now = monotonic_ns();
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd == -1) {
        std::perror("producer: open");
        return 1;
    }
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%lld\n", now);
    const bool written = write_all(fd, line, static_cast<std::size_t>(length));
    close(fd);
    return written ? 0 : 1;
}

int has_variables(char** assignments, int count)
{
    for (int i = 0; i < count; ++i) {
        char* equals = std::strchr(assignments[i], '=');
        if (equals == nullptr)
            return 1;
        *equals = '\0';
        const char* value = std::getenv(assignments[i]);
        if (value == nullptr || std::strcmp(value, equals + 1) != 0)
            return 1;
    }
    return 0;
}

// Accepts for ever on listening; each connection gets "PID\n" and is closed.
int serve(int listening)
{
    char answer[24];
    const int length = std::snprintf(answer, sizeof answer, "%d\n", static_cast<int>(getpid()));
    for (;;) {
        const int connection = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection == -1) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::perror("producer: accept");
            return 1;
        }
        (void)write_all(connection, answer, static_cast<std::size_t>(length)); // a client gone is its own loss
        close(connection);
    }
}

// The socket a service manager passed: descriptor 3, when LISTEN_PID is ours.
int serve_given()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || parse_count(pid) != getpid() || parse_count(fds) < 1) {
        std::fprintf(stderr, "producer: no listening socket was passed\n");
        return 2;
    }
    return serve(3);
}

int serve_bound(const char* host_port)
{
    const char* colon = std::strrchr(host_port, ':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    char host[64];
    if (colon == nullptr || static_cast<std::size_t>(colon - host_port) >= sizeof host) {
        std::fprintf(stderr, "producer: bad address: %s\n", host_port);
        return 2;
    }
    std::memcpy(host, host_port, static_cast<std::size_t>(colon - host_port));
    host[colon - host_port] = '\0';
    address.sin_port = htons(static_cast<std::uint16_t>(parse_count(colon + 1)));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1 || fd == -1 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0) {
        std::perror("producer: listen");
        return 1;
    }
    return serve(fd);
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: producer lines TOTAL_BYTES LINE_LENGTH\n"
                         "       producer timed COUNT [INTERVAL_US]\n"
                         "       producer stamp FILE\n"
                         "       producer has NAME=VALUE ...\n"
                         "       producer serve\n"
                         "       producer serve-bind HOST:PORT\n");
    std::exit(2);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        usage();
    const char* mode = argv[1];
    if (std::strcmp(mode, "lines") == 0 && argc == 4)
        return write_lines(parse_count(argv[2]), parse_count(argv[3]));
    if (std::strcmp(mode, "timed") == 0 && (argc == 3 || argc == 4))
        return write_timed(parse_count(argv[2]), argc == 4 ? parse_count(argv[3]) : 10000);
    if (std::strcmp(mode, "stamp") == 0 && argc == 3)
        return append_stamp(argv[2]);
    if (std::strcmp(mode, "has") == 0 && argc >= 3)
        return has_variables(argv + 2, argc - 2);
    if (std::strcmp(mode, "serve") == 0 && argc == 2)
        return serve_given();
    if (std::strcmp(mode, "serve-bind") == 0 && argc == 3)
        return serve_bound(argv[2]);
    usage();
}
