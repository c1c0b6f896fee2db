// The watchdog a service manager keeps on a process it started: the
// interval it expects a sign of life in, from the environment it gave.
#pragma once

#include <cstdint>
#include <sys/types.h>

// The interval in microseconds that usec_text (the value of WATCHDOG_USEC)
// asks of process self, pid_text being the value of WATCHDOG_PID (null when
// unset: then the interval is meant for whoever reads it). 0 when none is
// asked of self: usec_text null or not a positive decimal number, or
// pid_text set and not self's id in decimal.
std::uint64_t manager_watchdog_usec(const char* usec_text, const char* pid_text, pid_t self);
