// One run after another: the child forked with its pipes, reaped, what it
// left drained, the run ended; then the next run or the supervisor's end.
#pragma once

struct supervisor;

// Starts a run: the env files read again (but for the first run), pipes,
// the start's channels, the fork, the child launched. A run that gets no
// child (a file gone bad, a failed pipe or fork: warned about) ends at
// once, and the restart rules decide what comes next.
void start_run(supervisor& s);

// SIGCHLD: reaps what ended. The child's end (with a group or tree scope:
// once nothing of its scope runs any more) begins the drain.
void reap_children(supervisor& s);

// A member of the ended child's scope that was watched ended: the drain
// begins once nothing of the scope runs.
void scope_member_ended(supervisor& s);

// Destinations that waited have room, or a new output file: what waits goes
// on, and during the drain the drain goes on.
void relay_has_room(supervisor& s);

// DRAIN_TIMER: destinations still without room are given up, the run ends.
void drain_timed_out(supervisor& s);

// RESTART_TIMER: the next run, unless the restart limit is reached.
void next_run(supervisor& s);
