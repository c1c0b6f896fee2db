// The controlling terminal as a job-control shell uses it: whose group
// holds the terminal, handing it to a job and taking it back, and a process
// that stops itself as a job does.
#pragma once

#include <sys/types.h>

// Opens the calling process's controlling terminal for reading and writing,
// close-on-exec, whatever its standard streams are. A descriptor, or -1
// (errno ENXIO when the process has no controlling terminal).
int open_controlling_terminal();

// Whether the calling process's group is the foreground process group of
// terminal: 1 yes, 0 no, -1 on failure (errno; ENOTTY when terminal is not
// the caller's controlling terminal).
int in_foreground_group(int terminal);

// Makes group (of the caller's session) the foreground process group of
// terminal. A caller outside the foreground group would be sent SIGTTOU
// and stop; SIGTTOU is blocked for the call, which the terminal takes as
// ignored, so the call goes through, and a SIGTTOU already pending (for a
// watcher of it) stays pending. 0, or -1 with tcsetpgrp's errno (ESRCH for
// a group that is gone, EPERM for one of another session).
int give_terminal(int terminal, pid_t group);

// Makes the caller's own group the foreground process group of terminal
// again, as give_terminal does. 0 or -1.
int take_terminal(int terminal);

// take_terminal, only while group (a job the caller gave the terminal to)
// holds it, so that a terminal someone else has since is left to them.
// 1 taken, 0 group does not hold it, -1 on failure (errno).
int take_terminal_from(int terminal, pid_t group);

// Stops the calling process by signal (SIGTSTP, SIGTTIN, SIGTTOU or
// SIGSTOP) as its default action would, whether the signal is blocked,
// ignored or caught, so that the parent sees the process stopped by that
// signal, and returns once it is continued. A pending instance of signal is
// taken up by this stop; the mask and the disposition of signal are as
// before on return, and the SIGCONT that continued the process is left to
// the caller's mask and disposition (pending still where it is blocked).
// The kernel does not stop a process of an orphaned process group by
// SIGTSTP, SIGTTIN or SIGTTOU: the call then returns at once. 1 when the
// process was stopped and continued, 0 when it was not stopped, -1 with
// errno (EINVAL for any other signal).
int stop_self(int signal);
