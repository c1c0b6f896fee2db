// Start-up, detaching and turning a process into the command.
#pragma once

#include "config/config.h"

// Acquires output file, syslog connection and pidfiles, detaches, then
// becomes the command or the supervisor. Failures before the detach reach
// the caller's exit status.
[[noreturn]] void start_up(run_state& state, int argc, char** argv);

// In the detached process of the plain form: SIGHUP and SIGTERM back to
// their defaults, limits, niceness and umask, the environment and user
// switch in the order launch_child has them, the signal mask sentrel was
// started with, then the exec of command_argv. A failure is reported on
// standard error and ends the process with status 1.
[[noreturn]] void launch_command(run_state& state);

// Saves the dispositions of SIGPIPE and SIGCHLD that sentrel was started
// with, then ignores SIGPIPE and makes sure SIGCHLD is not ignored.
void take_signal_dispositions(run_state& state);

// In a freshly forked child of the supervisor, everything up to the exec of
// the command, in this order: dispositions given back (signals still
// blocked), streams on the pipe by output_mask, child pidfile, OOM score,
// a process group of its own, limits, niceness and umask, the environment
// begun (inherited or cleared), the user switch, the environment finished
// (files, --env, --unset-env), the original signal mask, exec. A failure
// is reported on standard error (the pipe, when output_mask captures it)
// and ends the child with status 1.
[[noreturn]] void launch_child(run_state& state);

// Reads the --env-file files, in order and with this process's rights, into
// env_file_entries. The first read opens them as given; a read again
// (before a restart) resolves relative paths against start_dir_fd and
// follows only links owned by root or by this process's user. False when
// one cannot be used, after a warning that names it: "FILE:LINE: REASON"
// for a bad line, else the file and why.
bool read_env_files(run_state& state, bool again);
// Client modes (--status, --stop, --signal): talks to the supervisor that
// holds the supervisor pidfile and exits with the mode's status; starts,
// creates and locks nothing.
[[noreturn]] void run_client(const run_state& state);

// Lets the invoking process exit: closes caller_report_fd if it is open.
void release_caller(run_state& state);
