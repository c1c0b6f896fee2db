// The start of a run as the supervisor follows it: whether the command was
// executed, whether it said it is ready, whether it lived long enough; for
// the first run the outcome that the waiting caller, or the service manager
// of a supervisor in the foreground, learns.
#pragma once

struct event_record;
struct launch_plan;
struct supervisor;

// What a start event came to.
enum start_outcome {
    START_NOT_OURS, // the event is none of the start's
    START_TAKEN,    // handled
    START_FAILED,   // the awaited start failed; the child still runs and is to be stopped
    START_OVERDUE,  // the watchdog gave up on the child: it is to be stopped as a stop stops it
};

// Once, before the first run (after prepare_manager): the notify socket,
// and the first start marked as awaited when --wait-start or readiness
// asks for it. Failures end the supervisor.
void prepare_start(supervisor& s);

// Before a run's fork: the exec report and the readiness pipe, their read
// ends watched. False, with a warning, when they cannot be made.
bool open_start_channels(supervisor& s);

// The start's part of the child's launch plan: the report, the readiness
// pipe, the notify socket, the supervisor's id, its descriptors to close.
void start_plan(const supervisor& s, launch_plan& plan);

// In the supervisor after the fork: the child's ends closed, the ready
// timeout armed.
void start_channels_forked(supervisor& s);

// An event on the start's descriptors or of its timers.
start_outcome start_event(supervisor& s, const event_record& event);

// Before the end of the child is handled: what it sent on the notify
// socket and is still waiting there (a last STOPPING=1) is taken.
void take_notifications(supervisor& s);

// The child was reaped with wait status: an awaited start has failed.
void start_child_ended(supervisor& s, int wait_status);

// Closes the run's start descriptors and stops its timers.
void close_start_channels(supervisor& s);
