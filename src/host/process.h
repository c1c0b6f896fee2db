// Process title, protection from the out-of-memory killer, the stack that
// start-up leaves behind.
#pragma once

// Once, first thing in main: moves the argument and environment strings to
// new memory so the title can use the old area. Returns the copied argument
// vector (environ and the program name used by err/warn follow the copy);
// every pointer the program keeps must point into the copy.
char** proctitle_init(int argc, char** argv);

// Sets the title shown by ps and /proc/PID/cmdline to
// "PROGRAM: " followed by the formatted text.
void setproctitle(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Asks that the out-of-memory killer spare this process. 0 or -1; the first
// call remembers the score the process had.
int protect_from_oom();

// In a forked child: gives back the score the process had before
// protect_from_oom. 0 or -1.
int restore_oom_score();

// Asks that the calling process gets signal when its parent ends. Cleared
// by a change of credentials, so set after it. 0 or -1.
int set_parent_death_signal(int signal);

// Gives back the stack pages below the caller's frame: what calls that
// have returned left there, such as start-up's. A deeper call later finds
// them as fresh, zeroed stack. A process that lives on after a deep start
// calls it once, so that those pages are not kept for its whole life.
void release_stack_below_caller();
