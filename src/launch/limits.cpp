#include "launch/limits.h"

#include <cerrno>
#include <initializer_list>
#include <sys/resource.h>

#include "host/numbers.h"

namespace {

// Appends the parts to text (size bytes, kept terminated) as far as they
// fit. By hand, without formatting that may allocate: the launch may run in
// a child sharing its parent's memory.
void put_together(char* text, std::size_t size, std::initializer_list<const char*> parts)
{
    std::size_t length = 0;
    for (const char* part : parts)
        for (; *part != '\0' && length < size - 1; ++part)
            text[length++] = *part;
    text[length] = '\0';
}

// "setrlimit nofile": the call that failed and the resource it was for;
// keeps errno, which tells why.
const char* failed_call(const char* call, const resource_limit& limit)
{
    static char text[32];
    if (limit.name == nullptr)
        return call;
    // Every resource name fits; a cut one would still name the call.
    put_together(text, sizeof text, {call, " ", limit.name});
    return text;
}

void print_value(char* text, std::size_t size, rlim_t value)
{
    if (value == RLIM_INFINITY)
        put_together(text, size, {"unlimited"});
    else
        (void)format_decimal(text, size, static_cast<unsigned long long>(value));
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
    put_together(text, sizeof text, {call, ": soft limit ", soft, " above hard limit ", hard});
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
