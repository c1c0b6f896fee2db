#include "supervise/job.h"

#include <csignal>
#include <sys/wait.h>

#include "host/terminal.h"
#include "supervise/record.h"
#include "supervise/scope.h"

void pass_on(supervisor& s, int signal_number)
{
    if (s.run.phase == RUN_CHILD)
        signal_scope(s.options, s.run.child_pid, signal_number);
}

void follow_job_stop(supervisor& s)
{
    const pid_t child = s.run.child_pid;
    if (s.held.terminal_fd < 0 || s.run.phase != RUN_CHILD || child <= 0 || s.stop.child_ended || s.stop.stopping)
        return;
    siginfo_t info{};
    // Taken, so that each stop is seen once; an exit stays for the reaping.
    if (waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WNOHANG) == -1 || info.si_pid != child)
        return;
    const int signal_number = info.si_status;
    if (signal_number != SIGTSTP && signal_number != SIGTTIN && signal_number != SIGTTOU)
        return;
    // A failure leaves the terminal where it is; the shell takes it back
    // itself once it sees the supervisor stopped.
    (void)take_terminal_from(s.held.terminal_fd, child);
    if (stop_self(signal_number) != 1)
        resume_job(s);
}

void resume_job(supervisor& s)
{
    const pid_t child = s.run.child_pid;
    if (s.run.phase != RUN_CHILD || child <= 0)
        return;
    // Continued in the background, the shell keeps the terminal: a child
    // that reads it then stops again, and is followed again.
    if (s.held.terminal_fd >= 0 && in_foreground_group(s.held.terminal_fd) == 1)
        (void)give_terminal(s.held.terminal_fd, child);
    signal_scope(s.options, child, SIGCONT);
}

void take_back_terminal(supervisor& s)
{
    // A failure leaves it with a group that is gone; the shell takes it back
    // at the supervisor's end.
    if (s.held.terminal_fd >= 0 && s.run.child_pid > 0)
        (void)take_terminal_from(s.held.terminal_fd, s.run.child_pid);
}
