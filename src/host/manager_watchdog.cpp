#include "host/manager_watchdog.h"

#include <cstring>

#include "host/numbers.h"

namespace {

// A decimal number from 1 to max, digits only; 0 for anything else.
long long positive_decimal(const char* text, long long max)
{
    if (text == nullptr || text[0] == '\0' || std::strspn(text, "0123456789") != std::strlen(text))
        return 0;
    const char* error_text = nullptr;
    const long long value = strtonum(text, 1, max, &error_text);
    return error_text != nullptr ? 0 : value;
}

} // namespace

std::uint64_t manager_watchdog_usec(const char* usec_text, const char* pid_text, pid_t self)
{
    if (pid_text != nullptr && positive_decimal(pid_text, 0x7fffffff) != self)
        return 0;
    // The manager's own clock counts in 64-bit microseconds; the largest
    // signed value stands for "for ever" there.
    return static_cast<std::uint64_t>(positive_decimal(usec_text, 0x7fffffffffffffffLL));
}
