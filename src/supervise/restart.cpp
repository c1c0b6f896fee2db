#include <cerrno>
#include <csignal>
#include <err.h>
#include <unistd.h>

#include "host/event_queue.h"
#include "host/pidfile.h"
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

} // namespace

void wait_restart_delay(run_state& state)
{
    event_record timer;
    timer.ident = 0;
    timer.filter = EVFILT_TIMER;
    timer.flags = EV_ADD | EV_ONESHOT;
    timer.fflags = NOTE_SECONDS;
    timer.data = static_cast<std::int64_t>(state.restart_delay_secs);
    if (kevent(state.event_queue_fd, &timer, 1, nullptr, 0, nullptr) == -1)
        err(1, "failed to register timer");

    for (;;) {
        event_record event;
        const int count = kevent(state.event_queue_fd, nullptr, 0, &event, 1, nullptr);
        if (count == -1) {
            if (errno == EINTR)
                continue;
            err(1, "kevent");
        }
        if (count == 0)
            continue;
        if (event.filter == EVFILT_TIMER)
            return;
        if (event.filter != EVFILT_SIGNAL)
            continue;
        if (event.ident == SIGHUP) {
            if (state.reopen_on_sighup && state.output_file_fd >= 0)
                reopen_output_file(state);
        } else if (event.ident == SIGTERM) {
            state.restart_child = false;
            release_and_exit(state);
        }
    }
}

void restart_decision(run_state& state, bool child_existed)
{
    if (child_existed && state.child_pidfile_handle != nullptr && state.restart_child)
        clear_child_pidfile(state);

    if (state.restart_child)
        wait_restart_delay(state);

    if (state.restart_count >= 0 && state.restart_child) {
        if (state.restarts_done >= state.restart_count)
            state.restart_child = false;
        ++state.restarts_done;
    }

    if (!state.restart_child)
        release_and_exit(state);
}
