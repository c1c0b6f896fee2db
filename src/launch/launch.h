// Start-up, detaching and turning a process into the command.
#pragma once

#include "config/config.h"

// Acquires output file, syslog connection and pidfiles, detaches, then
// becomes the command or the supervisor. Failures before the detach reach
// the caller's exit status.
[[noreturn]] void start_up(run_state& state, int argc, char** argv);

// Records the pid in the child pidfile, switches user if asked, restores
// SIGHUP and SIGTERM and executes command_argv. Failures exit with status 1.
[[noreturn]] void launch_command(run_state& state);
