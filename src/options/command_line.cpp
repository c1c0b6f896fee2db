// The option table: one row per option, with what it does with its
// argument (the parser and the field the value goes to), which of
// supervision, syslog and restarting it switches on, and where the help
// lists it; then the loop over getopt_long and the checks of the whole
// command line. A new option is a row (its group and help line included)
// and, unless an existing one fits, a parser of its value.
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <err.h>
#include <getopt.h>
#include <iterator>
#include <sys/types.h>

#include "host/numbers.h"
#include "host/signal_name.h"
#include "options/option_table.h"
#include "options/signal_list.h"
#include "options/options.h"
#include "options/values.h"

namespace {

template <const char* sentrel_options::*field>
void set_text(sentrel_options& options, const char* argument)
{
    options.*field = argument;
}

template <bool sentrel_options::*field>
void set_true(sentrel_options& options, const char*)
{
    options.*field = true;
}

template <int sentrel_options::*field>
void set_zero(sentrel_options& options, const char*)
{
    options.*field = 0;
}

// Numbers: strtonum's error text (not the argument) goes into message.
template <int sentrel_options::*field, long long min, long long max, const char* message>
void set_number(sentrel_options& options, const char* argument)
{
    const char* error_text = nullptr;
    const long long value = strtonum(argument, min, max, &error_text);
    if (error_text != nullptr)
        errx(6, message, error_text);
    options.*field = static_cast<int>(value);
}

// Syslog names; neither message echoes the argument.
template <int sentrel_options::*field, const syslog_name* table, int status, const char* message>
void set_syslog_code(sentrel_options& options, const char* argument)
{
    options.*field = lookup_syslog_name(argument, table);
    if (options.*field == -1)
        errx(status, "%s", message);
}

// Signals by name or number, as kill takes them.
template <int sentrel_options::*field>
void set_signal(sentrel_options& options, const char* argument)
{
    options.*field = signal_from_name(argument);
    if (options.*field == -1)
        errx(6, "unrecognized signal: %s", argument);
}

// Messages the rows give the setters that serve several options.
constexpr char mask_message[] = "unrecognized listening mask: %s";
constexpr char delay_message[] = "invalid restart delay: %s";
constexpr char count_message[] = "invalid restart count: %s";
constexpr char priority_message[] = "unrecognized syslog priority";
constexpr char facility_message[] = "unrecognized syslog facility";
constexpr char wait_message[] = "invalid stop wait: %s";
constexpr char stop_timeout_message[] = "invalid stop timeout: %s";
constexpr char ready_fd_message[] = "invalid ready descriptor: %s";
constexpr char ready_timeout_message[] = "invalid ready timeout: %s";
constexpr char backoff_message[] = "invalid backoff: %s";
constexpr char stable_message[] = "invalid stable time: %s";
constexpr char ok_status_message[] = "invalid ok status: %s";
constexpr char fatal_status_message[] = "invalid fatal status: %s";
constexpr char keep_message[] = "invalid rotate keep: %s";
constexpr char watchdog_message[] = "invalid watchdog: %s";

// -M's modes, and --listen-mode's, which are read the same way.
template <std::uint16_t sentrel_options::*field, const char* what>
void set_file_mode(sentrel_options& options, const char* argument)
{
    if (const char* reason = parse_output_file_mode(argument, &(options.*field)))
        errx(6, "%s %s mode: %s", reason, what, argument);
}

constexpr char output_file_what[] = "output file";
constexpr char listen_what[] = "listen";

// Repeatable options keep their arguments in fixed lists of the record.
void check_room(std::size_t count, const char* option, std::size_t most = OPTION_REPEAT_MAX)
{
    if (count >= most)
        errx(1, "too many %s options (at most %zu)", option, most);
}

void set_listen_mode(sentrel_options& options, const char* argument)
{
    set_file_mode<&sentrel_options::listen_mode, listen_what>(options, argument);
    options.listen_mode_given = true;
}

// The --listen addresses of the command line, which is parsed once.
listen_address parsed_listens[LISTEN_MAX];

void add_listen(sentrel_options& options, const char* argument)
{
    listen_address address;
    // With several --listen options the reason alone would not say which.
    if (const char* reason = parse_listen_address(argument, address))
        errx(6, "invalid listen address: %s: %s", argument, reason);
    check_room(options.listen_count, "--listen", LISTEN_MAX);
    parsed_listens[options.listen_count++] = address;
    options.listens = parsed_listens;
}

void set_restart_limit(sentrel_options& options, const char* argument)
{
    if (!parse_restart_limit(argument, &options.restart_limit_count, &options.restart_limit_secs))
        errx(6, "invalid restart limit: %s", argument);
}

void add_env_setting(sentrel_options& options, const char* argument)
{
    if (!env_assignment_valid(argument))
        errx(6, "invalid environment assignment: %s", argument);
    check_room(options.env_setting_count, "--env");
    options.env_settings[options.env_setting_count++] = argument;
}

void add_env_unset(sentrel_options& options, const char* argument)
{
    if (!env_name_valid(argument, std::strlen(argument)))
        errx(6, "invalid environment variable name: %s", argument);
    check_room(options.env_unset_count, "--unset-env");
    options.env_unsets[options.env_unset_count++] = argument;
}

void add_env_file(sentrel_options& options, const char* argument)
{
    // "-" alone would be an optional file with no name.
    if (argument[0] == '\0' || std::strcmp(argument, "-") == 0)
        errx(6, "invalid environment file: %s", argument);
    check_room(options.env_file_count, "--env-file");
    options.env_files[options.env_file_count++] = argument;
}

void add_limit(sentrel_options& options, const char* argument)
{
    resource_limit limit;
    // With several --limit options the reason alone would not say which.
    if (const char* reason = parse_limit(argument, limit))
        errx(6, "invalid limit: %s: %s", argument, reason);
    check_room(options.limit_count, "--limit");
    options.limits[options.limit_count++] = limit;
}

void set_umask(sentrel_options& options, const char* argument)
{
    mode_t mask = 0;
    if (const char* reason = parse_umask(argument, &mask))
        errx(6, "invalid umask: %s", reason);
    options.command_umask = static_cast<int>(mask);
}

void set_niceness(sentrel_options& options, const char* argument)
{
    const char* error_text = nullptr;
    const long long value = strtonum(argument, NICE_MIN, NICE_MAX, &error_text);
    if (error_text != nullptr)
        errx(6, "invalid niceness: %s", error_text);
    options.command_niceness = static_cast<int>(value);
    options.change_niceness = true;
}

void show_usage(sentrel_options&, const char*)
{
    print_usage(0);
}

void show_help(sentrel_options&, const char*)
{
    print_help();
}

void show_version(sentrel_options&, const char*)
{
    print_version();
}

void set_client_mode(sentrel_options& options, client_mode mode);

void set_status_mode(sentrel_options& options, const char*)
{
    set_client_mode(options, CLIENT_STATUS);
}

void set_stop_mode(sentrel_options& options, const char*)
{
    set_client_mode(options, CLIENT_STOP);
}

void set_signal_mode(sentrel_options& options, const char* argument)
{
    set_client_mode(options, CLIENT_SIGNAL);
    set_signal<&sentrel_options::client_signal>(options, argument);
}

void set_kill_mode(sentrel_options& options, const char* argument)
{
    if (!parse_kill_mode(argument, &options.kill_scope))
        errx(6, "unrecognized kill mode: %s", argument);
}

// Without a value the caller waits for the exec (and readiness) only.
void set_wait_start(sentrel_options& options, const char* argument)
{
    options.wait_start_secs = 0;
    if (argument == nullptr)
        return;
    const char* error_text = nullptr;
    const long long value = strtonum(argument, 0, 31536000, &error_text);
    if (error_text != nullptr)
        errx(6, "invalid start wait: %s", error_text);
    options.wait_start_secs = static_cast<int>(value);
}

void set_die_signal(sentrel_options& options, const char* argument)
{
    options.die_signal = SIGTERM;
    if (argument != nullptr)
        set_signal<&sentrel_options::die_signal>(options, argument);
}

// The restart policy's options change when and how soon a child restarts.
template <int sentrel_options::*field, long long min, long long max, const char* message>
void set_policy_number(sentrel_options& options, const char* argument)
{
    set_number<field, min, max, message>(options, argument);
    options.policy_given = true;
}

void set_restart_rule(sentrel_options& options, const char* argument)
{
    if (!parse_restart_rule(argument, &options.restart_on))
        errx(6, "invalid restart rule: %s", argument);
    options.policy_given = true;
}

// An item that is no status names itself in the message.
template <end_status_set sentrel_options::*field, const char* message>
void set_status_list(sentrel_options& options, const char* argument)
{
    char item[STATUS_ITEM_MAX];
    if (const char* bad = parse_status_list(argument, options.*field, item))
        errx(6, message, bad);
    options.policy_given = true;
}

void set_timestamp(sentrel_options& options, const char* argument)
{
    const char* reason = nullptr;
    if (!parse_timestamp(argument, options.timestamp, &reason))
        errx(6, "invalid timestamp %s: %s", argument, reason);
    options.stamp_lines = true;
}

// Either stream needs a pipe of its own to be told from the other.
void set_stderr_priority(sentrel_options& options, const char* argument)
{
    set_syslog_code<&sentrel_options::stderr_priority, syslog_priority_names, 4, priority_message>(options, argument);
    options.split_streams = true;
}

void set_stream_tag(sentrel_options& options, const char*)
{
    options.tag_streams = true;
    options.split_streams = true;
}

void set_rotate_size(sentrel_options& options, const char* argument)
{
    if (const char* error = parse_rotate_size(argument, &options.rotate_size))
        errx(6, "invalid rotate size: %s", error);
}

void set_forward_signals(sentrel_options& options, const char* argument)
{
    signal_list_error error;
    if (!parse_signal_list(argument, options.forward_list, error))
        errx(6, "%s: %.*s", error.reason, error.length, error.item);
    options.forward_given = true;
}

using O = sentrel_options; // the rows name fields as &O::field

// The rows up to -h are the options the help's first lines list; their
// order is that of the long-option table getopt_long sees, so new options
// come last, each with its group and help line.
const option_row option_rows[] = {
    {"change-dir", no_argument, 'c', set_zero<&O::keep_directory>, 0, GROUP_START, "", nullptr},
    {"close-fds", no_argument, 'f', set_zero<&O::keep_stdio>, 0, GROUP_START, "", nullptr},
    {"sighup", no_argument, 'H', set_true<&O::reopen_on_sighup>, 0, GROUP_OUTPUT, "", nullptr},
    {"syslog", no_argument, 'S', nullptr, SUPERVISED | SYSLOG, GROUP_OUTPUT, "", nullptr},
    {"output-file", required_argument, 'o', set_text<&O::output_file>, SUPERVISED, GROUP_OUTPUT, "", nullptr},
    {"output-file-mode", required_argument, 'M', set_file_mode<&O::output_file_mode, output_file_what>, 0, GROUP_OUTPUT, "", nullptr},
    {"output-mask", required_argument, 'm', set_number<&O::output_mask, 0, 3, mask_message>, 0, GROUP_OUTPUT, "",
     nullptr},
    {"child-pidfile", required_argument, 'p', set_text<&O::child_pidfile>, SUPERVISED, GROUP_CLIENT, "", nullptr},
    {"supervisor-pidfile", required_argument, 'P', set_text<&O::supervisor_pidfile>, SUPERVISED, GROUP_CLIENT, "",
     nullptr},
    {"restart", no_argument, 'r', nullptr, SUPERVISED | RESTART, GROUP_RESTART, "", nullptr},
    {"restart-count", required_argument, 'C', set_number<&O::restart_count, 0, 128, count_message>, 0,
     GROUP_RESTART, "", nullptr},
    {"restart-delay", required_argument, 'R', set_number<&O::restart_delay_secs, 1, 31536000, delay_message>,
     SUPERVISED | RESTART, GROUP_RESTART, "", nullptr},
    {"title", required_argument, 't', set_text<&O::title>, 0, GROUP_CLIENT, "", nullptr},
    {"user", required_argument, 'u', set_text<&O::user>, 0, GROUP_COMMAND, "", nullptr},
    {"syslog-priority", required_argument, 's',
     set_syslog_code<&O::syslog_priority, syslog_priority_names, 4, priority_message>, SUPERVISED | SYSLOG,
     GROUP_OUTPUT, "", nullptr},
    {"syslog-facility", required_argument, 'l',
     set_syslog_code<&O::syslog_facility, syslog_facility_names, 5, facility_message>, SUPERVISED | SYSLOG,
     GROUP_OUTPUT, "", nullptr},
    {"syslog-tag", required_argument, 'T', set_text<&O::syslog_tag>, SUPERVISED | SYSLOG, GROUP_OUTPUT, "", nullptr},
    // --help pages (standard output); -h writes where it always did.
    {"help", no_argument, 0, show_help, 0, GROUP_GENERAL, "", nullptr},
    {nullptr, no_argument, 'h', show_usage, 0, GROUP_GENERAL, "", nullptr},
    {"status", no_argument, 0, set_status_mode, 0, GROUP_CLIENT, "", "Tell whether the supervisor of -P runs"},
    {"stop", no_argument, 0, set_stop_mode, 0, GROUP_CLIENT, "", "Stop the supervisor of -P, wait for its end"},
    {"signal", required_argument, 0, set_signal_mode, 0, GROUP_CLIENT, "<sig>",
     "Send sig to the child of -p (needs -P)"},
    {"wait", required_argument, 0, set_number<&O::stop_wait_secs, 1, 31536000, wait_message>, 0, GROUP_CLIENT,
     "<secs>", "With --stop: wait at most secs (default 60)"},
    {"clear-env", no_argument, 0, set_true<&O::clear_env>, 0, GROUP_COMMAND, "",
     "Start the command's environment empty,\nPATH set to a standard search path"},
    {"env", required_argument, 0, add_env_setting, 0, GROUP_COMMAND, "<n=v>", "Set variable n to v for the command"},
    {"env-file", required_argument, 0, add_env_file, 0, GROUP_COMMAND, "<file>",
     "Read variables from file (-file: optional)"},
    {"unset-env", required_argument, 0, add_env_unset, 0, GROUP_COMMAND, "<name>",
     "Unset a variable for the command"},
    {"limit", required_argument, 0, add_limit, 0, GROUP_COMMAND, "<r=s:h>",
     "Set the command's limit r to soft s, hard h"},
    {"umask", required_argument, 0, set_umask, 0, GROUP_COMMAND, "<mask>", "Set the umask of the command (octal)"},
    {"nice", required_argument, 0, set_niceness, 0, GROUP_COMMAND, "<N>",
     "Set the niceness of the command (-20 to 19)"},
    {"stop-timeout", required_argument, 0, set_number<&O::stop_timeout_secs, 1, 31536000, stop_timeout_message>,
     SUPERVISED, GROUP_STOP, "<secs>", "SIGKILL what still runs secs after the stop"},
    {"stop-signal", required_argument, 0, set_signal<&O::stop_signal>, SUPERVISED, GROUP_STOP, "<sig>",
     "Signal that asks the child to stop (TERM)"},
    {"kill-mode", required_argument, 0, set_kill_mode, SUPERVISED, GROUP_STOP, "<mode>",
     "What a stop reaches: process, group or tree"},
    {"foreground", no_argument, 0, set_true<&O::foreground>, 0, GROUP_START, "",
     "Do not detach; exit as the child did"},
    {"wait-start", optional_argument, 0, set_wait_start, 0, GROUP_START, "[=secs]",
     "Return once the command runs (secs later)"},
    // Readiness needs a supervisor to listen for it.
    {"ready-fd", required_argument, 0, set_number<&O::ready_fd, 3, 1023, ready_fd_message>, SUPERVISED, GROUP_START,
     "<fd>", "Command writes a newline on fd when ready"},
    {"notify-socket", no_argument, 0, set_true<&O::notify_socket>, SUPERVISED, GROUP_START, "",
     "Command tells readiness on NOTIFY_SOCKET"},
    {"ready-timeout", required_argument, 0, set_number<&O::ready_timeout_secs, 1, 31536000, ready_timeout_message>,
     SUPERVISED, GROUP_START, "<secs>", "Not ready in secs fails the start (60)"},
    {"die-with-supervisor", optional_argument, 0, set_die_signal, SUPERVISED, GROUP_STOP, "[=sig]",
     "Child gets sig (TERM) if supervisor dies"},
    // Restart policy: --restart-on restarts as -r does; the others only
    // shape restarts that -r, -R or --restart-on asked for.
    {"restart-on", required_argument, 0, set_restart_rule, SUPERVISED | RESTART, GROUP_RESTART, "<rule>",
     "Restart always, on failure or if abnormal"},
    {"ok-status", required_argument, 0, set_status_list<&O::ok_statuses, ok_status_message>, SUPERVISED,
     GROUP_RESTART,
     "<list>", "Ends that are no failure (default 0)"},
    {"fatal-status", required_argument, 0, set_status_list<&O::fatal_statuses, fatal_status_message>, SUPERVISED,
     GROUP_RESTART, "<list>", "Ends after which it never restarts"},
    {"backoff", required_argument, 0, set_policy_number<&O::backoff_max_secs, 1, 31536000, backoff_message>,
     SUPERVISED, GROUP_RESTART, "<secs>", "Double the delay at each restart, up to secs"},
    {"stable", required_argument, 0, set_policy_number<&O::stable_secs, 1, 31536000, stable_message>,
     SUPERVISED, GROUP_RESTART, "<secs>", "A run this long resets delay and -C count"},
    {"log-events", no_argument, 0, set_true<&O::log_events>, SUPERVISED, GROUP_OUTPUT, "",
     "Log starts, ends and restarts of the child"},
    {"timestamp", optional_argument, 0, set_timestamp, SUPERVISED, GROUP_OUTPUT, "[=form]",
     "Stamp lines in file/stdout: iso (default),\nutc, tai64n or +strftime-format"},
    {"stderr-priority", required_argument, 0, set_stderr_priority, SUPERVISED | SYSLOG, GROUP_OUTPUT, "<prio>",
     "Syslog priority of stderr lines (stdout: -s)"},
    {"stream-tag", no_argument, 0, set_stream_tag, SUPERVISED, GROUP_OUTPUT, "",
     "Mark lines in file/stdout with out/err"},
    {"rotate-size", required_argument, 0, set_rotate_size, 0, GROUP_OUTPUT, "<size>",
     "Rotate output file at size (k, M, G; >= 4k)"},
    {"rotate-keep", required_argument, 0, set_number<&O::rotate_keep, 1, ROTATE_KEEP_MAX, keep_message>, 0,
     GROUP_OUTPUT, "<N>", "Rotated output files kept (default 10)"},
    {"version", no_argument, 0, show_version, 0, GROUP_GENERAL, "", "Print the version and exit"},
    // The supervisor holds the sockets, keeps the watchdog and counts the
    // starts; --chdir and --group serve the plain form as well.
    {"listen", required_argument, 0, add_listen, SUPERVISED, GROUP_START, "<addr>",
     "Hold a socket for every run, fd 3 and up:\ntcp:[host:]port, udp:..., unix:path"},
    {"listen-mode", required_argument, 0, set_listen_mode, SUPERVISED, GROUP_START,
     "<mode>", "Mode of --listen's unix socket files (0666)"},
    {"watchdog", required_argument, 0, set_number<&O::watchdog_secs, 1, 31536000, watchdog_message>, SUPERVISED,
     GROUP_START, "<secs>", "Stop a ready command silent for secs"},
    {"restart-limit", required_argument, 0, set_restart_limit, SUPERVISED, GROUP_RESTART, "<N/T>",
     "Give up after N starts within T seconds"},
    {"json", no_argument, 0, set_true<&O::status_json>, 0, GROUP_CLIENT, "", "With --status: one JSON object"},
    {"chdir", required_argument, 0, set_text<&O::working_directory>, 0, GROUP_COMMAND, "<dir>",
     "Run the command (and supervisor) in dir"},
    {"group", required_argument, 0, set_text<&O::group>, 0, GROUP_COMMAND, "<group>",
     "With -u: the command's primary group"},
    {"forward-signals", optional_argument, 0, set_forward_signals, SUPERVISED, GROUP_STOP, "[=list]",
     "Pass signals on to the child (all, none)"},
};

constexpr std::size_t option_count = std::size(option_rows);
constexpr int LONG_ONLY_BASE = 256; // getopt_long's value for long-only row i: past every short option character

// getopt_long's view of the rows: the short-option string (a leading '+'
// so that options end at the command) and the long-option table with its
// all-empty end row.
struct getopt_tables {
    char short_options[2 + 2 * option_count];
    option long_options[option_count + 1];
};

void build_getopt_tables(getopt_tables& tables)
{
    char* next = tables.short_options;
    *next++ = '+';
    option* next_long = tables.long_options;
    for (std::size_t i = 0; i < option_count; ++i) {
        const option_row& row = option_rows[i];
        if (row.short_name != 0) {
            *next++ = static_cast<char>(row.short_name);
            if (row.argument == required_argument)
                *next++ = ':';
        }
        const int value = row.short_name != 0 ? row.short_name : LONG_ONLY_BASE + static_cast<int>(i);
        if (row.long_name != nullptr)
            *next_long++ = {row.long_name, row.argument, nullptr, value};
    }
    *next = '\0';
    *next_long = {nullptr, 0, nullptr, 0};
}

// A command line that getopt accepts but that makes no sense: the reason,
// then the usage, as for the parser's own complaints.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vwarnx(format, arguments);
    va_end(arguments);
    print_usage(1);
}

const char* client_option_name(client_mode mode)
{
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

void set_client_mode(sentrel_options& options, client_mode mode)
{
    if (options.client != CLIENT_NONE && options.client != mode)
        usage_error("%s and %s cannot be combined", client_option_name(options.client), client_option_name(mode));
    options.client = mode;
}

// Client modes only talk to a supervisor that already runs: they need its
// pidfile and must not be mistaken for a start.
void check_client_options(const sentrel_options& options, int argc)
{
    if (options.stop_wait_secs != 0 && options.client != CLIENT_STOP)
        usage_error("%s needs --stop", "--wait");
    if (options.status_json && options.client != CLIENT_STATUS)
        usage_error("%s needs --status", "--json");
    if (options.client == CLIENT_NONE)
        return;
    const char* option = client_option_name(options.client);
    if (optind < argc)
        usage_error("%s takes no command", option);
    if (options.supervisor_pidfile == nullptr)
        usage_error("%s needs the supervisor pidfile (-P)", option);
    if (options.client == CLIENT_SIGNAL && options.child_pidfile == nullptr)
        usage_error("%s needs the child pidfile (-p)", option);
}

// Options of the start that make sense only together, or not at all.
void check_start_options(const sentrel_options& options)
{
    if (options.keep_directory == 0 && options.working_directory != nullptr)
        usage_error("%s and %s cannot be combined", "-c", "--chdir");
    if (options.group != nullptr && options.user == nullptr)
        usage_error("%s needs -u", "--group");
    // The child's only ways to say it lives.
    if (options.watchdog_secs != 0 && options.ready_fd < 0 && !options.notify_socket)
        usage_error("%s needs --notify-socket or --ready-fd", "--watchdog");
    // The mode is of unix socket files; without one it would silently do nothing.
    bool unix_socket = false;
    for (std::size_t i = 0; i < options.listen_count; ++i)
        unix_socket |= options.listens[i].endpoint.kind == LISTEN_UNIX;
    if (options.listen_mode_given && !unix_socket)
        usage_error("%s needs a unix: socket of --listen", "--listen-mode");
    const int last_socket = LISTEN_FDS_START + static_cast<int>(options.listen_count) - 1;
    if (options.ready_fd >= LISTEN_FDS_START && options.ready_fd <= last_socket)
        usage_error("--ready-fd %d clashes with the --listen descriptors %d to %d", options.ready_fd, LISTEN_FDS_START,
                    last_socket);
}

// Which signals a supervisor passes on, now that every option is known: a
// list that names a signal another option gives a meaning of its own (SIGHUP
// with -H, the stop signal) is refused rather than quietly cut; `all` and
// the bare list leave those out. In the foreground the bare list is the
// default.
void resolve_forwarding(sentrel_options& options)
{
    char name[16];
    const signal_mask hup = options.reopen_on_sighup ? signal_bit(SIGHUP) : 0;
    const signal_mask kept = hup | signal_bit(options.stop_signal);
    if (options.forward_given && options.forward_list.form == FORWARD_NAMED) {
        if (options.forward_list.named & hup)
            errx(6, "signal cannot be passed on: HUP re-opens the output file (-H)");
        if (options.forward_list.named & signal_bit(options.stop_signal))
            errx(6, "signal cannot be passed on: %s is the stop signal",
                 signal_abbreviation(options.stop_signal, name, sizeof name));
    }
    if (!options.supervised)
        return;
    if (options.forward_given)
        options.forwarded = forwarded_signals(options.forward_list, kept);
    else if (options.foreground)
        options.forwarded = forwarded_signals(signal_list{FORWARD_DEFAULT, 0}, kept);
}

} // namespace

std::span<const option_row> option_table()
{
    return option_rows;
}

sentrel_options parse_command_line(int argc, char** argv)
{
    sentrel_options options;
    getopt_tables tables;
    build_getopt_tables(tables);
    int result;
    while ((result = getopt_long(argc, argv, tables.short_options, tables.long_options, nullptr)) != -1) {
        const option_row* row = nullptr;
        if (result >= LONG_ONLY_BASE && result < LONG_ONLY_BASE + static_cast<int>(option_count))
            row = &option_rows[result - LONG_ONLY_BASE];
        for (const option_row& candidate : option_rows)
            if (candidate.short_name != 0 && candidate.short_name == result)
                row = &candidate;
        if (row == nullptr)
            print_usage(1); // getopt_long has named what it did not take
        if (row->effect != nullptr)
            row->effect(options, optarg);
        if (row->switches & SUPERVISED)
            options.supervised = true;
        if (row->switches & SYSLOG)
            options.send_to_syslog = true;
        if (row->switches & RESTART)
            options.restart = true;
    }
    check_client_options(options, argc);
    // Rotation is of the output file; without one it would silently do nothing.
    if (options.rotate_size != 0 && options.output_file == nullptr)
        usage_error("%s needs the output file (-o)", "--rotate-size");
    check_start_options(options);
    resolve_forwarding(options);
    if (options.client != CLIENT_NONE)
        return options;
    if (optind >= argc)
        print_usage(1);
    options.command_argv = argv + optind;
    if (options.title == nullptr)
        options.title = options.command_argv[0];
    return options;
}
