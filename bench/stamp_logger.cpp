// The peer that --timestamp is measured against in bench/run: a separate
// logger process in a pipeline (service | stamp_logger > file) that writes
// every line of its standard input to its standard output with a stamp in
// front: local time with milliseconds and the UTC offset, taken when the
// line's first byte was read. Reads and writes in 64 KiB blocks and converts
// the time once per second, so it is a fair, fast peer.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

char input[65536];
char output[65536 + 4096];
std::size_t output_length = 0;

bool flush()
{
    std::size_t done = 0;
    while (done < output_length) {
        const ssize_t written = write(1, output + done, output_length - done);
        if (written == -1) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    output_length = 0;
    return true;
}

bool put(const char* bytes, std::size_t length)
{
    while (length > 0) {
        if (output_length == sizeof output && !flush())
            return false;
        std::size_t room = sizeof output - output_length;
        const std::size_t taken = length < room ? length : room;
        std::memcpy(output + output_length, bytes, taken);
        output_length += taken;
        bytes += taken;
        length -= taken;
    }
    return true;
}

// "2026-12-21T14:03:07.123+01:00 " for when; the part without the
// milliseconds is made once per second.
std::size_t stamp(const timespec& when, char* out)
{
    static time_t cached_second = -1;
    static char head[64];
    static std::size_t head_length;
    static char zone[16];
    if (when.tv_sec != cached_second) {
        tm fields;
        localtime_r(&when.tv_sec, &fields);
        head_length = strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &fields);
        long offset = fields.tm_gmtoff;
        const char sign = offset < 0 ? '-' : '+';
        if (offset < 0)
            offset = -offset;
        std::snprintf(zone, sizeof zone, "%c%02d:%02d ", sign, static_cast<int>(offset / 3600 % 100), static_cast<int>(offset / 60 % 60));
        cached_second = when.tv_sec;
    }
    std::memcpy(out, head, head_length);
    const std::size_t zone_length = std::strlen(zone);
    const int millis = static_cast<int>(when.tv_nsec / 1000000);
    out[head_length] = '.';
    out[head_length + 1] = static_cast<char>('0' + millis / 100);
    out[head_length + 2] = static_cast<char>('0' + millis / 10 % 10);
    out[head_length + 3] = static_cast<char>('0' + millis % 10);
    std::memcpy(out + head_length + 4, zone, zone_length);
    return head_length + 4 + zone_length;
}

} // namespace

int main()
{
    bool at_line_start = true;
    char mark[96];
    for (;;) {
        const ssize_t count = read(0, input, sizeof input);
        if (count == 0)
            break;
        if (count == -1) {
            if (errno == EINTR)
                continue;
            std::perror("read");
            return 1;
        }
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const std::size_t mark_length = stamp(now, mark);
        const char* next = input;
        const char* end = input + count;
        while (next < end) {
            if (at_line_start && !put(mark, mark_length))
                return 1;
            const char* newline = static_cast<const char*>(std::memchr(next, '\n', static_cast<std::size_t>(end - next)));
            const char* piece_end = newline != nullptr ? newline + 1 : end;
            if (!put(next, static_cast<std::size_t>(piece_end - next)))
                return 1;
            at_line_start = newline != nullptr;
            next = piece_end;
        }
    }
    return flush() ? 0 : 1;
}
