// What a command finds when it is started as a service manager starts one:
// its listening sockets on descriptors 3 and up, announced in LISTEN_FDS,
// LISTEN_PID and LISTEN_FDNAMES, and the watchdog it must keep fed, in
// WATCHDOG_USEC and WATCHDOG_PID. For the child between fork and exec: the
// process ids set are the calling process's, which the exec keeps.
#pragma once

#include <cstddef>

#include "options/listen_address.h"

// Puts sockets[i] on descriptor LISTEN_FDS_START + i, for each i below count
// (at most LISTEN_MAX), open across the exec and blocking: every run gets
// them as the first did, whatever an earlier run set on the open files
// they share. A descriptor *keep[j] (one the process still needs until the
// exec) that lies in that range is moved above it first, close-on-exec,
// and *keep[j] set to its new number. The sockets may be anywhere, in the
// range too; the descriptors they were on are left as they are. 0, or -1
// with errno: the descriptors are then in no defined state, and the
// process is meant to end.
int place_listen_sockets(const int* sockets, std::size_t count, int* const* keep, std::size_t keep_count);

// LISTEN_FDS=count, LISTEN_PID=the calling process and LISTEN_FDNAMES=the
// names of addresses[0 .. count) joined by ':'. 0 or -1 with errno.
int set_listen_environment(const listen_address* addresses, std::size_t count);

// WATCHDOG_USEC=secs in microseconds and WATCHDOG_PID=the calling process.
// 0 or -1 with errno.
int set_watchdog_environment(int secs);
