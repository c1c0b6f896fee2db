#include "config/size.h"

namespace {

// The scale of a suffix letter; 0 for anything else.
std::uint64_t suffix_scale(char letter)
{
    switch (letter) {
    case 'k': case 'K': return 1ULL << 10;
    case 'm': case 'M': return 1ULL << 20;
    case 'g': case 'G': return 1ULL << 30;
    default: return 0;
    }
}

}  // namespace

const char* parse_size(const char* text, std::uint64_t max, std::uint64_t* value)
{
    // Signs, blanks and bases are refused outright rather than left to
    // strtoull, which would take "-1" as the largest value.
    const char* cursor = text;
    std::uint64_t number = 0;
    bool too_large = false;
    for (; *cursor >= '0' && *cursor <= '9'; ++cursor) {
        const unsigned digit = static_cast<unsigned>(*cursor - '0');
        if (digit > max || number > (max - digit) / 10)
            too_large = true;
        else
            number = number * 10 + digit;
    }
    if (cursor == text)
        return "invalid";
    std::uint64_t scale = 1;
    if (*cursor != '\0') {
        scale = suffix_scale(*cursor);
        if (scale == 0 || cursor[1] != '\0')
            return "invalid";
    }
    if (too_large || number > max / scale)
        return "too large";
    *value = number * scale;
    return nullptr;
}
