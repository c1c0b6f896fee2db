#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <unistd.h>

#include "host/event_queue.h"
#include "host/log_socket.h"
#include "host/pidfile.h"
#include "host/process.h"
#include "supervise/supervise.h"

namespace {

// Between runs the child pidfile stays locked but names no process.
void clear_child_pidfile(run_state& state)
{
    const int fd = pidfile_fileno(state.child_pidfile_handle);
    // A failed truncation leaves the previous id; nothing better can be done.
    if (ftruncate(fd, 0) == 0)
        (void)lseek(fd, 0, SEEK_SET);
}

void close_if_open(int fd)
{
    // The process is ending; a failed close changes nothing for it.
    if (fd >= 0)
        (void)close(fd);
}

bool limit_reached(const run_state& state)
{
    return state.options.restart_count >= 0 && state.restarts_done >= state.options.restart_count;
}

[[noreturn]] void give_up_restarting(run_state& state)
{
    state.restart_child = false;
    log_event(state, EVENT_NOTICE, "giving up after %d restart%s", state.options.restart_count,
              state.options.restart_count == 1 ? "" : "s");
    release_and_exit(state);
}

// The delay before the next run: -R, or with --backoff -R doubled after
// every end since the last stable run, up to the maximum (never below -R).
int next_delay(run_state& state, bool stable)
{
    if (state.options.backoff_max_secs == 0)
        return state.options.restart_delay_secs;
    if (stable)
        state.backoff_step = 0;
    const std::int64_t cap = std::max(state.options.backoff_max_secs, state.options.restart_delay_secs);
    std::int64_t delay = state.options.restart_delay_secs;
    for (int step = 0; step < state.backoff_step && delay < cap; ++step)
        delay *= 2;
    if (delay < cap)
        ++state.backoff_step; // once at the cap it grows no more
    return static_cast<int>(std::min(delay, cap));
}

} // namespace

void end_of_run(run_state& state, bool child_existed)
{
    if (child_existed && state.restart_child && !restart_wanted(state))
        state.restart_child = false;

    char restarting[64] = "";
    bool give_up = false;
    if (state.restart_child) {
        const bool stable = child_existed && state.options.stable_secs > 0 &&
                            run_length_ns(state) >= state.options.stable_secs * std::int64_t{1'000'000'000};
        // A stable run starts the count of restarts in a row afresh.
        if (stable)
            state.restarts_done = 0;
        state.next_delay_secs = next_delay(state, stable);
        give_up = limit_reached(state);
        if (!give_up) {
            const int length = std::snprintf(restarting, sizeof restarting, "; restarting in %d s",
                                             state.next_delay_secs);
            if (state.options.restart_count >= 0)
                std::snprintf(restarting + length, sizeof restarting - static_cast<std::size_t>(length),
                              " (%d of %d)", state.restarts_done + 1, state.options.restart_count);
        }
    }
    if (child_existed)
        log_child_end(state, state.ended_child_pid, state.child_wait_status, restarting);
    // Under the restart policy a limit that is reached ends at once: a delay
    // after which nothing runs only holds the end up.
    if (give_up && state.options.policy_given)
        give_up_restarting(state);

    if (child_existed && state.child_pidfile_handle != nullptr && state.restart_child)
        clear_child_pidfile(state);
    if (!state.restart_child)
        release_and_exit(state);

    arm_timer(state, RESTART_TIMER, state.next_delay_secs);
    state.watches.delay = true;
    // The child is gone: its id would mislead whoever looks.
    if (state.options.policy_given || state.options.log_events)
        setproctitle("%s[restart in %ds]", state.options.title, state.next_delay_secs);
}

void restart_after_delay(run_state& state)
{
    // Applied after the delay: the last permitted run is followed by one too.
    if (state.options.restart_count >= 0 && state.restart_child) {
        if (limit_reached(state))
            give_up_restarting(state);
        ++state.restarts_done;
    }
    if (!state.restart_child)
        release_and_exit(state);
    start_run(state);
}

void release_and_exit(run_state& state)
{
    if (state.event_queue_fd >= 0)
        (void)kqueue_close(state.event_queue_fd);
    close_if_open(state.output_file_fd);
    close_if_open(state.pipe_read_fd);
    close_if_open(state.pipe_write_fd);
    close_if_open(state.error_pipe.pipe_read_fd);
    close_if_open(state.error_pipe.pipe_write_fd);
    close_if_open(state.start_dir_fd);
    release_relay(state);
    end_start(state);
    env_release(state.env_file_entries);
    // Removal failures are ignored: the exit status is decided already.
    (void)pidfile_remove(state.child_pidfile_handle);
    (void)pidfile_remove(state.supervisor_pidfile_handle);
    // Only a supervisor in the foreground tells how its command ended; the
    // caller of a detached one learnt what it could at the start.
    std::exit(state.options.foreground ? state.start.exit_status : 1);
}

void fail_and_exit(run_state& state, const char* what)
{
    warn("%s", what);
    state.start.exit_status = 1;
    state.start.failed = true;
    release_and_exit(state);
}
