#include "launch/limits.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>

#include "config/size.h"

namespace {

struct resource_name {
    const char* name;
    int resource;
    const char* set_failure; // what apply_limits reports
    const char* get_failure;
};

#define RESOURCE(word, constant) {word, constant, "setrlimit " word, "getrlimit " word}
constexpr resource_name resources[] = {
    RESOURCE("as", RLIMIT_AS),
    RESOURCE("core", RLIMIT_CORE),
    RESOURCE("cpu", RLIMIT_CPU),
    RESOURCE("data", RLIMIT_DATA),
    RESOURCE("fsize", RLIMIT_FSIZE),
    RESOURCE("locks", RLIMIT_LOCKS),
    RESOURCE("memlock", RLIMIT_MEMLOCK),
    RESOURCE("msgqueue", RLIMIT_MSGQUEUE),
    RESOURCE("nice", RLIMIT_NICE),
    RESOURCE("nofile", RLIMIT_NOFILE),
    RESOURCE("nproc", RLIMIT_NPROC),
    RESOURCE("rss", RLIMIT_RSS),
    RESOURCE("rtprio", RLIMIT_RTPRIO),
    RESOURCE("rttime", RLIMIT_RTTIME),
    RESOURCE("sigpending", RLIMIT_SIGPENDING),
    RESOURCE("stack", RLIMIT_STACK),
};
#undef RESOURCE

const resource_name* find_resource(int resource)
{
    for (const resource_name& entry : resources)
        if (entry.resource == resource)
            return &entry;
    return nullptr;
}

// One value from text up to end: "unlimited", "infinity" or a size.
const char* parse_value(const char* text, const char* end, rlim_t* value)
{
    const std::size_t length = static_cast<std::size_t>(end - text);
    if ((length == 9 && std::memcmp(text, "unlimited", 9) == 0) ||
        (length == 8 && std::memcmp(text, "infinity", 8) == 0)) {
        *value = RLIM_INFINITY;
        return nullptr;
    }
    char copy[32];
    if (length == 0 || length >= sizeof copy)
        return length == 0 ? "invalid value" : "too large";
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    std::uint64_t number = 0;
    // Below RLIM_INFINITY, which would otherwise be a number meaning unlimited.
    if (const char* error = parse_size(copy, static_cast<std::uint64_t>(RLIM_INFINITY) - 1, &number))
        return std::strcmp(error, "invalid") == 0 ? "invalid value" : error;
    *value = static_cast<rlim_t>(number);
    return nullptr;
}

}  // namespace

const char* parse_limit(const char* text, resource_limit& limit)
{
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr)
        return "unknown resource";
    const resource_name* found = nullptr;
    const std::size_t name_length = static_cast<std::size_t>(equals - text);
    for (const resource_name& entry : resources)
        if (std::strlen(entry.name) == name_length && std::memcmp(entry.name, text, name_length) == 0)
            found = &entry;
    if (found == nullptr)
        return "unknown resource";

    resource_limit parsed;
    parsed.resource = found->resource;
    parsed.name = found->name;
    const char* values = equals + 1;
    const char* colon = std::strchr(values, ':');
    const char* soft_end = colon != nullptr ? colon : values + std::strlen(values);
    if (colon == nullptr) {
        if (const char* error = parse_value(values, soft_end, &parsed.soft))
            return error;
        parsed.hard = parsed.soft;
        parsed.set_soft = parsed.set_hard = true;
    } else {
        const char* hard = colon + 1;
        const char* hard_end = hard + std::strlen(hard);
        parsed.set_soft = soft_end != values;
        parsed.set_hard = hard_end != hard;
        if (!parsed.set_soft && !parsed.set_hard)
            return "invalid value";
        if (parsed.set_soft)
            if (const char* error = parse_value(values, soft_end, &parsed.soft))
                return error;
        if (parsed.set_hard)
            if (const char* error = parse_value(hard, hard_end, &parsed.hard))
                return error;
        // RLIM_INFINITY is the largest rlim_t, so this ordering holds for it too.
        if (parsed.set_soft && parsed.set_hard && parsed.soft > parsed.hard)
            return "soft limit above hard limit";
    }
    limit = parsed;
    return nullptr;
}

const char* parse_umask(const char* text, mode_t* mask)
{
    if (text[0] == '\0')
        return "invalid";
    unsigned value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '7')
            return "invalid";
        value = value * 8 + static_cast<unsigned>(*c - '0');
        if (value > 0777)
            return "too large";
    }
    *mask = static_cast<mode_t>(value);
    return nullptr;
}

int apply_limits(const resource_limit* limits, std::size_t count, const char** failed)
{
    for (std::size_t i = 0; i < count; ++i) {
        const resource_limit& limit = limits[i];
        const resource_name* names = find_resource(limit.resource);
        rlimit current;
        if (getrlimit(limit.resource, &current) == -1) {
            *failed = names != nullptr ? names->get_failure : "getrlimit";
            return -1;
        }
        if (limit.set_soft)
            current.rlim_cur = limit.soft;
        if (limit.set_hard)
            current.rlim_max = limit.hard;
        if (setrlimit(limit.resource, &current) == -1) {
            *failed = names != nullptr ? names->set_failure : "setrlimit";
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
