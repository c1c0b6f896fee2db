#include "host/terminal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Restores the mask a call changed, keeping the errno of its own failure.
void restore_mask(const sigset_t& mask)
{
    const int failure = errno;
    (void)sigprocmask(SIG_SETMASK, &mask, nullptr); // the caller's own mask: setting it back cannot fail
    errno = failure;
}

} // namespace

int open_controlling_terminal()
{
    // O_NOCTTY: a process without a controlling terminal must not gain one
    // through this open should the name ever lead to a terminal.
    for (;;) {
        const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd != -1 || errno != EINTR)
            return fd;
    }
}

int in_foreground_group(int terminal)
{
    const pid_t foreground = tcgetpgrp(terminal);
    if (foreground == -1)
        return -1;
    return foreground == getpgrp() ? 1 : 0;
}

int give_terminal(int terminal, pid_t group)
{
    // Blocked rather than set to SIG_IGN: ignoring a signal discards an
    // instance of it that is pending, and the caller may be watching for it.
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigset_t before;
    if (sigprocmask(SIG_BLOCK, &ttou, &before) == -1)
        return -1;
    int result;
    do
        result = tcsetpgrp(terminal, group);
    while (result == -1 && errno == EINTR);
    restore_mask(before);
    return result;
}

int take_terminal(int terminal)
{
    return give_terminal(terminal, getpgrp());
}

int take_terminal_from(int terminal, pid_t group)
{
    const pid_t holder = tcgetpgrp(terminal);
    if (holder == -1)
        return -1;
    if (holder != group)
        return 0;
    return take_terminal(terminal) == 0 ? 1 : -1;
}

int stop_self(int signal_number)
{
    if (signal_number != SIGTSTP && signal_number != SIGTTIN && signal_number != SIGTTOU && signal_number != SIGSTOP) {
        errno = EINVAL;
        return -1;
    }
    // SIGCONT is held back for the call: pending afterwards, it shows that
    // the process was stopped and continued. Raising a stop signal discards
    // a SIGCONT pending before, so an earlier one cannot be mistaken for it.
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, signal_number);
    sigaddset(&held, SIGCONT);
    sigset_t before;
    if (sigprocmask(SIG_BLOCK, &held, &before) == -1)
        return -1;
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    struct sigaction previous {};
    // SIGSTOP has no disposition of its own to change.
    if (signal_number != SIGSTOP && sigaction(signal_number, &deflt, &previous) == -1) {
        restore_mask(before);
        return -1;
    }
    // Raised while blocked, then let through: it merges with an instance
    // already pending, and the process stops once, on the unblocking call.
    int result = kill(getpid(), signal_number);
    sigset_t open_for_stop = before;
    sigaddset(&open_for_stop, SIGCONT);
    sigdelset(&open_for_stop, signal_number);
    if (result == 0)
        result = sigprocmask(SIG_SETMASK, &open_for_stop, nullptr);
    sigset_t pending;
    if (result == 0)
        result = sigpending(&pending);
    const int failure = errno;
    if (signal_number != SIGSTOP)
        (void)sigaction(signal_number, &previous, nullptr); // what it was a moment ago: cannot fail
    restore_mask(before);
    if (result == -1) {
        errno = failure;
        return -1;
    }
    return sigismember(&pending, SIGCONT) == 1 ? 1 : 0;
}
