// A run: the pipes and the start's channels made, the fork, the child
// launched; SIGCHLD reaps it (with a group or tree scope only once nothing
// of its scope runs), the drain relays what it left in the pipes, and the
// restart policy decides what follows its end.
#include "supervise/run.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/wait.h>
#include <unistd.h>

#include "host/pidfile.h"
#include "host/process.h"
#include "host/process_control.h"
#include "host/spawn.h"
#include "host/stream.h"
#include "host/terminal.h"
#include "launch/child.h"
#include "supervise/end.h"
#include "supervise/events.h"
#include "supervise/failure_tally.h"
#include "supervise/job.h"
#include "supervise/restart.h"
#include "supervise/start_watch.h"
#include "supervise/stop.h"
#include "supervise/record.h"
#include "supervise/relay.h"
#include "supervise/status.h"
#include "supervise/watchdog.h"
#include "supervise/watches.h"

namespace {

std::int64_t monotonic_ns()
{
    timespec now;
    // The monotonic clock exists on every host the program builds for.
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The child's own end is seen now, the first time only: the clean-up of
// what it left and the drain of its output are not part of its run.
void note_run_ended(run_record& run)
{
    if (run.lasted_ns < 0)
        run.lasted_ns = monotonic_ns() - run.started_ns;
}

void close_descriptor(int& fd)
{
    if (fd >= 0) {
        (void)close(fd); // nothing is left to read from it or write to it
        fd = -1;
    }
}

void close_pipes(supervisor& s)
{
    // The watches go first: the queue must not outlive its descriptors.
    forget_pipes(s);
    close_descriptor(s.run.pipe_read_fd);
    close_descriptor(s.run.pipe_write_fd);
    close_descriptor(s.run.error_read_fd);
    close_descriptor(s.run.error_write_fd);
}

// Between runs the child pidfile stays locked but names no process.
void clear_child_pidfile(const hand_over& held)
{
    const int fd = pidfile_fileno(held.child_pidfile_handle);
    // A failed truncation leaves the previous id; nothing better can be done.
    if (ftruncate(fd, 0) == 0)
        (void)lseek(fd, 0, SEEK_SET);
}

[[noreturn]] void give_up(supervisor& s)
{
    // The last failures' count before the end they led to.
    tell_failure_count(s);
    log_giving_up(s);
    release_and_exit(s);
}

// After a run (child_existed is false when it got no child): the child
// pidfile cleared and the restart delay started, or the supervisor's end.
void end_of_run(supervisor& s, bool child_existed)
{
    const restart_plan plan = plan_restart(s, child_existed);
    if (child_existed)
        log_run_end(s, plan);
    if (plan == RESTART_GIVE_UP)
        give_up(s);
    if (plan == RESTART_NONE || plan == RESTART_FATAL)
        release_and_exit(s);
    if (child_existed && s.held.child_pidfile_handle != nullptr)
        clear_child_pidfile(s.held);
    change_watch(s, ARM_TIMER, RESTART_TIMER, s.restart.next_delay_secs);
    // The child is gone: its id would mislead whoever looks.
    if (s.options.policy_given || s.options.log_events)
        setproctitle("%s[restart in %ds]", s.options.title, s.restart.next_delay_secs);
}

// No child this run (a passing shortage of descriptors or processes): what
// was made for it is closed, so a supervisor that keeps failing does not run
// out of descriptors, and the run ends as after a failed fork.
void abandon_run(supervisor& s)
{
    close_pipes(s);
    close_start_channels(s);
    if (!s.start.pending)
        release_caller(s);
    s.run.phase = RUN_ENDED;
    s.run.child_pid = -1;
    end_of_run(s, false);
}

void finish_run(supervisor& s)
{
    change_watch(s, DISARM_TIMER, DRAIN_TIMER);
    s.run.phase = RUN_ENDED;
    close_pipes(s);
    close_start_channels(s);
    end_of_run(s, true);
}

// The drain goes as far as the destinations let it; a destination that
// never takes its part again cannot hold the end up for longer than the
// drain's time limit.
void continue_drain(supervisor& s)
{
    if (drain_output(s)) {
        finish_run(s);
        return;
    }
    if (!timer_armed(s.watches, DRAIN_TIMER))
        change_watch(s, ARM_TIMER, DRAIN_TIMER, DRAIN_TIMEOUT_SECS);
}

void child_gone(supervisor& s, int status)
{
    // Its last words first (while they still count as the child's), the
    // watchdog over: a child that is gone cannot be stopped.
    watchdog_run_ended(s);
    take_notifications(s);
    take_back_terminal(s);
    s.run.wait_status = status;
    s.run.ended_pid = s.run.child_pid;
    s.run.ended_ns = boottime_ns();
    end_stop(s);
    s.run.phase = RUN_DRAINING;
    s.run.child_pid = -1;
    note_child_status(s.end, status, s.stop);
    start_child_ended(s, status);
    publish_status(s);
    // The drain reads what the pipe holds now, without the queue.
    watch_pipes(s, false);
    begin_drain(s);
    continue_drain(s);
}

// A pipe that holds several of the relay's reads lets the child write on
// while the relay writes out what it read, and each read take a full one:
// far fewer wake-ups and calls per megabyte. Without privilege one read's
// worth: the kernel shrinks every new pipe of a user whose pipes hold more
// than pipe-user-pages-soft (64 MiB), which many supervisors of one user
// must not reach. Refused (pipe-max-size, the user's limits): the pipe as
// it is serves.
void widen_output_pipe(const supervisor& s, int fd)
{
    const std::size_t read_size = relay_read_size(s);
    if (geteuid() == 0 && set_pipe_capacity(fd, 4 * read_size) != -1)
        return;
    (void)set_pipe_capacity(fd, read_size); // refused: the pipe as it is serves
}

// What the child of this run is handed: its streams on the pipes as -m
// asks (standard error on its own pipe when the streams are kept apart),
// the supervisor's descriptors to close, the start's channels, the
// terminal when the child's group is to have it.
launch_plan child_plan(const supervisor& s, bool with_terminal)
{
    launch_plan plan;
    plan.signal_mask = &s.held.original_signal_mask;
    plan.env_file_entries = &s.run.env_file_entries;
    plan.child_pidfile = s.held.child_pidfile_handle;
    plan.sigpipe = &s.held.inherited_sigpipe;
    plan.sigxfsz = &s.held.inherited_sigxfsz;
    plan.sigchld = &s.held.inherited_sigchld;
    plan.event_queue_fd = s.watches.queue_fd;
    plan.inherited_stderr_fd = s.held.inherited_stderr_fd;
    if (with_terminal)
        plan.terminal_fd = s.held.terminal_fd;
    // In the foreground the supervisor ends with the status of its child.
    plan.shell_exec_statuses = s.options.foreground;
    const int error_write_fd = s.run.error_write_fd >= 0 ? s.run.error_write_fd : s.run.pipe_write_fd;
    if (s.options.output_mask & 1)
        plan.stdout_fd = s.run.pipe_write_fd;
    if (s.options.output_mask & 2)
        plan.stderr_fd = error_write_fd;
    for (const int fd : {s.run.pipe_write_fd, s.run.pipe_read_fd, s.run.error_write_fd, s.run.error_read_fd,
                         s.status.fd})
        plan.close_fds[plan.close_count++] = fd;
    for (std::size_t i = 0; i < s.held.listen_count; ++i)
        plan.listen_fds[i] = s.held.listen_sockets[i].fd;
    plan.listen_count = s.held.listen_count;
    start_plan(s, plan);
    return plan;
}

struct child_start {
    const sentrel_options* options;
    const launch_plan* plan;
};

void become_child(void* context)
{
    const child_start& start = *static_cast<const child_start*>(context);
    launch_child(*start.options, *start.plan);
}

// The child, made the cheap way where its launch allows: sharing our memory
// until its exec, which we wait for (there is no copy of the address space
// to make and none for its exec to throw away), else forked. Returns as
// fork does, in the child too when forked.
pid_t start_child(supervisor& s, launch_plan& plan)
{
    if (!launch_fits_shared_memory(s.options, plan))
        return fork();
    plan.event_queue_fd = -1;
    // Its copy of the caller's connection must not hold the caller past our
    // release, which follows its exec here.
    if (s.held.caller_report_fd >= 0)
        plan.close_fds[plan.close_count++] = s.held.caller_report_fd;
    child_start start{&s.options, &plan};
    return spawn_sharing_memory(become_child, &start);
}

} // namespace

void start_run(supervisor& s)
{
    // Spared by the out-of-memory killer from its first child on. That child
    // keeps the score the supervisor was given by starting before the
    // supervisor asks, off the caller's wait; every later child is started
    // after, and gives the score back itself.
    if (s.run.phase != RUN_NONE)
        (void)protect_from_oom();

    // The first run uses what start-up read; later ones see the files as
    // they are now. A file gone bad fails this run like a failed fork: no
    // child, and the restart rules decide what comes next.
    if (s.run.phase != RUN_NONE &&
        !read_env_files(s.options, s.held.start_dir_fd, true, s.run.env_file_entries)) {
        s.run.phase = RUN_ENDED;
        s.run.child_pid = -1;
        end_of_run(s, false);
        return;
    }

    int pipe_fds[2];
    const bool channels = open_start_channels(s);
    if (!channels || pipe2(pipe_fds, O_CLOEXEC) != 0) {
        // A shortage of descriptors may pass: handled as a failed fork.
        if (channels)
            warn("pipe");
        abandon_run(s);
        return;
    }
    s.run.pipe_read_fd = pipe_fds[0];
    s.run.pipe_write_fd = pipe_fds[1];
    widen_output_pipe(s, s.run.pipe_read_fd);
    if (s.options.split_streams && (s.options.output_mask & 2)) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            warn("pipe");
            abandon_run(s);
            return;
        }
        s.run.error_read_fd = pipe_fds[0];
        s.run.error_write_fd = pipe_fds[1];
    }
    watch_pipes(s, true);

    // Asked before the start: the child's group is made in both processes,
    // whichever comes first. Put in the background, the supervisor leaves
    // the terminal to the shell that has it now.
    const bool with_terminal = s.held.terminal_fd >= 0 && in_foreground_group(s.held.terminal_fd) == 1;
    launch_plan plan = child_plan(s, with_terminal);
    const bool first_run = s.run.phase == RUN_NONE;
    s.run.child_pid = start_child(s, plan);
    if (s.run.child_pid == 0)
        launch_child(s.options, plan);
    // A caller that waits for the start is let go by its outcome instead.
    if (!s.start.pending)
        release_caller(s);
    if (s.run.child_pid == -1) {
        warn("fork");
        abandon_run(s);
        return;
    }
    if (first_run)
        (void)protect_from_oom();

    s.run.phase = RUN_CHILD;
    // The child does the same before it runs the command; whichever comes
    // first, nothing the command sends to its group reaches the supervisor.
    // EACCES: it executed the command already; ESRCH: it is gone already.
    if (setpgid(s.run.child_pid, s.run.child_pid) == -1 && errno != EACCES && errno != ESRCH)
        warn("setpgid");
    // The child holds its own copies.
    close_descriptor(s.run.pipe_write_fd);
    close_descriptor(s.run.error_write_fd);
    start_channels_forked(s);
    setproctitle("%s[%d]", s.options.title, static_cast<int>(s.run.child_pid));
    s.run.started_ns = monotonic_ns();
    s.run.lasted_ns = -1;
    ++s.run.children;
    note_start(s);
    log_started(s);
    publish_status(s);
}

void reap_children(supervisor& s)
{
    follow_job_stop(s);
    if (s.options.kill_scope != KILL_PROCESS) {
        switch (reap_scope(s)) {
        case CHILD_RUNS:
            return;
        case CHILD_ENDED_NOW:
            note_run_ended(s.run);
            // It ended on its own: what it leaves behind is stopped before
            // the next run, and never waited for without a limit.
            if (!s.stop.stopping)
                stop_leftovers(s);
            break;
        case CHILD_ENDED:
            break;
        }
        if (settle_scope(s))
            child_gone(s, s.stop.child_status);
        return;
    }
    for (;;) {
        int status;
        const pid_t reaped = waitpid(-1, &status, WNOHANG);
        if (reaped == 0)
            return;
        if (reaped == -1) {
            if (errno == EINTR)
                continue;
            // ECHILD, in the delay between runs: nothing to reap.
            if (errno != ECHILD || s.run.child_pid > 0)
                warn("waitpid");
            return;
        }
        if (reaped == s.run.child_pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
            note_run_ended(s.run);
            child_gone(s, status);
            return;
        }
    }
}

void scope_member_ended(supervisor& s)
{
    if (member_ended(s))
        child_gone(s, s.stop.child_status);
}

void relay_has_room(supervisor& s)
{
    if (s.run.phase == RUN_DRAINING)
        continue_drain(s);
    else
        (void)relay_resume(s);
}

void drain_timed_out(supervisor& s)
{
    relay_drop(s);
    finish_run(s);
}

void next_run(supervisor& s)
{
    switch (restart_due(s)) {
    case RESTART_GIVE_UP:
        give_up(s);
    case RESTART_NONE:
        release_and_exit(s);
    default:
        start_run(s);
    }
}
