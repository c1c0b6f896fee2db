// Resource limits, umask and niceness of the command: --limit, --umask,
// --nice. Applied in the child before the user switch, never in the
// supervisor.
#pragma once

#include <cstddef>
#include <sys/resource.h>
#include <sys/types.h>

constexpr int NICE_MIN = -20; // --nice range, an absolute niceness
constexpr int NICE_MAX = 19;

// One --limit=RES=SOFT[:HARD]. A single value sets both limits; "SOFT:"
// keeps the hard limit the child has, ":HARD" keeps its soft limit.
struct resource_limit {
    int resource = -1;            // RLIMIT_*
    const char* name = nullptr;   // its name as given ("nofile"), static
    bool set_soft = false;        // soft was given
    bool set_hard = false;        // hard was given
    rlim_t soft = 0;              // RLIM_INFINITY for "unlimited"
    rlim_t hard = 0;
};

// Parses "RES=SOFT[:HARD]". RES is one of as, core, cpu, data, fsize,
// locks, memlock, msgqueue, nice, nofile, nproc, rss, rtprio, rttime,
// sigpending, stack; each value is "unlimited" (or "infinity") or digits
// with an optional k, M or G suffix, powers of 1024 for every resource
// (bytes for sizes, seconds for cpu, microseconds for rttime, a count
// otherwise: nofile=64k is 65536). Returns null on success, else
// "unknown resource", "invalid value", "too large" or "soft limit above
// hard limit", leaving limit alone.
const char* parse_limit(const char* text, resource_limit& limit);

// Parses --umask's OCTAL, 0 to 0777. Returns null on success, else
// "invalid" or "too large".
const char* parse_umask(const char* text, mode_t* mask);

// Applies the limits in order, each through getrlimit then setrlimit. 0,
// or -1 with errno and *failed set to "setrlimit RES" or "getrlimit RES"
// (static text).
int apply_limits(const resource_limit* limits, std::size_t count, const char** failed);

// Sets the absolute niceness of the calling process (setpriority), after
// any limits so a raised nice limit already counts. 0, or -1 with errno.
// (--umask is applied with umask() itself, which cannot fail.)
int apply_nice(int niceness);
