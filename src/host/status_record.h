// The small record a supervisor publishes about its runs, for a client to
// read without signalling anything: a sealed memory file in the
// supervisor's own descriptor table, which the client reaches through
// /proc/PID/fd of the process it verified holds the supervisor pidfile's
// lock. Only that process (or whoever may do anything to it already) can
// put a file there, so no other user can forge the record; it goes with
// the process, so it never outlives it; sealed, it cannot change under a
// reader; and each update replaces the whole file on the same descriptor
// number, so a reader gets one record or the next, never a mix of both.
#pragma once

#include <cstdint>
#include <sys/types.h>

constexpr char STATUS_RECORD_NAME[] = "sentrel-status"; // the memory file's name, as /proc shows it
constexpr std::uint32_t STATUS_RECORD_VERSION = 1;      // layout below

struct status_record {
    char magic[8] = {'s', 'e', 'n', 't', 'r', 'e', 'l', 0}; // what a reader checks first
    std::uint32_t version = STATUS_RECORD_VERSION;
    std::uint32_t size = sizeof(status_record);
    std::uint64_t pidfile_device = 0;  // the supervisor pidfile the record is about
    std::uint64_t pidfile_inode = 0;
    std::int32_t child_pid = 0;        // the child that runs now; 0 between runs
    std::uint32_t restarts = 0;        // runs started since the first
    std::int32_t last_wait_status = 0; // how the last child that ended did, as waitpid gave it
    std::int32_t reserved = 0;         // zero
    std::int64_t last_end_ns = 0;      // when it ended, on boottime_ns() (process_control.h); 0 while none has
};

// Makes record the one published on *fd: a new sealed, read-only memory file
// named STATUS_RECORD_NAME, put on *fd in place of the one there (with *fd
// -1, on a new close-on-exec descriptor, stored in *fd). 0, or -1 with errno
// and the record published before, if any, still there.
int status_publish(int* fd, const status_record& record);

// The record that process holder publishes about the pidfile (device,
// inode), read into record: 1. 0 when it publishes none that qualifies: a
// memory file of that name that is not sealed against every change, has
// another layout or is about another pidfile does not count. -1 with errno:
// EACCES or EPERM when holder's descriptors are not ours to look at, ESRCH
// when it is gone.
int status_read(pid_t holder, dev_t device, ino_t inode, status_record& record);
