// The start of a run as the supervisor follows it: whether the command was
// executed, whether it said it is ready, whether it lived long enough; for
// the first run the outcome that the waiting caller, or the service manager
// of a supervisor in the foreground, learns. Only start_watch.cpp writes
// this record.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct event_record;
struct launch_plan;
struct supervisor;

// Descriptors are -1 when nothing is open.
struct start_record {
    bool pending = false;     // the first run's outcome is not known yet
    bool exec_done = false;   // the command was executed
    bool ready = false;       // the command said it is ready (or needs not)
    bool alive_done = false;  // it lived the --wait-start seconds (or needs not)
    bool failed = false;      // the awaited start failed: nothing restarts
    int report_fd = -1;       // read end of the child's exec report
    int report_write_fd = -1; // its write end, until the fork
    int ready_read_fd = -1;   // read end of the readiness pipe
    int ready_write_fd = -1;  // its write end, until the fork
    int notify_fd = -1;       // the notify socket the child reports on
    uid_t notify_uid = 0;     // who besides root is believed on it
    pid_t supervisor_pid = 0; // the child's parent, checked after the death signal is set
    char notify_dir[256] = {};  // directory of the notify socket; empty none
    char notify_path[280] = {}; // the socket itself
    const char* manager_socket = nullptr; // NOTIFY_SOCKET sentrel itself was given (foreground)
    std::size_t report_length = 0; // bytes of report_text
    char report_text[512] = {};    // what the child reported before it ended
};

// What a start event came to.
enum start_outcome {
    START_NOT_OURS, // the event is none of the start's
    START_TAKEN,    // handled
    START_FAILED,   // the awaited start failed; the child still runs and is to be stopped
};

// Once, before the first run: the notify socket, the service manager's
// socket to tell, and the first start marked as awaited when --wait-start
// or readiness asks for it. Failures end the supervisor.
void prepare_start(supervisor& s);

// Before a run's fork: the exec report (while a start is awaited) and the
// readiness pipe, their read ends watched. False, with a warning, when they
// cannot be made.
bool open_start_channels(supervisor& s);

// The start's part of the child's launch plan: the report, the readiness
// pipe, the notify socket, the supervisor's id, its descriptors to close.
void start_plan(const supervisor& s, launch_plan& plan);

// In the supervisor after the fork: the child's ends closed, the ready
// timeout armed.
void start_channels_forked(supervisor& s);

// An event on the start's descriptors or of its timers.
start_outcome start_event(supervisor& s, const event_record& event);

// The child was reaped with wait status: an awaited start has failed.
void start_child_ended(supervisor& s, int wait_status);

// Closes the run's start descriptors and stops its timers.
void close_start_channels(supervisor& s);
