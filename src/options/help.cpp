// The usage and help texts: what -h and --help print, and every usage
// error after its reason. The synopsis and the lines of the options with a
// short form stay as they always were; the long options follow, by group,
// as the option table lists them.
#include <cerrno>
#include <cstdlib>
#include <err.h>
#include <unistd.h>

#include "options/option_table.h"
#include "options/options.h"

namespace {

constexpr char synopsis_text[] =
    "usage: sentrel [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-M output_file_mode] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "              [-C restart_count]\n"
    "command arguments ...\n";

// The rows of the option table whose help is null.
constexpr char first_lines[] =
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

constexpr const char* group_titles[OPTION_GROUP_COUNT] = {
    "",
    "Output and logs",
    "Pidfiles and client modes",
    "Restart policy",
    "Stopping",
    "Start, readiness and foreground",
    "Command's environment and limits",
};

// Columns of a help line, as the first lines have them.
constexpr std::size_t VALUE_COLUMN = 26; // "  --" and the name, padded
constexpr std::size_t HELP_COLUMN = 34;  // the value, padded, and a space

// The help on its way to a descriptor, in blocks: no allocation, so the
// binary needs nothing of the C++ runtime.
struct help_writer {
    int fd = -1;               // where it goes
    char block[4096];          // what is not written yet
    std::size_t used = 0;      // bytes of block in use
    std::size_t column = 0;    // of the line being written
    bool failed = false;       // a write failed; errno tells why
};

void flush(help_writer& out)
{
    std::size_t done = 0;
    while (done < out.used && !out.failed) {
        const ssize_t count = write(out.fd, out.block + done, out.used - done);
        if (count == -1 && errno == EINTR)
            continue;
        if (count <= 0)
            out.failed = true;
        else
            done += static_cast<std::size_t>(count);
    }
    out.used = 0;
}

void put(help_writer& out, char c)
{
    if (out.used == sizeof out.block)
        flush(out);
    out.block[out.used++] = c;
    out.column = c == '\n' ? 0 : out.column + 1;
}

void put(help_writer& out, const char* text)
{
    for (; *text != '\0'; ++text)
        put(out, *text);
}

void pad_to(help_writer& out, std::size_t column)
{
    while (out.column < column)
        put(out, ' ');
}

// "  --name   <value> help", each further line of help indented to the
// column; a name and value too long for it put the help on a line of its own.
void put_row(help_writer& out, const option_row& row)
{
    put(out, "  --");
    put(out, row.long_name);
    pad_to(out, VALUE_COLUMN);
    put(out, row.value);
    if (out.column >= HELP_COLUMN)
        put(out, '\n');
    pad_to(out, HELP_COLUMN);
    for (const char* c = row.help; *c != '\0'; ++c) {
        put(out, *c);
        if (*c == '\n')
            pad_to(out, HELP_COLUMN);
    }
    put(out, '\n');
}

// The whole help to fd; false with errno when it could not all be written.
bool write_help(int fd)
{
    help_writer out;
    out.fd = fd;
    put(out, synopsis_text);
    put(out, first_lines);
    for (int group = 0; group < OPTION_GROUP_COUNT; ++group) {
        if (group != GROUP_GENERAL) {
            put(out, '\n');
            put(out, group_titles[group]);
            put(out, ":\n");
        }
        for (const option_row& row : option_table())
            if (row.group == group && row.help != nullptr)
                put_row(out, row);
    }
    flush(out);
    return !out.failed;
}

} // namespace

const char* option_group_title(option_group group)
{
    return group_titles[group];
}

void print_usage(int status)
{
    // Nothing is left to tell if standard error cannot be written.
    (void)write_help(STDERR_FILENO);
    std::exit(status);
}

// What was asked for on standard output: a failure to write it is the
// caller's to know (a full disk, a closed stream).
void print_help()
{
    if (!write_help(STDOUT_FILENO))
        err(1, "write");
    std::exit(0);
}

void print_version()
{
    help_writer out;
    out.fd = STDOUT_FILENO;
    put(out, "sentrel " SENTREL_VERSION "\n");
    flush(out);
    if (out.failed)
        err(1, "write");
    std::exit(0);
}
