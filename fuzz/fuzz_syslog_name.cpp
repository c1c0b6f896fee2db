// Facility and priority names from -l and -s, looked up in both tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options/values.h"

namespace {

void check(const char* name, const syslog_name* table)
{
    const int code = lookup_syslog_name(name, table);
    for (const syslog_name* row = table; row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) == 0) {
            // The first row of that exact name decides.
            if (code != row->code)
                std::abort();
            return;
        }
    }
    if (code != -1)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);
    check(name.c_str(), syslog_facility_names);
    check(name.c_str(), syslog_priority_names);
    return 0;
}
