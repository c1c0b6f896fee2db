// The option table: one row per option, read by the parser (its names,
// argument form and effect), by the help (its group, value and help line)
// and by the tests that keep the manual in step with it.
#pragma once

#include <cstdint>
#include <span>

#include "options/options.h"

// What an option switches on besides its own effect.
constexpr unsigned SUPERVISED = 1; // it needs a supervisor (supervised)
constexpr unsigned SYSLOG = 2;     // lines go to syslog (send_to_syslog)
constexpr unsigned RESTART = 4;    // the child restarts when it ends (restart)

// The topics options are listed under, in the order of the help and of the
// manual's OPTIONS.
enum option_group : std::int32_t {
    GROUP_GENERAL = 0, // help and version, first and without a title
    GROUP_OUTPUT = 1,  // Output and logs
    GROUP_CLIENT = 2,  // Pidfiles and client modes
    GROUP_RESTART = 3, // Restart policy
    GROUP_STOP = 4,    // Stopping
    GROUP_START = 5,   // Start, readiness and foreground
    GROUP_COMMAND = 6, // Command's environment and limits
};
constexpr int OPTION_GROUP_COUNT = 7;

// What an option does with its argument (null for options without one).
using option_effect = void (*)(sentrel_options& options, const char* argument);

struct option_row {
    const char* long_name; // null: a short option alone
    int argument;          // no_argument, required_argument or optional_argument
    int short_name;        // 0: long only
    option_effect effect;  // parses the argument into its field; null: the switches are all it does
    unsigned switches;     // SUPERVISED, SYSLOG, RESTART
    option_group group;    // where the help and the manual list it
    const char* value;     // its argument as the help shows it ("<secs>", "[=secs]"); "" for none
    const char* help;      // its help line, a '\n' before each further line; null: the option is
                           // one of the help's first lines, which stay as they always were
};

// Every row, in the order of the long-option table getopt_long sees (its
// diagnostics list ambiguous names in this order).
std::span<const option_row> option_table();

// The title the help and the manual give group ("Output and logs"); empty
// for GROUP_GENERAL.
const char* option_group_title(option_group group);
