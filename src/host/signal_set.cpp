#include "host/signal_set.h"

#include <cerrno>
#include <initializer_list>

signal_mask signal_bit(int number)
{
    return number >= 1 && number <= SIGNAL_MASK_LAST ? signal_mask{1} << (number - 1) : 0;
}

signal_mask catchable_signals()
{
    signal_mask catchable = 0;
    for (int number = 1; number <= SIGRTMAX && number <= SIGNAL_MASK_LAST; ++number) {
        // The C library refuses to put the signals of its own threads in a
        // set, so they can be neither blocked nor watched.
        sigset_t probe;
        sigemptyset(&probe);
        if (number != SIGKILL && number != SIGSTOP && sigaddset(&probe, number) == 0)
            catchable |= signal_bit(number);
    }
    return catchable;
}

signal_mask fault_signals()
{
    signal_mask faults = 0;
    for (const int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE, SIGXFSZ, SIGXCPU})
        faults |= signal_bit(number);
    return faults;
}

int signal_set_of(signal_mask mask, sigset_t* set)
{
    sigemptyset(set);
    int result = 0;
    for (int number = 1; number <= SIGNAL_MASK_LAST; ++number)
        if ((mask & signal_bit(number)) && sigaddset(set, number) == -1)
            result = -1;
    if (result == -1)
        errno = EINVAL;
    return result;
}
