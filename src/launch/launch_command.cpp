#include <csignal>
#include <cstdlib>
#include <err.h>
#include <pwd.h>
#include <unistd.h>

#include "host/pidfile.h"
#include "host/user_context.h"
#include "launch/launch.h"

namespace {

void become_user(const char* name)
{
    const passwd* entry = getpwnam(name);
    if (entry == nullptr)
        errx(1, "unknown user: %s", name);
    if (setusercontext(nullptr, entry, entry->pw_uid, LOGIN_SETALL) != 0)
        errx(1, "failed to set user environment");
    // A command missing one of these still runs; it is not worth failing for.
    (void)setenv("USER", entry->pw_name, 1);
    (void)setenv("HOME", entry->pw_dir, 1);
    (void)setenv("SHELL", entry->pw_shell[0] != '\0' ? entry->pw_shell : "/bin/sh", 1);
}

} // namespace

void launch_command(run_state& state)
{
    // Written through the descriptor opened at start-up, before any user
    // switch could take away the right to write it; a failure leaves the
    // previous contents and is not worth the command's life.
    (void)pidfile_write(state.child_pidfile_handle);

    if (state.user != nullptr)
        become_user(state.user);

    if (signal(SIGHUP, SIG_DFL) == SIG_ERR || signal(SIGTERM, SIG_DFL) == SIG_ERR)
        err(1, "signal");

    execvp(state.command_argv[0], state.command_argv);
    err(1, "%s", state.command_argv[0]);
}
