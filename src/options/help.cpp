// The usage and help texts: what -h prints, and every usage error after
// its reason.
#include <cstdlib>
#include <unistd.h>

#include "options/options.h"

namespace {

constexpr char synopsis_text[] =
    "usage: sentrel [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-M output_file_mode] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "              [-C restart_count]\n"
    "command arguments ...\n";

constexpr char help_text[] =
    "  --change-dir         -c         Change the current working directory to root\n"
    "  --close-fds          -f         Set stdin, stdout, stderr to /dev/null\n"
    "  --sighup             -H         Close and re-open output file on SIGHUP\n"
    "  --syslog             -S         Send output to syslog\n"
    "  --output-file        -o <file>  Append output of the child process to file\n"
    "  --output-file-mode   -M <mode>  Output file mode of the child process\n"
    "  --output-mask        -m <mask>  What to send to syslog/file\n"
    "                                  1=stdout, 2=stderr, 3=both\n"
    "  --child-pidfile      -p <file>  Write PID of the child process to file\n"
    "  --supervisor-pidfile -P <file>  Write PID of the supervisor process to file\n"
    "  --restart            -r         Restart child if it terminates (1 sec delay)\n"
    "  --restart-count      -C <N>     Restart child at most N times, then exit\n"
    "  --restart-delay      -R <N>     Restart child if it terminates after N sec\n"
    "  --title              -t <title> Set the title of the supervisor process\n"
    "  --user               -u <user>  Drop privileges, run as given user\n"
    "  --syslog-priority    -s <prio>  Set syslog priority\n"
    "  --syslog-facility    -l <flty>  Set syslog facility\n"
    "  --syslog-tag         -T <tag>   Set syslog tag\n"
    "  --help               -h         Show this help\n"
    "  --status                        Tell whether the supervisor of -P runs\n"
    "  --stop                          Stop the supervisor of -P, wait for its end\n"
    "  --wait                  <secs>  With --stop: wait at most secs (default 60)\n"
    "  --signal                <sig>   Send sig to the child of -p (needs -P)\n"
    "  --clear-env                     Start the command's environment empty,\n"
    "                                  PATH set to a standard search path\n"
    "  --env                   <n=v>   Set variable n to v for the command\n"
    "  --env-file              <file>  Read variables from file (-file: optional)\n"
    "  --unset-env             <name>  Unset a variable for the command\n"
    "  --limit                 <r=s:h> Set the command's limit r to soft s, hard h\n"
    "  --umask                 <mask>  Set the umask of the command (octal)\n"
    "  --nice                  <N>     Set the niceness of the command (-20 to 19)\n"
    "  --stop-timeout          <secs>  SIGKILL what still runs secs after the stop\n"
    "  --stop-signal           <sig>   Signal that asks the child to stop (TERM)\n"
    "  --kill-mode             <mode>  What a stop reaches: process, group or tree\n"
    "  --foreground                    Do not detach; exit as the child did\n"
    "  --wait-start            [=secs] Return once the command runs (secs later)\n"
    "  --ready-fd              <fd>    Command writes a newline on fd when ready\n"
    "  --notify-socket                 Command tells readiness on NOTIFY_SOCKET\n"
    "  --ready-timeout         <secs>  Not ready in secs fails the start (60)\n"
    "  --die-with-supervisor   [=sig]  Child gets sig (TERM) if supervisor dies\n"
    "  --restart-on            <rule>  Restart always, on failure or if abnormal\n"
    "  --ok-status             <list>  Ends that are no failure (default 0)\n"
    "  --fatal-status          <list>  Ends after which it never restarts\n"
    "  --backoff               <secs>  Double the delay after short runs, to secs\n"
    "  --stable                <secs>  A run this long resets delay and -C count\n"
    "  --log-events                    Log starts, ends and restarts of the child\n"
    "  --timestamp             [=form] Stamp lines in file/stdout: iso (default),\n"
    "                                  utc, tai64n or +strftime-format\n"
    "  --stderr-priority       <prio>  Syslog priority of stderr lines (stdout: -s)\n"
    "  --stream-tag                    Mark lines in file/stdout with out/err\n"
    "  --rotate-size           <size>  Rotate output file at size (k, M, G; >= 4k)\n"
    "  --rotate-keep           <N>     Rotated output files kept (default 10)\n";

} // namespace

void print_usage(int status)
{
    // Nothing is left to tell if standard error cannot be written.
    (void)!write(STDERR_FILENO, synopsis_text, sizeof synopsis_text - 1);
    (void)!write(STDERR_FILENO, help_text, sizeof help_text - 1);
    std::exit(status);
}
