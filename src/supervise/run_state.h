// The supervisor's run-time state: the one record every operation of the
// supervisor works on, beside the options it only reads.
#pragma once

#include <cstddef>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "launch/environment.h"
#include "options/options.h"
#include "supervise/relay.h"

struct pidfh;

enum run_phase : std::int32_t {
    PHASE_DIRECT = 0,     // no run yet (the plain form never has one: the detached process becomes the command)
    PHASE_RUNNING = 1,    // a supervised child runs (or is about to)
    PHASE_STOPPING = 2,   // SIGTERM arrived; the child has been asked to stop
    PHASE_CHILD_GONE = 3, // the child ended or could not be forked
};

// Standard error on a pipe of its own (--stderr-priority, --stream-tag).
struct error_stream {
    int pipe_read_fd = -1;
    int pipe_write_fd = -1;
};

// What the supervision loop waits for besides signals.
struct loop_watches {
    bool pipe = false;      // a read watch on pipe_read_fd
    bool error_pipe = false; // a read watch on error_pipe.pipe_read_fd
    unsigned sinks = 0;     // destinations with a write watch (SINK_*)
    unsigned log_connection = 0; // the syslog connection its watch is on (log_connection())
    bool draining = false;  // the child was reaped; what it left is being relayed
    bool drain_timer = false; // the drain's time limit runs
    bool delay = false;     // the restart delay runs
};

// How far the stop of a run got. With a group or tree scope the child is
// left unreaped once it ended, until nothing of its scope runs any more: its
// id then cannot be given to another process, so it still names our group.
struct stop_progress {
    bool child_ended = false; // group, tree: the child ended and waits unreaped
    bool timer = false;       // the stop timer runs (STOP_TIMER)
    bool killing = false;     // SIGKILL went out; whatever of the scope still runs gets it too
    int member_fd = -1;       // handle on a running member the queue watches for its end; -1 none
    pid_t member_pid = -1;    // its id, for the warning
    int child_status = 0;     // the child's wait status once it was reaped
};

// The start of a run as the supervisor follows it: exec, readiness, and
// for the first run the outcome the caller (or the service manager) waits on.
struct start_watch {
    bool pending = false;     // the first run's outcome is not known yet
    bool exec_done = false;   // the command was executed
    bool ready = false;       // the command said it is ready (or needs not)
    bool alive_done = false;  // it lived the --wait-start seconds (or needs not)
    bool failed = false;      // the start failed; the supervisor ends after the child
    bool stop_requested = false; // SIGTERM or SIGINT asked for the end
    int stop_signal = 0;      // the signal the child was sent to stop it; 0 none
    int exit_status = 1;      // the supervisor's status in the foreground
    int report_fd = -1;       // read end of the child's exec report; -1 none
    int report_write_fd = -1; // its write end, until the fork
    int ready_read_fd = -1;   // read end of the readiness pipe; -1 none
    int ready_write_fd = -1;  // its write end, until the fork
    int notify_fd = -1;       // the notify socket the child reports on; -1 none
    uid_t notify_uid = 0;     // who besides root is believed on it
    pid_t supervisor_pid = 0; // the child's parent, checked after the death signal is set
    char notify_dir[256] = {};  // directory of the notify socket; empty none
    char notify_path[280] = {}; // the socket itself
    const char* manager_socket = nullptr; // NOTIFY_SOCKET sentrel itself was given (foreground)
    bool alive_timer = false; // the --wait-start seconds run
    bool ready_timer = false; // the --ready-timeout runs
    std::size_t report_length = 0; // bytes of report_text
    char report_text[512] = {};    // what the child reported before it ended
};

// Run-time state. Descriptors are -1 when nothing is open, handles null
// when no pidfile is held.
struct run_state {
    explicit run_state(const sentrel_options& given) : options(given) {}

    const sentrel_options& options;            // the command line, as parsed
    pidfh* supervisor_pidfile_handle = nullptr; // open, locked supervisor pidfile
    pidfh* child_pidfile_handle = nullptr;     // open, locked child pidfile
    run_phase phase = PHASE_DIRECT;
    pid_t child_pid = 0;                       // 0 before the first fork, -1 once reaped or unforked
    int pipe_read_fd = -1;                     // supervisor's end of the output pipe
    int pipe_write_fd = -1;                    // child's end of the output pipe
    error_stream error_pipe;                   // standard error's own pipe, when the streams are apart
    int event_queue_fd = -1;
    int output_file_fd = -1;
    bool restart_child = false;                // options.restart at the start; cleared by SIGTERM and the limit
    int restarts_done = 0;                     // restart decisions taken under a limit
    // The caller's working directory, which relative -o and --env-file
    // paths are resolved against once -c has moved the process to /; -1
    // when the working directory serves.
    int start_dir_fd = -1;
    // Our end of the connection the invoking process waits on before it exits;
    // -1 once the caller has been let go.
    int caller_report_fd = -1;
    // What the --env-file files held at the last start, read by the
    // supervisor (or, plain, before detaching).
    env_entries env_file_entries;
    // What sentrel was started with, given back to every command it runs.
    sigset_t original_signal_mask;
    struct sigaction inherited_sigpipe;
    struct sigaction inherited_sigchld;
    // The standard error the supervisor was started with, kept (close-on-exec)
    // for the commands while its own warnings go through a description that
    // never waits; -1 when standard error is used as it is.
    int inherited_stderr_fd = -1;
    relay_state relay;                         // the relay's own (relay.h)
    loop_watches watches;
    stop_progress stop;
    start_watch start;
    // Restart policy: growing delays, the length of runs.
    int backoff_step = 0;                      // ends since the delay was last reset
    int next_delay_secs = 0;                   // the delay the restart timer runs for
    std::int64_t run_started_ns = 0;           // monotonic clock at the current run's fork
    std::int64_t run_ended_ns = 0;             // when the child's own end was first seen; 0: not yet
    int child_wait_status = 0;                 // how the last child ended
    pid_t ended_child_pid = -1;                // which child that was
    bool stop_sent = false;                    // SIGTERM was passed on to the child
};
