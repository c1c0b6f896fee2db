// sentrel: run one command detached from the terminal, optionally under a
// supervisor that relays its output, keeps pidfiles and restarts it.
#include <cerrno>
#include <csignal>
#include <err.h>
#include <initializer_list>

#include "client/client.h"
#include "host/detach.h"
#include "host/process.h"
#include "host/signal_set.h"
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

    // Every signal that can be passed on to a command is blocked from the
    // first moment, so that none meets its default action before the
    // supervisor watches it; the supervisor lets the others go once its
    // queue watches its own, and every command gets the caller's mask back.
    // SIGHUP and SIGTERM are ignored as well: the supervisor sees both only
    // as events of its queue, and the command gets them back as defaults.
    sigset_t held;
    (void)signal_set_of(catchable_signals() & ~fault_signals(), &held); // catchable ones only: a set takes them
    sigset_t original_signal_mask;
    if (sigprocmask(SIG_BLOCK, &held, &original_signal_mask) == -1)
        err(1, "sigprocmask");
    if (signal(SIGHUP, SIG_IGN) == SIG_ERR || signal(SIGTERM, SIG_IGN) == SIG_ERR)
        err(1, "signal");

    const sentrel_options options = parse_command_line(argc, argv);
    if (options.client != CLIENT_NONE) {
        sigset_t client_mask = original_signal_mask;
        for (const int number : {SIGHUP, SIGTERM, SIGCHLD})
            sigaddset(&client_mask, number);
        if (sigprocmask(SIG_SETMASK, &client_mask, nullptr) == -1)
            err(1, "sigprocmask");
        run_client(options);
    }
    start_up(options, original_signal_mask);
}
