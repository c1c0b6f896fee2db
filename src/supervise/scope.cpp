#include "supervise/scope.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "host/process_control.h"
#include "supervise/record.h"

namespace {

// Rounds of a walk at most: each one past the first found someone new in
// the supervisor's own children, so only a tree that keeps changing under
// the walk runs out of them; what it misses a later walk finds, since every
// SIGCHLD and every end of a watched process walks again.
constexpr int TREE_ROUNDS = 64;

// Ids read from one children list, in room grown as the lists need.
struct id_list {
    pid_t* ids = nullptr;
    int count = 0;
    int capacity = 0;
};

void release(id_list& list)
{
    std::free(list.ids);
    list = {};
}

// The whole children list of pid: false when it cannot be read (errno:
// ESRCH when pid is gone, ENOMEM when there is no room for it).
bool read_children(pid_t pid, id_list& list)
{
    for (;;) {
        const int found = children_of(pid, list.ids, list.capacity);
        if (found == -1)
            return false;
        if (found <= list.capacity) {
            list.count = found;
            return true;
        }
        // Room for all it found and for some born since.
        const int capacity = found + found / 4 + 32;
        void* grown = std::realloc(list.ids, sizeof(pid_t) * static_cast<std::size_t>(capacity));
        if (grown == nullptr) {
            errno = ENOMEM;
            return false;
        }
        list.ids = static_cast<pid_t*>(grown);
        list.capacity = capacity;
    }
}

void release(process_set& set)
{
    std::free(set.processes);
    set = {};
}

// Where pid is or would go in the set.
std::size_t position_of(const process_set& set, pid_t pid)
{
    std::size_t low = 0;
    std::size_t high = set.count;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (set.processes[middle].pid < pid)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

bool holds_id(const process_set& set, pid_t pid)
{
    const std::size_t at = position_of(set, pid);
    return at < set.count && set.processes[at].pid == pid;
}

bool holds(const process_set& set, const reached_process& process)
{
    const std::size_t at = position_of(set, process.pid);
    return at < set.count && set.processes[at].pid == process.pid && set.processes[at].started == process.started;
}

// Room for one more after count in processes, doubled when it is full.
// False without it.
bool room_for_one_more(reached_process*& processes, std::size_t count, std::size_t& capacity)
{
    if (count < capacity)
        return true;
    const std::size_t grown_capacity = capacity == 0 ? 64 : capacity * 2;
    void* grown = std::realloc(processes, sizeof(reached_process) * grown_capacity);
    if (grown == nullptr)
        return false;
    processes = static_cast<reached_process*>(grown);
    capacity = grown_capacity;
    return true;
}

// Adds process; one that had its id before is replaced. False without room.
bool add(process_set& set, const reached_process& process)
{
    const std::size_t at = position_of(set, process.pid);
    if (at < set.count && set.processes[at].pid == process.pid) {
        set.processes[at] = process;
        return true;
    }
    if (!room_for_one_more(set.processes, set.count, set.capacity))
        return false;
    std::memmove(set.processes + at + 1, set.processes + at, sizeof(reached_process) * (set.count - at));
    set.processes[at] = process;
    ++set.count;
    return true;
}

// A running process the walk found, with what it was seen as.
struct found_process {
    reached_process process;
    pid_t group;
};

// One walk of the tree, its lists freed when it is done.
struct tree_walk {
    process_set visited;                // every process found, to find none twice
    reached_process* queue = nullptr;   // the same, in the order found: parents before children
    std::size_t queued = 0;
    std::size_t queue_capacity = 0;
    process_set own_children_seen;      // ids read from the supervisor's own list (started unused)
    id_list children;                   // the list being read
};

void release(tree_walk& walk)
{
    release(walk.visited);
    std::free(walk.queue);
    walk.queue = nullptr;
    release(walk.own_children_seen);
    release(walk.children);
}

bool enqueue(tree_walk& walk, const reached_process& process)
{
    if (!room_for_one_more(walk.queue, walk.queued, walk.queue_capacity))
        return false;
    walk.queue[walk.queued++] = process;
    return true;
}

// Takes pid, a child of parent (null: of the supervisor), into the walk
// once it is shown to be running and still that process's child, and lets
// visit have it while its handle is open.
template <typename visitor>
void adopt(tree_walk& walk, pid_t pid, const reached_process* parent, visitor& visit)
{
    // Gone, or no room for a handle: out of this walk, and found by a
    // later one if it still runs.
    const int handle = pidfd_of(pid);
    if (handle == -1)
        return;
    // The handle names the process that had the id when it was taken; the
    // parent seen after is that process's only if it still runs after, and
    // that parent is ours only if it still has the start it was found with.
    process_lineage lineage;
    bool ours = lineage_of(pid, lineage) == 0 && lineage.parent == (parent != nullptr ? parent->pid : getpid());
    if (ours && parent != nullptr) {
        process_lineage parents;
        ours = lineage_of(parent->pid, parents) == 0 && parents.started == parent->started;
    }
    ours = ours && pidfd_alive(handle) == 1;
    const reached_process process{pid, lineage.started};
    if (ours && !holds(walk.visited, process) && add(walk.visited, process) && enqueue(walk, process))
        visit(found_process{process, lineage.group}, handle);
    (void)close(handle); // a handle; its close has nothing to report
}

// Every running descendant of the supervisor, each once, parents before
// children, to visit(found_process, handle). A process that ends while the
// walk goes on hands its children to the supervisor, the reaper of orphans,
// after the walk may have read the supervisor's children already: so they
// are read again after the rest, until a reading shows nobody new. What
// finds no room (for a list or a handle) is left out of this walk.
template <typename visitor>
void walk_tree(visitor visit)
{
    tree_walk walk;
    std::size_t read = 0; // processes in the queue whose children have been read
    for (int round = 0; round < TREE_ROUNDS; ++round) {
        if (!read_children(getpid(), walk.children))
            break;
        bool news = false;
        for (int i = 0; i < walk.children.count; ++i) {
            const pid_t pid = walk.children.ids[i];
            // The supervisor's children keep their ids until it reaps them.
            if (holds_id(walk.own_children_seen, pid))
                continue;
            if (!add(walk.own_children_seen, reached_process{pid, 0}))
                continue;
            news = true;
            adopt(walk, pid, nullptr, visit);
        }
        for (; read < walk.queued; ++read) {
            const reached_process parent = walk.queue[read];
            if (!read_children(parent.pid, walk.children))
                continue; // gone: its children came to the supervisor
            for (int i = 0; i < walk.children.count; ++i)
                adopt(walk, walk.children.ids[i], &parent, visit);
        }
        if (!news)
            break;
    }
    release(walk);
}

// What one reading of the supervisor's own children showed.
enum reading {
    READ_RUNNING,   // a running one other than the child
    READ_NONE,      // none but those seen ended before
    READ_NEW_ENDED, // ended ones not seen before: whatever they left may be in the next reading
    READ_FAILED,    // no room for the list or a handle: it cannot tell
};

// One reading of the supervisor's own children in search of a running one
// other than child. Its list is whole when read, and an id in it goes to no
// other process before the supervisor reaps it: one seen ended (in ended)
// is not looked at again. A process that ends hands its children to the
// supervisor before its handle shows it ended, so the next reading shows
// any it left.
reading read_own_children(pid_t child, id_list& children, process_set& ended, pid_t* member, int* handle)
{
    if (!read_children(getpid(), children))
        return READ_FAILED;
    bool news = false;
    for (int i = 0; i < children.count; ++i) {
        const pid_t pid = children.ids[i];
        if (pid == child || holds_id(ended, pid))
            continue;
        news = true;
        // An unreaped child has an id to take a handle on: a failure is
        // one of room.
        const int candidate = pidfd_of(pid);
        if (candidate == -1)
            return READ_FAILED;
        if (pidfd_alive(candidate) == 1) {
            *member = pid;
            *handle = candidate;
            return READ_RUNNING;
        }
        (void)close(candidate); // a handle; its close has nothing to report
        if (!add(ended, reached_process{pid, 0}))
            return READ_FAILED;
    }
    return news ? READ_NEW_ENDED : READ_NONE;
}

} // namespace

int stop_timeout_secs(const sentrel_options& options)
{
    return options.stop_timeout_secs > 0 ? options.stop_timeout_secs : LEFTOVER_TIMEOUT_SECS;
}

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
    if (options.kill_scope == KILL_TREE)
        walk_tree([&](const found_process&, int handle) { (void)pidfd_signal(handle, signal_number); });
}

void ask_scope_to_stop(const sentrel_options& options, pid_t child, int signal_number, scope_reached& reached)
{
    if (child <= 0)
        return;
    // SIGCONT lets a stopped process act on the stop signal. The results
    // are ignored: a process that ended meanwhile needs neither.
    const bool first = reached.began == 0;
    if (first) {
        reached.began = boot_ticks();
        const pid_t scope = options.kill_scope == KILL_PROCESS ? child : -child;
        (void)kill(scope, signal_number);
        (void)kill(scope, SIGCONT);
    }
    if (options.kill_scope != KILL_TREE)
        return;
    walk_tree([&](const found_process& found, int handle) {
        // One started since is part of the command's own way of ending; the
        // clock ticks of the start times leave one started in the stop's
        // own tick counted as running before.
        if (found.process.started > reached.began || holds(reached.processes, found.process))
            return;
        // The group had both at once from the first kill, and what has
        // been in it since the stop began was in it then.
        if (found.group != child) {
            (void)pidfd_signal(handle, signal_number);
            (void)pidfd_signal(handle, SIGCONT);
        }
        // Without room it may get them again at a later walk; better
        // twice than never.
        (void)add(reached.processes, found.process);
    });
}

void forget_reached(scope_reached& reached)
{
    release(reached.processes);
    reached.began = 0;
}

member_search find_running_member(const sentrel_options& options, pid_t child, pid_t* member, int* handle)
{
    if (options.kill_scope != KILL_TREE) {
        const pid_t found = live_group_member(child, child, handle);
        if (found > 0)
            *member = found;
        return found > 0 ? MEMBER_RUNS : found == 0 ? MEMBER_NONE : MEMBER_UNSURE;
    }
    id_list children;
    process_set ended;
    // Only a tree that keeps changing under the search runs out of rounds.
    reading seen = READ_NEW_ENDED;
    for (int round = 0; round < TREE_ROUNDS && seen == READ_NEW_ENDED; ++round)
        seen = read_own_children(child, children, ended, member, handle);
    release(children);
    release(ended);
    return seen == READ_RUNNING ? MEMBER_RUNS : seen == READ_NONE ? MEMBER_NONE : MEMBER_UNSURE;
}

void reap_orphans(pid_t child)
{
    // A zombie that is not in the list (a reading that failed for want of
    // room) ended before this SIGCHLD was taken, and waits for the next.
    id_list children;
    if (read_children(getpid(), children)) {
        for (int i = 0; i < children.count; ++i) {
            int status;
            if (children.ids[i] != child)
                (void)waitpid(children.ids[i], &status, WNOHANG); // an orphan: its status tells nothing
        }
    }
    release(children);
}
