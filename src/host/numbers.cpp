#include "host/numbers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

long long fail(const char** error_text, const char* text, int error) {
    if (error_text != nullptr) {
        *error_text = text;
    }
    errno = error;
    return 0;
}

}  // namespace

long long strtonum(const char* text, long long min, long long max, const char** error_text) {
    if (text == nullptr || min > max) {
        return fail(error_text, "invalid", EINVAL);
    }

    // Callers may hold an errno they care about; only disturb it on failure.
    const int saved_errno = errno;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    const int parse_errno = errno;

    if (end == text || *end != '\0') {
        return fail(error_text, "invalid", EINVAL);
    }
    // strtoll clamps out-of-range input to the extremes, so the sign of the
    // clamped value tells which way it overflowed.
    if (parse_errno == ERANGE) {
        return value == LLONG_MIN ? fail(error_text, "too small", ERANGE)
                                  : fail(error_text, "too large", ERANGE);
    }
    if (value < min) {
        return fail(error_text, "too small", ERANGE);
    }
    if (value > max) {
        return fail(error_text, "too large", ERANGE);
    }

    errno = saved_errno;
    if (error_text != nullptr) {
        *error_text = nullptr;
    }
    return value;
}

std::size_t format_decimal(char* text, std::size_t size, unsigned long long value)
{
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    if (count + 1 > size)
        return 0;
    for (std::size_t i = 0; i < count; ++i)
        text[i] = digits[count - 1 - i];
    text[count] = '\0';
    return count;
}
