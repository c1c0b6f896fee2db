// Finding and signalling other processes without being fooled by pid reuse:
// whose child a process is, and process handles. (Who holds a file lock:
// host/file_lock.h.)
#pragma once

#include <cstdint>
#include <sys/types.h>

// The parent of process pid, or -1 (errno ESRCH when pid is gone).
pid_t parent_of(pid_t pid);

// Who a running process belongs to, and when it started: with its id this
// tells it from any later process that gets the same id.
struct process_lineage {
    pid_t parent = -1;
    pid_t group = -1;
    std::uint64_t started = 0; // clock ticks after boot, as boot_ticks counts them
};

// The lineage of the running process pid: 0, or -1 (errno ESRCH when pid is
// gone or a zombie; a process whose main thread alone has ended still runs).
int lineage_of(pid_t pid, process_lineage& lineage);

// Clock ticks since boot now, suspended time included: the clock that
// process_lineage's start times count on.
std::uint64_t boot_ticks();

// Nanoseconds on the clock that counts from boot, suspended time included:
// the one the start times in /proc count on.
std::int64_t boottime_ns();

// How long process pid has run, from its start time in /proc: in
// nanoseconds, at the resolution /proc gives (clock ticks). -1 with errno
// (ESRCH when pid is gone or a zombie).
std::int64_t process_age_ns(pid_t pid);

// A close-on-exec handle on the process that has id pid now. It keeps
// naming that process after it ends, so a reused pid never redirects what
// is sent through it. A descriptor, or -1 (errno ESRCH when pid is gone).
int pidfd_of(pid_t pid);

// Sends signal to the process of handle. 0, or -1 (errno ESRCH once that
// process has ended, even if its pid is in use again).
int pidfd_signal(int handle, int signal);

// Waits at most timeout_ms milliseconds for the process of handle to end:
// 1 ended, 0 still running, -1 on failure (errno).
int pidfd_wait_exit(int handle, int timeout_ms);

// Whether the process of handle is still running: 1 yes, 0 it has ended
// (once all its threads have), -1 on failure (errno).
int pidfd_alive(int handle);

// Makes the calling process the reaper of the descendants that its
// children leave orphaned, so they become its children. 0 or -1.
int become_subreaper();

// Stores at most capacity ids of the children of process pid (those of all
// its threads), zombies included. The number of children found, which is
// more than capacity when ids was too small for all of them (read again
// with room for that many and some), or -1 (errno ESRCH when pid is gone).
// The supervisor's own list, read by itself, is whole: its children leave
// it only when it reaps them. Another process's list may miss a child that
// was there all along when siblings end during the read.
int children_of(pid_t pid, pid_t* ids, int capacity);

// The process group of the running process pid, or -1 (errno ESRCH when pid
// is gone or a zombie; a process whose main thread alone has ended still
// runs).
pid_t group_of(pid_t pid);

// A running process of process group `group` other than except, found in
// /proc: its id, with *handle a handle on it taken while it was seen
// running in the group; 0 when there is none, -1 on failure (errno).
pid_t live_group_member(pid_t group, pid_t except, int* handle);
