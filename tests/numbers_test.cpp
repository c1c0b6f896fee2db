#include "host/numbers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string_view>

namespace {

struct Case {
    const char* text;
    long long min;
    long long max;
    long long value;
    const char* error;  // null on success
};

constexpr Case cases[] = {
    // Range edges are inclusive on both sides.
    {"0", 0, 10, 0, nullptr},
    {"10", 0, 10, 10, nullptr},
    {"-5", -5, 5, -5, nullptr},
    {"5", 5, 5, 5, nullptr},
    {"-6", -5, 5, 0, "too small"},
    {"11", 0, 10, 0, "too large"},
    {"-1", 0, 10, 0, "too small"},
    // Leading space and a sign are accepted as the C library parser does.
    {"  42", 0, 100, 42, nullptr},
    {"+7", 0, 10, 7, nullptr},
    {"007", 0, 10, 7, nullptr},
    // Anything that is not wholly a decimal number.
    {"", 0, 10, 0, "invalid"},
    {"   ", 0, 10, 0, "invalid"},
    {"-", 0, 10, 0, "invalid"},
    {"abc", 0, 10, 0, "invalid"},
    {"12a", 0, 100, 0, "invalid"},
    {"12 ", 0, 100, 0, "invalid"},
    {"0x10", 0, 100, 0, "invalid"},
    {"1.5", 0, 100, 0, "invalid"},
    // An empty range is a caller error, even when the number would fit.
    {"5", 10, 0, 0, "invalid"},
    // The extremes of long long, and one past them.
    {"9223372036854775807", LLONG_MIN, LLONG_MAX, LLONG_MAX, nullptr},
    {"-9223372036854775808", LLONG_MIN, LLONG_MAX, LLONG_MIN, nullptr},
    {"9223372036854775808", LLONG_MIN, LLONG_MAX, 0, "too large"},
    {"-9223372036854775809", LLONG_MIN, LLONG_MAX, 0, "too small"},
    {"99999999999999999999999", 0, 10, 0, "too large"},
    {"-99999999999999999999999", 0, 10, 0, "too small"},
};

int expected_errno(const char* error) {
    if (error == nullptr) {
        return EBADF;  // the sentinel set before the call, left alone
    }
    return std::string_view(error) == "invalid" ? EINVAL : ERANGE;
}

TEST(Numbers, Strtonum) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\" in [" << c.min << ", " << c.max << "]");
        const char* error = "untouched";
        errno = EBADF;
        const long long value = strtonum(c.text, c.min, c.max, &error);
        EXPECT_EQ(value, c.value);
        EXPECT_STREQ(error, c.error);
        EXPECT_EQ(errno, expected_errno(c.error));
    }
}

}  // namespace
