// sentrel: run one command detached from the terminal, optionally under a
// supervisor that relays its output, keeps pidfiles and restarts it.
#include <cerrno>
#include <csignal>
#include <err.h>

#include "config/config.h"
#include "host/process.h"
#include "launch/launch.h"

int main(int argc, char** argv)
{
    // The title later overwrites the original argument area; from here on
    // every string the program keeps points into the copy.
    argv = proctitle_init(argc, argv);
    // The option parser prints argv[0]; let it name the program as err does.
    argv[0] = program_invocation_short_name;

    run_state state;

    // Ignored from the first moment: the supervisor sees both only as
    // events of its queue, and the command gets them back as defaults.
    if (signal(SIGHUP, SIG_IGN) == SIG_ERR || signal(SIGTERM, SIG_IGN) == SIG_ERR)
        err(1, "signal");

    parse_command_line(argc, argv, state);
    if (state.client != CLIENT_NONE)
        run_client(state);
    start_up(state, argc, argv);
}
