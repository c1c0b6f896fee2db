// Supervision: relay of the child's output, the per-run cycle, restarts.
#pragma once

#include <cstddef>

#include "config/config.h"

// One read from pipe_read_fd; forwards every complete line it completes.
// False at end of file or on a read error other than EINTR.
bool relay_output(run_state& state);

// Forwards the first length bytes of line_buffer to syslog, the output file
// and, when neither is in use and the streams were kept, standard output.
void emit_chunk(run_state& state, std::size_t length);

// After the child was reaped: relays what the pipe holds now, without
// waiting for writers that outlived the child, and flushes a last line.
void drain_output(run_state& state);

// Event queue, signal watches, then one run after another. Never returns.
[[noreturn]] void supervise(run_state& state);

// Opens output_file again; on success replaces output_file_fd, on failure
// warns and keeps writing to the file already open.
void reopen_output_file(run_state& state);

// After a run: clears the child pidfile, waits the delay, applies the limit,
// and returns only when the next run is to start. child_existed is false
// after a failed fork.
void restart_decision(run_state& state, bool child_existed);

// Waits restart_delay_secs on the queue, honouring SIGHUP and SIGTERM.
void wait_restart_delay(run_state& state);
