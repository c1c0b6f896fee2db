#include "supervise/restart.h"

#include <algorithm>
#include <cstdint>
#include <sys/wait.h>

#include "host/process_control.h"
#include "supervise/record.h"

namespace {

bool in_set(const end_status_set& set, int wait_status)
{
    if (WIFEXITED(wait_status)) {
        const int status = WEXITSTATUS(wait_status);
        return (set.exits[status / 64] >> (status % 64)) & 1;
    }
    if (WIFSIGNALED(wait_status)) {
        const int number = WTERMSIG(wait_status);
        return number >= 1 && number <= 64 && ((set.signals >> (number - 1)) & 1);
    }
    return false;
}

// Whether --restart-on restarts after an end with wait_status.
bool restart_wanted(const sentrel_options& options, int wait_status)
{
    switch (options.restart_on) {
    case RESTART_ALWAYS:
        return true;
    case RESTART_FAILURE:
        return !in_set(options.ok_statuses, wait_status);
    case RESTART_ABNORMAL:
        return WIFSIGNALED(wait_status);
    }
    return true;
}

// Restarting at all: asked for, and neither a stop that was asked for nor
// a failed start ended it.
bool restarting(const supervisor& s)
{
    return s.options.restart && !s.stop.requested && !s.start.failed;
}

bool limit_reached(const supervisor& s)
{
    return s.options.restart_count >= 0 && s.restart.restarts_done >= s.options.restart_count;
}

// The delay before the next run: -R, or with --backoff -R doubled after
// every end since the last stable run, up to the maximum (never below -R).
int next_delay(supervisor& s, bool stable)
{
    const sentrel_options& options = s.options;
    if (options.backoff_max_secs == 0)
        return options.restart_delay_secs;
    if (stable)
        s.restart.backoff_step = 0;
    const std::int64_t cap = std::max(options.backoff_max_secs, options.restart_delay_secs);
    std::int64_t delay = options.restart_delay_secs;
    for (int step = 0; step < s.restart.backoff_step && delay < cap; ++step)
        delay *= 2;
    if (delay < cap)
        ++s.restart.backoff_step; // once at the cap it grows no more
    return static_cast<int>(std::min(delay, cap));
}

constexpr std::int64_t ns_per_s = 1'000'000'000;

// Whether the next start, after the delay, would be one too many within
// the --restart-limit window: N starts already lie less than SECS before it.
bool too_many_starts(const supervisor& s)
{
    const auto limit = static_cast<std::uint32_t>(s.options.restart_limit_count);
    if (limit == 0 || s.restart.starts < limit)
        return false;
    const std::int64_t oldest = s.starts.started_ns[(s.restart.starts - limit) % RESTART_LIMIT_MAX];
    const std::int64_t next = boottime_ns() + s.restart.next_delay_secs * ns_per_s;
    return next - oldest < s.options.restart_limit_secs * ns_per_s;
}

} // namespace

void note_start(supervisor& s)
{
    if (s.options.restart_limit_count == 0)
        return;
    s.starts.started_ns[s.restart.starts % RESTART_LIMIT_MAX] = boottime_ns();
    ++s.restart.starts;
}

restart_plan plan_restart(supervisor& s, bool child_existed)
{
    if (!restarting(s))
        return RESTART_NONE;
    if (child_existed && in_set(s.options.fatal_statuses, s.run.wait_status))
        return RESTART_FATAL;
    if (child_existed && !restart_wanted(s.options, s.run.wait_status))
        return RESTART_NONE;
    const bool stable = child_existed && s.options.stable_secs > 0 &&
                        s.run.lasted_ns >= s.options.stable_secs * std::int64_t{1'000'000'000};
    // A stable run starts the count of restarts in a row afresh.
    if (stable)
        s.restart.restarts_done = 0;
    s.restart.next_delay_secs = next_delay(s, stable);
    if (too_many_starts(s)) {
        s.restart.rate_exceeded = true;
        return RESTART_GIVE_UP;
    }
    if (!limit_reached(s))
        return RESTART_AFTER_DELAY;
    // Under the restart policy a limit that is reached ends at once: a delay
    // after which nothing runs only holds the end up.
    return s.options.policy_given ? RESTART_GIVE_UP : RESTART_LAST_DELAY;
}

restart_plan restart_due(supervisor& s)
{
    if (!restarting(s))
        return RESTART_NONE;
    // Applied after the delay: the last permitted run is followed by one too.
    if (s.options.restart_count >= 0) {
        if (limit_reached(s))
            return RESTART_GIVE_UP;
        ++s.restart.restarts_done;
    }
    return RESTART_AFTER_DELAY;
}
