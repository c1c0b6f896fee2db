#include <cstdlib>
#include <unistd.h>

#include "config/config.h"
#include "host/event_queue.h"
#include "host/log_socket.h"
#include "host/pidfile.h"

namespace {

void close_if_open(int fd)
{
    // The process is ending; a failed close changes nothing for it.
    if (fd >= 0)
        (void)close(fd);
}

} // namespace

void release_and_exit(run_state& state)
{
    if (state.event_queue_fd >= 0)
        (void)kqueue_close(state.event_queue_fd);
    close_if_open(state.output_file_fd);
    close_if_open(state.pipe_read_fd);
    close_if_open(state.pipe_write_fd);
    close_if_open(state.output_dir_fd);
    if (state.send_to_syslog)
        log_close();
    env_release(state.env_file_entries);
    // Removal failures are ignored: the exit status is 1 whatever happens.
    (void)pidfile_remove(state.child_pidfile_handle);
    (void)pidfile_remove(state.supervisor_pidfile_handle);
    std::exit(1);
}
