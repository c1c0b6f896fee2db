#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <getopt.h>
#include <unistd.h>

#include "config/config.h"
#include "host/mode.h"
#include "host/numbers.h"
#include "host/signal_name.h"

const syslog_name syslog_facility_names[] = {
    {"auth", 32},   {"authpriv", 80}, {"console", 112}, {"cron", 72},
    {"daemon", 24}, {"ftp", 88},      {"kern", 0},      {"lpr", 48},
    {"mail", 16},   {"mark", 192},    {"news", 56},     {"ntp", 96},
    {"security", 104}, {"syslog", 40}, {"user", 8},     {"uucp", 64},
    {"local0", 128}, {"local1", 136}, {"local2", 144},  {"local3", 152},
    {"local4", 160}, {"local5", 168}, {"local6", 176},  {"local7", 184},
    {nullptr, -1},
};

const syslog_name syslog_priority_names[] = {
    {"alert", 1}, {"crit", 2},  {"debug", 7},  {"emerg", 0},
    {"err", 3},   {"error", 3}, {"info", 6},   {"none", 16},
    {"notice", 5}, {"panic", 0}, {"warn", 4},  {"warning", 4},
    {nullptr, -1},
};

namespace {

// Long-only options: values past every short option character.
enum long_only_option : int {
    OPTION_STATUS = 256,
    OPTION_STOP,
    OPTION_SIGNAL,
    OPTION_WAIT,
};

constexpr char short_options[] = "+cfHSp:P:ru:o:M:s:l:t:m:R:T:C:h";

const option long_options[] = {
    {"change-dir", no_argument, nullptr, 'c'},
    {"close-fds", no_argument, nullptr, 'f'},
    {"sighup", no_argument, nullptr, 'H'},
    {"syslog", no_argument, nullptr, 'S'},
    {"output-file", required_argument, nullptr, 'o'},
    {"output-file-mode", required_argument, nullptr, 'M'},
    {"output-mask", required_argument, nullptr, 'm'},
    {"child-pidfile", required_argument, nullptr, 'p'},
    {"supervisor-pidfile", required_argument, nullptr, 'P'},
    {"restart", no_argument, nullptr, 'r'},
    {"restart-count", required_argument, nullptr, 'C'},
    {"restart-delay", required_argument, nullptr, 'R'},
    {"title", required_argument, nullptr, 't'},
    {"user", required_argument, nullptr, 'u'},
    {"syslog-priority", required_argument, nullptr, 's'},
    {"syslog-facility", required_argument, nullptr, 'l'},
    {"syslog-tag", required_argument, nullptr, 'T'},
    {"help", no_argument, nullptr, 'h'},
    {"status", no_argument, nullptr, OPTION_STATUS},
    {"stop", no_argument, nullptr, OPTION_STOP},
    {"signal", required_argument, nullptr, OPTION_SIGNAL},
    {"wait", required_argument, nullptr, OPTION_WAIT},
    {nullptr, 0, nullptr, 0},
};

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
    "  --signal                <sig>   Send sig to the child of -p (needs -P)\n";

int parse_number(const char* text, long long min, long long max, const char* message)
{
    const char* error_text = nullptr;
    const long long value = strtonum(text, min, max, &error_text);
    if (error_text != nullptr)
        errx(6, message, error_text);
    return static_cast<int>(value);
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

void set_client_mode(run_state& state, client_mode mode)
{
    if (state.client != CLIENT_NONE && state.client != mode)
        usage_error("%s and %s cannot be combined", client_option_name(state.client), client_option_name(mode));
    state.client = mode;
}

// Client modes only talk to a supervisor that already runs: they need its
// pidfile and must not be mistaken for a start.
void check_client_options(const run_state& state, int argc)
{
    if (state.stop_wait_secs != 0 && state.client != CLIENT_STOP)
        usage_error("%s needs --stop", "--wait");
    if (state.client == CLIENT_NONE)
        return;
    const char* option = client_option_name(state.client);
    if (optind < argc)
        usage_error("%s takes no command", option);
    if (state.supervisor_pidfile == nullptr)
        usage_error("%s needs the supervisor pidfile (-P)", option);
    if (state.client == CLIENT_SIGNAL && state.child_pidfile == nullptr)
        usage_error("%s needs the child pidfile (-p)", option);
}

} // namespace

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
    return table->code;
}

void parse_command_line(int argc, char** argv, run_state& state)
{
    int option;
    while ((option = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (option) {
        case 'c':
            state.keep_directory = 0;
            break;
        case 'f':
            state.keep_stdio = 0;
            break;
        case 'H':
            state.reopen_on_sighup = true;
            break;
        case 'S':
            state.send_to_syslog = true;
            state.phase = PHASE_RUNNING;
            break;
        case 'p':
            state.child_pidfile = optarg;
            state.phase = PHASE_RUNNING;
            break;
        case 'P':
            state.supervisor_pidfile = optarg;
            state.phase = PHASE_RUNNING;
            break;
        case 'r':
            state.restart_child = true;
            state.phase = PHASE_RUNNING;
            break;
        case 'u':
            state.user = optarg;
            break;
        case 'o':
            state.output_file = optarg;
            state.phase = PHASE_RUNNING;
            break;
        case 'M': {
            void* compiled = setmode(optarg);
            if (compiled == nullptr)
                errx(6, "unrecognized output file mode: %s", optarg);
            state.output_file_mode = static_cast<std::uint16_t>(getmode(compiled, 0) & 0xffff);
            std::free(compiled);
            break;
        }
        case 's':
            state.syslog_priority = lookup_syslog_name(optarg, syslog_priority_names);
            if (state.syslog_priority == -1)
                errx(4, "unrecognized syslog priority");
            state.send_to_syslog = true;
            state.phase = PHASE_RUNNING;
            break;
        case 'l':
            state.syslog_facility = lookup_syslog_name(optarg, syslog_facility_names);
            if (state.syslog_facility == -1)
                errx(5, "unrecognized syslog facility");
            state.send_to_syslog = true;
            state.phase = PHASE_RUNNING;
            break;
        case 't':
            state.title = optarg;
            break;
        case 'm':
            state.output_mask = parse_number(optarg, 0, 3, "unrecognized listening mask: %s");
            break;
        case 'R':
            state.restart_delay_secs = parse_number(optarg, 1, 31536000, "invalid restart delay: %s");
            state.restart_child = true;
            state.phase = PHASE_RUNNING;
            break;
        case 'T':
            state.syslog_tag = optarg;
            state.send_to_syslog = true;
            state.phase = PHASE_RUNNING;
            break;
        case 'C':
            state.restart_count = parse_number(optarg, 0, 128, "invalid restart count: %s");
            break;
        case 'h':
            print_usage(0);
        case OPTION_STATUS:
            set_client_mode(state, CLIENT_STATUS);
            break;
        case OPTION_STOP:
            set_client_mode(state, CLIENT_STOP);
            break;
        case OPTION_SIGNAL:
            set_client_mode(state, CLIENT_SIGNAL);
            state.client_signal = signal_from_name(optarg);
            if (state.client_signal == -1)
                errx(6, "unrecognized signal: %s", optarg);
            break;
        case OPTION_WAIT:
            state.stop_wait_secs = parse_number(optarg, 1, 31536000, "invalid stop wait: %s");
            break;
        default:
            print_usage(1);
        }
    }
    check_client_options(state, argc);
}
