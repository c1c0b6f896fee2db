// The supervisor: its one record, holding the options it only reads and one
// sub-record per concern, each written by the one file its name says (the
// hand-over by start-up and the end), and supervise(), the loop over every
// event until the supervisor ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "options/options.h"
#include "supervise/end.h"
#include "supervise/hand_over.h"
#include "supervise/relay.h"
#include "supervise/restart.h"
#include "supervise/run.h"
#include "supervise/start_watch.h"
#include "supervise/stop.h"
#include "supervise/watches.h"

struct supervisor {
    explicit supervisor(const sentrel_options& given) : options(given) {}

    const sentrel_options& options; // the command line, as parsed
    hand_over held;                 // what start-up acquired (start_up.cpp, end.cpp)
    loop_watches watches;           // the queue and what it watches (watches.cpp)
    run_record run;                 // the child, its pipes, the run's phase and timings (run.cpp)
    stop_record stop;               // how far a stop got (stop.cpp)
    start_record start;             // the start and readiness (start_watch.cpp)
    restart_record restart;         // the restart policy's counters (restart.cpp)
    ending end;                     // the status the supervisor ends with (end.cpp)

    // The relay's (relay.cpp, rotate_output.cpp).
    // Bytes read from the child. Between reads it holds at most the start of
    // one unfinished line (under LINE_DATA_MAX bytes); a read may fill the
    // rest, as much as a full pipe holds. Left uninitialised: pages of it
    // that output never reaches cost an idle supervisor nothing.
    char line_buffer[LINE_BUFFER_SIZE];
    std::size_t line_length = 0;               // bytes held in line_buffer
    int output_file_fd = -1;                   // the output file; -1 none
    // Where lines relayed to standard output are written: a descriptor of
    // the supervisor's own that never blocks, or 1 itself when writes to it
    // cannot wait; a socket is sent to instead.
    int stdout_fd = 1;
    bool stdout_is_socket = false;
    relay_progress relay;
    unsigned relay_given_up = 0; // destinations the drain gave up on (SINK_*): skipped until it ends
    char event_lines[EVENT_LINES_SIZE];        // event lines waiting for the relay
    std::size_t event_lines_length = 0;
    // Logs people can read and keep: stamps, tags, the second stream,
    // rotation.
    timestamp_cache stamp_cache;               // of options.timestamp
    line_marks marks;                          // of the stream on the run's pipe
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

// Supervises the command of options with what start-up acquired: the event
// queue and its signal watches, then one run after another, until the
// supervisor ends. The record lives in static storage: its buffers are too
// large for a small stack, and pages of them never touched cost nothing.
[[noreturn]] void supervise(const sentrel_options& options, const hand_over& held);
