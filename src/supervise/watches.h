// What the supervisor's loop waits on besides signals: the run's pipes, room
// where a destination of the relay waits, a process of a stopping scope, and
// the timers. Every change to the queue goes through change_watch, and only
// watches.cpp writes the loop's record.
#pragma once

#include <cstdint>

struct loop_watches;
struct supervisor;

// Timers of the supervisor's queue, by identifier (at most KQUEUE_TIMERS).
constexpr std::uintptr_t RESTART_TIMER = 0; // the delay before the next run
constexpr std::uintptr_t DRAIN_TIMER = 1;   // how long the end of a run waits for destinations
constexpr std::uintptr_t STOP_TIMER = 2;    // how long a stop waits before SIGKILL
constexpr std::uintptr_t ALIVE_TIMER = 3;   // --wait-start: how long the command must live
constexpr std::uintptr_t READY_TIMER = 4;   // --ready-timeout
constexpr std::uintptr_t REFUSED_TIMER = 5; // the pause between warnings of refused notifications
constexpr std::uintptr_t WATCHDOG_TIMER = 6; // --watchdog: how long a ready child may stay silent
constexpr std::uintptr_t MANAGER_PING_TIMER = 7; // the next WATCHDOG=1 to sentrel's own manager
constexpr std::uintptr_t MANAGER_WARNING_TIMER = 8; // the pause between warnings of messages the manager lost

enum watch_change {
    WATCH_SIGNAL,        // ident: a signal number, reported each time it comes
    WATCH_READ,          // ident: a descriptor, reported while it has something to read
    WATCH_ROOM,          // ident: a descriptor, reported once when it has room to write
    WATCH_PROCESS_END,   // ident: a process handle, reported once when its process has ended
    ARM_TIMER,           // ident: a *_TIMER, reported once, seconds from now
    ARM_TIMER_MS,        // the same, milliseconds from now
    UNWATCH_READ,        // the reverse of each, before the descriptor is closed
    UNWATCH_ROOM,
    UNWATCH_PROCESS_END,
    DISARM_TIMER,
};

// Makes the event queue; a failure ends the supervisor ("kqueue").
void open_queue(supervisor& s);

// The one change to the queue. An addition or an armed timer that fails
// ends the supervisor ("failed to register kevent"; for a timer "failed to
// register timer"); delay is a timer's seconds (ARM_TIMER) or milliseconds
// (ARM_TIMER_MS). A removal that finds nothing (a watch the queue dropped
// at a hang-up, or one-shot and fired) is no failure. Arming an armed timer
// starts it afresh; disarming one that is not armed does nothing.
void change_watch(supervisor& s, watch_change change, std::uintptr_t ident, std::int64_t delay = 0);

// Whether timer is armed and has not fired yet.
bool timer_armed(const loop_watches& watches, std::uintptr_t timer);

// The queue reported timer: true when it was armed (now it is not), false
// for one disarmed before its report was taken.
bool timer_fired(loop_watches& watches, std::uintptr_t timer);

// The run's open pipes watched for reading, or not (one that hung up stays
// unwatched).
void watch_pipes(supervisor& s, bool watched);

// Before the run's pipes are closed: their watches go.
void forget_pipes(supervisor& s);

// The queue dropped its read watch on fd: the pipe hung up, nothing left.
void read_watch_dropped(supervisor& s, int fd);

// The queue reported room on fd: its one-shot watch is gone.
void room_reported(supervisor& s, int fd);

// Before the descriptor of a destination (a SINK_* bit) is replaced: its
// watch for room goes, and follow_relay puts one on the new one if needed.
void unwatch_sink(supervisor& s, unsigned sink);

// Applies what the relay asks for now, after every event: room watched
// where a destination waits; the pipes read only while none waits (not
// during the drain), so a full pipe holds the child back, not the loop.
void follow_relay(supervisor& s);
