// --forward-signals' value: the lists it takes and refuses, and the
// signals a parsed list stands for once the other options are known; and
// the host's signal sets they are built on.
#include "host/signal_set.h"
#include "options/signal_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <string>

namespace {

signal_mask mask_of(std::initializer_list<int> numbers)
{
    signal_mask mask = 0;
    for (const int number : numbers)
        mask |= signal_mask{1} << (number - 1);
    return mask;
}

// The signals `all` stands for, written out: every signal but the
// uncatchable ones, the supervisor's own, the fault signals, and the two
// real-time signals the C library keeps (32 and 33).
signal_mask expected_all()
{
    signal_mask all = mask_of({SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2,  SIGALRM, SIGSTKFLT, SIGCONT, SIGTSTP,
                               SIGTTIN, SIGTTOU, SIGURG,  SIGVTALRM, SIGPROF, SIGWINCH, SIGIO,   SIGPWR});
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        all |= mask_of({number});
    return all;
}

struct list_case {
    const char* text;    // null: the bare option
    bool parses;
    forward_form form;   // when it parses
    signal_mask named;   // likewise
    const char* reason;  // when it does not
    const char* item;    // likewise: the item the message names
};

const list_case list_cases[] = {
    {nullptr, true, FORWARD_DEFAULT, 0, nullptr, nullptr},
    {"all", true, FORWARD_ALL, 0, nullptr, nullptr},
    {"ALL", true, FORWARD_ALL, 0, nullptr, nullptr},
    {"none", true, FORWARD_NAMED, 0, nullptr, nullptr},
    {"None", true, FORWARD_NAMED, 0, nullptr, nullptr},
    // Names as --stop-signal takes them: with or without SIG, any case,
    // numbers, real-time signals; a repeat changes nothing.
    {"HUP", true, FORWARD_NAMED, mask_of({SIGHUP}), nullptr, nullptr},
    {"hup,SIGusr1,sigWINCH", true, FORWARD_NAMED, mask_of({SIGHUP, SIGUSR1, SIGWINCH}), nullptr, nullptr},
    {"10,12", true, FORWARD_NAMED, mask_of({SIGUSR1, SIGUSR2}), nullptr, nullptr},
    {"RTMIN,RTMIN+2,RTMAX-1,RTMAX", true, FORWARD_NAMED,
     mask_of({SIGRTMIN, SIGRTMIN + 2, SIGRTMAX - 1, SIGRTMAX}), nullptr, nullptr},
    {"USR2,USR2", true, FORWARD_NAMED, mask_of({SIGUSR2}), nullptr, nullptr},
    {"INT,QUIT,TSTP,TTIN,TTOU,CONT", true, FORWARD_NAMED,
     mask_of({SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}), nullptr, nullptr},
    // Empty items, and `all` or `none` beside anything else.
    {"", false, FORWARD_NAMED, 0, "invalid signal list", "(empty)"},
    {"HUP,", false, FORWARD_NAMED, 0, "invalid signal list", "(empty)"},
    {",HUP", false, FORWARD_NAMED, 0, "invalid signal list", "(empty)"},
    {"HUP,,USR1", false, FORWARD_NAMED, 0, "invalid signal list", "(empty)"},
    {"all,HUP", false, FORWARD_NAMED, 0, "invalid signal list", "all"},
    {"HUP,none", false, FORWARD_NAMED, 0, "invalid signal list", "none"},
    {"all,all", false, FORWARD_NAMED, 0, "invalid signal list", "all"},
    // What names no signal; the message names the item alone, whole.
    {"FOO", false, FORWARD_NAMED, 0, "unrecognized signal", "FOO"},
    {"HUP,FOO,USR1", false, FORWARD_NAMED, 0, "unrecognized signal", "FOO"},
    {"0", false, FORWARD_NAMED, 0, "unrecognized signal", "0"},
    {"65", false, FORWARD_NAMED, 0, "unrecognized signal", "65"},
    {"RTMAX+1", false, FORWARD_NAMED, 0, "unrecognized signal", "RTMAX+1"},
    {"HUP USR1", false, FORWARD_NAMED, 0, "unrecognized signal", "HUP USR1"},
    {"HUP, USR1", false, FORWARD_NAMED, 0, "unrecognized signal", " USR1"},
    {"a-name-far-longer-than-any-signal-name-could-be", false, FORWARD_NAMED, 0, "unrecognized signal",
     "a-name-far-longer-than-any-signal-name-could-be"},
    // Signals that can never be passed on.
    {"KILL", false, FORWARD_NAMED, 0, "signal cannot be passed on", "KILL"},
    {"9", false, FORWARD_NAMED, 0, "signal cannot be passed on", "9"},
    {"HUP,SIGSTOP", false, FORWARD_NAMED, 0, "signal cannot be passed on", "SIGSTOP"},
    {"CHLD", false, FORWARD_NAMED, 0, "signal cannot be passed on", "CHLD"},
    {"TERM", false, FORWARD_NAMED, 0, "signal cannot be passed on", "TERM"},
    {"SEGV", false, FORWARD_NAMED, 0, "signal cannot be passed on", "SEGV"},
    {"ABRT", false, FORWARD_NAMED, 0, "signal cannot be passed on", "ABRT"},
    {"PIPE", false, FORWARD_NAMED, 0, "signal cannot be passed on", "PIPE"},
    {"XFSZ", false, FORWARD_NAMED, 0, "signal cannot be passed on", "XFSZ"},
    {"XCPU", false, FORWARD_NAMED, 0, "signal cannot be passed on", "XCPU"},
    {"32", false, FORWARD_NAMED, 0, "signal cannot be passed on", "32"},
};

TEST(SignalList, TakesNamesNumbersAllAndNoneAndNamesTheItemItRefuses)
{
    for (const list_case& c : list_cases) {
        SCOPED_TRACE(c.text != nullptr ? std::string("\"") + c.text + "\"" : std::string("(bare)"));
        // A list already holding something, to show a refusal leaves it.
        signal_list list{FORWARD_NAMED, mask_of({SIGPWR})};
        signal_list_error error;
        const bool parsed = parse_signal_list(c.text, list, error);
        ASSERT_EQ(parsed, c.parses) << (error.reason != nullptr ? error.reason : "");
        if (c.parses) {
            EXPECT_EQ(list.form, c.form);
            EXPECT_EQ(list.named, c.named);
            continue;
        }
        EXPECT_STREQ(error.reason, c.reason);
        EXPECT_EQ(std::string(error.item, static_cast<std::size_t>(error.length)), c.item);
        EXPECT_EQ(list.form, FORWARD_NAMED);
        EXPECT_EQ(list.named, mask_of({SIGPWR}));
    }
}

struct resolve_case {
    const char* name;
    signal_list list;
    signal_mask kept;
    signal_mask expected;
};

TEST(SignalList, StandsForItsSignalsLessThoseOtherOptionsKeep)
{
    const signal_mask defaults =
        mask_of({SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH, SIGALRM, SIGPWR, SIGCONT});
    const resolve_case cases[] = {
        {"bare", {FORWARD_DEFAULT, 0}, 0, defaults},
        {"bare with -H", {FORWARD_DEFAULT, 0}, mask_of({SIGHUP}), defaults & ~mask_of({SIGHUP})},
        {"bare, QUIT the stop signal", {FORWARD_DEFAULT, 0}, mask_of({SIGQUIT}), defaults & ~mask_of({SIGQUIT})},
        {"all", {FORWARD_ALL, 0}, 0, expected_all()},
        {"all with -H and USR1 the stop signal", {FORWARD_ALL, 0}, mask_of({SIGHUP, SIGUSR1}),
         expected_all() & ~mask_of({SIGHUP, SIGUSR1})},
        {"none", {FORWARD_NAMED, 0}, mask_of({SIGHUP}), 0},
        {"named", {FORWARD_NAMED, mask_of({SIGHUP, SIGUSR2})}, 0, mask_of({SIGHUP, SIGUSR2})},
        {"named, HUP kept", {FORWARD_NAMED, mask_of({SIGHUP, SIGUSR2})}, mask_of({SIGHUP}), mask_of({SIGUSR2})},
    };
    for (const resolve_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(forwarded_signals(c.list, c.kept), c.expected);
    }
    EXPECT_EQ(default_forwarded_signals(), defaults);
    EXPECT_EQ(supervisor_signals(), mask_of({SIGCHLD, SIGTERM}));
}

TEST(SignalSet, CatchableSignalsAreAllButKillStopAndTheCLibrarysOwn)
{
    const signal_mask catchable = catchable_signals();
    for (int number = 1; number <= SIGRTMAX; ++number) {
        SCOPED_TRACE(number);
        const bool expected = number != SIGKILL && number != SIGSTOP && (number < 32 || number >= SIGRTMIN);
        EXPECT_EQ((catchable & mask_of({number})) != 0, expected);
        EXPECT_EQ(signal_bit(number), mask_of({number}));
    }
    EXPECT_EQ(signal_bit(0), 0u);
    EXPECT_EQ(signal_bit(65), 0u);
    EXPECT_EQ(signal_bit(-1), 0u);
    EXPECT_EQ(fault_signals(), mask_of({SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE, SIGXFSZ,
                                        SIGXCPU}));
}

TEST(SignalSet, AMaskBecomesTheSetOfItsSignals)
{
    sigset_t set;
    ASSERT_EQ(signal_set_of(mask_of({SIGHUP, SIGUSR1, SIGRTMAX}), &set), 0);
    for (int number = 1; number <= SIGRTMAX; ++number) {
        if (number == 32 || number == 33)
            continue; // no set may hold them, so none can be asked
        SCOPED_TRACE(number);
        EXPECT_EQ(sigismember(&set, number), number == SIGHUP || number == SIGUSR1 || number == SIGRTMAX);
    }
    // A signal of the C library's own: refused, the others still set.
    errno = 0;
    EXPECT_EQ(signal_set_of(mask_of({SIGUSR2, 32}), &set), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sigismember(&set, SIGUSR2), 1);
    ASSERT_EQ(signal_set_of(0, &set), 0);
    EXPECT_EQ(sigismember(&set, SIGHUP), 0);
}

} // namespace
