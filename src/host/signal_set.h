// Sets of signals as bit masks, and which signals a process can watch.
#pragma once

#include <csignal>
#include <cstdint>

// Bit n - 1 stands for signal n, 1 to SIGNAL_MASK_LAST.
using signal_mask = std::uint64_t;

constexpr int SIGNAL_MASK_LAST = 64; // the highest signal a mask holds (the highest real-time signal)

// The bit of signal number; 0 for a number outside 1 to 64.
signal_mask signal_bit(int number);

// Every signal a process can catch or block, and so watch: 1 to the
// highest real-time signal, but SIGKILL, SIGSTOP and the real-time signals
// the C library keeps for its own threads.
signal_mask catchable_signals();

// The signals a process gets for what it did itself: a fault (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS), abort (SIGABRT), and what the
// kernel sends it for a write to a pipe without a reader (SIGPIPE) and for
// going past its own file size or CPU time limit (SIGXFSZ, SIGXCPU). The
// last three come as any other process could send them, so a watcher
// cannot tell them from a signal meant for it.
signal_mask fault_signals();

// Fills *set with the signals of mask (and nothing else). 0, or -1 with
// errno EINVAL when mask holds a signal no set may hold (see
// catchable_signals); *set then holds the others.
int signal_set_of(signal_mask mask, sigset_t* set);
