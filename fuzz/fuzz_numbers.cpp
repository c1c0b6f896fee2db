// The bounded number parser behind -m, -R and -C. The first 16 bytes give
// the bounds, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/numbers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    long long bounds[2] = {0, 0};
    const std::size_t bound_bytes = size < sizeof bounds ? size : sizeof bounds;
    std::memcpy(bounds, data, bound_bytes);
    const std::string text(reinterpret_cast<const char*>(data) + bound_bytes, size - bound_bytes);

    const char* error_text = reinterpret_cast<const char*>(1);
    const long long value = strtonum(text.c_str(), bounds[0], bounds[1], &error_text);
    if (error_text == nullptr) {
        if (value < bounds[0] || value > bounds[1])
            std::abort();
        // What it accepted, written out plainly, is accepted as the same.
        const char* again_error = nullptr;
        if (strtonum(std::to_string(value).c_str(), bounds[0], bounds[1], &again_error) != value ||
            again_error != nullptr)
            std::abort();
        return 0;
    }
    if (value != 0)
        std::abort();
    if (std::strcmp(error_text, "invalid") != 0 && std::strcmp(error_text, "too small") != 0 &&
        std::strcmp(error_text, "too large") != 0)
        std::abort();
    if (bounds[0] > bounds[1] && std::strcmp(error_text, "invalid") != 0)
        std::abort();
    return 0;
}
