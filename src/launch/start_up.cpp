/*
 * Opens what the run needs before daemon() forks, so that each failure still has its own exit
 * status: 7 for the output file, 1 for syslog, 3 for a pidfile already held, 2 for other pidfile
 * errors. The descriptors and handles stay in run_state. After the fork, launch_command or
 * supervise takes over with that same state.
 */
#include <cerrno>
#include <err.h>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include "host/log_socket.h"
#include "host/pidfile.h"
#include "launch/launch.h"
#include "supervise/supervise.h"

namespace {

void open_output_file(run_state& state)
{
    state.output_file_fd = open(state.output_file, O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC,
                                static_cast<mode_t>(state.output_file_mode));
    if (state.output_file_fd == -1)
        err(7, "open");
    // After -c the working directory is /, yet a re-open on SIGHUP must find
    // the file where the caller meant it: keep the caller's directory.
    if (state.keep_directory == 0 && state.output_file[0] != '/') {
        // O_PATH is enough for a base of later relative opens and needs no read permission on the
        // directory.
        state.output_dir_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (state.output_dir_fd == -1)
            err(7, "open");
    }
}

} // namespace

void start_up(run_state& state, int argc, char** argv)
{
    if (optind == argc)
        print_usage(1);
    // With argc 4 and optind 2 the command is argv[2], with argv[3] as its one argument.
    state.command_argv = argv + optind;
    if (state.title == nullptr)
        state.title = state.command_argv[0];

    if (state.output_file != nullptr)
        open_output_file(state);

    if (state.send_to_syslog)
        if (log_open(state.syslog_tag, state.syslog_facility) == -1)
            err(1, "socket");

    pid_t holder_pid;
    if (state.child_pidfile != nullptr) {
        state.child_pidfile_handle = pidfile_open(state.child_pidfile, 0600, &holder_pid);
        if (state.child_pidfile_handle == nullptr) {
            if (errno == EEXIST)
                errx(3, "process already running, pid: %d", holder_pid);
            err(2, "pidfile ``%s''", state.child_pidfile);
        }
    }
    if (state.supervisor_pidfile != nullptr) {
        state.supervisor_pidfile_handle = pidfile_open(state.supervisor_pidfile, 0600, &holder_pid);
        if (state.supervisor_pidfile_handle == nullptr) {
            // The removal may change errno, which still decides between status 3 and 2 below.
            const int open_errno = errno;
            (void)pidfile_remove(state.child_pidfile_handle);
            state.child_pidfile_handle = nullptr;
            errno = open_errno;
            if (errno == EEXIST)
                errx(3, "process already running, pid: %d", holder_pid);
            err(2, "ppidfile ``%s''", state.supervisor_pidfile);
        }
    }

    // Forks, so the pidfiles are written only afterwards: a pid recorded earlier would be that of
    // the parent, which exits.
    if (daemon(state.keep_directory, state.keep_stdio) == -1) {
        warn("daemon");
        release_and_exit(state);
    }

    if (state.phase == PHASE_DIRECT)
        launch_command(state);

    // Best effort: a supervisor without its pidfile still supervises.
    (void)pidfile_write(state.supervisor_pidfile_handle);
    supervise(state);
}
