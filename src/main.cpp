// sentrel: run one command detached from the terminal, optionally under a
// supervisor that relays its output, keeps pidfiles and restarts it.
#include <cerrno>
#include <csignal>
#include <err.h>

#include "client/client.h"
#include "host/detach.h"
#include "host/process.h"
#include "options/options.h"
#include "start_up.h"

int main(int argc, char** argv)
{
    // A caller may start us with a standard stream closed; the output file
    // or a pidfile opened on its number would then be taken for that stream.
    if (open_standard_streams() == -1)
        err(1, "open");
    // An empty argument vector (some kernels allow one) would leave the
    // environment where the command is looked for.
    if (argc < 1 || argv[0] == nullptr)
        print_usage(1);

    // The title later overwrites the original argument area; from here on
    // every string the program keeps points into the copy.
    argv = proctitle_init(argc, argv);
    // The option parser prints argv[0]; let it name the program as err does.
    argv[0] = program_invocation_short_name;

    // Blocked from the first moment, so that none of them is lost before the
    // queue watches them; every command gets the caller's mask back. SIGHUP
    // and SIGTERM are ignored as well: the supervisor sees both only as
    // events of its queue, and the command gets them back as defaults.
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGHUP);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGCHLD);
    sigset_t original_signal_mask;
    if (sigprocmask(SIG_BLOCK, &watched, &original_signal_mask) == -1)
        err(1, "sigprocmask");
    if (signal(SIGHUP, SIG_IGN) == SIG_ERR || signal(SIGTERM, SIG_IGN) == SIG_ERR)
        err(1, "signal");

    const sentrel_options options = parse_command_line(argc, argv);
    if (options.client != CLIENT_NONE)
        run_client(options);
    start_up(options, original_signal_mask);
}
