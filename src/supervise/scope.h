// The child's scope (--kill-mode): the child alone, its process group, or
// its group and every descendant, found by walking the children of
// processes known to be ours. These primitives signal, search and reap it;
// what a stop's signals reached is kept in the caller's scope_reached, and
// each walk's own lists are allocated while it walks and freed after, so
// an idle supervisor holds none and no tree is too large for a walk.
//
// Nothing is signalled that may not be ours any more. The child itself is
// ours until it is reaped, and with a group or tree scope it is reaped only
// once nothing else of the scope runs: its id, which is also its group's,
// stays taken, so a signal to that group reaches our processes only. In a
// tree, a process that left the group is found through the children lists
// of processes already known to be ours; its handle is taken first and the
// parent relation checked while its parent still shows the start it had
// when it was found and the handle shows its process running, so the signal
// sent through the handle reaches that very process.
#pragma once

#include <sys/types.h>

#include "options/options.h"

struct scope_reached;

constexpr int LEFTOVER_TIMEOUT_SECS = 10; // how long a stop lets the scope run before SIGKILL, without --stop-timeout

// How long a stop lets what it stops run before SIGKILL: --stop-timeout, or
// LEFTOVER_TIMEOUT_SECS.
int stop_timeout_secs(const sentrel_options& options);

// What a search of the scope found.
enum member_search {
    MEMBER_RUNS, // a process of the scope other than the child runs
    MEMBER_NONE, // none does
    MEMBER_UNSURE, // one may: the search could not tell (no handle to be had, or a tree changing under it)
};

// Sends signal_number to the scope of child (nothing when child <= 0), to
// every process of it found. A process that ended meanwhile needs it no
// more: results are not reported.
void signal_scope(const sentrel_options& options, pid_t child, int signal_number);

// The stop of the scope of child (nothing when child <= 0): the first time
// (reached.began 0) signal_number and then SIGCONT to all of it, the moment
// noted in reached. With the tree scope, every later call walks the tree
// again, and a process that ran when the stop began and was missed gets
// them too; none gets them twice, and one started after the stop began (a
// process of the command's own shutdown) is left to finish.
void ask_scope_to_stop(const sentrel_options& options, pid_t child, int signal_number, scope_reached& reached);

// The run is over: what reached holds is freed and reached is empty again.
void forget_reached(scope_reached& reached);

// Whether a process of child's group or tree scope other than child itself
// runs. MEMBER_RUNS with its id in *member and in *handle a handle on it.
// With the tree scope it is one of the supervisor's own children: every
// running process of the tree has a running ancestor among them, since the
// supervisor adopts the orphans of the tree.
member_search find_running_member(const sentrel_options& options, pid_t child, pid_t* member, int* handle);

// Reaps the supervisor's children other than child that have ended (the
// orphans of its descendants it adopted), every one of them.
void reap_orphans(pid_t child);
