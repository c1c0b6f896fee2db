#include "supervise/timestamp.h"

#include <cstring>

namespace {

constexpr std::size_t MILLIS_LENGTH = 4;   // .123
constexpr std::uint64_t TAI64_BASE = (1ULL << 62) + 10; // label of the Unix epoch

char* put_hex(char* out, std::uint64_t value, int digits)
{
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        *out++ = hex[(value >> shift) & 0xf];
    return out;
}

char* put_two_digits(char* out, long value)
{
    *out++ = static_cast<char>('0' + value / 10 % 10);
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

std::size_t format_tai64n(const timespec& when, char* buffer, std::size_t size)
{
    constexpr std::size_t length = 1 + 16 + 8 + 1;
    if (size < length)
        return 0;
    char* out = buffer;
    *out++ = '@';
    out = put_hex(out, TAI64_BASE + static_cast<std::uint64_t>(when.tv_sec), 16);
    out = put_hex(out, static_cast<std::uint64_t>(when.tv_nsec), 8);
    *out = ' ';
    return length;
}

// The seconds part and the zone part of an iso or utc stamp, split where
// the milliseconds go. 0 when the time cannot be converted.
std::size_t cache_iso(timestamp_form& form, std::time_t second)
{
    std::tm fields;
    const bool utc = form.kind == TIMESTAMP_UTC;
    if ((utc ? gmtime_r(&second, &fields) : localtime_r(&second, &fields)) == nullptr)
        return 0;
    // Leaves room for the widest zone part and the space.
    std::size_t length = std::strftime(form.cached, sizeof form.cached - 8, "%Y-%m-%dT%H:%M:%S", &fields);
    if (length == 0)
        return 0;
    form.cached_split = length;
    char* out = form.cached + length;
    if (utc) {
        *out++ = 'Z';
    } else {
        // tm_gmtoff rather than %z: %z has no colon, and the sign must come
        // from the whole offset (-00:30 has zero hours). Offsets with
        // seconds, long gone from real zones, lose them.
        long offset = fields.tm_gmtoff;
        *out++ = offset < 0 ? '-' : '+';
        if (offset < 0)
            offset = -offset;
        out = put_two_digits(out, offset / 3600);
        *out++ = ':';
        out = put_two_digits(out, offset / 60 % 60);
    }
    *out++ = ' ';
    return static_cast<std::size_t>(out - form.cached);
}

std::size_t cache_format(timestamp_form& form, std::time_t second)
{
    std::tm fields;
    if (localtime_r(&second, &fields) == nullptr)
        return 0;
    const std::size_t length = std::strftime(form.cached, sizeof form.cached - 1, form.format, &fields);
    if (length == 0)
        return 0;
    form.cached[length] = ' ';
    form.cached_split = length + 1;
    return length + 1;
}

// Whether format expands, at the current time, to 1 to TIMESTAMP_FORMAT_MAX
// bytes. A leading byte tells an empty expansion from one that does not fit.
bool format_fits(const char* format)
{
    const std::size_t format_length = std::strlen(format);
    if (format_length > TIMESTAMP_FORMAT_MAX)
        return false;
    char marked[TIMESTAMP_FORMAT_MAX + 2];
    marked[0] = 'x';
    std::memcpy(marked + 1, format, format_length + 1);
    timespec now;
    std::tm fields;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || localtime_r(&now.tv_sec, &fields) == nullptr)
        return false;
    char expansion[TIMESTAMP_FORMAT_MAX + 2];
    const std::size_t length = std::strftime(expansion, sizeof expansion, marked, &fields);
    return length > 1;
}

}  // namespace

bool parse_timestamp(const char* argument, timestamp_form& form, const char** reason)
{
    form = timestamp_form{};
    if (argument == nullptr || std::strcmp(argument, "iso") == 0) {
        form.kind = TIMESTAMP_ISO;
    } else if (std::strcmp(argument, "utc") == 0) {
        form.kind = TIMESTAMP_UTC;
    } else if (std::strcmp(argument, "tai64n") == 0) {
        form.kind = TIMESTAMP_TAI64N;
    } else if (argument[0] == '+') {
        if (argument[1] == '\0') {
            *reason = "empty format";
            return false;
        }
        if (!format_fits(argument + 1)) {
            *reason = "format too long or expands to nothing";
            return false;
        }
        form.kind = TIMESTAMP_FORMAT;
        form.format = argument + 1;
    } else {
        *reason = "unknown form";
        return false;
    }
    return true;
}

std::size_t format_timestamp(timestamp_form& form, const timespec& when, char* buffer, std::size_t size)
{
    if (form.kind == TIMESTAMP_TAI64N)
        return format_tai64n(when, buffer, size);

    if (form.cached_second != when.tv_sec) {
        form.cached_length = form.kind == TIMESTAMP_FORMAT ? cache_format(form, when.tv_sec)
                                                           : cache_iso(form, when.tv_sec);
        form.cached_second = when.tv_sec;
    }
    if (form.cached_length == 0)
        return 0;
    if (form.kind == TIMESTAMP_FORMAT) {
        if (size < form.cached_length)
            return 0;
        std::memcpy(buffer, form.cached, form.cached_length);
        return form.cached_length;
    }

    const std::size_t length = form.cached_length + MILLIS_LENGTH;
    if (size < length)
        return 0;
    // Truncated, not rounded: a stamp never names a millisecond not yet begun.
    const long millis = when.tv_nsec / 1000000;
    std::memcpy(buffer, form.cached, form.cached_split);
    char* out = buffer + form.cached_split;
    *out++ = '.';
    *out++ = static_cast<char>('0' + millis / 100);
    out = put_two_digits(out, millis % 100);
    std::memcpy(out, form.cached + form.cached_split, form.cached_length - form.cached_split);
    return length;
}
