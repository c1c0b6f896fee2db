// The command line as a caller meets it: help, every kind of bad option with
// its exact message and status, where option parsing stops, and which
// invocations supervise.
#include "harness.h"

#include <gtest/gtest.h>

#include "options/option_table.h"

#include <algorithm>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::probe_binary;

// The synopsis and the options with a short form, as they always were:
// scripts and readers know them by heart.
const std::string first_lines =
    "usage: sentrel [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-M output_file_mode] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "              [-C restart_count]\n"
    "command arguments ...\n"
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
    "  --help               -h         Show this help\n";

// Then the long options, by group.
const std::string usage_text = first_lines +
    "  --version                       Print the version and exit\n"
    "\n"
    "Output and logs:\n"
    "  --log-events                    Log starts, ends and restarts of the child\n"
    "  --timestamp             [=form] Stamp lines in file/stdout: iso (default),\n"
    "                                  utc, tai64n or +strftime-format\n"
    "  --stderr-priority       <prio>  Syslog priority of stderr lines (stdout: -s)\n"
    "  --stream-tag                    Mark lines in file/stdout with out/err\n"
    "  --rotate-size           <size>  Rotate output file at size (k, M, G; >= 4k)\n"
    "  --rotate-keep           <N>     Rotated output files kept (default 10)\n"
    "\n"
    "Pidfiles and client modes:\n"
    "  --status                        Tell whether the supervisor of -P runs\n"
    "  --stop                          Stop the supervisor of -P, wait for its end\n"
    "  --signal                <sig>   Send sig to the child of -p (needs -P)\n"
    "  --wait                  <secs>  With --stop: wait at most secs (default 60)\n"
    "  --json                          With --status: one JSON object\n"
    "\n"
    "Restart policy:\n"
    "  --restart-on            <rule>  Restart always, on failure or if abnormal\n"
    "  --ok-status             <list>  Ends that are no failure (default 0)\n"
    "  --fatal-status          <list>  Ends after which it never restarts\n"
    "  --backoff               <secs>  Double the delay at each restart, up to secs\n"
    "  --stable                <secs>  A run this long resets delay and -C count\n"
    "  --restart-limit         <N/T>   Give up after N starts within T seconds\n"
    "\n"
    "Stopping:\n"
    "  --stop-timeout          <secs>  SIGKILL what still runs secs after the stop\n"
    "  --stop-signal           <sig>   Signal that asks the child to stop (TERM)\n"
    "  --kill-mode             <mode>  What a stop reaches: process, group or tree\n"
    "  --die-with-supervisor   [=sig]  Child gets sig (TERM) if supervisor dies\n"
    "  --forward-signals       [=list] Pass signals on to the child (all, none)\n"
    "\n"
    "Start, readiness and foreground:\n"
    "  --foreground                    Do not detach; exit as the child did\n"
    "  --wait-start            [=secs] Return once the command runs (secs later)\n"
    "  --ready-fd              <fd>    Command writes a newline on fd when ready\n"
    "  --notify-socket                 Command tells readiness on NOTIFY_SOCKET\n"
    "  --ready-timeout         <secs>  Not ready in secs fails the start (60)\n"
    "  --listen                <addr>  Hold a socket for every run, fd 3 and up:\n"
    "                                  tcp:[host:]port, udp:..., unix:path\n"
    "  --listen-mode           <mode>  Mode of --listen's unix socket files (0666)\n"
    "  --watchdog              <secs>  Stop a ready command silent for secs\n"
    "\n"
    "Command's environment and limits:\n"
    "  --clear-env                     Start the command's environment empty,\n"
    "                                  PATH set to a standard search path\n"
    "  --env                   <n=v>   Set variable n to v for the command\n"
    "  --env-file              <file>  Read variables from file (-file: optional)\n"
    "  --unset-env             <name>  Unset a variable for the command\n"
    "  --limit                 <r=s:h> Set the command's limit r to soft s, hard h\n"
    "  --umask                 <mask>  Set the umask of the command (octal)\n"
    "  --nice                  <N>     Set the niceness of the command (-20 to 19)\n"
    "  --chdir                 <dir>   Run the command (and supervisor) in dir\n"
    "  --group                 <group> With -u: the command's primary group\n";

// As subreaper the test inherits anything sentrel detached, so no child
// right after the caller ended means nothing ran. Fails the test and ends
// whatever sentrel left running.
void expect_nothing_detached()
{
    // The helper returns the children it found, so an empty result means there were none. EXPECT
    // lets the caller's remaining rows run after a failure here.
    EXPECT_TRUE(harness::end_children_of_test().empty())
        << "a process was detached although the command line was rejected";
}

// Standard error must be the message, then the usage text if with_usage is set, and nothing more.
// In the table, status 4 goes with a bad syslog priority, 5 with a bad facility, 6 with any other
// bad value, and 1 with options that are unknown, incomplete or wrongly combined; only status 1
// brings the usage text.
struct rejected_case {
    std::vector<std::string> args; // after the -o and -p that must stay unopened
    std::string message;           // standard error before the usage text, if any
    bool with_usage;
    int status;
};

TEST(CommandLine, BadCommandLinesEndWithTheirMessageAndStatusHavingOpenedNothing)
{
    const std::string probe = probe_binary;
    // Many rows stand one step outside a range: 4095 is one below 4k, 31536001 one above the
    // longest delay -R takes, 129 one above the highest count -C takes. The umask is octal, so 8
    // is not a digit and 1000 lies beyond 777. The first two rows name no command, which gives the
    // usage text without a message. When adding a row, mind that a later option is not reached
    // once an earlier one is bad.
    const std::vector<rejected_case> cases = {
        {{}, "", true, 1},
        {{"-c", "-f"}, "", true, 1},
        {{"--bogus", probe}, "sentrel: unrecognized option '--bogus'\n", true, 1},
        {{"-x", probe}, "sentrel: invalid option -- 'x'\n", true, 1},
        {{"-p"}, "sentrel: option requires an argument -- 'p'\n", true, 1},
        {{"--user"}, "sentrel: option '--user' requires an argument\n", true, 1},
        {{"--change-dir=yes", probe}, "sentrel: option '--change-dir' doesn't allow an argument\n", true, 1},
        {{"-s", "INFO", probe}, "sentrel: unrecognized syslog priority\n", false, 4},
        {{"--syslog-priority", "loud", probe}, "sentrel: unrecognized syslog priority\n", false, 4},
        {{"-l", "LOCAL0", probe}, "sentrel: unrecognized syslog facility\n", false, 5},
        {{"--syslog-facility", "", probe}, "sentrel: unrecognized syslog facility\n", false, 5},
        {{"-m", "4", probe}, "sentrel: unrecognized listening mask: too large\n", false, 6},
        {{"-m", "-1", probe}, "sentrel: unrecognized listening mask: too small\n", false, 6},
        {{"--output-mask", "1x", probe}, "sentrel: unrecognized listening mask: invalid\n", false, 6},
        {{"-R", "0", probe}, "sentrel: invalid restart delay: too small\n", false, 6},
        {{"-R", "31536001", probe}, "sentrel: invalid restart delay: too large\n", false, 6},
        {{"--restart-delay", "ten", probe}, "sentrel: invalid restart delay: invalid\n", false, 6},
        {{"-C", "129", probe}, "sentrel: invalid restart count: too large\n", false, 6},
        {{"-C", "-1", probe}, "sentrel: invalid restart count: too small\n", false, 6},
        {{"-C", "", probe}, "sentrel: invalid restart count: invalid\n", false, 6},
        {{"-M", "u+q", probe}, "sentrel: unrecognized output file mode: u+q\n", false, 6},
        {{"--stop-timeout=0", probe}, "sentrel: invalid stop timeout: too small\n", false, 6},
        {{"--stop-timeout=31536001", probe}, "sentrel: invalid stop timeout: too large\n", false, 6},
        {{"--stop-timeout", "1s", probe}, "sentrel: invalid stop timeout: invalid\n", false, 6},
        {{"--stop-signal=SIGNOPE", probe}, "sentrel: unrecognized signal: SIGNOPE\n", false, 6},
        {{"--kill-mode=session", probe}, "sentrel: unrecognized kill mode: session\n", false, 6},
        {{"--output-file-mode", "", probe}, "sentrel: unrecognized output file mode: \n", false, 6},
        {{"-M", "u+s", probe}, "sentrel: set-user-ID or set-group-ID output file mode: u+s\n", false, 6},
        {{"-M", "2640", probe}, "sentrel: set-user-ID or set-group-ID output file mode: 2640\n", false, 6},
        {{"-M", "a=rwxs", probe}, "sentrel: set-user-ID or set-group-ID output file mode: a=rwxs\n", false, 6},
        {{"--env=1A=x", probe}, "sentrel: invalid environment assignment: 1A=x\n", false, 6},
        {{"--env", "NOEQUALS", probe}, "sentrel: invalid environment assignment: NOEQUALS\n", false, 6},
        {{"--env==x", probe}, "sentrel: invalid environment assignment: =x\n", false, 6},
        {{"--unset-env=A=B", probe}, "sentrel: invalid environment variable name: A=B\n", false, 6},
        {{"--unset-env=", probe}, "sentrel: invalid environment variable name: \n", false, 6},
        {{"--env-file=", probe}, "sentrel: invalid environment file: \n", false, 6},
        {{"--env-file=-", probe}, "sentrel: invalid environment file: -\n", false, 6},
        {{"--limit=files=10", probe}, "sentrel: invalid limit: files=10: unknown resource\n", false, 6},
        {{"--limit=nofile=10x", probe}, "sentrel: invalid limit: nofile=10x: invalid value\n", false, 6},
        {{"--limit=nofile=2:1", probe}, "sentrel: invalid limit: nofile=2:1: soft limit above hard limit\n", false,
         6},
        {{"--limit", "core=99999999999999999999", probe},
         "sentrel: invalid limit: core=99999999999999999999: too large\n", false, 6},
        {{"--umask=8", probe}, "sentrel: invalid umask: invalid\n", false, 6},
        {{"--umask=1000", probe}, "sentrel: invalid umask: too large\n", false, 6},
        {{"--nice=20", probe}, "sentrel: invalid niceness: too large\n", false, 6},
        {{"--nice=-21", probe}, "sentrel: invalid niceness: too small\n", false, 6},
        {{"--nice", "low", probe}, "sentrel: invalid niceness: invalid\n", false, 6},
        {{"--clear-env=yes", probe}, "sentrel: option '--clear-env' doesn't allow an argument\n", true, 1},
        {{"--limit"}, "sentrel: option '--limit' requires an argument\n", true, 1},
        {{"--restart-on=sometimes", probe}, "sentrel: invalid restart rule: sometimes\n", false, 6},
        {{"--ok-status=0,256", probe}, "sentrel: invalid ok status: 256\n", false, 6},
        {{"--ok-status=0,,1", probe}, "sentrel: invalid ok status: (empty)\n", false, 6},
        {{"--fatal-status=78-64", probe}, "sentrel: invalid fatal status: 78-64\n", false, 6},
        {{"--fatal-status=SIGNOPE", probe}, "sentrel: invalid fatal status: SIGNOPE\n", false, 6},
        // An item too long for any status names the rest of the list.
        {{"--ok-status=0,00000000000000000000000000000000001,2", probe},
         "sentrel: invalid ok status: 00000000000000000000000000000000001,2\n", false, 6},
        {{"--fatal-status=1-2x,3", probe}, "sentrel: invalid fatal status: 1-2x\n", false, 6},
        {{"--backoff=0", probe}, "sentrel: invalid backoff: too small\n", false, 6},
        {{"--stable=31536001", probe}, "sentrel: invalid stable time: too large\n", false, 6},
        {{"--timestamp=local", probe}, "sentrel: invalid timestamp local: unknown form\n", false, 6},
        {{"--timestamp=+", probe}, "sentrel: invalid timestamp +: empty format\n", false, 6},
        {{"--stream-tag=yes", probe}, "sentrel: option '--stream-tag' doesn't allow an argument\n", true, 1},
        {{"--stderr-priority=loud", probe}, "sentrel: unrecognized syslog priority\n", false, 4},
        {{"--stderr-priority"}, "sentrel: option '--stderr-priority' requires an argument\n", true, 1},
        {{"--rotate-size=4095", probe}, "sentrel: invalid rotate size: too small\n", false, 6},
        {{"--rotate-size=4x", probe}, "sentrel: invalid rotate size: invalid\n", false, 6},
        {{"--rotate-keep=0", probe}, "sentrel: invalid rotate keep: too small\n", false, 6},
        {{"--rotate-keep=1001", probe}, "sentrel: invalid rotate keep: too large\n", false, 6},
        {{"--forward-signals=HUP,NOPE", probe}, "sentrel: unrecognized signal: NOPE\n", false, 6},
        {{"--forward-signals=usr1,KILL", probe}, "sentrel: signal cannot be passed on: KILL\n", false, 6},
        {{"--forward-signals=TERM", probe}, "sentrel: signal cannot be passed on: TERM\n", false, 6},
        {{"--forward-signals=SEGV", probe}, "sentrel: signal cannot be passed on: SEGV\n", false, 6},
        {{"--forward-signals=all,HUP", probe}, "sentrel: invalid signal list: all\n", false, 6},
        {{"--forward-signals=", probe}, "sentrel: invalid signal list: (empty)\n", false, 6},
        // What another option gives a meaning of its own is refused, not
        // quietly left out, whichever comes first.
        {{"--forward-signals=HUP,USR1", "-H", probe},
         "sentrel: signal cannot be passed on: HUP re-opens the output file (-H)\n", false, 6},
        {{"--stop-signal=usr1", "--forward-signals=USR1", probe},
         "sentrel: signal cannot be passed on: USR1 is the stop signal\n", false, 6},
        {{"--forward-signals=QUIT", "--stop-signal=3", probe},
         "sentrel: signal cannot be passed on: QUIT is the stop signal\n", false, 6},
        {{"--listen=udp:[::1]", probe},
         "sentrel: invalid listen address: udp:[::1]: an IPv6 address goes in brackets, its port after \"]:\"\n",
         false, 6},
        {{"--listen=unix:/tmp/x.sock", "--listen-mode=u+q", probe}, "sentrel: unrecognized listen mode: u+q\n",
         false, 6},
        {{"--watchdog=31536001", "--notify-socket", probe}, "sentrel: invalid watchdog: too large\n", false, 6},
        {{"--restart-limit=129/60", probe}, "sentrel: invalid restart limit: 129/60\n", false, 6},
        // Options that make sense only with others, or not with them.
        {{"--json", probe}, "sentrel: --json needs --status\n", true, 1},
        {{"--json", "--stop", "-P", "s.pid"}, "sentrel: --json needs --status\n", true, 1},
        {{"-c", "--chdir=/", probe}, "sentrel: -c and --chdir cannot be combined\n", true, 1},
        {{"--group=daemon", probe}, "sentrel: --group needs -u\n", true, 1},
        {{"--watchdog=5", probe}, "sentrel: --watchdog needs --notify-socket or --ready-fd\n", true, 1},
        {{"--listen-mode=0600", probe}, "sentrel: --listen-mode needs a unix: socket of --listen\n", true, 1},
        {{"--listen=tcp:8080", "--listen-mode=0600", probe}, "sentrel: --listen-mode needs a unix: socket of --listen\n",
         true, 1},
        {{"--listen=tcp:8080", "--ready-fd=3", probe},
         "sentrel: --ready-fd 3 clashes with the --listen descriptors 3 to 3\n", true, 1},
        // The first bad option decides.
        {{"-m", "9", "-s", "bogus", probe}, "sentrel: unrecognized listening mask: too large\n", false, 6},
        {{"-s", "bogus", "-m", "9", probe}, "sentrel: unrecognized syslog priority\n", false, 4},
        {{"--bogus", "-h"}, "sentrel: unrecognized option '--bogus'\n", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("sentrel -o OUT -p PID" + harness::shown_args(c.args));
        // A new directory for each row, since a file left by one row would count against the next.
        harness::temp_dir dir;
        // Both paths come before the row's own arguments, so they have been parsed by the time the
        // bad option is met. If files were opened during parsing, they would exist afterwards.
        std::vector<std::string> args{"-o", dir / "out.log", "-p", dir / "child.pid"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = harness::run_sentrel(args);
        EXPECT_EQ(result.exit_code(), c.status);
        // The whole text is compared, so any change to the help's wording has to be made in
        // usage_text as well. For a rejected command line the usage goes to standard error, and
        // standard output must stay empty.
        EXPECT_EQ(result.err, c.message + (c.with_usage ? usage_text : ""));
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(harness::file_exists(dir / "out.log"));
        EXPECT_FALSE(harness::file_exists(dir / "child.pid"));
        expect_nothing_detached();
    }
}

// The message is all of standard error: these refusals end with status 1 but, unlike the other
// refused combinations, without the usage text.
struct same_file_case {
    std::string name;
    std::vector<std::string> args; // in the run's directory, which holds "kept" and "link" to it
    std::string message;
};

// A pidfile is truncated and removed at the end: given the path of the log
// or of the other pidfile, it would destroy that file.
TEST(CommandLine, OneFileNamedByTwoOfTheFileOptionsIsRefusedBeforeAnythingIsOpened)
{
    // Names count as equal when they lead to the same file, however they are spelt and whether or
    // not the file exists yet. When all three are equal, -o and -p are reported although -P stands
    // first, so the order of the pairs is fixed and not that of the command line. Ten copies are
    // kept by default, which makes new.log.10 the last name taken; with --rotate-keep=1 it is
    // new.log.1.
    const std::vector<same_file_case> cases = {
        {"log as child pidfile", {"-o", "kept", "-p", "kept"}, "sentrel: -o and -p name the same file\n"},
        {"log as supervisor pidfile", {"-o", "kept", "-P", "kept"}, "sentrel: -o and -P name the same file\n"},
        {"both pidfiles", {"-p", "kept", "-P", "kept"}, "sentrel: -p and -P name the same file\n"},
        {"through a symbolic link", {"-p", "link", "-o", "kept"}, "sentrel: -o and -p name the same file\n"},
        {"a new file spelt two ways", {"-p", "new.pid", "-P", "./new.pid"}, "sentrel: -p and -P name the same file\n"},
        {"a new file through its directory", {"-o", "sub/../new.log", "-P", "new.log"},
         "sentrel: -o and -P name the same file\n"},
        {"the first pair decides", {"-P", "new", "-p", "new", "-o", "new"}, "sentrel: -o and -p name the same file\n"},
        // A rotation would move the log over the pidfile while the
        // supervisor runs; the next start would truncate the log to a pid.
        {"a pidfile named as a rotated copy", {"-o", "new.log", "--rotate-size=4k", "--rotate-keep=1", "-P", "new.log.1"},
         "sentrel: -o's rotated copy new.log.1 and -P name the same file\n"},
        {"the last copy kept, spelt another way", {"-o", "new.log", "--rotate-size=4k", "-p", "./new.log.10"},
         "sentrel: -o's rotated copy new.log.10 and -p name the same file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": sentrel" + harness::shown_args(c.args));
        harness::temp_dir dir;
        harness::write_file(dir / "kept", "precious\n");
        // The link's target is relative, so it resolves beside the link itself and the link leads
        // to this row's "kept".
        ASSERT_EQ(symlink("kept", (dir / "link").c_str()), 0);
        // The directory has to exist for "sub/../new.log" to resolve to "new.log" in the run's
        // directory.
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
        std::vector<std::string> args = c.args;
        // A command that would leave a mark is added to every row, so that a missing mark shows it
        // did not run.
        args.insert(args.end(), {probe_binary, "touch:" + (dir / "ran")});
        harness::run_options options;
        // The rows use relative names, which must land in this row's directory and not in the one
        // the tests were started from.
        options.working_directory = dir.path;
        const auto result = harness::run_sentrel(args, options);
        EXPECT_EQ(result.exit_code(), 1);
        EXPECT_EQ(result.err, c.message);
        // The unchanged content shows that "kept" was neither truncated nor removed, as a pidfile
        // would be, and that nothing was appended to it as a log.
        EXPECT_EQ(harness::read_file(dir / "kept"), "precious\n");
        // These are all the names that the rows use for files not yet there, plus the command's
        // mark. A row with another new name needs it added here, or its creation would go
        // unnoticed.
        for (const char* name : {"new", "new.pid", "new.log", "new.log.1", "new.log.10", "ran"})
            EXPECT_FALSE(harness::file_exists(dir / name)) << name;
        expect_nothing_detached();
    }
}

// Only the names rotation will use are refused: a copy numbered above
// --rotate-keep, or any name without --rotate-size, may be a pidfile.
TEST(CommandLine, APidfileBesideTheRotatedCopiesIsAccepted)
{
    // With --rotate-keep=1 the only copy is w.log.1, so w.log.2 is free. Without --rotate-size
    // nothing is rotated, and w.log.1 is a name like any other.
    const std::vector<std::vector<std::string>> cases = {
        {"-o", "w.log", "--rotate-size=4k", "--rotate-keep=1", "-P", "w.log.2"},
        {"-o", "w.log", "-P", "w.log.1"},
    };
    for (const auto& options : cases) {
        SCOPED_TRACE("sentrel" + harness::shown_args(options));
        harness::temp_dir dir;
        // In the foreground sentrel ends as the command did, so its status is the command's and
        // the log can be read right after the run, with no detached process to wait for.
        std::vector<std::string> args{"--foreground"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {probe_binary, "out:ran"});
        harness::run_options run;
        run.working_directory = dir.path;
        const auto result = harness::run_sentrel(args, run);
        EXPECT_EQ(result.exit_code(), 0) << result.err;
        EXPECT_EQ(harness::read_file(dir / "w.log"), "ran\n");
    }
}

// Kernels that allow an empty argument vector would otherwise leave the
// environment where the command is taken from; newer ones pass one empty
// argument instead, which must end the same way.
TEST(CommandLine, AnEmptyArgumentVectorIsAUsageErrorAndRunsNothing)
{
    harness::temp_dir dir;
    // The strings are built before the fork, so the child has nothing left to do but system calls
    // on its way to execve.
    const std::string err_path = dir / "err";
    const std::string touch = "touch:" + (dir / "ran");
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // The descriptor itself closes at execve, but the copy that dup2 makes at 2 does not
        // inherit that flag and stays open as sentrel's standard error.
        const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd == -1 || dup2(fd, 2) == -1)
            _exit(125);
        char* const argv[] = {nullptr};
        // On Linux the environment pointers follow directly after the null that ends the argument
        // vector. Code that stepped over a program name without looking at the count would land
        // here and find a complete command, the probe with its argument, and running it would
        // create the mark.
        char* const envp[] = {const_cast<char*>(probe_binary), const_cast<char*>(touch.c_str()), nullptr};
        // execve returns only if it fails. The statuses 126 here and 125 above differ from the
        // expected 1, so a failed setup cannot pass for the usage error.
        execve(harness::sentrel_binary, argv, envp);
        _exit(126);
    }
    harness::process_guard guard({pid});
    const auto status = harness::wait_for_exit(pid);
    ASSERT_TRUE(status);
    EXPECT_TRUE(harness::exited_with(status, 1));
    // Nothing stands before the usage text, just as for a command line that has options but no
    // command.
    EXPECT_EQ(harness::read_file(err_path), usage_text);
    EXPECT_FALSE(harness::file_exists(dir / "ran"));
    expect_nothing_detached();
}

// -h writes where it always has; --help (and its abbreviations) to
// standard output, so that it pages; --version the same way. Each ends
// parsing before a bad option after it is seen.
TEST(CommandLine, HelpAndVersionEndWithStatusZeroAndRunNothing)
{
    const std::string probe = probe_binary;
    // The version comes from the harness, so a new version number needs no change in this test;
    // only the form "sentrel", a space, the number and a newline is fixed here.
    const std::string version = std::string("sentrel ") + harness::version + "\n";
    struct help_case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    // Each row fills exactly one of the two streams. "--he" and "--vers" are accepted as
    // abbreviations of the long names. The rows with "--bogus" or "-m 9" behind the help or
    // version option show that parsing had already ended: reached, they would give status 1 or 6.
    const std::vector<help_case> cases = {
        {{"-h"}, "", usage_text},
        {{"-c", "-h", probe}, "", usage_text},
        {{"-h", "--bogus"}, "", usage_text},
        {{"--help"}, usage_text, ""},
        {{"--he"}, usage_text, ""},
        {{"-c", "--help", probe}, usage_text, ""},
        {{"--help", "--bogus"}, usage_text, ""},
        {{"--version"}, version, ""},
        {{"--vers", "-m", "9", probe}, version, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("sentrel -o OUT" + harness::shown_args(c.args));
        harness::temp_dir dir;
        // The output file is named first, so sentrel knows of it when it meets the help option;
        // its absence afterwards shows that it was not opened just for being parsed.
        std::vector<std::string> args{"-o", dir / "out.log"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = harness::run_sentrel(args);
        EXPECT_EQ(result.exit_code(), 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_FALSE(harness::file_exists(dir / "out.log"));
        expect_nothing_detached();
    }
}

// The help's long part comes from the option table: every option is in
// it once, under its group's title, the groups in their order; the options
// the first lines list (as they always were) are not listed again.
TEST(CommandLine, HelpListsEveryOptionOnceUnderItsGroup)
{
    const auto help = harness::run_sentrel({"--help"});
    ASSERT_EQ(help.exit_code(), 0);
    // Must be an ASSERT: the text after the first lines is cut off below by their length, and
    // substr throws if the output is shorter than that.
    ASSERT_EQ(help.out.substr(0, first_lines.size()), first_lines);
    const std::vector<std::string> first = harness::split_lines(first_lines);
    const std::vector<std::string> rest = harness::split_lines(help.out.substr(first_lines.size()));

    // Each long option's line, by name, with the title it stands under.
    std::map<std::string, std::vector<std::string>> listed;
    // Titles are collected in the order they appear, so the comparison with the table's groups
    // covers their order, their number and repeats.
    std::vector<std::string> titles;
    // The title in force while the lines are read. It is empty until the first heading, so
    // "--version", which stands before one, is recorded under an empty title.
    std::string title;
    // The name is captured up to the first space, so "  --rotate-size           <size>" gives
    // "rotate-size". The anchor and the two spaces keep out an option mentioned within a
    // description, as in "With --stop: wait at most secs".
    static const std::regex row(R"(^  --([a-z-]+) )");
    for (const std::string& line : rest) {
        std::smatch match;
        // A colon at the end is not enough for a heading: the first line of --listen ends with "fd
        // 3 and up:" too, but begins with a space. The test for an empty line has to come first,
        // because back() needs a character.
        if (!line.empty() && line.back() == ':' && line[0] != ' ') {
            title = line.substr(0, line.size() - 1);
            titles.push_back(title);
        } else if (std::regex_search(line, match, row)) {
            // Names map to a list of titles and not to a single one, so that an option listed
            // twice shows up as two entries instead of overwriting the first.
            listed[match[1].str()].push_back(title);
        } else {
            // What is neither heading nor option must be a blank line or the continuation of a
            // description, which is indented by 34 spaces to the column where descriptions begin.
            // rfind from position 0 tests just the start of the line.
            EXPECT_TRUE(line.empty() || line.rfind(std::string(34, ' '), 0) == 0) << "not a help line: " << line;
        }
    }
    std::vector<std::string> group_titles;
    // The loop starts after GROUP_GENERAL because the options of that group stand before the first
    // heading, without a title line of their own.
    for (int group = GROUP_GENERAL + 1; group < OPTION_GROUP_COUNT; ++group)
        group_titles.push_back(option_group_title(static_cast<option_group>(group)));
    EXPECT_EQ(titles, group_titles);

    for (const option_row& row : option_table()) {
        // A row without a long name goes by its short one, so every row can be named in a failure.
        // The braces build a string of two characters, a dash and the letter.
        const std::string name = row.long_name != nullptr ? std::string("--") + row.long_name
                                                          : std::string{'-', static_cast<char>(row.short_name)};
        SCOPED_TRACE(name);
        // A row without a help text is one that the fixed first lines describe. It must be found
        // there and must not turn up in the generated part.
        if (row.help == nullptr) {
            // "  --help               -h ": long name, short name, or both.
            const std::string shown = row.long_name != nullptr ? "  " + name + " " : " " + name + " ";
            // The space at the end of the searched text matters: without it "--restart" would also
            // be found in the lines of "--restart-count" and "--restart-delay", and its own line
            // could be lost unnoticed.
            EXPECT_TRUE(std::any_of(first.begin(), first.end(),
                                    [&](const std::string& line) { return line.find(shown) != std::string::npos; }))
                << "in none of the first lines";
            // count is used because operator[] would add an empty entry for the name, and the map
            // has to be empty at the end.
            EXPECT_EQ(listed.count(name.substr(2)), 0u) << "listed again";
            continue;
        }
        // Ends the test at a row without a long name, since the null pointer could not serve as a
        // key for the map below.
        ASSERT_NE(row.long_name, nullptr) << "a short option outside the first lines";
        EXPECT_EQ(row.short_name, 0) << "a new option with a short form";
        const std::string expected_title = option_group_title(row.group);
        // Equal only if the option was listed exactly once and under its own group's title. An
        // option missing from the help yields an empty list here and fails in the same way.
        EXPECT_EQ(listed[row.long_name], std::vector<std::string>{expected_title});
        // Options found in the table are taken out, so whatever remains after the loop was printed
        // by the help without having a row.
        listed.erase(row.long_name);
    }
    // The message reads the first remaining entry, which is sound because gtest evaluates it only
    // on failure, when the map is not empty.
    EXPECT_TRUE(listed.empty()) << "listed but in no row: " << listed.begin()->first;
}

// What was asked for on standard output and could not be written there is
// a failure the caller learns of.
TEST(CommandLine, HelpThatCannotBeWrittenEndsWithStatusOne)
{
    // Linux's /dev/full can be opened like any file but fails each write with "No space left on
    // device", so the failure comes at the writing and not at the redirection.
    if (!harness::file_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        harness::run_options options;
        options.stdout_path = "/dev/full";
        const auto result = harness::run_sentrel({option}, options);
        // The status has to be 1 although the option itself was valid; otherwise a script that
        // saves the help or version to a file would take an empty result for a success.
        EXPECT_EQ(result.exit_code(), 1);
        EXPECT_EQ(result.err, "sentrel: write: No space left on device\n");
    }
}

TEST(CommandLine, DiagnosticsCarryTheInvokedNameAndUsageTheFixedOne)
{
    harness::temp_dir dir;
    // The link runs the same program under another name. Only the last part of the path is
    // expected in the messages, without the directory.
    const std::string renamed = dir / "other-tool";
    ASSERT_EQ(symlink(harness::sentrel_binary, renamed.c_str()), 0);
    struct named_case {
        std::vector<std::string> args;
        std::string err;
    };
    // In the second row both names appear: "other-tool" starts the message, while the usage text
    // behind it still says "sentrel".
    const std::vector<named_case> cases = {
        {{"-m", "9", "x"}, "other-tool: unrecognized listening mask: too large\n"},
        {{"--bogus"}, "other-tool: unrecognized option '--bogus'\n" + usage_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        harness::run_options options;
        options.stderr_path = dir / "err";
        // The program is started through the link's path, which becomes its argv[0], the name that
        // the diagnostics are expected to carry.
        std::vector<std::string> argv{renamed};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const pid_t pid = harness::spawn(argv, options);
        harness::process_guard guard({pid});
        const auto status = harness::wait_for_exit(pid);
        ASSERT_TRUE(status);
        // Any status but 0 will do here; the exact ones for these two mistakes are fixed in the
        // table of bad command lines.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
        EXPECT_EQ(harness::read_file(dir / "err"), c.err);
        // All rows share this directory and error file, so it is removed to keep one row's text
        // from being read as the next one's.
        unlink((dir / "err").c_str());
    }
}

TEST(CommandLine, OptionsEndAtTheCommandSoItsOwnOptionsReachIt)
{
    harness::temp_dir dir;
    const std::string report = dir / "report";
    // Each of these would end sentrel at once if it parsed them.
    const std::vector<std::string> args{"-c", probe_binary, "report:" + report, "pause", "-l", "bogus", "-h", "--bogus"};
    // The arguments after the probe repeat mistakes that sentrel has its own endings for: "-l
    // bogus" gives status 5, "-h" prints the help and "--bogus" gives status 1. Status 0 with an
    // empty standard error shows that none of them was parsed.
    const auto result = harness::run_sentrel(args);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");
    const auto fields = harness::wait_for_report(report);
    ASSERT_FALSE(fields.empty());
    const pid_t pid = std::atoi(fields.at("pid").c_str());
    // Guarded before the comparison, because the probe was told to pause and would otherwise
    // outlive the test.
    harness::process_guard guard({pid});
    // Compares the whole command line as the kernel shows it, so an argument that was dropped,
    // moved or taken by sentrel would be noticed.
    EXPECT_EQ(harness::proc_cmdline(pid),
              std::string(probe_binary) + " report:" + report + " pause -l bogus -h --bogus");
}

struct repeat_case {
    std::string option;
    std::string message; // for one more than the record keeps
};

// Repeatable options are kept in fixed lists: the most they hold runs, one
// more is refused before anything is opened.
TEST(CommandLine, RepeatableOptionsTake64EachAndRefuseMore)
{
    // Each option can be given 64 times without harm to the run. In "--env-file=-missing" the
    // leading dash makes the file optional, so its absence is no error.
    const std::vector<repeat_case> cases = {
        {"--env=A=1", "sentrel: too many --env options (at most 64)\n"},
        {"--unset-env=A", "sentrel: too many --unset-env options (at most 64)\n"},
        {"--env-file=-missing", "sentrel: too many --env-file options (at most 64)\n"},
        {"--limit=core=0", "sentrel: too many --limit options (at most 64)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        harness::temp_dir dir;
        std::vector<std::string> args{"-o", dir / "out.log"};
        // The list for the accepted run holds 64 copies. The refused one is copied from it before
        // the command is added, so its 65th option still stands among the options and is not an
        // argument of the command.
        args.insert(args.end(), 64, c.option);
        std::vector<std::string> refused = args;
        refused.push_back(c.option);
        // The loop goes over pointers so that the command is added to the two vectors themselves
        // and not to copies.
        for (auto* list : {&args, &refused})
            list->insert(list->end(), {probe_binary, "touch:" + (dir / "ran")});

        // The refused run has to come first: both use the same output file, and the accepted run
        // creates it, after which its absence could no longer be shown.
        const auto too_many = harness::run_sentrel(refused);
        EXPECT_EQ(too_many.exit_code(), 1);
        EXPECT_EQ(too_many.err, c.message);
        EXPECT_FALSE(harness::file_exists(dir / "out.log"));
        expect_nothing_detached();

        harness::run_options options;
        // The accepted run looks for the optional file "missing" by a relative name, so it must
        // start in the fresh directory, where no such file exists.
        options.working_directory = dir.path;
        const auto most = harness::run_sentrel(args, options);
        EXPECT_EQ(most.exit_code(), 0) << most.err;
        // With -o there is a supervisor, and it ends with 1 once its command has ended; the
        // success of the command itself is shown by its mark.
        EXPECT_TRUE(harness::exited_with(harness::wait_for_detached_exit(most.detached), 1));
        EXPECT_TRUE(harness::file_exists(dir / "ran"));
    }
}

// The flag says whether a process of sentrel's own is expected to stay between the caller and the
// command.
struct supervision_case {
    std::vector<std::string> args; // relative paths land in the run's directory
    bool supervises;
};

// Syslog options are left out: they would connect to the host's log service.
TEST(CommandLine, OnlySupervisionOptionsPutASupervisorBetweenCallerAndCommand)
{
    // In these rows it takes a pidfile, an output file or a restart option to get a supervisor.
    // Options that only shape one, such as -H, -t, -m, -M or -C alone, do not, nor do those for
    // the command's environment and limits. "-C 128" and "-R 31536000" are also the highest values
    // accepted, the counterparts of the 129 and 31536001 refused above.
    const std::vector<supervision_case> cases = {
        {{}, false},
        {{"-H"}, false},
        {{"-t", "a title"}, false},
        {{"-m", "0"}, false},
        {{"-m", "3"}, false},
        {{"-M", "0640"}, false},
        {{"-C", "0"}, false},
        {{"-C", "128"}, false},
        {{"-C", "5", "-c", "-f"}, false},
        {{"--clear-env", "--env=A=1", "--unset-env=B", "--env-file=-missing", "--limit=core=0", "--umask=022",
          "--nice=19"},
         false},
        {{"-p", "child.pid"}, true},
        {{"--child-pidfile", "child.pid"}, true},
        {{"-P", "supervisor.pid"}, true},
        {{"-o", "out.log"}, true},
        {{"-r"}, true},
        {{"-R", "31536000"}, true},
        {{"--restart-delay", "1", "-C", "0"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("sentrel" + harness::shown_args(c.args));
        harness::temp_dir dir;
        const std::string report = dir / "report";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {probe_binary, "report:" + report, "pause"});
        harness::run_options options;
        // The pidfiles and logs in the rows are relative names and so are created in the temporary
        // directory, which goes with the row.
        options.working_directory = dir.path;
        const auto result = harness::run_sentrel(args, options);
        EXPECT_EQ(result.exit_code(), 0);
        const auto fields = harness::wait_for_report(report);
        ASSERT_FALSE(fields.empty()) << result.err;
        const pid_t command = std::atoi(fields.at("pid").c_str());
        const pid_t parent = std::atoi(fields.at("ppid").c_str());
        // The command is guarded as soon as its pid is known, since it pauses and does not end by
        // itself.
        harness::process_guard guard({command});
        // The parent is added only if it is neither the test nor the caller, so that the guard is
        // never given the test's own process.
        if (parent != getpid() && parent != result.pid)
            guard.add(parent); // after the command: the supervisor must not restart it
        // A directly launched command's parent is the caller, or the test
        // once the caller has gone: the report can be written before the
        // caller's exit has landed.
        const bool parent_is_caller = parent == getpid() || parent == result.pid;
        if (c.supervises) {
            EXPECT_FALSE(parent_is_caller) << "the command ran without a supervisor";
            // The supervisor's own parent must be the test: its caller has ended, and as subreaper
            // the test inherits it. Any other parent would mean one more process in the chain.
            EXPECT_EQ(harness::proc_status_field(parent, "PPid"), std::to_string(getpid()));
        } else {
            EXPECT_TRUE(parent_is_caller) << "a process stands between the caller and the command";
        }
    }
}

} // namespace
