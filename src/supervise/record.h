// The supervisor's one record: the options it only reads, and one
// sub-record per concern. Each is written by one file, which its comment
// names; the others only read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "launch/environment.h"
#include "options/options.h"
#include "supervise/hand_over.h"
#include "supervise/relay_state.h"

// The loop: the queue and what it watches. Written by watches.cpp.

// A read watch on one of the run's pipes.
enum pipe_watch {
    PIPE_UNWATCHED,
    PIPE_WATCHED,
    PIPE_HUNG_UP, // no writer is left and nothing to read: the queue dropped the watch, none is put back
};

struct loop_watches {
    int queue_fd = -1;           // the event queue; -1 before it is made
    unsigned timers = 0;         // timers armed and not fired yet, bit 1 << *_TIMER
    pipe_watch pipe = PIPE_UNWATCHED;       // on the run's pipe
    pipe_watch error_pipe = PIPE_UNWATCHED; // on standard error's own pipe
    unsigned sinks = 0;          // destinations with a watch for room (SINK_*)
    unsigned log_connection = 0; // the syslog connection its watch is on (log_connection())
};

// The run: its child, the child's pipes as the run owns them, its phase and
// timings, how the last child ended. Written by run.cpp.
enum run_phase {
    RUN_NONE,     // no run yet
    RUN_CHILD,    // a child runs (with a group or tree scope: or ended, unreaped, while its scope runs)
    RUN_DRAINING, // the child was reaped; what it left in the pipes is relayed
    RUN_ENDED,    // between runs: the restart delay runs (or the supervisor ends)
};

// Descriptors are -1 when nothing is open.
struct run_record {
    run_phase phase = RUN_NONE;
    pid_t child_pid = 0;     // 0 before the first fork, -1 once reaped or unforked
    int pipe_read_fd = -1;   // supervisor's end of the output pipe (both streams, or standard output alone)
    int pipe_write_fd = -1;  // child's end, until the fork
    int error_read_fd = -1;  // standard error's own pipe, when the streams are kept apart: ours
    int error_write_fd = -1; // the child's
    std::int64_t started_ns = 0; // monotonic clock at the current run's fork
    // From the fork to the child's own end, once that was seen (before the
    // clean-up of what it left and the drain of its output); -1 until then.
    std::int64_t lasted_ns = -1;
    int wait_status = 0;         // how the last child ended
    pid_t ended_pid = -1;        // which child that was
    std::int64_t ended_ns = 0;   // when it was reaped, on the boot clock; 0 before the first end
    std::uint32_t children = 0;  // children forked since the supervisor started
    env_entries env_file_entries; // what the --env-file files held at this run's start
};

// A process a stop has reached, told apart from a later one that gets the
// same id by when it started.
struct reached_process {
    pid_t pid;
    std::uint64_t started; // boot ticks (process_lineage)
};

// Processes sorted by id, in room grown as they are added (scope.cpp).
struct process_set {
    reached_process* processes = nullptr; // null while empty
    std::size_t count = 0;
    std::size_t capacity = 0;
};

// What the stop signals of one run have reached so far (scope.cpp keeps
// it): when they first went out, and every process of a tree scope that
// ran then and has had them, so that one a walk missed gets them once a
// later walk finds it, and none gets them twice.
struct scope_reached {
    std::uint64_t began = 0; // boot ticks of the first stop signal; 0: none sent yet
    process_set processes;   // freed with the run
};

// How far a stop got. With a group or tree scope the child is left
// unreaped once it ended, until nothing of its scope runs any more: its id
// then cannot be given to another process, so it still names our group.
// Written by stop.cpp.
struct stop_record {
    bool requested = false;   // SIGTERM (SIGINT in the foreground) asked the supervisor to end: no more restarts
    bool stopping = false;    // this run's child has been asked to stop (a requested stop, a failed start)
    int asked_with = 0;       // the signal a child was last asked to stop with; 0 none
    bool signal_sent = false; // a requested stop sent the stop signal: a death by it is an ordinary end
    bool child_ended = false; // group, tree: the child ended and waits unreaped
    bool killing = false;     // SIGKILL went out; whatever of the scope still runs gets it too
    int member_fd = -1;       // handle on a running member the queue watches for its end; -1 none
    pid_t member_pid = -1;    // its id, for the warning
    int child_status = 0;     // the child's wait status once it was reaped
    scope_reached reached;    // what the stop signals reached (the supervisor's end takes it over)
};

// The start of a run as the supervisor follows it: exec, readiness, and
// for the first run the outcome the caller (or the service manager) waits
// on. Descriptors are -1 when nothing is open. Written by start_watch.cpp.
struct start_record {
    bool pending = false;     // the first run's outcome is not known yet
    bool exec_done = false;   // the command was executed
    bool ready = false;       // the command said it is ready (or needs not)
    bool alive_done = false;  // it lived the --wait-start seconds (or needs not)
    bool failed = false;      // the awaited start failed: nothing restarts
    bool exec_failed = false; // the awaited start's child reported a failure before the exec, its end not seen yet
    int report_fd = -1;       // read end of the child's exec report
    int report_write_fd = -1; // its write end, until the fork
    int ready_read_fd = -1;   // read end of the readiness pipe
    int ready_write_fd = -1;  // its write end, until the fork
    int notify_fd = -1;       // the notify socket the child reports on
    uid_t notify_uid = 0;     // who besides root is believed on it, and owns its directory
    int notify_dir_fd = -1;   // that directory, through which the socket is removed
    long refused_count = 0;   // refused notifications not warned about yet
    long refused_sender = 0;  // uid of the last one's sender; -1 when the kernel named none
    pid_t supervisor_pid = 0; // the child's parent, checked after the death signal is set
    char notify_dir[256] = {};  // directory of the notify socket; empty none
    char notify_path[280] = {}; // the socket itself
    std::size_t report_length = 0; // bytes of report_text
    char report_text[512] = {};    // what the child reported before it ended
    bool run_failed = false;       // this run's start failed (a report, or the awaited start): its end is an error
};

// Start failures told once and counted after (failure_tally.cpp).
struct failure_tally {
    long repeats = 0;      // later runs that failed as told says, not told yet
    char told[512] = {};   // the failure last told, until a start gets through; empty none
};

// sentrel's own service manager, in the foreground: the NOTIFY_SOCKET it was
// given and the watchdog that manager keeps on it. Written by manager.cpp.
struct manager_record {
    const char* socket = nullptr; // where the manager is told; null: no manager to tell
    std::int64_t ping_ms = 0;     // WATCHDOG=1 this often (half the manager's interval); 0 none asked for
};

// The command's watchdog (--watchdog). Written by watchdog.cpp.
struct watchdog_record {
    bool overdue = false; // this run's child fell silent (or triggered it) and is being stopped
};

// The restart policy's counters. Written by restart.cpp.
struct restart_record {
    int restarts_done = 0;   // restart decisions taken under a limit (-C)
    int backoff_step = 0;    // ends since the delay was last reset (--backoff)
    int next_delay_secs = 0; // the delay the restart timer runs for
    std::uint32_t starts = 0;   // starts noted for --restart-limit in all (start_history)
    bool rate_exceeded = false; // the last plan gave up for --restart-limit, not -C
};

// When the last starts were (boot clock), for --restart-limit: a ring of
// the last RESTART_LIMIT_MAX, the oldest at restart.starts %
// RESTART_LIMIT_MAX once it is full. Only entries written are read: left
// uninitialised, and last in the record, it costs a supervisor without
// --restart-limit nothing. Written by restart.cpp.
struct start_history {
    std::int64_t started_ns[RESTART_LIMIT_MAX];
};

// The record --status reads (host/status_record.h), as last published.
// Written by status.cpp.
struct status_publication {
    int fd = -1;                 // the sealed memory file; -1 none (no -P, or the last publication failed)
    bool failure_told = false;   // a failed publication was warned about
};

// How the supervisor ends. Written by end.cpp.
struct ending {
    int status = 1;            // what a supervisor in the foreground exits with
    bool status_fixed = false; // a failure decided it: nothing later changes it
};

// The supervisor. Lives in static storage (supervisor.cpp), built once.
struct supervisor {
    explicit supervisor(const sentrel_options& given) : options(given) {}

    const sentrel_options& options; // the command line, as parsed
    hand_over held;                 // what start-up acquired (start_up.cpp, end.cpp)
    loop_watches watches;           // the queue and what it watches (watches.cpp)
    run_record run;                 // the child, its pipes, the run's phase and timings (run.cpp)
    stop_record stop;               // how far a stop got (stop.cpp)
    start_record start;             // the start and readiness (start_watch.cpp)
    failure_tally failures;         // start failures told once, then counted (failure_tally.cpp)
    manager_record manager;         // sentrel's own service manager (manager.cpp)
    watchdog_record watchdog;       // the command's watchdog (watchdog.cpp)
    status_publication status;      // what --status reads (status.cpp)
    restart_record restart;         // the restart policy's counters (restart.cpp)
    ending end;                     // the status the supervisor ends with (end.cpp)
    relay_state relay;              // the relay and its destinations (relay.cpp and the files relay_state.h names)
    start_history starts;           // when the last starts were (restart.cpp)
};
