/*
 * Keeps one kqueue and a record of what is registered in it, so that the loop can state what it
 * wants and only real differences reach the kernel. Requests become kevent changes in
 * change_watch; reports come back through timer_fired, read_watch_dropped and room_reported, which
 * bring the record in line with what the queue has already dropped. follow_relay then compares the
 * record with the sinks that wait, and pauses or resumes the pipes. The queue must be open first,
 * and watches must go while the run and the relay still name the old descriptors.
 */
#include "supervise/watches.h"

#include "host/event_queue.h"
#include "host/log_socket.h"
#include "supervise/end.h"
#include "supervise/record.h"
#include "supervise/relay.h"

namespace {

constexpr unsigned all_sinks[] = {SINK_FILE, SINK_LOG, SINK_STDOUT};

// One bit per timer identifier: STOP_TIMER (2) gives 4 and ALIVE_TIMER (3) gives 8, so with both
// armed timers holds 12.
unsigned timer_bit(std::uintptr_t timer)
{
    return 1u << timer;
}

void watch_read_end(supervisor& s, int fd, pipe_watch& watch, bool watched)
{
    // A pipe that hung up is refused even when watched is true, until forget_pipes resets its
    // state.
    if (fd < 0 || watch == PIPE_HUNG_UP || (watch == PIPE_WATCHED) == watched)
        return;
    change_watch(s, watched ? WATCH_READ : UNWATCH_READ, static_cast<std::uintptr_t>(fd));
    watch = watched ? PIPE_WATCHED : PIPE_UNWATCHED;
}

} // namespace

void open_queue(supervisor& s)
{
    s.watches.queue_fd = kqueuex(KQUEUE_CLOEXEC);
    if (s.watches.queue_fd == -1)
        fail_and_exit(s, "kqueue");
}

void change_watch(supervisor& s, watch_change change, std::uintptr_t ident, std::int64_t delay)
{
    event_record record;
    record.ident = ident;
    switch (change) {
    case WATCH_SIGNAL:
        record.filter = EVFILT_SIGNAL;
        record.flags = EV_ADD;
        break;
    case WATCH_READ:
    case UNWATCH_READ:
        record.filter = EVFILT_READ;
        record.flags = change == WATCH_READ ? EV_ADD : EV_DELETE;
        // Every reader here reads what there is; none needs the count.
        record.fflags = NOTE_NO_COUNT;
        break;
    case WATCH_ROOM:
    case UNWATCH_ROOM:
        record.filter = EVFILT_WRITE;
        record.flags = change == WATCH_ROOM ? EV_ADD | EV_ONESHOT : EV_DELETE;
        break;
    case WATCH_PROCESS_END:
    case UNWATCH_PROCESS_END:
        record.filter = EVFILT_PROCDESC;
        record.flags = change == WATCH_PROCESS_END ? EV_ADD | EV_ONESHOT : EV_DELETE;
        break;
    case ARM_TIMER:
    case ARM_TIMER_MS:
        record.filter = EVFILT_TIMER;
        record.flags = EV_ADD | EV_ONESHOT;
        record.fflags = change == ARM_TIMER ? NOTE_SECONDS : 0;
        record.data = delay;
        break;
    case DISARM_TIMER:
        if (!timer_armed(s.watches, ident))
            return;
        record.filter = EVFILT_TIMER;
        record.flags = EV_DELETE;
        // Cleared before the kevent call, so if the timer has already fired and the removal finds
        // nothing, timer_fired still rejects the late report.
        s.watches.timers &= ~timer_bit(ident);
        break;
    }
    if (kevent(s.watches.queue_fd, &record, 1, nullptr, 0, nullptr) == -1) {
        // A removal fails only for a watch the queue dropped itself.
        if (record.flags & EV_DELETE)
            return;
        fail_and_exit(s, record.filter == EVFILT_TIMER ? "failed to register timer" : "failed to register kevent");
    }
    // Marked only once the queue has accepted the timer; arming it again leaves the bit set.
    if (change == ARM_TIMER || change == ARM_TIMER_MS)
        s.watches.timers |= timer_bit(ident);
}

bool timer_armed(const loop_watches& watches, std::uintptr_t timer)
{
    return (watches.timers & timer_bit(timer)) != 0;
}

bool timer_fired(loop_watches& watches, std::uintptr_t timer)
{
    if (!timer_armed(watches, timer))
        return false;
    watches.timers &= ~timer_bit(timer);
    return true;
}

void watch_pipes(supervisor& s, bool watched)
{
    watch_read_end(s, s.run.pipe_read_fd, s.watches.pipe, watched);
    watch_read_end(s, s.run.error_read_fd, s.watches.error_pipe, watched);
}

void forget_pipes(supervisor& s)
{
    watch_pipes(s, false);
    // watch_pipes leaves PIPE_HUNG_UP as it is, so without this reset the next run's pipe would
    // never be watched.
    s.watches.pipe = PIPE_UNWATCHED;
    s.watches.error_pipe = PIPE_UNWATCHED;
}

void read_watch_dropped(supervisor& s, int fd)
{
    if (fd == s.run.pipe_read_fd)
        s.watches.pipe = PIPE_HUNG_UP;
    else if (fd == s.run.error_read_fd)
        s.watches.error_pipe = PIPE_HUNG_UP;
}

void room_reported(supervisor& s, int fd)
{
    // No stop at the first match: sinks that share a descriptor share its one watch, so one report
    // clears them all.
    for (const unsigned sink : all_sinks)
        if ((s.watches.sinks & sink) && relay_sink_fd(s, sink) == fd)
            s.watches.sinks &= ~sink;
}

void unwatch_sink(supervisor& s, unsigned sink)
{
    if (!(s.watches.sinks & sink))
        return;
    change_watch(s, UNWATCH_ROOM, static_cast<std::uintptr_t>(relay_sink_fd(s, sink)));
    s.watches.sinks &= ~sink;
}

void follow_relay(supervisor& s)
{
    // A send that connected to syslog anew closed the descriptor that was
    // watched, and its watch went with it: the wait goes on at the new one.
    if ((s.watches.sinks & SINK_LOG) && s.watches.log_connection != log_connection())
        s.watches.sinks &= ~SINK_LOG;
    const unsigned waiting = relay_waiting(s);
    for (const unsigned sink : all_sinks) {
        if (!(waiting & sink) || (s.watches.sinks & sink))
            continue;
        const int fd = relay_sink_fd(s, sink);
        // The sink's bit stays clear, so the next call tries again.
        if (fd < 0)
            continue;
        change_watch(s, WATCH_ROOM, static_cast<std::uintptr_t>(fd));
        s.watches.sinks |= sink;
        if (sink == SINK_LOG)
            s.watches.log_connection = log_connection();
    }
    // During the drain the pipes' watches stay as they are.
    if (s.run.phase != RUN_DRAINING)
        watch_pipes(s, relay_waiting(s) == 0);
}
