// What start-up acquired for the command's whole life and hands over:
// start_up fills it; supervise() gives the output file to the relay and the
// env entries to the first run, and keeps the inherited standard error;
// from then on only the end (end.cpp) changes it, as it lets the caller go
// and releases the rest.
#pragma once

#include <csignal>
#include <cstddef>

#include "host/listen_socket.h"
#include "launch/environment.h"

struct pidfh;

// Descriptors are -1 when nothing is open, handles null when no pidfile is
// held.
struct hand_over {
    int output_file_fd = -1; // the -o file as start-up opened it; -1 once the relay took it over
    // The caller's working directory, which relative -o and --env-file
    // paths are resolved against once -c or --chdir has moved the process
    // elsewhere; -1 when the working directory serves.
    int start_dir_fd = -1;
    pidfh* supervisor_pidfile_handle = nullptr; // open, locked supervisor pidfile
    pidfh* child_pidfile_handle = nullptr;      // open, locked child pidfile
    // The listening sockets of --listen, in the order given: made before
    // the first run and held for every one, closed (a unix socket's file
    // removed) at the end. In start-up's storage, touched only when there
    // are any; null with none.
    listen_socket* listen_sockets = nullptr;
    std::size_t listen_count = 0;
    // Our end of the connection the invoking process waits on before it
    // exits; -1 once the caller has been let go (or none waits).
    int caller_report_fd = -1;
    // What the --env-file files held, read with the caller's rights before
    // anything was created; the first run takes it over.
    env_entries env_file_entries;
    // What sentrel was started with, given back to every command it runs.
    sigset_t original_signal_mask{};
    struct sigaction inherited_sigpipe {};
    struct sigaction inherited_sigxfsz {};
    struct sigaction inherited_sigchld {};
    // The standard error sentrel was started with, kept (close-on-exec) by
    // supervise() for the commands while the supervisor's own warnings go
    // through a description that never waits; -1 when standard error is
    // used as it is.
    int inherited_stderr_fd = -1;
    // The controlling terminal of a supervisor in the foreground that was
    // in the terminal's foreground group at the start: each child's group
    // is given it, the supervisor's takes it back; -1 otherwise.
    int terminal_fd = -1;
};
