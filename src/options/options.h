// The command line as sentrel was given it: parsed once, at the start, into
// one record that nothing changes afterwards. Strings point into the
// argument vector (or at the built-in tag), so the record owns no memory.
#pragma once

#include <cstddef>
#include <csignal>
#include <cstdint>
#include <sys/resource.h>

#include "options/listen_address.h"
#include "options/signal_list.h"

constexpr std::size_t OPTION_REPEAT_MAX = 64; // most --env, --unset-env, --env-file, --limit each
constexpr int ROTATE_KEEP_DEFAULT = 10;       // --rotate-keep when not given
constexpr int RESTART_LIMIT_MAX = 128;        // largest N of --restart-limit=N/SECS
inline constexpr char SYSLOG_TAG_DEFAULT[] = "sentrel"; // -T when not given

// An invocation that talks to a running supervisor through its pidfiles
// instead of starting anything.
enum client_mode : std::int32_t {
    CLIENT_NONE = 0,   // start the command (every invocation without a client option)
    CLIENT_STATUS = 1, // --status: report whether the supervisor of -P runs
    CLIENT_STOP = 2,   // --stop: ask it to stop and wait for its end
    CLIENT_SIGNAL = 3, // --signal: send a signal to its child
};

// One --limit=RES=SOFT[:HARD]. A single value sets both limits; "SOFT:"
// keeps the hard limit the child has, ":HARD" keeps its soft limit.
struct resource_limit {
    int resource = -1;          // RLIMIT_*
    const char* name = nullptr; // its name as given ("nofile"), static
    bool set_soft = false;      // soft was given
    bool set_hard = false;      // hard was given
    rlim_t soft = 0;            // RLIM_INFINITY for "unlimited"
    rlim_t hard = 0;
};

// Who a stop reaches: the child alone, its process group, or everything it
// started, wherever that went.
enum kill_mode : std::int32_t {
    KILL_PROCESS = 0, // --kill-mode=process: the child alone
    KILL_GROUP = 1,   // --kill-mode=group: the child's process group
    KILL_TREE = 2,    // --kill-mode=tree: the group and every descendant; the supervisor adopts orphans
};

// When a child that ended is started again (--restart-on).
enum restart_rule : std::int32_t {
    RESTART_ALWAYS = 0,   // after every end (-r, -R as they are)
    RESTART_FAILURE = 1,  // unless it exited with an ok status
    RESTART_ABNORMAL = 2, // only after a death by signal
};

// A set of ways a child can end: exit statuses 0 to 255 and deaths by
// signals 1 to 64 (--ok-status, --fatal-status).
struct end_status_set {
    std::uint64_t exits[4] = {}; // bit n: exit status n
    std::uint64_t signals = 0;   // bit n - 1: killed by signal n
};

// How lines are stamped (--timestamp[=iso|utc|tai64n|+FORMAT]).
enum timestamp_kind : std::int32_t {
    TIMESTAMP_ISO = 0,    // local time, milliseconds, offset: 2026-12-21T14:03:07.123+01:00
    TIMESTAMP_UTC = 1,    // the same in UTC: 2026-12-21T13:03:07.123Z
    TIMESTAMP_TAI64N = 2, // @ and 24 hex digits: 2^62 + 10 + Unix seconds, then nanoseconds
    TIMESTAMP_FORMAT = 3, // strftime of local time with the caller's format
};

struct timestamp_form {
    timestamp_kind kind = TIMESTAMP_ISO;
    const char* format = nullptr; // TIMESTAMP_FORMAT: the format, past the '+' (into argv)
};

struct sentrel_options {
    // The command, and whether a supervisor runs it.
    char** command_argv = nullptr;            // command and its arguments, null-terminated; null in a client mode
    const char* title = nullptr;              // -t, else the command's name
    bool supervised = false;                  // an option that needs a supervisor was given (-S, -o, -p, -P, -r, ...)
    const char* user = nullptr;               // -u
    int keep_directory = 1;                   // 0 with -c: detach into /
    int keep_stdio = 1;                       // 0 with -f: standard streams on /dev/null
    const char* child_pidfile = nullptr;      // -p
    const char* supervisor_pidfile = nullptr; // -P
    // Where the command's output goes.
    const char* output_file = nullptr;        // -o
    std::uint16_t output_file_mode = 0600;    // -M
    bool reopen_on_sighup = false;            // -H
    int output_mask = 3;                      // -m: 1 standard output, 2 standard error
    bool send_to_syslog = false;              // -S, -T, -l, -s, --stderr-priority
    const char* syslog_tag = SYSLOG_TAG_DEFAULT; // -T
    int syslog_priority = 5;                  // -s, LOG_NOTICE
    int syslog_facility = 24;                 // -l, LOG_DAEMON
    // Restarts.
    bool restart = false;                     // -r, -R, --restart-on: a child that ended is started again
    int restart_delay_secs = 1;               // -R
    int restart_count = -1;                   // -C; negative: no limit
    // Client modes.
    client_mode client = CLIENT_NONE;         // --status, --stop, --signal
    int client_signal = 0;                    // --signal: the signal for the child
    int stop_wait_secs = 0;                   // --wait; 0: not given (--stop waits 60 s)
    bool status_json = false;                 // --json: --status prints one JSON object
    // The command's environment and limits, each list in the order given.
    const char* env_settings[OPTION_REPEAT_MAX]; // --env, NAME=VALUE
    std::size_t env_setting_count = 0;
    const char* env_unsets[OPTION_REPEAT_MAX];   // --unset-env, NAME
    std::size_t env_unset_count = 0;
    const char* env_files[OPTION_REPEAT_MAX];    // --env-file, FILE or -FILE
    std::size_t env_file_count = 0;
    bool clear_env = false;                      // --clear-env
    resource_limit limits[OPTION_REPEAT_MAX];    // --limit
    std::size_t limit_count = 0;
    int command_umask = -1;                      // --umask; -1: the caller's
    bool change_niceness = false;                // --nice given
    int command_niceness = 0;                    // --nice, absolute
    const char* working_directory = nullptr;     // --chdir: the command's and the supervisor's
    const char* group = nullptr;                 // --group: the command's primary group (with -u)
    // Stopping for sure.
    int stop_timeout_secs = 0;                // --stop-timeout; 0: a stop waits for the child for ever
    int stop_signal = SIGTERM;                // --stop-signal: what a stop sends first
    kill_mode kill_scope = KILL_PROCESS;      // --kill-mode
    // Signals passed on to the child as they are, to its scope: the list
    // as given, and what the supervisor passes on once the other options
    // are known (the bare list by default in the foreground, none
    // detached); empty for the plain form.
    signal_list forward_list;                 // --forward-signals
    bool forward_given = false;               // --forward-signals was given, in any form
    signal_mask forwarded = 0;                // the signals passed on
    // Foreground, the start the caller can wait for, readiness and the
    // child's end with its supervisor.
    bool foreground = false;                  // --foreground: no detach
    int wait_start_secs = -1;                 // --wait-start: -1 not given; else how long the child must live
    int ready_fd = -1;                        // --ready-fd: the child's readiness descriptor; -1 none
    bool notify_socket = false;               // --notify-socket
    int ready_timeout_secs = 60;              // --ready-timeout
    int die_signal = 0;                       // --die-with-supervisor: 0 none
    int watchdog_secs = 0;                    // --watchdog: the longest silence of a ready child; 0 none
    // Listening sockets the supervisor holds for every run (--listen), the
    // command's descriptors 3 and up in this order. The parser keeps them in
    // storage of its own, touched only when there are any.
    const listen_address* listens = nullptr;
    std::size_t listen_count = 0;
    std::uint16_t listen_mode = 0666;         // --listen-mode: permission bits of a unix socket's file
    bool listen_mode_given = false;           // --listen-mode was given
    // Restart policy: which ends restart, growing delays, stable runs.
    restart_rule restart_on = RESTART_ALWAYS; // --restart-on
    end_status_set ok_statuses{{1}, 0};       // --ok-status, default 0
    end_status_set fatal_statuses;            // --fatal-status
    int backoff_max_secs = 0;                 // --backoff; 0: the delay stays fixed
    int stable_secs = 0;                      // --stable; 0: no run counts as stable
    bool policy_given = false;                // any of the five options above
    int restart_limit_count = 0;              // --restart-limit=N/SECS: at most N starts ...; 0 none
    int restart_limit_secs = 0;               // ... within any SECS seconds
    bool log_events = false;                  // --log-events
    // Logs people can read and keep. Stamps and tags go to the file and
    // standard output only: syslog stamps messages itself and tells the
    // streams apart by priority.
    bool stamp_lines = false;                 // --timestamp
    timestamp_form timestamp;                 // its form
    bool tag_streams = false;                 // --stream-tag: "out " and "err " in front of lines
    int stderr_priority = -1;                 // --stderr-priority; -1: standard error as -s
    bool split_streams = false;               // standard error on a pipe of its own (either option above)
    std::uint64_t rotate_size = 0;            // --rotate-size; 0: no rotation
    int rotate_keep = ROTATE_KEEP_DEFAULT;    // --rotate-keep
};

// The options of argv, then (unless a client mode was asked for) the
// command after them, its name the default title. Bad options, or none
// that asks for a client mode and no command, end the process with the
// documented status; -h ends it with 0.
sentrel_options parse_command_line(int argc, char** argv);

// Synopsis and help on standard error, then exit with status (-h, and
// after every usage error).
[[noreturn]] void print_usage(int status);

// The same on standard output, then exit with 0 (--help); 1 when it cannot
// be written.
[[noreturn]] void print_help();

// "sentrel VERSION" on standard output, then exit as print_help does.
[[noreturn]] void print_version();
