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

void print_value(char* text, std::size_t size, rlim_t value)
{
    if (value == RLIM_INFINITY)
        (void)std::snprintf(text, size, "unlimited");
    else
        (void)std::snprintf(text, size, "%llu", static_cast<unsigned long long>(value));
}

// "setrlimit nofile: soft limit 2048 above hard limit 1024": the kernel
// would say only EINVAL.
const char* soft_above_hard(const resource_limit& limit, const rlimit& asked)
{
    char soft[24];
    char hard[24];
    print_value(soft, sizeof soft, asked.rlim_cur);
    print_value(hard, sizeof hard, asked.rlim_max);
    const char* call = failed_call("setrlimit", limit);
    static char text[128];
    (void)std::snprintf(text, sizeof text, "%s: soft limit %s above hard limit %s", call, soft, hard);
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
        // Both given were checked when parsed; one of them against the
        // other one now in force is checked here.
        if (current.rlim_cur > current.rlim_max) {
            *failed = soft_above_hard(limit, current);
            errno = 0;
            return -1;
        }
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
