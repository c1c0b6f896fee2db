/*
 * Translates between signal numbers and their written names, in both directions. Ordinary signals
 * go through the C library's abbreviation table, while real-time ones are handled as offsets from
 * SIGRTMIN or SIGRTMAX, read at run time. Parsing tries a number first, then the table, then the
 * real-time forms.
 */
#include "host/signal_name.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "host/numbers.h"

namespace {

// "RTMIN", "RTMIN+N", "RTMAX", "RTMAX-N" as kill(1) writes real-time signals.
int real_time_signal(const char* name)
{
    const bool from_low = strncasecmp(name, "RTMIN", 5) == 0;
    if (!from_low && strncasecmp(name, "RTMAX", 5) != 0)
        return -1;
    const int base = from_low ? SIGRTMIN : SIGRTMAX;
    const char* offset_text = name + 5;
    if (*offset_text == '\0')
        return base;
    if (*offset_text != (from_low ? '+' : '-'))
        return -1;
    const char* error_text = nullptr;
    // The bound keeps the result inside the real-time range: with limits 34 and 64, offsets run
    // from 1 to 30, so RTMIN+30 is 64 and RTMIN+31 is refused.
    const long long offset = strtonum(offset_text + 1, 1, SIGRTMAX - SIGRTMIN, &error_text);
    if (error_text != nullptr)
        return -1;
    return from_low ? base + static_cast<int>(offset) : base - static_cast<int>(offset);
}

} // namespace

int signal_from_name(const char* text)
{
    if (text[0] >= '0' && text[0] <= '9') {
        const char* error_text = nullptr;
        const long long number = strtonum(text, 1, SIGRTMAX, &error_text);
        return error_text == nullptr ? static_cast<int>(number) : -1;
    }
    // The table's names lack the prefix, so "SIGHUP" and "hup" both end up compared with "HUP".
    const char* name = strncasecmp(text, "SIG", 3) == 0 ? text + 3 : text;
    for (int number = 1; number < SIGRTMIN; ++number) {
        const char* known = sigabbrev_np(number);
        if (known != nullptr && strcasecmp(known, name) == 0)
            return number;
    }
    return real_time_signal(name);
}

const char* signal_abbreviation(int number, char* buffer, unsigned size)
{
    if (number >= SIGRTMIN && number <= SIGRTMAX) {
        const int from_low = number - SIGRTMIN;
        const int from_high = SIGRTMAX - number;
        // Names count from the nearer end, ties going to RTMIN: with limits 34 and 64, 49 gives
        // RTMIN+15 and 50 gives RTMAX-14.
        if (from_low == 0)
            std::snprintf(buffer, size, "RTMIN");
        else if (from_high == 0)
            std::snprintf(buffer, size, "RTMAX");
        else if (from_low <= from_high)
            std::snprintf(buffer, size, "RTMIN+%d", from_low);
        else
            std::snprintf(buffer, size, "RTMAX-%d", from_high);
        return buffer;
    }
    const char* known = number > 0 && number < SIGRTMIN ? sigabbrev_np(number) : nullptr;
    if (known == nullptr)
        return nullptr;
    std::snprintf(buffer, size, "%s", known);
    return buffer;
}
