// The usage and help texts: what -h and --help print, and every usage
// error after its reason. The synopsis and the lines of the options with a
// short form stay as they always were; the long options follow, by group,
// as the option table lists them.
#include <cerrno>
#include <cstdlib>
#include <err.h>
#include <string>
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

// "  --name   <value> help", each further line of help indented to the
// column; a name and value too long for it put the help on a line of its own.
void append_row(std::string& text, const option_row& row)
{
    std::string line = std::string("  --") + row.long_name;
    if (line.size() < VALUE_COLUMN)
        line.resize(VALUE_COLUMN, ' ');
    line += row.value;
    if (line.size() < HELP_COLUMN)
        line.resize(HELP_COLUMN, ' ');
    else
        line += "\n" + std::string(HELP_COLUMN, ' ');
    for (const char* c = row.help; *c != '\0'; ++c) {
        line += *c;
        if (*c == '\n')
            line += std::string(HELP_COLUMN, ' ');
    }
    text += line + "\n";
}

std::string help_text()
{
    std::string text = std::string(synopsis_text) + first_lines;
    for (int group = 0; group < OPTION_GROUP_COUNT; ++group) {
        if (group != GROUP_GENERAL)
            text += std::string("\n") + group_titles[group] + ":\n";
        for (const option_row& row : option_table())
            if (row.group == group && row.help != nullptr)
                append_row(text, row);
    }
    return text;
}

// False with errno when fd would not take all of text.
bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = write(fd, text.data() + done, text.size() - done);
        if (count == -1 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// What was asked for on standard output: a failure to write it is the
// caller's to know (a full disk, a closed stream).
[[noreturn]] void print_and_exit(const std::string& text)
{
    if (!write_all(STDOUT_FILENO, text))
        err(1, "write");
    std::exit(0);
}

} // namespace

const char* option_group_title(option_group group)
{
    return group_titles[group];
}

void print_usage(int status)
{
    // Nothing is left to tell if standard error cannot be written.
    (void)write_all(STDERR_FILENO, help_text());
    std::exit(status);
}

void print_help()
{
    print_and_exit(help_text());
}

void print_version()
{
    print_and_exit("sentrel " SENTREL_VERSION "\n");
}
