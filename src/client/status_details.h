// What --status can say about a running supervisor besides its pid: the
// record it publishes (host/status_record.h), taken only when checked
// against what the client sees for itself, and the line and the JSON object
// that show it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// What the record says, as far as it still holds.
struct status_details {
    bool known = false;              // a record was read; all below is unset without one
    pid_t child = 0;                 // the recorded child, while it runs as the supervisor's child; else 0
    std::uint32_t restarts = 0;      // runs started since the first
    bool ended_before = false;       // a child has ended since the supervisor started
    int last_wait_status = 0;        // how the last one ended (wait status)
    std::int64_t last_end_age_ns = 0; // how long ago
};

// Reads the record of supervisor, the verified holder of the supervisor
// pidfile (device, inode). It counts only if supervisor still holds that
// lock once it was read: then it came from the holder and not from a
// process that was given its id since. Its child counts only while it runs
// as supervisor's child. 0 (details.known false when there is no record
// that counts), or -1 with errno when the record cannot be looked for
// (EACCES, EPERM: supervisor's descriptors are not ours to look at).
int read_status_details(pid_t supervisor, dev_t device, ino_t inode, status_details& details);

// One --status report of a supervisor that runs.
struct status_view {
    pid_t supervisor = 0;
    pid_t child = 0;                     // shown as "child pid C"; 0 none
    std::int64_t child_age_ns = -1;      // shown as "up T" after it; -1 unknown
    const char* child_missing = nullptr; // shown when child is 0 ("no child running"); null: nothing
    status_details details;
};

// The line, with its newline:
//   running, pid S[, child pid C[ up T] | , MISSING][, N restarts[, last: END T ago]]
// T as "45 s", "12 min", "3 h 12 min", "2 d 4 h"; END as "exited with status
// N" or "killed by SIGNAME" (" (core dumped)" after it when it did). The
// length written (cut to fit size, always terminated).
std::size_t format_status_line(const status_view& view, char* buffer, std::size_t size);

// The same as one JSON object with its newline, each of these keys there:
//   {"running":true,"pid":S,"child_pid":C|null,"child_uptime_s":N|null,
//    "restarts":N|null,"last_end":null|{"exit_status":N,"ago_s":N}
//    |{"signal":N,"core_dumped":B,"ago_s":N}}
std::size_t format_status_json(const status_view& view, char* buffer, std::size_t size);

// The object for a supervisor that does not run, with its newline:
// {"running":false,"stale_pidfile":B}, B whether its pidfile was left behind.
std::size_t format_not_running_json(bool stale_pidfile, char* buffer, std::size_t size);
