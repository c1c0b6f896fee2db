// Sizes and counts as options take them: decimal digits with an optional
// k, M or G suffix (either case), each a power of 1024.
#pragma once

#include <cstdint>

// Parses text into *value ("64k" is 65536, "1G" is 1073741824). Returns
// null on success, else leaves *value alone and returns "invalid" (not
// digits plus at most one suffix) or "too large" (beyond max after scaling).
const char* parse_size(const char* text, std::uint64_t max, std::uint64_t* value);
