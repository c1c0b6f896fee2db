#include "supervise/timestamp.h"

#include <cstring>

namespace {

constexpr std::size_t MILLIS_LENGTH = 4;   // .123
constexpr std::size_t CONVERSION_MAX = 32; // longest conversion expanded on its own: %, flags, width, modifier, letter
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
std::size_t cache_iso(const timestamp_form& form, timestamp_cache& cache, std::time_t second)
{
    std::tm fields;
    const bool utc = form.kind == TIMESTAMP_UTC;
    if ((utc ? gmtime_r(&second, &fields) : localtime_r(&second, &fields)) == nullptr)
        return 0;
    // Leaves room for the widest zone part and the space.
    std::size_t length = std::strftime(cache.text, sizeof cache.text - 8, "%Y-%m-%dT%H:%M:%S", &fields);
    if (length == 0)
        return 0;
    cache.split = length;
    char* out = cache.text + length;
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
    return static_cast<std::size_t>(out - cache.text);
}

// The length of the piece of a strftime format at format: one conversion
// (%, flags, width, modifier, letter) or the plain text up to the next one.
std::size_t format_piece_length(const char* format)
{
    if (format[0] != '%')
        return std::strcspn(format, "%");
    std::size_t at = 1;
    while (format[at] != '\0' && std::strchr("_-0^#", format[at]) != nullptr)
        ++at;
    while (format[at] >= '0' && format[at] <= '9')
        ++at;
    if (format[at] == 'E' || format[at] == 'O')
        ++at;
    return format[at] != '\0' ? at + 1 : at;
}

// The expansion of format for fields into text, of at most room bytes, cut
// where it would go past: piece by piece, so that what fits is kept. A
// conversion is expanded behind an 'x', which tells an empty expansion
// from one that does not fit. Sets *cut when the expansion was cut.
std::size_t expand_cut(const char* format, const std::tm& fields, char* text, std::size_t room, bool* cut)
{
    std::size_t length = 0;
    for (const char* piece = format; *piece != '\0';) {
        const std::size_t piece_length = format_piece_length(piece);
        const char* bytes = piece;
        std::size_t bytes_length = piece_length;
        char piece_format[CONVERSION_MAX + 2];
        char expansion[TIMESTAMP_MAX + 1];
        if (piece[0] == '%') {
            if (piece_length + 2 > sizeof piece_format) {
                *cut = true;
                break;
            }
            piece_format[0] = 'x';
            std::memcpy(piece_format + 1, piece, piece_length);
            piece_format[piece_length + 1] = '\0';
            const std::size_t expanded = std::strftime(expansion, sizeof expansion, piece_format, &fields);
            if (expanded == 0) {
                *cut = true; // longer alone than any stamp
                break;
            }
            bytes = expansion + 1;
            bytes_length = expanded - 1;
        }
        const std::size_t taken = bytes_length < room - length ? bytes_length : room - length;
        std::memcpy(text + length, bytes, taken);
        length += taken;
        if (taken < bytes_length) {
            *cut = true;
            break;
        }
        piece += piece_length;
    }
    return length;
}

// A +FORMAT stamp; one whose expansion would go past the stamp's room is
// cut there, never dropped.
std::size_t cache_format(const timestamp_form& form, timestamp_cache& cache, std::time_t second)
{
    std::tm fields;
    if (localtime_r(&second, &fields) == nullptr)
        return 0;
    const std::size_t room = sizeof cache.text - 1; // the space follows
    // All at once where it fits, which is nearly always; 0 is also what an
    // empty expansion gives, which the pieces then tell apart.
    std::size_t length = std::strftime(cache.text, room + 1, form.format, &fields);
    if (length == 0)
        length = expand_cut(form.format, fields, cache.text, room, &cache.cut);
    cache.text[length] = ' ';
    cache.split = length + 1;
    return length + 1;
}

}  // namespace

std::size_t format_timestamp(const timestamp_form& form, timestamp_cache& cache, const timespec& when, char* buffer,
                             std::size_t size)
{
    if (form.kind == TIMESTAMP_TAI64N)
        return format_tai64n(when, buffer, size);

    if (cache.second != when.tv_sec) {
        cache.cut = false;
        cache.length = form.kind == TIMESTAMP_FORMAT ? cache_format(form, cache, when.tv_sec)
                                                     : cache_iso(form, cache, when.tv_sec);
        cache.second = when.tv_sec;
    }
    if (cache.length == 0)
        return 0;
    if (form.kind == TIMESTAMP_FORMAT) {
        if (size < cache.length)
            return 0;
        std::memcpy(buffer, cache.text, cache.length);
        return cache.length;
    }

    const std::size_t length = cache.length + MILLIS_LENGTH;
    if (size < length)
        return 0;
    // Truncated, not rounded: a stamp never names a millisecond not yet begun.
    const long millis = when.tv_nsec / 1000000;
    std::memcpy(buffer, cache.text, cache.split);
    char* out = buffer + cache.split;
    *out++ = '.';
    *out++ = static_cast<char>('0' + millis / 100);
    out = put_two_digits(out, millis % 100);
    std::memcpy(out, cache.text + cache.split, cache.length - cache.split);
    return length;
}
