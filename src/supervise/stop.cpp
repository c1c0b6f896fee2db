// Stopping for sure: the stop signal, the stop timer and SIGKILL, sent to
// the child alone, its process group, or everything it started.
//
// Nothing is signalled that may not be ours any more. The child itself is
// ours until it is reaped, and with a group or tree scope it is reaped only
// once nothing else of the scope runs: its id, which is also its group's,
// stays taken, so a signal to that group reaches our processes only. In a
// tree, a process that left the group is found through the children lists
// of processes already known to be ours; its handle is taken first and the
// parent relation checked while both handles show their processes running,
// so the signal sent through the handle reaches that very process.
#include <cerrno>
#include <csignal>
#include <err.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/event_queue.h"
#include "host/process_control.h"
#include "supervise/supervise.h"

namespace {

// Descendants known at once, at most; what a walk misses (more of them, or
// born since) a later walk finds, since each end of one or SIGCHLD walks
// again.
constexpr int TREE_MAX = 512;

// The descendants one walk found: a handle on each, checked as ours.
struct tree_walk {
    pid_t pids[TREE_MAX];
    int handles[TREE_MAX];
    int count = 0;
};

// Rounds of a walk at most: each one past the first found someone new, so
// only a tree that keeps changing under the walk runs out of them.
constexpr int TREE_ROUNDS = 64;

// Not on the stack: the walk is the supervisor's, one at a time.
tree_walk walk;
pid_t children[TREE_MAX];
// The supervisor's children found ended by the latest reading of its
// children and by the one before (zombies, mostly the ended child itself).
pid_t ended[2][TREE_MAX];

enum adoption {
    ADOPTED,
    // Listed, but found ended, or no longer the child of that parent:
    // whatever it or its parent left orphaned came to the supervisor.
    LOST,
    LEFT_OUT, // no room, or no handle to be had
};

// Adds child of the process at index parent (-1: the supervisor) once it
// is shown to be running and still that process's child.
adoption adopt_into_walk(pid_t child, int parent)
{
    const pid_t parent_pid = parent < 0 ? getpid() : walk.pids[parent];
    const int handle = pidfd_of(child);
    if (handle == -1)
        return errno == ESRCH ? LOST : LEFT_OUT;
    // Our handle names the process that had the id when it was taken; the
    // parent seen in /proc is that process's only if it still runs after.
    const bool ours = parent_of(child) == parent_pid && pidfd_alive(handle) == 1 &&
                      (parent < 0 || pidfd_alive(walk.handles[parent]) == 1);
    if (!ours || walk.count == TREE_MAX) {
        (void)close(handle); // a handle; its close has nothing to report
        return ours ? LEFT_OUT : LOST;
    }
    walk.pids[walk.count] = child;
    walk.handles[walk.count] = handle;
    ++walk.count;
    return ADOPTED;
}

bool listed(const pid_t* pids, int count, pid_t pid)
{
    for (int i = 0; i < count; ++i)
        if (pids[i] == pid)
            return true;
    return false;
}

// Every running descendant of the supervisor, parents before children.
// A process that ends while the walk goes on hands its children to the
// supervisor, the reaper of orphans, after the walk may have read the
// supervisor's children already: so they are read again after every such
// loss, until a reading finds nobody new. A zombie of ours found again is
// not news: what it orphaned was ours before the reading that found it.
void walk_tree()
{
    walk.count = 0;
    int read = 0; // walk members whose children have been read
    int ended_before = 0;
    for (int round = 0; round < TREE_ROUNDS; ++round) {
        pid_t* const ended_now = ended[round % 2];
        const pid_t* const ended_last = ended[(round + 1) % 2];
        int ended_count = 0;
        bool changed = false;
        const int found = children_of(getpid(), children, TREE_MAX);
        for (int i = 0; i < found; ++i) {
            if (listed(walk.pids, walk.count, children[i]))
                continue;
            const adoption result = adopt_into_walk(children[i], -1);
            if (result == ADOPTED)
                changed = true;
            else if (result == LOST) {
                changed = changed || !listed(ended_last, ended_before, children[i]);
                ended_now[ended_count++] = children[i];
            }
        }
        for (; read < walk.count; ++read) {
            const int below = children_of(walk.pids[read], children, TREE_MAX);
            for (int i = 0; i < below; ++i)
                if (adopt_into_walk(children[i], read) == LOST)
                    changed = true;
        }
        if (!changed)
            return;
        ended_before = ended_count;
    }
}

void end_walk()
{
    for (int i = 0; i < walk.count; ++i)
        (void)close(walk.handles[i]); // handles; their close has nothing to report
    walk.count = 0;
}

void signal_scope(run_state& state, int signal_number)
{
    if (state.child_pid <= 0)
        return;
    // The result is ignored throughout: a process that ended meanwhile
    // needs the signal no more.
    if (state.options.kill_scope == KILL_PROCESS) {
        (void)kill(state.child_pid, signal_number);
        return;
    }
    (void)kill(-state.child_pid, signal_number);
    if (state.options.kill_scope == KILL_TREE) {
        walk_tree();
        for (int i = 0; i < walk.count; ++i)
            (void)pidfd_signal(walk.handles[i], signal_number);
        end_walk();
    }
}

// A handle on a running process of the scope other than the ended child;
// -1 when none is left.
int find_running_member(const run_state& state, pid_t* member)
{
    if (state.options.kill_scope == KILL_TREE) {
        walk_tree();
        int handle = -1;
        if (walk.count > 0) {
            *member = walk.pids[0];
            handle = walk.handles[0];
        }
        for (int i = 1; i < walk.count; ++i)
            (void)close(walk.handles[i]); // handles; their close has nothing to report
        walk.count = 0;
        return handle;
    }
    int handle = -1;
    const pid_t found = live_group_member(state.child_pid, state.child_pid, &handle);
    if (found <= 0)
        return -1;
    *member = found;
    return handle;
}

void drop_member_watch(run_state& state)
{
    if (state.stop.member_fd < 0)
        return;
    event_record change;
    change.ident = static_cast<std::uintptr_t>(state.stop.member_fd);
    change.filter = EVFILT_PROCDESC;
    change.flags = EV_DELETE;
    // Missing once it fired; the handle goes either way.
    (void)kevent(state.event_queue_fd, &change, 1, nullptr, 0, nullptr);
    (void)close(state.stop.member_fd); // a handle; its close has nothing to report
    state.stop.member_fd = -1;
    state.stop.member_pid = -1;
}

void arm_stop_timer(run_state& state, int seconds)
{
    arm_timer(state, STOP_TIMER, seconds);
    state.stop.timer = true;
}

void disarm_stop_timer(run_state& state)
{
    if (!state.stop.timer)
        return;
    event_record timer;
    timer.ident = STOP_TIMER;
    timer.filter = EVFILT_TIMER;
    timer.flags = EV_DELETE;
    // Armed, so it is there to delete.
    (void)kevent(state.event_queue_fd, &timer, 1, nullptr, 0, nullptr);
    state.stop.timer = false;
}

} // namespace

void prepare_stop_scope(run_state& state)
{
    // Descendants that leave the child's tree by a double fork must become
    // ours to be found and reaped.
    if (state.options.kill_scope == KILL_TREE && become_subreaper() == -1)
        fail_and_exit(state, "prctl");
}

void begin_stop(run_state& state)
{
    // SIGCONT lets a stopped process act on the stop signal.
    signal_scope(state, state.options.stop_signal);
    signal_scope(state, SIGCONT);
    if (state.options.stop_timeout_secs > 0)
        arm_stop_timer(state, state.options.stop_timeout_secs);
}

void escalate_stop(run_state& state, bool timed_out)
{
    disarm_stop_timer(state);
    const pid_t pid = state.stop.child_ended ? state.stop.member_pid : state.child_pid;
    if (timed_out)
        warnx("stop timeout (%ds) reached: pid %d still running, sending SIGKILL",
              state.options.stop_timeout_secs > 0 ? state.options.stop_timeout_secs : LEFTOVER_TIMEOUT_SECS,
              static_cast<int>(pid));
    else
        warnx("second SIGTERM: pid %d still running, sending SIGKILL", static_cast<int>(pid));
    if (timed_out)
        log_event(state, EVENT_ERR, "%s[%d] still running after %d s, killed", state.options.title,
                  static_cast<int>(pid),
                  state.options.stop_timeout_secs > 0 ? state.options.stop_timeout_secs : LEFTOVER_TIMEOUT_SECS);
    state.stop.killing = true;
    signal_scope(state, SIGKILL);
}

bool stop_settled(run_state& state)
{
    if (!state.stop.child_ended)
        return false;
    drop_member_watch(state);
    pid_t member = -1;
    const int handle = find_running_member(state, &member);
    if (handle >= 0) {
        // Whatever started since SIGKILL went out gets it as well.
        if (state.stop.killing)
            signal_scope(state, SIGKILL);
        state.stop.member_fd = handle;
        state.stop.member_pid = member;
        event_record change;
        change.ident = static_cast<std::uintptr_t>(handle);
        change.filter = EVFILT_PROCDESC;
        change.flags = EV_ADD | EV_ONESHOT;
        if (kevent(state.event_queue_fd, &change, 1, nullptr, 0, nullptr) == -1)
            fail_and_exit(state, "failed to register kevent");
        return false;
    }
    // Nothing of the scope runs any more: the child may go.
    int status = 0;
    while (waitpid(state.child_pid, &status, 0) == -1 && errno == EINTR) {
    }
    state.stop.child_status = status;
    disarm_stop_timer(state);
    state.stop.child_ended = false;
    state.stop.killing = false;
    return true;
}

bool reap_scope(run_state& state)
{
    // Orphans the supervisor adopted are reaped as they end; the child
    // waits until its scope is empty.
    const int found = children_of(getpid(), children, TREE_MAX);
    for (int i = 0; i < found; ++i) {
        int status;
        if (children[i] != state.child_pid)
            (void)waitpid(children[i], &status, WNOHANG); // an orphan: its status tells nothing
    }
    if (state.child_pid > 0 && !state.stop.child_ended) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(state.child_pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
            if (errno != EINTR)
                warn("waitid");
            return false;
        }
        if (info.si_pid != state.child_pid)
            return false;
        state.stop.child_ended = true;
        note_run_ended(state);
        if (state.phase == PHASE_RUNNING) {
            // It ended on its own: what it leaves behind is stopped before
            // the next run, and never waited for without a limit.
            pid_t member = -1;
            const int handle = find_running_member(state, &member);
            if (handle >= 0) {
                (void)close(handle); // only asked whether one runs
                signal_scope(state, state.options.stop_signal);
                signal_scope(state, SIGCONT);
            }
        }
    }
    if (stop_settled(state))
        return true;
    if (state.stop.child_ended && !state.stop.timer && !state.stop.killing)
        arm_stop_timer(state,
                       state.options.stop_timeout_secs > 0 ? state.options.stop_timeout_secs : LEFTOVER_TIMEOUT_SECS);
    return false;
}

void end_stop(run_state& state)
{
    disarm_stop_timer(state);
    drop_member_watch(state);
    state.stop.killing = false;
}
