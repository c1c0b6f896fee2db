// sentrel's own service manager: a supervisor in the foreground that was
// given NOTIFY_SOCKET tells it what it needs to know of the command (its
// readiness, its status), and keeps the manager's watchdog fed while the
// command is healthy. No message to the manager ever holds up the loop.
#pragma once

struct supervisor;

// Once, before the first run, in the foreground: the manager's socket, when
// the supervisor has something to tell it (readiness under --ready-fd or
// --notify-socket, or pings for a WATCHDOG_USEC meant for this process),
// and the first ping's timer.
void prepare_manager(supervisor& s);

// Sends message to the manager, if there is one, without waiting. One it
// has no room for (or that fails otherwise) is lost, warned about at most
// once a second.
void tell_manager(supervisor& s, const char* message);

// MANAGER_PING_TIMER: WATCHDOG=1, unless the command is overdue (then the
// manager's own watchdog may act on the whole service), and the next ping.
void ping_manager(supervisor& s);
