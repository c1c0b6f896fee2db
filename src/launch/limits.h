// Resource limits and niceness of the command (--limit, --nice), parsed by
// the options (options/values.h). Applied in the child before the user
// switch, never in the supervisor.
#pragma once

#include <cstddef>

#include "options/options.h"

// Applies the limits in order, each through getrlimit then setrlimit. 0,
// or -1 with errno and *failed set to "setrlimit RES" or "getrlimit RES"
// (in a buffer of this file's, valid until the next call). A limit that
// would leave the soft value above the hard one (one of them given, the
// other the one in force) is not tried: errno is 0 then, and *failed says
// why by itself: "setrlimit RES: soft limit SOFT above hard limit HARD",
// each a number or "unlimited".
int apply_limits(const resource_limit* limits, std::size_t count, const char** failed);

// Sets the absolute niceness of the calling process (setpriority), after
// any limits so a raised nice limit already counts. 0, or -1 with errno.
// (--umask is applied with umask() itself, which cannot fail.)
int apply_nice(int niceness);
