// Start-up of the command sentrel was asked to run: what it acquires for
// the command's whole life, the detach, then the command itself or its
// supervisor.
#pragma once

#include <csignal>

#include "options/options.h"

// Refuses one file for two roles, reads the --env-file files, opens the
// output file, the syslog connection and the pidfiles, detaches (or, with
// --foreground, stays), then becomes the command (the plain form) or its
// supervisor. original_signal_mask is the mask sentrel was started with,
// which every command gets back. Failures before the detach reach the
// caller's exit status.
[[noreturn]] void start_up(const sentrel_options& options, const sigset_t& original_signal_mask);
