/*
 * Passes messages and watchdog pings to the service manager's socket. Where prepare_manager leaves
 * s.manager.socket null, tell_manager does nothing. The first ping's timer is armed there, and
 * each ping arms the next.
 */
#include "supervise/manager.h"

#include <cstdlib>
#include <err.h>
#include <unistd.h>

#include "host/manager_watchdog.h"
#include "host/notify.h"
#include "supervise/record.h"
#include "supervise/watches.h"

void prepare_manager(supervisor& s)
{
    if (!s.options.foreground)
        return;
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || socket[0] == '\0')
        return;
    const std::uint64_t usec = manager_watchdog_usec(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), getpid());
    const bool readiness = s.options.ready_fd >= 0 || s.options.notify_socket;
    if (!readiness && usec == 0)
        return;
    s.manager.socket = socket;
    if (usec == 0)
        return;
    // Twice per interval, as the protocol advises; never more than a
    // thousand times a second.
    s.manager.ping_ms = static_cast<std::int64_t>(usec / 2000 > 0 ? usec / 2000 : 1);
    // With usec 30000000 this is 15000 ms; with 1500 the division gives 0, which is raised to 1.
    change_watch(s, ARM_TIMER_MS, MANAGER_PING_TIMER, s.manager.ping_ms);
}

void tell_manager(supervisor& s, const char* message)
{
    if (s.manager.socket == nullptr || notify_send(s.manager.socket, message) == 0)
        return;
    // The pause ends when its timer fires; nothing else is due then.
    if (timer_armed(s.watches, MANAGER_WARNING_TIMER))
        return;
    warn("notify %s", s.manager.socket);
    change_watch(s, ARM_TIMER, MANAGER_WARNING_TIMER, 1);
}

void ping_manager(supervisor& s)
{
    if (!s.watchdog.overdue)
        tell_manager(s, "WATCHDOG=1");
    // Armed even while the command is overdue: only the message is held back, so pings resume once
    // the flag clears.
    change_watch(s, ARM_TIMER_MS, MANAGER_PING_TIMER, s.manager.ping_ms);
}
