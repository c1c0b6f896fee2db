// Mode strings as -M receives them: any text either compiles or is refused,
// and a compiled mode never touches the file type bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "host/mode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    void* compiled = setmode(text.c_str());
    if (compiled == nullptr)
        return 0;
    const mode_t starts[] = {0, 0600, 0777, 07777, S_IFREG | 0644, S_IFDIR | 0755, S_IFDIR | 07000};
    for (const mode_t start : starts) {
        const mode_t result = getmode(compiled, start);
        if ((result & ~static_cast<mode_t>(07777)) != (start & ~static_cast<mode_t>(07777)))
            std::abort();
        // Compiled modes are pure: the same start gives the same result.
        if (getmode(compiled, start) != result)
            std::abort();
    }
    std::free(compiled);
    return 0;
}
