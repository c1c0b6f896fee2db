// --forward-signals[=LIST]: the signals a supervisor passes on to its child.
#pragma once

#include <cstdint>

#include "host/signal_set.h"

// What the option asked for. Which signals that is depends on other
// options as well (forwarded_signals).
enum forward_form : std::int32_t {
    FORWARD_NAMED = 0,   // the signals of signal_list::named; none for `none`
    FORWARD_DEFAULT = 1, // the bare option: default_forwarded_signals()
    FORWARD_ALL = 2,     // `all`: every signal that can be passed on
};

struct signal_list {
    forward_form form = FORWARD_NAMED;
    signal_mask named = 0; // FORWARD_NAMED: the signals named
};

// Where a list went wrong.
struct signal_list_error {
    const char* reason = nullptr; // "unrecognized signal", "signal cannot be passed on" or "invalid signal list"
    const char* item = nullptr;   // the item it is about, within the text parsed ("(empty)" for an empty one)
    int length = 0;               // its length in bytes
};

// The bare option's list: SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGWINCH, SIGALRM, SIGPWR and SIGCONT.
signal_mask default_forwarded_signals();

// The signals the supervisor keeps for itself whatever the options:
// SIGCHLD (its children's ends) and SIGTERM (the stop).
signal_mask supervisor_signals();

// Parses --forward-signals' value into list: null (the bare option) is
// FORWARD_DEFAULT; "all" and "none" (in any case) stand alone; anything
// else is a comma-separated list of signals as --stop-signal takes them
// ("HUP,usr1,SIGWINCH,RTMIN+2,10"). A signal that can never be passed on
// (not catchable, a fault signal, or one of supervisor_signals) is
// refused. True with list filled; false with error set and list as it was.
bool parse_signal_list(const char* text, signal_list& list, signal_list_error& error);

// The signals a supervisor with list passes on: those list stands for
// (for `all`, every catchable signal but the fault signals and
// supervisor_signals), less kept, the signals the other options give a
// meaning of their own (SIGHUP with -H, the stop signal).
signal_mask forwarded_signals(const signal_list& list, signal_mask kept);
