#include "launch/limits.h"

#include <cerrno>
#include <cstdio>
#include <sys/resource.h>

namespace {

// "setrlimit nofile": the call that failed and the resource it was for;
// keeps errno, which tells why.
const char* failed_call(const char* call, const resource_limit& limit)
{
    static char text[32];
    if (limit.name == nullptr)
        return call;
    const int failure = errno;
    // Every resource name fits; a cut one would still name the call.
    (void)std::snprintf(text, sizeof text, "%s %s", call, limit.name);
    errno = failure;
    return text;
}

}  // namespace

int apply_limits(const resource_limit* limits, std::size_t count, const char** failed)
{
    for (std::size_t i = 0; i < count; ++i) {
        const resource_limit& limit = limits[i];
        rlimit current;
        if (getrlimit(limit.resource, &current) == -1) {
            *failed = failed_call("getrlimit", limit);
            return -1;
        }
        if (limit.set_soft)
            current.rlim_cur = limit.soft;
        if (limit.set_hard)
            current.rlim_max = limit.hard;
        if (setrlimit(limit.resource, &current) == -1) {
            *failed = failed_call("setrlimit", limit);
            return -1;
        }
    }
    *failed = nullptr;
    return 0;
}

int apply_nice(int niceness)
{
    return setpriority(PRIO_PROCESS, 0, niceness);
}
