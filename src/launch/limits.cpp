#include "launch/limits.h"

#include <initializer_list>
#include <sys/resource.h>

namespace {

// "setrlimit nofile": the call that failed and the resource it was for;
// keeps errno, which tells why.
const char* failed_call(const char* call, const resource_limit& limit)
{
    static char text[32];
    if (limit.name == nullptr)
        return call;
    // Put together by hand, without formatting that may allocate: the
    // launch may run in a child sharing its parent's memory. Every resource
    // name fits; a cut one would still name the call.
    std::size_t length = 0;
    for (const char* part : {call, " ", limit.name})
        for (; *part != '\0' && length < sizeof text - 1; ++part)
            text[length++] = *part;
    text[length] = '\0';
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
