// One loop for the supervisor's whole life: runs, the drain after each
// child's end and the restart delays between runs all wait on the same
// queue, and one dispatcher hands every event to the concern that owns it,
// whatever is under way. Concerns tell what happened by what they return;
// none calls back up.
#include "supervise/supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>
#include <new>

#include "host/event_queue.h"
#include "host/process.h"
#include "host/signal_set.h"
#include "host/stream.h"
#include "supervise/end.h"
#include "supervise/job.h"
#include "supervise/manager.h"
#include "supervise/record.h"
#include "supervise/relay.h"
#include "supervise/run.h"
#include "supervise/start_watch.h"
#include "supervise/status.h"
#include "supervise/stop.h"
#include "supervise/watchdog.h"
#include "supervise/watches.h"

namespace {

// The supervisor's record is not on the stack: the relay's buffers alone
// are larger than a small stack (ulimit -s 256), and in static storage the
// pages of them that output never reaches cost nothing. It is built in
// place once (a guarded local static would pull the C++ runtime's guard in)
// and never destroyed: the supervisor ends by exit.
alignas(supervisor) unsigned char supervisor_storage[sizeof(supervisor)];

// The supervisor's own warnings must not hold up its loop (its standard
// error is often the same stuck pipe as standard output): they go through a
// description of its own that never waits, and one that finds no room is
// lost. Every command gets the stream back as it was.
void keep_inherited_stderr(supervisor& s)
{
    hand_over& held = s.held;
    if (s.options.keep_stdio == 0)
        return;
    bool is_socket = false;
    const int fd = open_nonblocking_writer(STDERR_FILENO, &is_socket);
    if (fd <= STDERR_FILENO)
        return;
    held.inherited_stderr_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (held.inherited_stderr_fd == -1 || dup2(fd, STDERR_FILENO) == -1) {
        // Standard error as it is still works; it may only wait.
        if (held.inherited_stderr_fd >= 0)
            (void)close(held.inherited_stderr_fd);
        held.inherited_stderr_fd = -1;
    }
    (void)close(fd); // on standard error now, or not needed
}

// SIGHUP: with -H the output file is opened again; a new file may take what
// the old one had no room for.
void reopen_output(supervisor& s)
{
    if (relay_sink_fd(s, SINK_FILE) < 0)
        return;
    unwatch_sink(s, SINK_FILE);
    reopen_output_file(s);
    if (relay_waiting(s) & SINK_FILE)
        relay_has_room(s);
}

void take_no_action(supervisor&) {}

// SIGTERM, and the other signals that stop: the orderly stop. A running
// child is stopped and the supervisor ends after it; in the restart delay
// it ends at once; during the drain, once the output is through.
void stop_supervision(supervisor& s)
{
    request_stop(s);
    if (s.run.phase == RUN_CHILD)
        stop_child(s);
    else if (s.run.phase == RUN_ENDED && timer_armed(s.watches, RESTART_TIMER))
        release_and_exit(s);
}

bool always(const supervisor&)
{
    return true;
}

bool reopens_output(const supervisor& s)
{
    return s.options.reopen_on_sighup;
}

// SIGHUP without -H, when it is not passed on: taken, and it means nothing.
bool hangup_unused(const supervisor& s)
{
    return !s.options.reopen_on_sighup && !(s.options.forwarded & signal_bit(SIGHUP));
}

// In the foreground an interrupt stops, unless it is passed on to the child.
bool interrupt_stops(const supervisor& s)
{
    return s.options.foreground && !(s.options.forwarded & signal_bit(SIGINT));
}

// With signals passed on (in the foreground by default), the stop signal
// sent to the supervisor stops as SIGTERM does, instead of ending it.
bool stop_signal_stops(const supervisor& s)
{
    return s.options.stop_signal != SIGTERM && (s.options.forward_given || s.options.foreground);
}

bool hands_over_terminal(const supervisor& s)
{
    return s.held.terminal_fd >= 0;
}

constexpr int STOP_SIGNAL = 0; // in the table: the signal of --stop-signal

// What each signal means to the supervisor, and who handles it: the first
// row of its number that is watched. A signal of --forward-signals that no
// row takes is passed on to the child's scope as it is. Every other signal
// keeps the disposition sentrel was started with.
struct signal_role {
    int number; // STOP_SIGNAL: the stop signal
    bool (*watched)(const supervisor&);
    void (*handle)(supervisor&);
};

constexpr signal_role signal_roles[] = {
    {SIGHUP, reopens_output, reopen_output},            // re-open the output file (-H)
    {SIGTERM, always, stop_supervision},                // stop the child's scope, then end
    {SIGCHLD, always, reap_children},                   // a child ended or stopped: reap it, end its run
    {SIGINT, interrupt_stops, stop_supervision},        // an interrupt in the foreground: as SIGTERM
    {SIGCONT, hands_over_terminal, resume_job},         // continued: the terminal to the child, which goes on
    {STOP_SIGNAL, stop_signal_stops, stop_supervision}, // the stop signal: as SIGTERM
    {SIGHUP, hangup_unused, take_no_action},            // nothing, unless passed on
};

int role_signal(const signal_role& role, const sentrel_options& options)
{
    return role.number == STOP_SIGNAL ? options.stop_signal : role.number;
}

const signal_role* role_of(const supervisor& s, int number)
{
    for (const signal_role& role : signal_roles)
        if (role_signal(role, s.options) == number && role.watched(s))
            return &role;
    return nullptr;
}

void handle_signal(supervisor& s, std::uintptr_t ident)
{
    const int number = static_cast<int>(ident);
    if (const signal_role* role = role_of(s, number))
        role->handle(s);
    else if (s.options.forwarded & signal_bit(number))
        pass_on(s, number);
}

// Watches every signal the table or the forwarded list gives a meaning,
// then lets every other signal blocked since the start meet its
// disposition. SIGTTOU stays blocked while the terminal is handed over: the
// supervisor writes to it from the background, which would otherwise stop
// it where the terminal asks for that (stty tostop).
void watch_signals(supervisor& s)
{
    signal_mask watched = s.options.forwarded;
    for (const signal_role& role : signal_roles)
        if (role.watched(s))
            watched |= signal_bit(role_signal(role, s.options));
    const signal_mask blocked = watched | (hands_over_terminal(s) ? signal_bit(SIGTTOU) : 0);
    sigset_t kept = s.held.original_signal_mask;
    for (int number = 1; number <= SIGNAL_MASK_LAST; ++number) {
        if (watched & signal_bit(number))
            change_watch(s, WATCH_SIGNAL, static_cast<std::uintptr_t>(number));
        if (blocked & signal_bit(number))
            (void)sigaddset(&kept, number); // one the queue could watch: a set takes it
    }
    if (sigprocmask(SIG_SETMASK, &kept, nullptr) == -1)
        fail_and_exit(s, "sigprocmask");
}

// The start's events (its descriptors, its timers); false when the event is
// none of its. A start that failed while the child runs stops the child; a
// child the watchdog gave up on is stopped as a stop stops it.
bool start_took(supervisor& s, const event_record& event)
{
    const start_outcome outcome = start_event(s, event);
    if (outcome == START_FAILED)
        stop_failed_start(s);
    else if (outcome == START_OVERDUE)
        stop_child(s);
    return outcome != START_NOT_OURS;
}

void handle_timer(supervisor& s, const event_record& event)
{
    if (!timer_fired(s.watches, event.ident))
        return; // disarmed before its report was taken
    switch (event.ident) {
    case RESTART_TIMER:
        next_run(s);
        break;
    case DRAIN_TIMER:
        drain_timed_out(s);
        break;
    case STOP_TIMER:
        stop_timed_out(s);
        break;
    case WATCHDOG_TIMER:
        if (watchdog_expired(s))
            stop_child(s);
        break;
    case MANAGER_PING_TIMER:
        ping_manager(s);
        break;
    case MANAGER_WARNING_TIMER:
        break; // the pause between warnings is over
    default:
        (void)start_took(s, event);
        break;
    }
}

void read_pipe(supervisor& s, const event_record& event)
{
    const int fd = static_cast<int>(event.ident);
    if ((fd != s.run.pipe_read_fd && fd != s.run.error_read_fd) || fd < 0 || s.run.phase == RUN_DRAINING)
        return;
    if (event.data > 0)
        (void)(fd == s.run.error_read_fd ? relay_error_output(s) : relay_output(s));
    else if (event.flags & EV_EOF)
        read_watch_dropped(s, fd);
}

void dispatch(supervisor& s, const event_record& event)
{
    if (event.flags & EV_ERROR) {
        warnx("Event error: %s", std::strerror(static_cast<int>(event.data)));
        note_failure(s.end);
        release_and_exit(s);
    }
    switch (event.filter) {
    case EVFILT_READ:
        if (!start_took(s, event))
            read_pipe(s, event);
        break;
    case EVFILT_WRITE:
        room_reported(s, static_cast<int>(event.ident));
        relay_has_room(s);
        break;
    case EVFILT_SIGNAL:
        handle_signal(s, event.ident);
        break;
    case EVFILT_TIMER:
        handle_timer(s, event);
        break;
    case EVFILT_PROCDESC:
        if (static_cast<int>(event.ident) == s.stop.member_fd)
            scope_member_ended(s);
        break;
    default:
        break;
    }
}

} // namespace

void supervise(const sentrel_options& options, const hand_over& held)
{
    supervisor& s = *new (supervisor_storage) supervisor(options);
    s.held = held;
    // The files as start-up read them serve the first run; the run reads
    // them again for every later one.
    s.run.env_file_entries = held.env_file_entries;
    s.held.env_file_entries = {};

    open_queue(s);
    watch_signals(s);
    prepare_scope(s);
    prepare_manager(s);
    prepare_start(s);
    publish_status(s);

    // Nothing of the supervisor's own may wait in a buffer; set before the
    // first fork so no child inherits pending output.
    std::setbuf(stdout, nullptr);
    keep_inherited_stderr(s);
    prepare_relay(s, s.held.output_file_fd);
    s.held.output_file_fd = -1; // the relay's from now on

    start_run(s);
    follow_relay(s);
    // Start-up's deep calls are done and the caller is let go (or waits for
    // the start's outcome): their stack pages need not stay with an idle
    // supervisor.
    release_stack_below_caller();
    for (;;) {
        event_record event;
        const int count = kevent(s.watches.queue_fd, nullptr, 0, &event, 1, nullptr);
        if (count == -1) {
            if (errno == EINTR)
                continue;
            fail_and_exit(s, timer_armed(s.watches, RESTART_TIMER) ? "kevent" : "kevent wait");
        }
        if (count == 1) {
            dispatch(s, event);
            follow_relay(s);
        }
    }
}
