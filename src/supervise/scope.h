// The child's scope (--kill-mode): the child alone, its process group, or
// its group and every descendant, found by walking the children of
// processes known to be ours. These primitives signal and search it; they
// keep no state between calls and end nothing.
//
// Nothing is signalled that may not be ours any more. The child itself is
// ours until it is reaped, and with a group or tree scope it is reaped only
// once nothing else of the scope runs: its id, which is also its group's,
// stays taken, so a signal to that group reaches our processes only. In a
// tree, a process that left the group is found through the children lists
// of processes already known to be ours; its handle is taken first and the
// parent relation checked while both handles show their processes running,
// so the signal sent through the handle reaches that very process.
#pragma once

#include <sys/types.h>

#include "options/options.h"

// Sends signal_number to the scope of child (nothing when child <= 0). A
// process that ended meanwhile needs it no more: results are not reported.
void signal_scope(const sentrel_options& options, pid_t child, int signal_number);

// A handle on a running process of child's group or tree scope other than
// child itself, its id in *member; -1 when none is left.
int find_running_member(const sentrel_options& options, pid_t child, pid_t* member);

// Reaps the supervisor's children other than child that have ended: the
// orphans of its descendants it adopted.
void reap_orphans(pid_t child);
