// Bounded integer parsing.
#pragma once

// Parses text as a decimal integer in [min, max]. On success returns it and
// sets *error_text to null; otherwise returns 0 and sets *error_text to
// "invalid", "too small" or "too large" (and errno to EINVAL or ERANGE).
long long strtonum(const char* text, long long min, long long max, const char** error_text);
