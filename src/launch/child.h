// The life of a process between the fork (or the detach) and the exec of
// the command: what the options ask of the command's process, in a fixed
// order, then the exec. It knows nothing of who forked it; what it needs
// from there comes in a launch_plan.
#pragma once

#include <cstddef>
#include <csignal>
#include <sys/types.h>

#include "launch/environment.h"
#include "options/options.h"

struct pidfh;

constexpr std::size_t LAUNCH_CLOSE_MAX = 12; // most descriptors a launch_plan has the child close

// What the process that forked the child (or, in the plain form, detached)
// hands it besides the options. Descriptors are -1 when there is none;
// pointers are null unless said otherwise.
struct launch_plan {
    const sigset_t* signal_mask = nullptr;     // the mask sentrel was started with, for the command; never null
    const env_entries* env_file_entries = nullptr; // what the --env-file files held, as read; never null
    pidfh* child_pidfile = nullptr;            // open, locked child pidfile the child writes its id to
    // Only launch_child takes the rest.
    const struct sigaction* sigpipe = nullptr; // SIGPIPE's disposition sentrel was started with
    const struct sigaction* sigxfsz = nullptr; // SIGXFSZ's
    const struct sigaction* sigchld = nullptr; // SIGCHLD's
    int event_queue_fd = -1;                   // the supervisor's event queue, closed first
    int inherited_stderr_fd = -1;              // the standard error sentrel was started with, put back on 2 first
    int stdout_fd = -1;                        // put on standard output; -1: it stays as it is
    int stderr_fd = -1;                        // put on standard error; -1: it stays as it is
    int close_fds[LAUNCH_CLOSE_MAX];           // the supervisor's own descriptors, closed after the streams are set
    std::size_t close_count = 0;               // of them in close_fds
    int report_fd = -1;                        // where a failure is told instead of standard error
    bool report_to_waiting_caller = false;     // report_fd is the caller's wait (detach): a failure goes there only
    int ready_write_fd = -1;                   // readiness pipe, moved to --ready-fd's number
    const char* notify_path = nullptr;         // the notify socket, given to the command as NOTIFY_SOCKET
    bool drop_notify_socket = false;           // the NOTIFY_SOCKET sentrel was given is its own manager's
    bool drop_manager_watchdog = false;        // so are WATCHDOG_USEC and WATCHDOG_PID: sentrel keeps that watchdog fed
    int listen_fds[LISTEN_MAX];                // the held listening sockets, for descriptors 3 and up in this order
    std::size_t listen_count = 0;              // of them in listen_fds
    pid_t supervisor_pid = 0;                  // with --die-with-supervisor: the parent the child must still have
    int terminal_fd = -1;                      // the controlling terminal, for the child's group to take
    // A failed exec ends the process as a shell's would, with 127 for a
    // command not found and 126 for one that cannot be executed (the
    // foreground); false: with 1, as every other failure.
    bool shell_exec_statuses = false;
};

// In the detached process of the plain form: SIGHUP and SIGTERM back to
// their defaults, the child pidfile, limits, niceness and umask, the
// environment and user switch in the order launch_child has them, the
// signal mask sentrel was started with, then the exec of command_argv. A
// failure is reported to the waiting caller (report_fd), else on standard
// error, and ends the process with status 1, a failed exec as
// shell_exec_statuses says.
[[noreturn]] void launch_command(const sentrel_options& options, const launch_plan& plan);

// In a freshly forked child of the supervisor, everything up to the exec of
// the command, in this order: dispositions given back (signals still
// blocked), the event queue closed, streams set, the supervisor's
// descriptors closed, child pidfile, OOM score, a process group of its
// own (given the terminal, see terminal_fd), limits, niceness and umask,
// the environment begun (inherited or cleared), the user switch, the
// environment finished (files, --env, --unset-env), the parent death
// signal, the listening sockets and their variables, the readiness
// channel, the watchdog's variables, the original signal mask, exec. A
// failure is reported on report_fd (the supervisor's exec report, which
// tells it on), or on standard error when there is none or it cannot be
// written, and ends the child with status 1, a failed exec as
// shell_exec_statuses says.
[[noreturn]] void launch_child(const sentrel_options& options, const launch_plan& plan);

// Whether launching plan changes nothing of the process's memory but its
// own stack: no environment change, no user switch. Only such a launch may
// run in a child that shares its parent's memory (spawn_sharing_memory),
// which then leaves event_queue_fd at -1: closing the queue resets the
// queue's record, and its descriptors are close-on-exec anyway.
bool launch_fits_shared_memory(const sentrel_options& options, const launch_plan& plan);
