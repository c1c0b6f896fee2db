/*
 * Turns the argument vector into settings in a run_state record. One table, option_rows, drives
 * the parsing: build_getopt_tables derives from it the short-option string and long-option array
 * for getopt_long, and parse_command_line finds the row of each result, calls its effect function
 * and then applies its flags. Effects check their argument at once and end the process on a bad
 * value, so a normal return means that each option given was accepted. Conditions that span
 * several options are tested after the loop, because options may come in any order. Settings not
 * named on the command line keep the value the record had before.
 */
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <getopt.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "host/mode.h"
#include "host/numbers.h"
#include "host/signal_name.h"
#include "supervise/rotate.h"

// Each code is a multiple of eight, which leaves the low three bits free for a priority: daemon is
// 24, or 3 * 8. The row with the null name ends the search in lookup_syslog_name and supplies its
// -1, so it has to stay last.
const syslog_name syslog_facility_names[] = {
    {"auth", 32},   {"authpriv", 80}, {"console", 112}, {"cron", 72},
    {"daemon", 24}, {"ftp", 88},      {"kern", 0},      {"lpr", 48},
    {"mail", 16},   {"mark", 192},    {"news", 56},     {"ntp", 96},
    {"security", 104}, {"syslog", 40}, {"user", 8},     {"uucp", 64},
    {"local0", 128}, {"local1", 136}, {"local2", 144},  {"local3", 152},
    {"local4", 160}, {"local5", 168}, {"local6", 176},  {"local7", 184},
    {nullptr, -1},
};

// Several names share a code: err and error are 3, warn and warning 4, emerg and panic 0. From 0
// to 7 a lower code is more urgent. The end row serves lookup_syslog_name as in the facility
// table.
const syslog_name syslog_priority_names[] = {
    {"alert", 1}, {"crit", 2},  {"debug", 7},  {"emerg", 0},
    {"err", 3},   {"error", 3}, {"info", 6},   {"none", 16},
    {"notice", 5}, {"panic", 0}, {"warn", 4},  {"warning", 4},
    {nullptr, -1},
};

namespace {

// Long-only options: values past every short option character.
enum long_only_option : int {
    // build_getopt_tables keeps rows with a value of 256 or more out of the short-option string.
    // The enumerators after this one count up from it, and since rows are matched by value, their
    // order here has no effect.
    OPTION_STATUS = 256,
    OPTION_STOP,
    OPTION_SIGNAL,
    OPTION_WAIT,
    OPTION_CLEAR_ENV,
    OPTION_ENV,
    OPTION_ENV_FILE,
    OPTION_UNSET_ENV,
    OPTION_LIMIT,
    OPTION_UMASK,
    OPTION_NICE,
    OPTION_STOP_TIMEOUT,
    OPTION_STOP_SIGNAL,
    OPTION_KILL_MODE,
    OPTION_FOREGROUND,
    OPTION_WAIT_START,
    OPTION_READY_FD,
    OPTION_NOTIFY_SOCKET,
    OPTION_READY_TIMEOUT,
    OPTION_DIE_WITH_SUPERVISOR,
    OPTION_RESTART_ON,
    OPTION_OK_STATUS,
    OPTION_FATAL_STATUS,
    OPTION_BACKOFF,
    OPTION_STABLE,
    OPTION_LOG_EVENTS,
    OPTION_TIMESTAMP,
    OPTION_STDERR_PRIORITY,
    OPTION_STREAM_TAG,
    OPTION_ROTATE_SIZE,
    OPTION_ROTATE_KEEP,
};

// Written as raw bytes by print_usage, not through a printf format, so a percent sign in it would
// need no doubling.
constexpr char synopsis_text[] =
    "usage: sentrel [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-M output_file_mode] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "              [-C restart_count]\n"
    "command arguments ...\n";

// Kept by hand, apart from option_rows: a new option, or a changed default or range, has to be
// entered here as well. Defaults quoted here, such as 10 for --rotate-keep, repeat initial values
// of run_state.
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

// What an option does with its argument (null for options without one).
using option_effect = void (*)(run_state& state, const char* argument);

// The member pointer is a template parameter, so each instance is a plain function of type
// option_effect and can stand in the table. The same holds for the templates below.
template <const char* run_state::*field>
void set_text(run_state& state, const char* argument)
{
    // Keeps the pointer, not a copy, so the argument vector has to live as long as the record. If
    // the option is repeated, the last one wins.
    state.*field = argument;
}

// The argument goes unnamed because rows using this take none, and getopt_long then leaves optarg
// null.
template <bool run_state::*field>
void set_true(run_state& state, const char*)
{
    state.*field = true;
}

// For settings that start at 1 and that an option turns off: -c clears keep_directory and -f
// clears keep_stdio.
template <int run_state::*field>
void set_zero(run_state& state, const char*)
{
    state.*field = 0;
}

// Numbers: strtonum's error text (not the argument) goes into message.
template <int run_state::*field, long long min, long long max, const char* message>
void set_number(run_state& state, const char* argument)
{
    const char* error_text = nullptr;
    // The range is inclusive. For -m it is 0 to 3, so "3" is stored as 3, while "4" and "2x" both
    // set error_text.
    const long long value = strtonum(argument, min, max, &error_text);
    // The returned value cannot signal failure, since strtonum gives 0 on error and 0 is a valid
    // number for options such as -C and -m. The test has to be on error_text.
    if (error_text != nullptr)
        errx(6, message, error_text);
    // The cast does not check anything, so min and max must lie within the range of int wherever
    // this template is used.
    state.*field = static_cast<int>(value);
}

// Syslog names; neither message echoes the argument.
template <int run_state::*field, const syslog_name* table, int status, const char* message>
void set_syslog_code(run_state& state, const char* argument)
{
    // The -1 of an unknown name does land in the record, but the errx that follows ends the
    // process before anything can use it. The exit status is a parameter because priorities end
    // with 4 and facilities with 5.
    state.*field = lookup_syslog_name(argument, table);
    if (state.*field == -1)
        errx(status, "%s", message);
}

// These are named arrays because a string literal cannot be a template argument. Those passed to
// set_number are used as its format and need exactly one %s, for strtonum's reason.
constexpr char mask_message[] = "unrecognized listening mask: %s";
constexpr char delay_message[] = "invalid restart delay: %s";
constexpr char count_message[] = "invalid restart count: %s";
// Printed through "%s" by set_syslog_code, so unlike the messages above these two hold no
// conversion.
constexpr char priority_message[] = "unrecognized syslog priority";
constexpr char facility_message[] = "unrecognized syslog facility";

void set_output_file_mode(run_state& state, const char* argument)
{
    // setmode takes octal or symbolic modes and returns an allocated block, which is freed below
    // as soon as getmode has used it.
    void* compiled = setmode(argument);
    if (compiled == nullptr)
        errx(6, "unrecognized output file mode: %s", argument);
    // Symbolic modes are applied to a starting mode of 0, so "u=rw,g=r" gives 0640, the same as
    // writing the octal number.
    const mode_t mode = getmode(compiled, 0);
    std::free(compiled);
    // A log file created set-id by a typo would hand out its owner's rights.
    if (mode & (S_ISUID | S_ISGID))
        errx(6, "set-user-ID or set-group-ID output file mode: %s", argument);
    // Narrows to the 16-bit field; the mask makes the loss of higher bits explicit.
    state.output_file_mode = static_cast<std::uint16_t>(mode & 0xffff);
}

// Repeatable options keep their arguments in fixed lists of the record.
void check_room(std::size_t count, const char* option)
{
    // Has to run before the caller stores at index count: with count equal to OPTION_REPEAT_MAX
    // the list is full and the store would land past its end.
    if (count >= OPTION_REPEAT_MAX)
        errx(1, "too many %s options (at most %zu)", option, OPTION_REPEAT_MAX);
}

// Settings are kept in the order given. The checks come in the order validity, then room, so a
// malformed assignment is reported as such even when the list is full.
void add_env_setting(run_state& state, const char* argument)
{
    if (!env_assignment_valid(argument))
        errx(6, "invalid environment assignment: %s", argument);
    check_room(state.env_setting_count, "--env");
    state.env_settings[state.env_setting_count++] = argument;
}

void add_env_unset(run_state& state, const char* argument)
{
    // env_name_valid takes a length beside the pointer; here the whole argument is the name.
    if (!env_name_valid(argument, std::strlen(argument)))
        errx(6, "invalid environment variable name: %s", argument);
    check_room(state.env_unset_count, "--unset-env");
    state.env_unsets[state.env_unset_count++] = argument;
}

void add_env_file(run_state& state, const char* argument)
{
    // "-" alone would be an optional file with no name.
    if (argument[0] == '\0' || std::strcmp(argument, "-") == 0)
        errx(6, "invalid environment file: %s", argument);
    check_room(state.env_file_count, "--env-file");
    // Only the name is noted, with a leading '-' for an optional file left in place. The file is
    // not opened here.
    state.env_files[state.env_file_count++] = argument;
}

void add_limit(run_state& state, const char* argument)
{
    // parse_limit fills this local, and it is copied into the list once both the parse and the
    // room check have passed. Unlike the string lists, the record then holds the parsed limit
    // itself.
    resource_limit limit;
    // With several --limit options the reason alone would not say which.
    if (const char* reason = parse_limit(argument, limit))
        errx(6, "invalid limit: %s: %s", argument, reason);
    check_room(state.limit_count, "--limit");
    state.limits[state.limit_count++] = limit;
}

void set_umask(run_state& state, const char* argument)
{
    mode_t mask = 0;
    // The null return of parse_umask means success; otherwise it returns the reason as text.
    // parse_limit and parse_rotate_size follow the same convention.
    if (const char* reason = parse_umask(argument, &mask))
        errx(6, "invalid umask: %s", reason);
    state.command_umask = static_cast<int>(mask);
}

void set_niceness(run_state& state, const char* argument)
{
    const char* error_text = nullptr;
    const long long value = strtonum(argument, NICE_MIN, NICE_MAX, &error_text);
    if (error_text != nullptr)
        errx(6, "invalid niceness: %s", error_text);
    state.command_niceness = static_cast<int>(value);
    // A flag of its own is needed because 0 and negative numbers are proper niceness values, so
    // none of them could stand for "not given".
    state.change_niceness = true;
}

void show_help(run_state&, const char*)
{
    print_usage(0);
}

// Declared early because the setters below call it, while its definition needs usage_error, which
// comes later.
void set_client_mode(run_state& state, client_mode mode);

void set_status_mode(run_state& state, const char*)
{
    set_client_mode(state, CLIENT_STATUS);
}

void set_stop_mode(run_state& state, const char*)
{
    set_client_mode(state, CLIENT_STOP);
}

void set_signal_mode(run_state& state, const char* argument)
{
    // Runs before the name is looked up, so a clash with --status or --stop is reported ahead of
    // an unknown signal name.
    set_client_mode(state, CLIENT_SIGNAL);
    state.client_signal = signal_from_name(argument);
    if (state.client_signal == -1)
        errx(6, "unrecognized signal: %s", argument);
}

// Both stop times go through set_number with a minimum of 1, so a 0 in stop_wait_secs can mean
// that --wait was not given.
constexpr char wait_message[] = "invalid stop wait: %s";
constexpr char stop_timeout_message[] = "invalid stop timeout: %s";

void set_stop_signal(run_state& state, const char* argument)
{
    state.stop_signal = signal_from_name(argument);
    if (state.stop_signal == -1)
        errx(6, "unrecognized signal: %s", argument);
}

// Names match exactly, including case. A match returns from inside the loop, so reaching the errx
// below means that no row fitted.
void set_kill_mode(run_state& state, const char* argument)
{
    constexpr struct {
        const char* name;
        kill_mode mode;
    } modes[] = {{"process", KILL_PROCESS}, {"group", KILL_GROUP}, {"tree", KILL_TREE}};
    for (const auto& row : modes) {
        if (std::strcmp(row.name, argument) == 0) {
            state.kill_scope = row.mode;
            return;
        }
    }
    errx(6, "unrecognized kill mode: %s", argument);
}
constexpr char ready_fd_message[] = "invalid ready descriptor: %s";
constexpr char ready_timeout_message[] = "invalid ready timeout: %s";

// Without a value the caller waits for the exec (and readiness) only.
void set_wait_start(run_state& state, const char* argument)
{
    // Set before the argument is looked at, so a bare --wait-start also leaves a definite value.
    // getopt_long passes an optional value only in the form --wait-start=5; in "--wait-start 5"
    // the argument is null and 5 is taken as the command.
    state.wait_start_secs = 0;
    if (argument == nullptr)
        return;
    const char* error_text = nullptr;
    const long long value = strtonum(argument, 0, 31536000, &error_text);
    if (error_text != nullptr)
        errx(6, "invalid start wait: %s", error_text);
    state.wait_start_secs = static_cast<int>(value);
}

void set_die_signal(run_state& state, const char* argument)
{
    // The default for a bare --die-with-supervisor; a value given after '=' replaces it below.
    state.die_signal = SIGTERM;
    if (argument == nullptr)
        return;
    state.die_signal = signal_from_name(argument);
    if (state.die_signal == -1)
        errx(6, "unrecognized signal: %s", argument);
}

constexpr char backoff_message[] = "invalid backoff: %s";
constexpr char stable_message[] = "invalid stable time: %s";

// The restart policy's options change when and how soon a child restarts.
template <int run_state::*field, long long min, long long max, const char* message>
void set_policy_number(run_state& state, const char* argument)
{
    // Ends the process on a bad number, so policy_given is set only together with a value that was
    // accepted.
    set_number<field, min, max, message>(state, argument);
    state.policy_given = true;
}

// Sets the rule only; that a restart happens at all comes from also_restart in the option's row.
void set_restart_rule(run_state& state, const char* argument)
{
    static const struct {
        const char* name;
        restart_rule rule;
    } rules[] = {{"always", RESTART_ALWAYS}, {"failure", RESTART_FAILURE}, {"abnormal", RESTART_ABNORMAL}};
    for (const auto& row : rules) {
        if (std::strcmp(row.name, argument) == 0) {
            state.restart_on = row.rule;
            state.policy_given = true;
            return;
        }
    }
    errx(6, "invalid restart rule: %s", argument);
}

// "0,2,64-78,HUP": exit statuses, ranges of them, and signal names for
// deaths by signal. An item that is none of these ends with status 6 and
// names the item.
void parse_status_list(const char* argument, const char* message, end_status_set& set)
{
    // Starts from an empty set, so a list replaces what was there before: with --ok-status 2,
    // status 0 is no longer in the set unless listed too, and a repeated option does not add to
    // the earlier one.
    set = end_status_set{};
    const char* item = argument;
    for (;;) {
        const char* end = std::strchr(item, ',');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - item) : std::strlen(item);
        char text[32];
        // An empty item arises from an empty argument, from "0,,2" or from a trailing comma. An
        // item of 32 characters or more does not fit text with its terminator, so the message
        // shows the argument from that item on.
        if (length == 0 || length >= sizeof text)
            errx(6, message, length == 0 ? "(empty)" : item);
        std::memcpy(text, item, length);
        text[length] = '\0';
        // The first character decides the kind: a digit means a status or a range, anything else a
        // signal name. A '-' is looked for only in the first kind, so a signal name is not split
        // at one.
        if (text[0] >= '0' && text[0] <= '9') {
            char* dash = std::strchr(text, '-');
            if (dash != nullptr)
                *dash = '\0';
            const char* error_text = nullptr;
            const long long low = strtonum(text, 0, 255, &error_text);
            long long high = low;
            // The low end serves as the minimum for the high end, so "78-64" is refused as too
            // small. The second call is skipped after a failed first one, because a success would
            // reset error_text to null and lose the error.
            if (error_text == nullptr && dash != nullptr)
                high = strtonum(dash + 1, low, 255, &error_text);
            // Puts back the '-' that was cut out to parse the low end, so that the message below
            // shows the whole item.
            if (dash != nullptr)
                *dash = '-';
            if (error_text != nullptr)
                errx(6, message, text);
            // One bit per status in 64-bit words: 2 sets bit 2 of exits[0], and 64-78 sets bits 0
            // to 14 of exits[1]. With 255 as the upper limit the highest word used is exits[3].
            for (long long status = low; status <= high; ++status)
                set.exits[status / 64] |= std::uint64_t{1} << (status % 64);
        } else {
            const int number = signal_from_name(text);
            // Catches the -1 of an unknown name as well as numbers that have no bit. Signal n uses
            // bit n - 1, so 1 to 64 fill the word exactly and HUP, signal 1, is bit 0.
            if (number < 1 || number > 64)
                errx(6, message, text);
            set.signals |= std::uint64_t{1} << (number - 1);
        }
        // Without a comma this was the last item. After a trailing comma the loop goes round once
        // more and meets an empty item, which is refused.
        if (end == nullptr)
            break;
        item = end + 1;
    }
}

void set_ok_statuses(run_state& state, const char* argument)
{
    parse_status_list(argument, "invalid ok status: %s", state.ok_statuses);
    state.policy_given = true;
}

void set_fatal_statuses(run_state& state, const char* argument)
{
    parse_status_list(argument, "invalid fatal status: %s", state.fatal_statuses);
    state.policy_given = true;
}
constexpr char keep_message[] = "invalid rotate keep: %s";

void set_timestamp(run_state& state, const char* argument)
{
    const char* reason = nullptr;
    // Null is passed on when --timestamp has no value. The form is written straight into the
    // record, and stamp_lines is set only after it was accepted.
    if (!parse_timestamp(argument, state.timestamp, &reason))
        errx(6, "invalid timestamp %s: %s", argument, reason);
    state.stamp_lines = true;
}

// Either stream needs a pipe of its own to be told from the other.
void set_stderr_priority(run_state& state, const char* argument)
{
    // Shares the table, exit status and message of -s, but writes to a field of its own, which
    // otherwise stays at -1 and leaves standard error at the priority of -s.
    set_syslog_code<&run_state::stderr_priority, syslog_priority_names, 4, priority_message>(state, argument);
    state.split_streams = true;
}

void set_stream_tag(run_state& state, const char*)
{
    state.tag_streams = true;
    state.split_streams = true;
}

void set_rotate_size(run_state& state, const char* argument)
{
    // The size goes directly into the record, where 0 means no rotation. That the option also
    // needs -o is checked at the end of parse_command_line, since -o may follow it.
    if (const char* error = parse_rotate_size(argument, &state.rotate_size))
        errx(6, "invalid rotate size: %s", error);
}

// One row per option, in the order of the long-option table getopt_long
// sees (its diagnostics list ambiguous names in this order). An option
// without a short form takes a value above 255 as short_name.
struct option_row {
    const char* long_name;
    int argument;        // no_argument, required_argument or optional_argument
    // Has to be unique among the rows, because getopt_long returns this number and
    // parse_command_line finds the row by it.
    int short_name;
    // Null where the flags below do all the work, as for --syslog and --restart.
    option_effect effect;
    bool also_syslog;    // sets send_to_syslog as well
    bool also_restart;   // sets restart_child as well
    // The phase is moved to PHASE_RUNNING and by no row back. As -P sets this too, a call such as
    // "--status -P file" ends up in that phase, so client has to be looked at to tell a start from
    // a client call.
    bool supervises;     // switches phase to PHASE_RUNNING
};

// Long names may be shortened as far as they stay unique, so a new row can make an abbreviation
// ambiguous that worked before; an exact name such as --restart still wins over --restart-count.
// Entries are positional, with the three booleans in the order also_syslog, also_restart,
// supervises.
const option_row option_rows[] = {
    {"change-dir", no_argument, 'c', set_zero<&run_state::keep_directory>, false, false, false},
    {"close-fds", no_argument, 'f', set_zero<&run_state::keep_stdio>, false, false, false},
    {"sighup", no_argument, 'H', set_true<&run_state::reopen_on_sighup>, false, false, false},
    {"syslog", no_argument, 'S', nullptr, true, false, true},
    {"output-file", required_argument, 'o', set_text<&run_state::output_file>, false, false, true},
    {"output-file-mode", required_argument, 'M', set_output_file_mode, false, false, false},
    {"output-mask", required_argument, 'm', set_number<&run_state::output_mask, 0, 3, mask_message>, false, false,
     false},
    {"child-pidfile", required_argument, 'p', set_text<&run_state::child_pidfile>, false, false, true},
    {"supervisor-pidfile", required_argument, 'P', set_text<&run_state::supervisor_pidfile>, false, false, true},
    {"restart", no_argument, 'r', nullptr, false, true, true},
    {"restart-count", required_argument, 'C', set_number<&run_state::restart_count, 0, 128, count_message>, false,
     false, false},
    {"restart-delay", required_argument, 'R',
     set_number<&run_state::restart_delay_secs, 1, 31536000, delay_message>, false, true, true},
    {"title", required_argument, 't', set_text<&run_state::title>, false, false, false},
    {"user", required_argument, 'u', set_text<&run_state::user>, false, false, false},
    {"syslog-priority", required_argument, 's',
     set_syslog_code<&run_state::syslog_priority, syslog_priority_names, 4, priority_message>, true, false, true},
    {"syslog-facility", required_argument, 'l',
     set_syslog_code<&run_state::syslog_facility, syslog_facility_names, 5, facility_message>, true, false, true},
    {"syslog-tag", required_argument, 'T', set_text<&run_state::syslog_tag>, true, false, true},
    {"help", no_argument, 'h', show_help, false, false, false},
    {"status", no_argument, OPTION_STATUS, set_status_mode, false, false, false},
    {"stop", no_argument, OPTION_STOP, set_stop_mode, false, false, false},
    {"signal", required_argument, OPTION_SIGNAL, set_signal_mode, false, false, false},
    {"wait", required_argument, OPTION_WAIT, set_number<&run_state::stop_wait_secs, 1, 31536000, wait_message>,
     false, false, false},
    {"clear-env", no_argument, OPTION_CLEAR_ENV, set_true<&run_state::clear_env>, false, false, false},
    {"env", required_argument, OPTION_ENV, add_env_setting, false, false, false},
    {"env-file", required_argument, OPTION_ENV_FILE, add_env_file, false, false, false},
    {"unset-env", required_argument, OPTION_UNSET_ENV, add_env_unset, false, false, false},
    {"limit", required_argument, OPTION_LIMIT, add_limit, false, false, false},
    {"umask", required_argument, OPTION_UMASK, set_umask, false, false, false},
    {"nice", required_argument, OPTION_NICE, set_niceness, false, false, false},
    {"stop-timeout", required_argument, OPTION_STOP_TIMEOUT,
     set_number<&run_state::stop_timeout_secs, 1, 31536000, stop_timeout_message>, false, false, false},
    {"stop-signal", required_argument, OPTION_STOP_SIGNAL, set_stop_signal, false, false, false},
    {"kill-mode", required_argument, OPTION_KILL_MODE, set_kill_mode, false, false, false},
    {"foreground", no_argument, OPTION_FOREGROUND, set_true<&run_state::foreground>, false, false, false},
    {"wait-start", optional_argument, OPTION_WAIT_START, set_wait_start, false, false, false},
    // Readiness needs a supervisor to listen for it.
    {"ready-fd", required_argument, OPTION_READY_FD, set_number<&run_state::ready_fd, 3, 1023, ready_fd_message>,
     false, false, true},
    {"notify-socket", no_argument, OPTION_NOTIFY_SOCKET, set_true<&run_state::notify_socket>, false, false, true},
    {"ready-timeout", required_argument, OPTION_READY_TIMEOUT,
     set_number<&run_state::ready_timeout_secs, 1, 31536000, ready_timeout_message>, false, false, false},
    {"die-with-supervisor", optional_argument, OPTION_DIE_WITH_SUPERVISOR, set_die_signal, false, false, false},
    // Restart policy: --restart-on restarts as -r does; the others only
    // shape restarts that -r, -R or --restart-on asked for.
    {"restart-on", required_argument, OPTION_RESTART_ON, set_restart_rule, false, true, true},
    {"ok-status", required_argument, OPTION_OK_STATUS, set_ok_statuses, false, false, false},
    {"fatal-status", required_argument, OPTION_FATAL_STATUS, set_fatal_statuses, false, false, false},
    {"backoff", required_argument, OPTION_BACKOFF,
     set_policy_number<&run_state::backoff_max_secs, 1, 31536000, backoff_message>, false, false, false},
    {"stable", required_argument, OPTION_STABLE,
     set_policy_number<&run_state::stable_secs, 1, 31536000, stable_message>, false, false, false},
    {"log-events", no_argument, OPTION_LOG_EVENTS, set_true<&run_state::log_events>, false, false, false},
    {"timestamp", optional_argument, OPTION_TIMESTAMP, set_timestamp, false, false, true},
    {"stderr-priority", required_argument, OPTION_STDERR_PRIORITY, set_stderr_priority, true, false, true},
    {"stream-tag", no_argument, OPTION_STREAM_TAG, set_stream_tag, false, false, true},
    {"rotate-size", required_argument, OPTION_ROTATE_SIZE, set_rotate_size, false, false, false},
    {"rotate-keep", required_argument, OPTION_ROTATE_KEEP,
     set_number<&run_state::rotate_keep, 1, ROTATE_KEEP_MAX, keep_message>, false, false, false},
};

constexpr std::size_t option_count = std::size(option_rows);

// getopt_long's view of the rows: the short-option string (a leading '+'
// so that options end at the command) and the long-option table with its
// all-empty end row.
struct getopt_tables {
    // Room for the '+', the terminating null and at most two characters per row, a letter and its
    // ':'. An optional argument on a short option would need "::" and so more room; the rows with
    // optional_argument are all long-only.
    char short_options[2 + 2 * option_count];
    option long_options[option_count + 1];
};

void build_getopt_tables(getopt_tables& tables)
{
    // The string comes out in row order and begins "+cfHSo:M:m:p:P:r". Without the '+', GNU getopt
    // would go on past the command and take the command's own options as ours.
    char* next = tables.short_options;
    *next++ = '+';
    for (std::size_t i = 0; i < option_count; ++i) {
        const option_row& row = option_rows[i];
        if (row.short_name < 256) {
            *next++ = static_cast<char>(row.short_name);
            if (row.argument == required_argument)
                *next++ = ':';
        }
        // With a null flag pointer getopt_long returns the last member, so the long and the short
        // form of an option give the same result and lead to the same row.
        tables.long_options[i] = {row.long_name, row.argument, nullptr, row.short_name};
    }
    *next = '\0';
    tables.long_options[option_count] = {nullptr, 0, nullptr, 0};
}

// A command line that getopt accepts but that makes no sense: the reason,
// then the usage, as for the parser's own complaints.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // Prints the program name and the message without an errno text, since no system call has
    // failed.
    vwarnx(format, arguments);
    va_end(arguments);
    print_usage(1);
}

const char* client_option_name(client_mode mode)
{
    // There is no default case, so the compiler can warn when a new client_mode is not handled.
    // The empty string is for CLIENT_NONE, which the callers rule out before asking for a name.
    switch (mode) {
    case CLIENT_STATUS:
        return "--status";
    case CLIENT_STOP:
        return "--stop";
    case CLIENT_SIGNAL:
        return "--signal";
    case CLIENT_NONE:
        break;
    }
    return "";
}

void set_client_mode(run_state& state, client_mode mode)
{
    // Repeating the same client option is accepted; only two different ones clash. CLIENT_NONE in
    // the record means that none was seen so far.
    if (state.client != CLIENT_NONE && state.client != mode)
        usage_error("%s and %s cannot be combined", client_option_name(state.client), client_option_name(mode));
    state.client = mode;
}

// Client modes only talk to a supervisor that already runs: they need its
// pidfile and must not be mistaken for a start.
void check_client_options(const run_state& state, int argc)
{
    // Tested before the return for CLIENT_NONE, so that --wait is also refused on an ordinary
    // start, where it would have no effect.
    if (state.stop_wait_secs != 0 && state.client != CLIENT_STOP)
        usage_error("%s needs --stop", "--wait");
    if (state.client == CLIENT_NONE)
        return;
    const char* option = client_option_name(state.client);
    // getopt_long has finished by now and optind is the index of the first word that is no option,
    // so "--status -P file ls" is refused because of ls.
    if (optind < argc)
        usage_error("%s takes no command", option);
    if (state.supervisor_pidfile == nullptr)
        usage_error("%s needs the supervisor pidfile (-P)", option);
    // The signal goes to the child, whose pidfile is needed in addition to the supervisor's;
    // --status and --stop do without it.
    if (state.client == CLIENT_SIGNAL && state.child_pidfile == nullptr)
        usage_error("%s needs the child pidfile (-p)", option);
}

} // namespace

// Both texts are written without their terminating null. Any status may be passed: --help uses 0,
// and errors in usage use 1.
void print_usage(int status)
{
    // Nothing is left to tell if standard error cannot be written.
    (void)!write(STDERR_FILENO, synopsis_text, sizeof synopsis_text - 1);
    (void)!write(STDERR_FILENO, help_text, sizeof help_text - 1);
    std::exit(status);
}

int lookup_syslog_name(const char* name, const syslog_name* table)
{
    for (; table->name != nullptr; ++table) {
        if (std::strcmp(table->name, name) == 0)
            return table->code;
    }
    // Reached at the end row, whose code is -1. A table without such a row would be read past its
    // end.
    return table->code;
}

void parse_command_line(int argc, char** argv, run_state& state)
{
    // Local to this call, so it has to stay in scope for the whole loop: getopt_long reads both
    // parts of it each time.
    getopt_tables tables;
    build_getopt_tables(tables);
    int result;
    while ((result = getopt_long(argc, argv, tables.short_options, tables.long_options, nullptr)) != -1) {
        const option_row* row = nullptr;
        // A plain search over all rows is enough for a handful of options. The '?' that
        // getopt_long returns for an unknown option or a missing argument matches no row and
        // leaves row null.
        for (const option_row& candidate : option_rows)
            if (candidate.short_name == result)
                row = &candidate;
        if (row == nullptr)
            print_usage(1); // getopt_long has named what it did not take
        // optarg is null for options without an argument and for optional ones given bare, so an
        // effect with optional_argument has to test for it.
        if (row->effect != nullptr)
            row->effect(state, optarg);
        // The flags can only switch things on, so the order of the options does not matter: -T
        // followed by -o sends output both to syslog and to the file.
        if (row->also_syslog)
            state.send_to_syslog = true;
        if (row->also_restart)
            state.restart_child = true;
        if (row->supervises)
            state.phase = PHASE_RUNNING;
    }
    // Has to follow the loop, as it relies on the final optind and on pidfile options that may
    // stand after the client option.
    check_client_options(state, argc);
    // Rotation is of the output file; without one it would silently do nothing.
    if (state.rotate_size != 0 && state.output_file == nullptr)
        usage_error("%s needs the output file (-o)", "--rotate-size");
}
