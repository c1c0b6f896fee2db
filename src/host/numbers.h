// Bounded integer parsing, and decimal digits put together by hand.
#pragma once

#include <cstddef>

// Parses text as a decimal integer in [min, max]. On success returns it and
// sets *error_text to null; otherwise returns 0 and sets *error_text to
// "invalid", "too small" or "too large" (and errno to EINVAL or ERANGE).
long long strtonum(const char* text, long long min, long long max, const char** error_text);

// Writes value's decimal digits and a terminating zero into text, of size
// bytes (21 hold any value), and returns the number of digits; 0, with
// text left as it was, when they do not fit. Allocates nothing and takes
// no lock, unlike the formatting of stdio: safe in a child that shares its
// parent's memory.
std::size_t format_decimal(char* text, std::size_t size, unsigned long long value);
