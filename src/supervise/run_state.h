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
#include "supervise/timestamp.h"

struct pidfh;

constexpr std::size_t LINE_DATA_MAX = 4095;     // longest chunk the relay forwards
constexpr std::size_t LINE_BUFFER_SIZE = 65536; // relay buffer: one read, last byte always 0

enum run_phase : std::int32_t {
    PHASE_DIRECT = 0,     // no run yet (the plain form never has one: the detached process becomes the command)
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
    // Event lines share the destinations with the child's output.
    int event_priority = -1;      // syslog priority of an event line being forwarded; -1: child output
    bool line_open = false;       // the child's last forwarded chunk did not end its line
    bool output_complete = false; // the pipe has ended: an open line stays open for good
    bool stdout_newline_due = false; // an event line ends standard output's open line first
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
    uid_t notify_uid = 0;     // who besides root is believed on it, and owns its directory
    int notify_dir_fd = -1;   // that directory, through which the socket is removed; -1 none
    long refused_count = 0;   // refused notifications not warned about yet
    long refused_sender = 0;  // uid of the last one's sender; -1 when the kernel named none
    bool refused_timer = false; // the warning pause runs (REFUSED_TIMER)
    pid_t supervisor_pid = 0; // the child's parent, checked after the death signal is set
    char notify_dir[256] = {};  // directory of the notify socket; empty none
    char notify_path[280] = {}; // the socket itself
    const char* manager_socket = nullptr; // NOTIFY_SOCKET sentrel itself was given (foreground)
    bool alive_timer = false; // the --wait-start seconds run
    bool ready_timer = false; // the --ready-timeout runs
    std::size_t report_length = 0; // bytes of report_text
    char report_text[512] = {};    // what the child reported before it ended
};

// Supervisor event lines (--log-events) not yet handed to the relay: each
// is one priority byte, then the text with its newline.
constexpr std::size_t EVENT_LINES_SIZE = 2048;
constexpr std::size_t EVENT_LINE_MAX = 512; // longest event line, newline included

// Run-time state. Descriptors are -1 when nothing is open, handles null
// when no pidfile is held.
struct run_state {
    explicit run_state(const sentrel_options& given) : options(given) {}

    const sentrel_options& options;            // the command line, as parsed
    // Bytes read from the child. Between reads it holds at most the start of
    // one unfinished line (under LINE_DATA_MAX bytes); a read may fill the
    // rest, as much as a full pipe holds. Left uninitialised: pages of it
    // that output never reaches cost an idle supervisor nothing.
    char line_buffer[LINE_BUFFER_SIZE];
    std::size_t line_length = 0;               // bytes held in line_buffer
    pidfh* supervisor_pidfile_handle = nullptr; // open, locked supervisor pidfile
    pidfh* child_pidfile_handle = nullptr;     // open, locked child pidfile
    run_phase phase = PHASE_DIRECT;
    pid_t child_pid = 0;                       // 0 before the first fork, -1 once reaped or unforked
    int pipe_read_fd = -1;                     // supervisor's end of the output pipe
    int pipe_write_fd = -1;                    // child's end of the output pipe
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
    // Where lines relayed to standard output are written: a descriptor of
    // the supervisor's own that never blocks, or 1 itself when writes to it
    // cannot wait; a socket is sent to instead.
    int stdout_fd = 1;
    // The standard error the supervisor was started with, kept (close-on-exec)
    // for the commands while its own warnings go through a description that
    // never waits; -1 when standard error is used as it is.
    int inherited_stderr_fd = -1;
    bool stdout_is_socket = false;
    relay_progress relay;
    unsigned relay_given_up = 0; // destinations the drain gave up on (SINK_*): skipped until it ends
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
    char event_lines[EVENT_LINES_SIZE];        // event lines waiting for the relay
    std::size_t event_lines_length = 0;
    // Logs people can read and keep: stamps, tags, the second stream,
    // rotation.
    timestamp_cache stamp_cache;               // of options.timestamp
    line_marks marks;                          // of the stream on pipe_read_fd
    error_stream error_pipe;
    int file_line_stream = 0;                  // stream whose line the file is in (0 main, 1 error)
    int stdout_line_stream = 0;                // likewise on standard output
    bool stdout_mid_line = false;              // the last chunk on standard output did not end a line
    bool stdout_owes_newline = false;          // another stream's line is to be ended there first
    bool rotating = false;                     // the output file is a regular file: rotation applies
    std::uint64_t output_file_size = 0;        // bytes in it, as far as this process knows
    std::uint64_t rotate_at = 0;               // size past which the next line rotates it
    // Marks and lines put together, so that one write takes many short
    // lines; uninitialised, as line_buffer.
    char file_stage[FILE_STAGE_SIZE];
};
