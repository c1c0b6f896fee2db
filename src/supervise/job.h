// The child as a job: the signals the supervisor passes on to it, the
// terminal handed to its group and taken back, and its stops followed as a
// job-control shell follows its job's.
#pragma once

struct supervisor;

// Passes signal_number on to the running child's scope (--kill-mode) as it
// is. Between runs (no child yet, or one reaped whose output drains) it is
// dropped, never kept for the next child.
void pass_on(supervisor& s, int signal_number);

// SIGCHLD while the terminal is handed over: a child stopped by SIGTSTP,
// SIGTTIN or SIGTTOU (a job's stop) stops the supervisor by the same signal,
// once it has taken the terminal back, so that the shell that started it
// sees its job stopped; the SIGCONT that continues it is the queue's (see
// resume_job). A process of an orphaned group, which nobody could continue,
// is not stopped by the kernel: the job is resumed at once. A child stopped
// otherwise (SIGSTOP, or while it is being stopped) is left as it is.
void follow_job_stop(supervisor& s);

// SIGCONT while the terminal is handed over: the child's group gets the
// terminal again if the supervisor's holds it (continued in the foreground,
// not in the background), and the child's scope gets SIGCONT.
void resume_job(supervisor& s);

// The child ended: its group gives the terminal back to the supervisor's,
// if it holds it.
void take_back_terminal(supervisor& s);
