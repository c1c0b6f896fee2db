// Run state and command line: the one record every operation works on.
#pragma once

#include <cstddef>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "supervise/timestamp.h"

struct pidfh;

constexpr std::size_t LINE_DATA_MAX = 4095;     // longest chunk the relay forwards
constexpr std::size_t LINE_BUFFER_SIZE = 65536; // relay buffer: one read, last byte always 0

enum run_phase : std::int32_t {
    PHASE_DIRECT = 0,     // no supervision: the detached process becomes the command
    PHASE_RUNNING = 1,    // a supervised child runs (or is about to)
    PHASE_STOPPING = 2,   // SIGTERM arrived; the child has been asked to stop
    PHASE_CHILD_GONE = 3, // the child ended or could not be forked
};

// How far each destination got through the chunks being forwarded, the
// complete chunks at the front of line_buffer: one that had no room takes up
// where it stopped, and nothing more is read until all have them.
struct relay_progress {
    std::size_t length = 0;       // bytes being forwarded; 0 when nothing waits
    std::size_t file_done = 0;    // of them in the output file
    std::size_t file_chunk = 0;   // start of the chunk file_done is in
    std::size_t log_done = 0;     // of them sent to syslog, whole chunks
    std::size_t stdout_done = 0;  // of them written to standard output
    std::size_t stdout_chunk = 0; // start of the chunk stdout_done is in
    std::size_t drain_left = 0;   // bytes the drain still takes from the pipe
    unsigned waiting = 0;         // destinations without room (SINK_* of the relay)
    bool file_mid_line = false;   // the last byte the file took is not a newline
    bool file_torn = false;       // a failed write left the file in the middle of a line
    std::size_t file_mark_done = 0;   // of the mark in front of the chunk at file_done, in the file
    std::size_t stdout_mark_done = 0; // likewise on standard output
};

constexpr std::size_t LINE_MARK_MAX = TIMESTAMP_MAX + 8; // a stamp and a stream's tag
constexpr std::size_t FILE_STAGE_SIZE = 131072;          // marked lines put together for one write

// What goes in front of the lines of one stream in the file and on standard
// output (--timestamp, --stream-tag). A line is stamped with the time its
// first byte was read, and every piece of a line cut at LINE_DATA_MAX with
// the same. While chunks are forwarded, those that belong to the line begun
// before the last read take the first mark, all others the second.
struct line_marks {
    bool open = false;              // the next byte read continues a line begun earlier
    timespec begun{};               // when that line's first byte was read
    bool cut = false;               // the last chunk forwarded was cut: the next goes on with its line
    std::size_t first_line_end = 0; // in the chunks being forwarded: where that line ends
    bool first_continues = false;   // their first goes on with a line an earlier piece began
    char mark[2][LINE_MARK_MAX];    // that line's mark, then the mark of the last read
    std::size_t mark_length[2] = {0, 0};
};

// Standard error on a pipe of its own (--stderr-priority, --stream-tag),
// relayed as line_buffer ... pipe_write_fd relay the main pipe.
struct error_stream {
    char line_buffer[LINE_BUFFER_SIZE]; // uninitialised, as the main one
    std::size_t line_length = 0;
    relay_progress relay;
    line_marks marks;
    int pipe_read_fd = -1;
    int pipe_write_fd = -1;
};

// What the supervision loop waits for besides signals.
struct loop_watches {
    bool pipe = false;      // a read watch on pipe_read_fd
    bool error_pipe = false; // a read watch on error_pipe.pipe_read_fd
    unsigned sinks = 0;     // destinations with a write watch (SINK_*)
    bool draining = false;  // the child was reaped; what it left is being relayed
    bool drain_timer = false; // the drain's time limit runs
    bool delay = false;     // the restart delay runs
};

// An invocation that talks to a running supervisor through its pidfiles
// instead of starting anything.
enum client_mode : std::int32_t {
    CLIENT_NONE = 0,   // start the command (every invocation without a client option)
    CLIENT_STATUS = 1, // --status: report whether the supervisor of -P runs
    CLIENT_STOP = 2,   // --stop: ask it to stop and wait for its end
    CLIENT_SIGNAL = 3, // --signal: send a signal to its child
};

// Configuration and run-time state. Descriptors are -1 when nothing is open,
// handles null when no pidfile is held; strings point into the argument
// vector or at the built-in tag, so the record owns no string memory.
struct run_state {
    // Bytes read from the child. Between reads it holds at most the start of
    // one unfinished line (under LINE_DATA_MAX bytes); a read may fill the
    // rest, as much as a full pipe holds. Left uninitialised: pages of it
    // that output never reaches cost an idle supervisor nothing.
    char line_buffer[LINE_BUFFER_SIZE];
    std::size_t line_length = 0;               // bytes held in line_buffer
    char** command_argv = nullptr;             // command and its arguments, null-terminated
    const char* child_pidfile = nullptr;       // -p
    const char* supervisor_pidfile = nullptr;  // -P
    const char* output_file = nullptr;         // -o
    const char* syslog_tag = "sentrel";        // -T
    const char* title = nullptr;               // -t, else the command's name
    const char* user = nullptr;                // -u
    pidfh* supervisor_pidfile_handle = nullptr; // open, locked supervisor pidfile
    pidfh* child_pidfile_handle = nullptr;     // open, locked child pidfile
    run_phase phase = PHASE_DIRECT;
    pid_t child_pid = 0;                       // 0 before the first fork, -1 once reaped or unforked
    int pipe_read_fd = -1;                     // supervisor's end of the output pipe
    int pipe_write_fd = -1;                    // child's end of the output pipe
    int keep_directory = 1;                    // 0 with -c: detach into /
    int event_queue_fd = -1;
    int restart_delay_secs = 1;                // -R
    int output_mask = 3;                       // -m: 1 standard output, 2 standard error
    int syslog_priority = 5;                   // -s, LOG_NOTICE
    int syslog_facility = 24;                  // -l, LOG_DAEMON
    int keep_stdio = 1;                        // 0 with -f: standard streams on /dev/null
    int output_file_fd = -1;
    std::uint16_t output_file_mode = 0600;     // -M
    bool restart_child = false;                // -r, -R; cleared by SIGTERM and the limit
    bool send_to_syslog = false;               // -S, -T, -l, -s
    bool reopen_on_sighup = false;             // -H
    int restart_count = -1;                    // -C; negative: no limit
    int restarts_done = 0;                     // restart decisions taken under a limit
    // Directory a relative -o path is resolved against when re-opened after
    // -c moved the process to /; -1 when the working directory serves.
    int output_dir_fd = -1;
    // Our end of the connection the invoking process waits on before it exits;
    // -1 once the caller has been let go.
    int caller_report_fd = -1;
    client_mode client = CLIENT_NONE;          // --status, --stop, --signal
    int client_signal = 0;                     // --signal: the signal for the child
    int stop_wait_secs = 0;                    // --wait; 0: not given (--stop waits 60 s)
    // What sentrel was started with, given back to every command it runs.
    sigset_t original_signal_mask;
    struct sigaction inherited_sigpipe;
    struct sigaction inherited_sigchld;
    // Where lines relayed to standard output are written: a descriptor of
    // the supervisor's own that never blocks, or 1 itself when writes to it
    // cannot wait; a socket is sent to instead.
    int stdout_fd = 1;
    bool stdout_is_socket = false;
    relay_progress relay;
    loop_watches watches;

    // Logs people can read and keep. Stamps and tags go to the file and
    // standard output only: syslog stamps messages itself and tells the
    // streams apart by priority.
    bool stamp_lines = false;                  // --timestamp
    timestamp_form timestamp;                  // its form
    bool tag_streams = false;                  // --stream-tag: "out " and "err " in front of lines
    int stderr_priority = -1;                  // --stderr-priority; -1: standard error as -s
    bool split_streams = false;                // standard error on error_pipe (either option above)
    line_marks marks;                          // of the stream on pipe_read_fd
    error_stream error_pipe;
    int file_line_stream = 0;                  // stream whose line the file is in (0 main, 1 error)
    int stdout_line_stream = 0;                // likewise on standard output
    bool stdout_mid_line = false;              // the last chunk on standard output did not end a line
    bool stdout_owes_newline = false;          // another stream's line is to be ended there first
    std::uint64_t rotate_size = 0;             // --rotate-size; 0: no rotation
    int rotate_keep = 10;                      // --rotate-keep
    bool rotating = false;                     // the output file is a regular file: rotation applies
    std::uint64_t output_file_size = 0;        // bytes in it, as far as this process knows
    std::uint64_t rotate_at = 0;               // size past which the next line rotates it
    // Marks and lines put together, so that one write takes many short
    // lines; uninitialised, as line_buffer.
    char file_stage[FILE_STAGE_SIZE];
};

// Fills the record from the options; leaves optind at the command.
// Bad options end the process with the documented status.
void parse_command_line(int argc, char** argv, run_state& state);

// Synopsis and help on standard error, then exit with status.
[[noreturn]] void print_usage(int status);

struct syslog_name {
    const char* name; // null in the end marker
    int code;         // -1 in the end marker
};
extern const syslog_name syslog_facility_names[];
extern const syslog_name syslog_priority_names[];

// Code of the first row whose name equals name exactly, or -1.
int lookup_syslog_name(const char* name, const syslog_name* table);
