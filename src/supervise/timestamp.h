// Stamps in front of relayed lines: --timestamp[=iso|utc|tai64n|+FORMAT].
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr std::size_t TIMESTAMP_MAX = 256;        // buffer that holds every stamp format_timestamp writes
constexpr std::size_t TIMESTAMP_FORMAT_MAX = 128; // longest +FORMAT expansion parse_timestamp accepts

enum timestamp_kind : std::int32_t {
    TIMESTAMP_ISO = 0,    // local time, milliseconds, offset: 2026-12-21T14:03:07.123+01:00
    TIMESTAMP_UTC = 1,    // the same in UTC: 2026-12-21T13:03:07.123Z
    TIMESTAMP_TAI64N = 2, // @ and 24 hex digits: 2^62 + 10 + Unix seconds, then nanoseconds
    TIMESTAMP_FORMAT = 3, // strftime of local time with the caller's format
};

// How lines are stamped, plus what the last stamp's second looked like, so
// the lines of one second cost one time conversion between them.
struct timestamp_form {
    timestamp_kind kind = TIMESTAMP_ISO;
    const char* format = nullptr;          // TIMESTAMP_FORMAT: the format, past the '+' (into argv)
    std::int64_t cached_second = INT64_MIN; // second the cache below was made for
    std::size_t cached_length = 0;         // bytes in cached; 0: this second has no stamp
    std::size_t cached_split = 0;          // iso, utc: where the milliseconds go into cached
    char cached[TIMESTAMP_MAX];            // the stamp without milliseconds, its space included
};

// Fills form from the option's argument: null (a bare --timestamp) means
// iso; otherwise "iso", "utc", "tai64n" or "+FORMAT". False for an unknown
// word, an empty format or one whose expansion now is longer than
// TIMESTAMP_FORMAT_MAX, with *reason set to a short text; nothing printed.
bool parse_timestamp(const char* argument, timestamp_form& form, const char** reason);

// Writes the stamp for when (CLOCK_REALTIME), followed by one space, into
// buffer and returns its length. 0 means no stamp: a +FORMAT expanding to
// nothing or beyond size, a time the C library cannot convert, or a buffer
// smaller than the stamp. Assumes TZ does not change while the cache lives.
// Allocates nothing.
std::size_t format_timestamp(timestamp_form& form, const timespec& when, char* buffer, std::size_t size);
