// Stamps in front of relayed lines, in the form --timestamp chose
// (options/options.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "options/options.h"

constexpr std::size_t TIMESTAMP_MAX = 256; // buffer that holds every stamp format_timestamp writes

// What the last stamp's second looked like, so the lines of one second cost
// one time conversion between them.
struct timestamp_cache {
    std::int64_t second = INT64_MIN; // second the cache was made for
    std::size_t length = 0;          // bytes in text; 0: this second has no stamp
    std::size_t split = 0;           // iso, utc: where the milliseconds go into text
    bool cut = false;                // +FORMAT: this second's expansion was cut to fit text
    char text[TIMESTAMP_MAX];        // the stamp without milliseconds, its space included
};

// Writes the stamp of form for when (CLOCK_REALTIME), followed by one space,
// into buffer and returns its length. A +FORMAT whose expansion is longer
// than TIMESTAMP_MAX - 1 bytes is cut there (cache.cut tells); one that
// expands to nothing leaves the space alone. 0 means no stamp: a time the
// C library cannot convert, or a buffer smaller than the stamp. cache
// serves one form only; assumes TZ does not change while it lives.
// Allocates nothing.
std::size_t format_timestamp(const timestamp_form& form, timestamp_cache& cache, const timespec& when, char* buffer,
                             std::size_t size);
