// Client modes (--status, --stop, --signal): one invocation that talks to
// the supervisor holding the supervisor pidfile and exits with the mode's
// status; it starts, creates and locks nothing.
#pragma once

#include "options/options.h"

// Runs the client mode of options (not CLIENT_NONE) as an ordinary
// short-lived command, SIGHUP and SIGTERM back at their defaults, and exits
// with the mode's status: for --status 0 running, 1 a pidfile nobody holds,
// 3 no pidfile.
[[noreturn]] void run_client(const sentrel_options& options);
