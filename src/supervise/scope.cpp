#include "supervise/scope.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "host/process_control.h"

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


} // namespace

void signal_scope(const sentrel_options& options, pid_t child, int signal_number)
{
    if (child <= 0)
        return;
    // The result is ignored throughout: a process that ended meanwhile
    // needs the signal no more.
    if (options.kill_scope == KILL_PROCESS) {
        (void)kill(child, signal_number);
        return;
    }
    (void)kill(-child, signal_number);
    if (options.kill_scope == KILL_TREE) {
        walk_tree();
        for (int i = 0; i < walk.count; ++i)
            (void)pidfd_signal(walk.handles[i], signal_number);
        end_walk();
    }
}

int find_running_member(const sentrel_options& options, pid_t child, pid_t* member)
{
    if (options.kill_scope == KILL_TREE) {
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
    const pid_t found = live_group_member(child, child, &handle);
    if (found <= 0)
        return -1;
    *member = found;
    return handle;
}

void reap_orphans(pid_t child)
{
    const int found = children_of(getpid(), children, TREE_MAX);
    for (int i = 0; i < found; ++i) {
        int status;
        if (children[i] != child)
            (void)waitpid(children[i], &status, WNOHANG); // an orphan: its status tells nothing
    }
}
