#include <cerrno>
#include <cstdlib>
#include <err.h>
#include <unistd.h>

#include "host/event_queue.h"
#include "host/log_socket.h"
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

void close_if_open(int fd)
{
    // The process is ending; a failed close changes nothing for it.
    if (fd >= 0)
        (void)close(fd);
}

} // namespace

void end_of_run(run_state& state, bool child_existed)
{
    if (child_existed && state.child_pidfile_handle != nullptr && state.restart_child)
        clear_child_pidfile(state);
    if (!state.restart_child)
        release_and_exit(state);

    event_record timer;
    timer.ident = RESTART_TIMER;
    timer.filter = EVFILT_TIMER;
    timer.flags = EV_ADD | EV_ONESHOT;
    timer.fflags = NOTE_SECONDS;
    timer.data = static_cast<std::int64_t>(state.restart_delay_secs);
    if (kevent(state.event_queue_fd, &timer, 1, nullptr, 0, nullptr) == -1)
        fail_and_exit(state, "failed to register timer");
    state.watches.delay = true;
}

void restart_after_delay(run_state& state)
{
    // Applied after the delay: the last permitted run is followed by one too.
    if (state.restart_count >= 0 && state.restart_child) {
        if (state.restarts_done >= state.restart_count)
            state.restart_child = false;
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
    close_if_open(state.output_dir_fd);
    if (state.stdout_fd > STDERR_FILENO)
        close_if_open(state.stdout_fd);
    if (state.send_to_syslog)
        log_close();
    // Removal failures are ignored: the exit status is 1 whatever happens.
    (void)pidfile_remove(state.child_pidfile_handle);
    (void)pidfile_remove(state.supervisor_pidfile_handle);
    std::exit(1);
}

void fail_and_exit(run_state& state, const char* what)
{
    warn("%s", what);
    release_and_exit(state);
}
