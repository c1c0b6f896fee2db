#include <cerrno>
#include <climits>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "host/log_socket.h"
#include "host/stream.h"
#include "supervise/relay.h"
#include "supervise/record.h"

// The complete chunks at the front of line_buffer go to every destination
// in use. A destination without room (a FIFO or pipe whose reader is slow,
// a full syslog receiver) keeps its place in them, and nothing more is read
// from the pipe until every destination has them all: the child then meets
// a full pipe, and the supervisor's loop goes on handling signals. With
// standard error on a pipe of its own the same holds for both pipes
// together: chunks of one stream are forwarded only once every destination
// has those of the other, so the two never mix within a line. Only the
// drain after the child's end has a time limit: a destination still without
// room then is given up, and the others get the rest of the drain.
//
// A write to the output file that fails costs the chunk it failed in, for
// the file only, with a warning. When such a failure leaves the file in the
// middle of a line (part of the chunk got in, as on a full disk), the next
// write to the file first ends that line with a newline, so a line written
// later never runs on from a torn one; until the newline gets in, nothing
// else is written.
//
// With marks (a stamp, a stream's tag) every line in the file and on
// standard output starts with its mark. A line there is ended with a
// newline before another line starts: the other stream's, or the next one
// after a last line the child left without newline. A long line goes on
// without a mark where its earlier piece ended; when another line came in
// between, its next piece starts a line of its own, with the same mark.
//
// Event lines of the supervisor's own go through the same destinations,
// each as one chunk of its own in the main pipe's buffer, so the rules of
// the relay (room, order, a torn line in the file) hold for them too. One is
// put in only while nothing is being forwarded and at a line boundary of the
// child's output: the start of an unfinished line still sits in the buffer
// behind the forwarded chunks, unwritten, so the event line goes in front of
// it and the line later reaches every destination whole. A line cut into
// chunks (longer than LINE_DATA_MAX) holds events back until its end
// arrives; one that the child never ended is closed with a newline first in
// the file and on standard output (syslog takes messages, not a byte
// stream). With stamps an event line is stamped when it is put in; it has
// no stream and so no tag.

namespace {

constexpr int IOV_COUNT = 1024; // pieces per write to the file, the host's limit

// One pipe as the relay sees it: the main one (both streams, or standard
// output alone when they are apart) or standard error's own.
struct channel {
    int index;              // 0 the main pipe, 1 standard error's
    char* buffer;
    std::size_t& length;
    relay_progress& p;
    line_marks& marks;
    int& read_fd;
    int priority;           // of its lines at syslog
};

channel channel_of(supervisor& state, int index)
{
    if (index == 0)
        return {0, state.line_buffer, state.line_length, state.relay, state.marks, state.run.pipe_read_fd,
                state.options.syslog_priority};
    error_stream& e = state.error_pipe;
    return {1, e.line_buffer, e.line_length, e.relay, e.marks, state.run.error_read_fd,
            state.options.stderr_priority >= 0 ? state.options.stderr_priority : state.options.syslog_priority};
}

int channel_count(const supervisor& state)
{
    return state.options.split_streams ? 2 : 1;
}

bool relays_to_stdout(const supervisor& state)
{
    return state.options.keep_stdio != 0 && !state.options.send_to_syslog && state.output_file_fd == -1;
}

bool marked(const supervisor& state)
{
    return state.options.stamp_lines || state.options.tag_streams;
}

// Chunks end after a newline, or after LINE_DATA_MAX bytes without one,
// counted from the start of the buffer, which always starts a chunk.

// The length of the chunk at bytes, of the length bytes that are complete.
std::size_t chunk_length(const char* bytes, std::size_t length)
{
    if (length > LINE_DATA_MAX)
        length = LINE_DATA_MAX;
    if (const void* newline = std::memchr(bytes, '\n', length))
        return static_cast<std::size_t>(static_cast<const char*>(newline) - bytes) + 1;
    return length;
}

// The end of the last complete chunk among the first length bytes.
std::size_t complete_chunks_end(const char* bytes, std::size_t length)
{
    const void* last_newline = memrchr(bytes, '\n', length);
    const std::size_t lines_end =
        last_newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(last_newline) - bytes) + 1 : 0;
    const std::size_t rest = length - lines_end;
    return lines_end + rest - rest % LINE_DATA_MAX;
}

// Whether the chunk at start goes on with a line an earlier piece began.
bool continues_line(const channel& c, std::size_t start)
{
    return start == 0 ? c.marks.first_continues : c.buffer[start - 1] != '\n';
}

// Which of the two marks the chunk at start takes.
int mark_of(const channel& c, std::size_t start)
{
    return start < c.marks.first_line_end ? 0 : 1;
}

void set_mark(supervisor& state, channel& c, int which, const timespec& when)
{
    char* out = c.marks.mark[which];
    std::size_t length = 0;
    if (state.options.stamp_lines)
        length = format_timestamp(state.options.timestamp, state.stamp_cache, when, out, TIMESTAMP_MAX);
    if (state.options.tag_streams) {
        std::memcpy(out + length, c.index == 0 ? "out " : "err ", 4);
        length += 4;
    }
    c.marks.mark_length[which] = length;
}

// The chunks at the front of the buffer are about to be forwarded after a
// read at read_at; notes which line each belongs to and what the bytes
// held back afterwards continue.
void begin_chunks(supervisor& state, channel& c, const timespec& read_at)
{
    relay_progress& p = c.p;
    p.length = complete_chunks_end(c.buffer, c.length);
    if (!marked(state))
        return;
    line_marks& m = c.marks;
    if (!m.open)
        m.begun = read_at;
    const void* newline = std::memchr(c.buffer, '\n', c.length);
    m.first_line_end =
        newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - c.buffer) + 1 : c.length;
    m.first_continues = m.cut;
    set_mark(state, c, 0, m.begun);
    set_mark(state, c, 1, read_at);
    m.open = true;
    if (p.length == 0)
        return;
    if (c.buffer[p.length - 1] == '\n') {
        m.cut = false;
        m.open = c.length > p.length;
        m.begun = read_at;
    } else {
        // Cut at LINE_DATA_MAX: what stays goes on with that line.
        m.cut = true;
        if (p.length - LINE_DATA_MAX >= m.first_line_end)
            m.begun = read_at;
    }
}

// The last bytes, a line without newline, are about to be forwarded.
void begin_last_chunk(supervisor& state, channel& c)
{
    c.p.length = c.length;
    if (!marked(state))
        return;
    line_marks& m = c.marks;
    m.first_line_end = c.length;
    m.first_continues = m.cut;
    set_mark(state, c, 0, m.begun);
    m.open = false;
    m.cut = false;
}

// The chunk that file_done is in is lost for the file: on to the next.
void skip_file_chunk(channel& c)
{
    relay_progress& p = c.p;
    std::size_t end = p.file_chunk + chunk_length(c.buffer + p.file_chunk, p.length - p.file_chunk);
    while (end <= p.file_done) {
        p.file_chunk = end;
        end += chunk_length(c.buffer + end, p.length - end);
    }
    p.file_chunk = end;
    p.file_done = end;
    p.file_mark_done = 0;
}

// A failed write costs the chunk it failed in; a line it tore is ended
// before anything else.
void file_write_failed(supervisor& state, channel& c)
{
    warn("write");
    state.relay.file_torn = state.relay.file_mid_line;
    skip_file_chunk(c);
}

// All chunks go to the file in one write, as they are. False while the file
// has no room.
bool forward_to_file_plain(supervisor& state, channel& c)
{
    relay_progress& p = c.p;
    relay_progress& file = state.relay; // the file's own state
    while (p.file_done < p.length) {
        const bool ending_torn_line = file.file_torn;
        const ssize_t count = ending_torn_line
                                  ? write(state.output_file_fd, "\n", 1)
                                  : write(state.output_file_fd, c.buffer + p.file_done, p.length - p.file_done);
        if (count > 0) {
            if (ending_torn_line) {
                file.file_torn = false;
                file.file_mid_line = false;
                continue;
            }
            p.file_done += static_cast<std::size_t>(count);
            file.file_mid_line = c.buffer[p.file_done - 1] != '\n';
            continue;
        }
        if (count == -1 && errno == EINTR)
            continue;
        if (count == -1 && errno == EAGAIN)
            return false;
        file_write_failed(state, c);
    }
    return true;
}

bool rotation_due(const supervisor& state, std::uint64_t size, std::size_t adding)
{
    return state.rotating && size > 0 && size + adding > state.rotate_at;
}

// The next write to the file, from file_done on, put together in
// file_stage: marks in front of the lines, the chunks themselves, up to a
// line that must wait for a rotation or what would not fit. The pieces are
// noted for a write that takes only part.
struct file_gather {
    int pieces = 0;          // of them noted
    std::size_t staged = 0;  // bytes in file_stage
    std::size_t end = 0;     // where in the chunks the stage ends (a chunk's end)
    bool mid_line = false;   // whether its last byte leaves the file inside a line
    bool rotate_now = false; // the first line must go to a new file
};

file_gather gather_for_file(supervisor& state, const channel& c, iovec* pieces, bool* is_mark)
{
    const relay_progress& p = c.p;
    const char* const buffer = c.buffer;
    char* const stage = state.file_stage;
    const std::size_t length = p.length;
    const std::uint64_t size = state.output_file_size;
    std::size_t mark_done = p.file_mark_done;
    std::size_t position = p.file_done;
    std::size_t chunk = p.file_chunk;
    file_gather g;
    g.mid_line = state.relay.file_mid_line;
    while (position < length && g.pieces + 2 <= IOV_COUNT) {
        const std::size_t end = chunk + chunk_length(buffer + chunk, length - chunk);
        const int which = mark_of(c, chunk);
        const std::size_t mark_length = c.marks.mark_length[which];
        if (g.pieces > 0 && g.staged + mark_length + (end - position) > FILE_STAGE_SIZE)
            break;
        if (position == chunk) {
            if (mark_done == 0 && !g.mid_line && rotation_due(state, size + g.staged, mark_length + end - chunk)) {
                g.rotate_now = g.pieces == 0;
                break;
            }
            if ((mark_done > 0 || !g.mid_line) && mark_done < mark_length) {
                const std::size_t part = mark_length - mark_done;
                std::memcpy(stage + g.staged, c.marks.mark[which] + mark_done, part);
                pieces[g.pieces] = {stage + g.staged, part};
                is_mark[g.pieces++] = true;
                g.staged += part;
            }
            mark_done = 0;
        }
        std::memcpy(stage + g.staged, buffer + position, end - position);
        pieces[g.pieces] = {stage + g.staged, end - position};
        is_mark[g.pieces++] = false;
        g.staged += end - position;
        g.mid_line = buffer[end - 1] != '\n';
        position = end;
        chunk = end;
    }
    g.end = position;
    return g;
}

// Takes count written bytes off the pieces gathered. Works on copies: the
// buffer's bytes may alias anything, so the fields would be reloaded at
// every step.
void file_took(supervisor& state, channel& c, const iovec* pieces, const bool* is_mark, std::size_t count)
{
    relay_progress& p = c.p;
    state.output_file_size += count;
    state.file_line_stream = c.index;
    std::size_t done = p.file_done;
    std::size_t chunk = p.file_chunk;
    std::size_t mark_done = p.file_mark_done;
    const std::size_t length = p.length;
    const char* const buffer = c.buffer;
    bool ended_inside = false;
    bool last_was_mark = false;
    for (int i = 0; count > 0; ++i) {
        const std::size_t taken = count < pieces[i].iov_len ? count : pieces[i].iov_len;
        count -= taken;
        last_was_mark = is_mark[i];
        if (is_mark[i]) {
            mark_done += taken;
            continue;
        }
        done += taken;
        // A piece ends where a chunk ends; only a write that stopped inside
        // one needs the chunk's start looked for.
        if (taken == pieces[i].iov_len) {
            chunk = done;
            mark_done = 0;
        } else {
            ended_inside = true;
        }
    }
    while (ended_inside && chunk < done) {
        const std::size_t end = chunk + chunk_length(buffer + chunk, length - chunk);
        if (end > done)
            break;
        chunk = end;
        mark_done = 0;
    }
    // The last byte the file took: of a mark, or of the line.
    state.relay.file_mid_line = last_was_mark || buffer[done - 1] != '\n';
    p.file_done = done;
    p.file_chunk = chunk;
    p.file_mark_done = mark_done;
}

// The newline that ends a line a failed write left unfinished in the file,
// before anything later goes in. False while the file has no room for it.
bool end_torn_line(supervisor& state, channel& c)
{
    const ssize_t count = write(state.output_file_fd, "\n", 1);
    if (count > 0) {
        state.relay.file_torn = false;
        state.relay.file_mid_line = false;
        state.output_file_size += 1;
    } else if (count == -1 && errno == EAGAIN) {
        return false;
    } else if (count != -1 || errno != EINTR) {
        file_write_failed(state, c);
    }
    return true;
}

// The chunks with their marks, and rotations between lines where they are
// due, in as few writes as the stage allows. False while the file has no
// room.
bool forward_to_file_marked(supervisor& state, channel& c)
{
    relay_progress& p = c.p;
    relay_progress& file = state.relay; // the file's own state
    while (p.file_done < p.length) {
        if (marked(state) && !file.file_torn && file.file_mid_line && p.file_done == p.file_chunk &&
            p.file_mark_done == 0 && !(continues_line(c, p.file_chunk) && state.file_line_stream == c.index))
            file.file_torn = true; // the line there is another's: end it first
        if (file.file_torn) {
            if (!end_torn_line(state, c))
                return false;
            continue;
        }
        iovec pieces[IOV_COUNT];
        bool is_mark[IOV_COUNT];
        const file_gather g = gather_for_file(state, c, pieces, is_mark);
        if (g.rotate_now) {
            rotate_output_file(state);
            continue;
        }
        const ssize_t count = write(state.output_file_fd, state.file_stage, g.staged);
        if (count == static_cast<ssize_t>(g.staged)) {
            p.file_done = p.file_chunk = g.end;
            p.file_mark_done = 0;
            file.file_mid_line = g.mid_line;
            state.output_file_size += g.staged;
            state.file_line_stream = c.index;
            continue;
        }
        if (count > 0) {
            file_took(state, c, pieces, is_mark, static_cast<std::size_t>(count));
            continue;
        }
        if (count == -1 && errno == EINTR)
            continue;
        if (count == -1 && errno == EAGAIN)
            return false;
        file_write_failed(state, c);
    }
    return true;
}

// How much of the bytes from file_done on to write before the next
// rotation, or 0 when the file must be rotated first. Whole lines as far as
// they fit; a line longer than the size alone in its file; a line the file
// is in the middle of is finished first.
std::size_t bytes_before_rotation(const supervisor& state, const channel& c)
{
    const relay_progress& p = c.p;
    const char* from = c.buffer + p.file_done;
    const std::size_t rest = p.length - p.file_done;
    if (!state.rotating || state.output_file_size + rest <= state.rotate_at)
        return rest;
    if (state.relay.file_mid_line || state.output_file_size == 0) {
        const void* newline = std::memchr(from, '\n', rest);
        return newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - from) + 1 : rest;
    }
    const std::uint64_t room = state.rotate_at > state.output_file_size ? state.rotate_at - state.output_file_size : 0;
    const void* last = memrchr(from, '\n', room < rest ? static_cast<std::size_t>(room) : rest);
    return last != nullptr ? static_cast<std::size_t>(static_cast<const char*>(last) - from) + 1 : 0;
}

// Without marks the chunks go to the file as they are, in one write up to
// the next rotation.
bool forward_to_file_rotating(supervisor& state, channel& c)
{
    relay_progress& p = c.p;
    relay_progress& file = state.relay; // the file's own state
    while (p.file_done < p.length) {
        if (file.file_torn) {
            if (!end_torn_line(state, c))
                return false;
            continue;
        }
        const std::size_t length = bytes_before_rotation(state, c);
        if (length == 0) {
            rotate_output_file(state);
            continue;
        }
        const ssize_t count = write(state.output_file_fd, c.buffer + p.file_done, length);
        if (count > 0) {
            p.file_done += static_cast<std::size_t>(count);
            state.output_file_size += static_cast<std::uint64_t>(count);
            file.file_mid_line = c.buffer[p.file_done - 1] != '\n';
            continue;
        }
        if (count == -1 && errno == EINTR)
            continue;
        if (count == -1 && errno == EAGAIN)
            return false;
        file_write_failed(state, c);
    }
    return true;
}

bool forward_to_file(supervisor& state, channel& c)
{
    if (marked(state))
        return forward_to_file_marked(state, c);
    if (state.rotating)
        return forward_to_file_rotating(state, c);
    return forward_to_file_plain(state, c);
}

// One message per chunk. False while the receiver has no room.
bool forward_to_log(channel& c)
{
    relay_progress& p = c.p;
    while (p.log_done < p.length) {
        const char* chunk = c.buffer + p.log_done;
        const std::size_t length = chunk_length(chunk, p.length - p.log_done);
        const int priority = p.event_priority >= 0 ? p.event_priority : c.priority;
        if (log_send(priority, chunk, length) == -1 && errno == EAGAIN)
            return false;
        p.log_done += length;
    }
    return true;
}

// Bytes to standard output; false while it has no room, true when they are
// through or the write failed (those bytes are lost for it).
bool stdout_write(supervisor& state, const char* bytes, std::size_t length, std::size_t* done)
{
    while (*done < length) {
        const ssize_t count = stream_write(state.stdout_fd, state.stdout_is_socket, bytes + *done, length - *done);
        if (count > 0) {
            *done += static_cast<std::size_t>(count);
            continue;
        }
        if (count == -1 && errno == EINTR)
            continue;
        if (count == -1 && errno == EAGAIN)
            return false;
        return true;
    }
    return true;
}

// The mark in front of the chunk at start, and the newline that ends
// another line first. False while standard output has no room.
bool stdout_mark(supervisor& state, channel& c, std::size_t start)
{
    relay_progress& p = c.p;
    const int which = mark_of(c, start);
    if (p.stdout_mark_done == 0) {
        if (state.stdout_mid_line && !(continues_line(c, start) && state.stdout_line_stream == c.index))
            state.stdout_owes_newline = true;
        if (state.stdout_owes_newline) {
            std::size_t done = 0;
            if (!stdout_write(state, "\n", 1, &done))
                return false;
            state.stdout_owes_newline = false;
            state.stdout_mid_line = false;
        }
        if (state.stdout_mid_line)
            return true; // a piece that goes on with its line
    }
    return stdout_write(state, c.marks.mark[which], c.marks.mark_length[which], &p.stdout_mark_done);
}

// One chunk at a time, cut at a zero byte as syslog cuts it. A reader that
// went away costs only these lines: SIGPIPE is ignored, so the write merely
// fails. False while the reader has no room.
bool forward_to_stdout(supervisor& state, channel& c)
{
    relay_progress& p = c.p;
    const bool with_marks = marked(state);
    while (p.stdout_newline_due) {
        const ssize_t count = stream_write(state.stdout_fd, state.stdout_is_socket, "\n", 1);
        if (count == -1 && errno == EINTR)
            continue;
        if (count == -1 && errno == EAGAIN)
            return false;
        p.stdout_newline_due = false; // written, or the reader is gone
        state.stdout_mid_line = false;
    }
    while (p.stdout_chunk < p.length) {
        const char* chunk = c.buffer + p.stdout_chunk;
        const std::size_t length = chunk_length(chunk, p.length - p.stdout_chunk);
        if (with_marks && p.stdout_done == p.stdout_chunk && !stdout_mark(state, c, p.stdout_chunk))
            return false;
        const std::size_t shown_end = p.stdout_chunk + strnlen(chunk, length);
        if (p.stdout_done < shown_end) {
            const ssize_t count = stream_write(state.stdout_fd, state.stdout_is_socket,
                                               c.buffer + p.stdout_done, shown_end - p.stdout_done);
            if (count > 0) {
                p.stdout_done += static_cast<std::size_t>(count);
                continue;
            }
            if (count == -1 && errno == EINTR)
                continue;
            if (count == -1 && errno == EAGAIN)
                return false;
        }
        p.stdout_chunk += length;
        p.stdout_done = p.stdout_chunk;
        p.stdout_mark_done = 0;
        state.stdout_mid_line = chunk[length - 1] != '\n';
        state.stdout_line_stream = c.index;
    }
    return true;
}

// Hands what is being forwarded to every destination from where each one
// stopped; once all have it, it leaves the buffer. False while one waits.
bool forward_chunks(supervisor& state, channel& c)
{
    relay_progress& p = c.p;
    const unsigned given_up = state.relay_given_up;
    unsigned waiting = 0;
    if (state.options.send_to_syslog && !(given_up & SINK_LOG) && !forward_to_log(c))
        waiting |= SINK_LOG;
    if (state.output_file_fd != -1 && !(given_up & SINK_FILE) && !forward_to_file(state, c))
        waiting |= SINK_FILE;
    if (relays_to_stdout(state) && !(given_up & SINK_STDOUT) && !forward_to_stdout(state, c))
        waiting |= SINK_STDOUT;
    p.waiting = waiting;
    if (waiting != 0)
        return false;
    if (p.event_priority < 0)
        p.line_open = c.buffer[p.length - 1] != '\n';
    p.event_priority = -1;
    c.length -= p.length;
    if (c.length > 0)
        std::memmove(c.buffer, c.buffer + p.length, c.length);
    p.length = 0;
    p.file_done = p.file_chunk = 0;
    p.log_done = 0;
    p.stdout_done = p.stdout_chunk = 0;
    p.file_mark_done = p.stdout_mark_done = 0;
    return true;
}

// The next event line, put in front of the main pipe's buffer as the chunk
// to forward; false when none can go now.
bool put_in_event(supervisor& state)
{
    channel c = channel_of(state, 0);
    relay_progress& p = c.p;
    if (state.event_lines_length == 0)
        return false;
    // Either pipe may be inside a line: one still coming (cut into chunks,
    // or held back unfinished) holds the event back; one the child left
    // unfinished for good is closed first, wherever it was written last.
    bool closes_line = false;
    for (int index = 0; index < channel_count(state); ++index) {
        const relay_progress& q = channel_of(state, index).p;
        if (q.length != 0 || (q.line_open && !q.output_complete))
            return false;
        closes_line = closes_line || q.line_open;
    }
    const char* line = state.event_lines + 1;
    const auto* newline = static_cast<const char*>(std::memchr(line, '\n', state.event_lines_length - 1));
    const std::size_t length = static_cast<std::size_t>(newline - line) + 1;
    if (c.length + length > LINE_BUFFER_SIZE - 1)
        return false;
    if (closes_line) {
        if (state.output_file_fd != -1 && state.relay.file_mid_line)
            state.relay.file_torn = true;
        if (relays_to_stdout(state) && state.stdout_mid_line)
            p.stdout_newline_due = true;
        for (int index = 0; index < channel_count(state); ++index)
            channel_of(state, index).p.line_open = false;
    }
    std::memmove(c.buffer + length, c.buffer, c.length);
    std::memcpy(c.buffer, line, length);
    c.length += length;
    p.length = length;
    p.event_priority = static_cast<unsigned char>(state.event_lines[0]);
    state.event_lines_length -= length + 1;
    std::memmove(state.event_lines, newline + 1, state.event_lines_length);
    if (marked(state)) {
        line_marks& m = c.marks;
        m.first_line_end = length;
        m.first_continues = false;
        m.mark_length[0] = 0;
        if (state.options.stamp_lines) {
            timespec now{};
            (void)clock_gettime(CLOCK_REALTIME, &now); // cannot fail with a valid clock
            m.mark_length[0] =
                format_timestamp(state.options.timestamp, state.stamp_cache, now, m.mark[0], TIMESTAMP_MAX);
        }
    }
    return true;
}

bool forward_events(supervisor& state)
{
    channel c = channel_of(state, 0);
    while (put_in_event(state))
        if (!forward_chunks(state, c))
            return false;
    return c.p.length == 0;
}

bool forward(supervisor& state, channel& c)
{
    return forward_chunks(state, c) && forward_events(state);
}

// Forwards everything held, a last line without newline too.
bool forward_held_bytes(supervisor& state, channel& c)
{
    c.p.output_complete = true;
    if (c.p.length == 0)
        begin_last_chunk(state, c);
    return c.p.length == 0 ? forward_events(state) : forward(state, c);
}

// What waits, of whichever pipe it is, then the event lines; true when
// nothing waits.
bool resume_all(supervisor& state)
{
    for (int index = 0; index < channel_count(state); ++index) {
        channel c = channel_of(state, index);
        if (c.p.length > 0 && !forward_chunks(state, c))
            return false;
    }
    return forward_events(state);
}

// One read of at most max_bytes, no more than the buffer has room for;
// forwards every chunk it completes. Only while nothing waits. Returns the
// read's result.
ssize_t read_and_forward(supervisor& state, channel& c, std::size_t max_bytes)
{
    std::size_t room = LINE_BUFFER_SIZE - 1 - c.length;
    if (max_bytes < room)
        room = max_bytes;
    const ssize_t count = read(c.read_fd, c.buffer + c.length, room);
    if (count <= 0)
        return count;

    timespec read_at{};
    // Cannot fail with a valid clock and address.
    if (state.options.stamp_lines)
        (void)clock_gettime(CLOCK_REALTIME, &read_at);
    c.length += static_cast<std::size_t>(count);
    c.buffer[LINE_BUFFER_SIZE - 1] = '\0';
    c.p.output_complete = false;
    begin_chunks(state, c, read_at);
    if (c.p.length > 0)
        (void)forward(state, c); // what waits is taken up by relay_resume
    return count;
}

std::size_t done_at(const relay_progress& p, unsigned sink)
{
    return sink == SINK_FILE ? p.file_done : sink == SINK_LOG ? p.log_done : p.stdout_done;
}

bool relay_channel_output(supervisor& state, int index)
{
    if (!resume_all(state))
        return true;
    channel c = channel_of(state, index);
    const ssize_t count = read_and_forward(state, c, LINE_BUFFER_SIZE);
    if (count > 0)
        return true;
    if (count == 0) {
        (void)forward_held_bytes(state, c);
        return false;
    }
    if (errno == EINTR)
        return true;
    warn("read");
    return false;
}

void begin_channel_drain(channel& c)
{
    // Everything the reaped child wrote is in the pipe already. A process it
    // left behind may still hold the write end, so take only what is there
    // now, without blocking, and treat the rest as after the child's end.
    int pending = 0;
    if (ioctl(c.read_fd, FIONREAD, &pending) == -1) {
        warn("ioctl");
        pending = 0;
    }
    if (set_nonblocking(c.read_fd) == -1) {
        warn("fcntl");
        pending = 0;
    }
    c.p.drain_left = static_cast<std::size_t>(pending);
}

bool drain_channel(supervisor& state, int index)
{
    channel c = channel_of(state, index);
    relay_progress& p = c.p;
    for (;;) {
        if (!resume_all(state))
            return false;
        if (p.drain_left == 0)
            break;
        const ssize_t count = read_and_forward(state, c, p.drain_left);
        if (count > 0) {
            p.drain_left -= static_cast<std::size_t>(count);
            continue;
        }
        if (count == -1 && errno == EINTR)
            continue;
        if (count == -1 && errno != EAGAIN) {
            // As after any read error, what is held waits for the next run.
            warn("read");
            p.drain_left = 0;
            return true;
        }
        p.drain_left = 0;
    }
    // The child's output is all in: a last line without newline goes now.
    return forward_held_bytes(state, c);
}

} // namespace

bool relay_resume(supervisor& state)
{
    return resume_all(state);
}

void relay_event(supervisor& state, int priority, const char* line, std::size_t length)
{
    if (state.event_lines_length + 1 + length > EVENT_LINES_SIZE) {
        warnx("no room for an event line: %.*s", static_cast<int>(length - 1), line);
        return;
    }
    state.event_lines[state.event_lines_length] = static_cast<char>(priority);
    std::memcpy(state.event_lines + state.event_lines_length + 1, line, length);
    state.event_lines_length += 1 + length;
    (void)relay_resume(state); // what has to wait is taken up when the relay moves on
}

unsigned relay_waiting(const supervisor& state)
{
    return state.relay.waiting | (state.options.split_streams ? state.error_pipe.relay.waiting : 0u);
}

int relay_sink_fd(const supervisor& state, unsigned sink)
{
    if (sink == SINK_FILE)
        return state.output_file_fd;
    if (sink == SINK_LOG)
        return log_fd();
    return state.stdout_fd;
}

void relay_drop(supervisor& state)
{
    struct {
        unsigned sink;
        const char* name;
    } const sinks[] = {{SINK_LOG, "syslog"}, {SINK_FILE, "the output file"}, {SINK_STDOUT, "standard output"}};
    relay_progress& file = state.relay; // the file's own state
    // Each round gives up at least one destination more; once all are
    // given up the drain merely reads what is left.
    unsigned waiting = relay_waiting(state);
    while (waiting != 0) {
        for (const auto& sink : sinks) {
            if (!(waiting & sink.sink))
                continue;
            // What it lacks of the chunks being forwarded, what is held
            // behind them and what the drain has yet to read.
            std::size_t missed = 0;
            for (int index = 0; index < channel_count(state); ++index) {
                channel c = channel_of(state, index);
                missed += c.length - (c.p.length > 0 ? done_at(c.p, sink.sink) : 0) + c.p.drain_left;
                c.p.waiting &= ~sink.sink;
            }
            warnx("%s does not drain: %zu bytes of output dropped", sink.name, missed);
        }
        // A line torn here is ended before anything later, as after a failure.
        if (waiting & SINK_FILE)
            file.file_torn = file.file_mid_line;
        state.relay_given_up |= waiting;
        // A drain that stops waits for a destination not given up yet.
        waiting = drain_output(state) ? 0 : relay_waiting(state) & ~state.relay_given_up;
    }
    state.relay_given_up = 0;
    const bool mid_line = file.file_mid_line;
    const bool torn = file.file_torn;
    for (int index = 0; index < channel_count(state); ++index) {
        channel c = channel_of(state, index);
        c.length = 0;
        c.p = relay_progress{};
        c.marks.open = false;
        c.marks.cut = false;
    }
    file.file_mid_line = mid_line;
    file.file_torn = torn;
}

bool relay_output(supervisor& state)
{
    return relay_channel_output(state, 0);
}

bool relay_error_output(supervisor& state)
{
    return relay_channel_output(state, 1);
}

void begin_drain(supervisor& state)
{
    for (int index = 0; index < channel_count(state); ++index) {
        channel c = channel_of(state, index);
        if (c.read_fd >= 0)
            begin_channel_drain(c);
    }
}

bool drain_output(supervisor& state)
{
    for (int index = 0; index < channel_count(state); ++index)
        if (!drain_channel(state, index))
            return false;
    return true;
}
