/*
 * Gives up on a child that goes silent or reports trouble: readiness arms one timer, each feeding
 * restarts it, and expiry or a trigger logs the reason and returns true. The caller then does the
 * stopping. The overdue mark limits this to once per run.
 */
#include "supervise/watchdog.h"

#include <cstdio>
#include <err.h>

#include "supervise/events.h"
#include "supervise/record.h"
#include "supervise/watches.h"

namespace {

// A child that still runs and is not being stopped already: a stop under
// way goes on as it is, its own timer and all.
bool may_be_stopped(const supervisor& s)
{
    return s.run.phase == RUN_CHILD && s.run.child_pid > 0 && !s.stop.stopping && !s.watchdog.overdue;
}

bool stopping_for(supervisor& s, const char* reason)
{
    // Disarmed before the check, so no timer stays behind when a stop is already under way.
    change_watch(s, DISARM_TIMER, WATCHDOG_TIMER);
    if (!may_be_stopped(s))
        return false;
    s.watchdog.overdue = true;
    warnx("watchdog: %s[%d] %s, stopping", s.options.title, static_cast<int>(s.run.child_pid), reason);
    log_event(s, EVENT_ERR, "watchdog: %s[%d] %s, stopping", s.options.title, static_cast<int>(s.run.child_pid),
              reason);
    return true;
}

} // namespace

void watchdog_ready(supervisor& s)
{
    if (s.options.watchdog_secs > 0 && may_be_stopped(s))
        change_watch(s, ARM_TIMER, WATCHDOG_TIMER, s.options.watchdog_secs);
}

void watchdog_fed(supervisor& s)
{
    // Feeding never starts the watchdog; before readiness it changes nothing.
    if (timer_armed(s.watches, WATCHDOG_TIMER))
        change_watch(s, ARM_TIMER, WATCHDOG_TIMER, s.options.watchdog_secs);
}

bool watchdog_triggered(supervisor& s)
{
    return timer_armed(s.watches, WATCHDOG_TIMER) && stopping_for(s, "triggered");
}

bool watchdog_expired(supervisor& s)
{
    // At most 25 bytes are needed: 11 of text, 11 for the number, 2 for the unit, the terminator.
    char reason[48];
    std::snprintf(reason, sizeof reason, "silent for %d s", s.options.watchdog_secs);
    return stopping_for(s, reason);
}

void watchdog_run_ended(supervisor& s)
{
    change_watch(s, DISARM_TIMER, WATCHDOG_TIMER);
    // Left set, it would keep watchdog_ready from arming the timer for the next child.
    s.watchdog.overdue = false;
}
