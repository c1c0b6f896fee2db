// The manual page: it lints clean, renders without formatter warnings, and
// says what the program does, as far as a machine can compare: every option
// in the group the option table gives it, with its argument; the synopsis;
// the one list of options that ask for a supervisor; the exit status of
// every option's bad value, as the binary gives it; the version; the
// options of the examples; and the syslog names of the program's tables.
#include "harness.h"

#include <gtest/gtest.h>

#include "options/option_table.h"
#include "options/values.h"

#include <getopt.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string manual_path = (fs::path(harness::source_dir) / "man" / "sentrel.8").string();

using harness::find_program;
using harness::program_result;
using harness::run_program;

// The source with roff's escaped hyphens made plain, line by line.
std::vector<std::string> manual_lines()
{
    std::vector<std::string> lines = harness::split_lines(harness::read_file(manual_path));
    for (std::string& line : lines)
        line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    return lines;
}

// The lines from the one that is exactly start up to (without) the next line
// that begins with any of the stops.
std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& start,
                                 const std::vector<std::string>& stops)
{
    std::vector<std::string> result;
    bool inside = false;
    for (const std::string& line : lines) {
        if (!inside) {
            inside = line == start;
            continue;
        }
        for (const std::string& stop : stops) {
            if (line.rfind(stop, 0) == 0)
                return result;
        }
        result.push_back(line);
    }
    return result;
}

std::set<std::string> table_names(const syslog_name* table)
{
    std::set<std::string> names;
    for (; table->name != nullptr; ++table)
        names.insert(table->name);
    return names;
}

// Words set in bold (".B word" or ".BR word ,") among lines.
std::set<std::string> bold_words(const std::vector<std::string>& lines)
{
    std::set<std::string> words;
    static const std::regex bold(R"(^\.BR? ([a-z0-9]+)( .*)?$)");
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_match(line, match, bold))
            words.insert(match[1].str());
    }
    return words;
}

TEST(Manual, LintsClean)
{
    const std::string mandoc = find_program("mandoc");
    if (mandoc.empty())
        GTEST_SKIP() << "mandoc is not installed (Debian package mandoc)";
    const program_result lint = run_program({mandoc, "-T", "lint", "-W", "style", manual_path});
    EXPECT_EQ(lint.exit_code, 0);
    EXPECT_EQ(lint.out + lint.err, "");
}

TEST(Manual, RendersWithoutFormatterWarnings)
{
    const std::string man = find_program("man");
    if (man.empty())
        GTEST_SKIP() << "man is not installed (Debian package man-db)";
    const program_result page =
        run_program({man, "--warnings", "-l", manual_path}, {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C.UTF-8"});
    EXPECT_EQ(page.exit_code, 0);
    EXPECT_EQ(page.err, "");
    const std::vector<std::string> headings = {"NAME",        "SYNOPSIS",    "DESCRIPTION", "OPTIONS",
                                               "OPERATION",   "EXIT STATUS", "ENVIRONMENT", "FILES",
                                               "EXAMPLES",    "DIAGNOSTICS", "CAVEATS",     "SEE ALSO"};
    std::size_t at = 0;
    for (const std::string& heading : headings) {
        const std::size_t found = page.out.find("\n" + heading + "\n", at);
        EXPECT_NE(found, std::string::npos) << heading << " missing, or out of order:\n" << page.out;
        at = found != std::string::npos ? found : at;
    }
    std::vector<std::string> subsections = {"What the caller learns", "Supervision", "Restarts", "Signals",
                                            "Pidfiles", "Output file and log rotation", "Stamps and stream tags",
                                            "Syslog", "Process title"};
    for (int group = GROUP_GENERAL + 1; group < OPTION_GROUP_COUNT; ++group)
        subsections.push_back(option_group_title(static_cast<option_group>(group)));
    for (const std::string& subsection : subsections)
        EXPECT_NE(page.out.find("\n   " + subsection + "\n"), std::string::npos) << subsection;
    for (const char* peer : {"prlimit(1)", "start-stop-daemon(8)", "systemd-notify(1)", "logrotate(8)"})
        EXPECT_NE(page.out.find(peer, page.out.find("\nSEE ALSO\n")), std::string::npos) << peer;
}

// The names a reader meets an option under ("-o", "--output-file"), each
// with the title of its group and its argument: no_argument,
// required_argument or optional_argument.
using option_places = std::map<std::string, std::pair<std::string, int>>;

std::string short_name(const option_row& row)
{
    return row.short_name != 0 ? std::string{'-', static_cast<char>(row.short_name)} : "";
}

std::string long_name(const option_row& row)
{
    return row.long_name != nullptr ? std::string("--") + row.long_name : "";
}

option_places places_in_table()
{
    option_places places;
    for (const option_row& row : option_table()) {
        for (const std::string& name : {short_name(row), long_name(row)})
            if (!name.empty())
                places[name] = {option_group_title(row.group), row.argument};
    }
    return places;
}

// An entry's first line: ".BR -c ", " --change-dir", ".BI -o " file" ",
// --output-file=" file", ".B --status", ".BI --wait= seconds",
// ".BI --env= name = value", ".BI --restart-limit= count / seconds",
// ".B --wait-start\fR[=\fIseconds\fR]".
std::vector<std::pair<std::string, int>> entry_names(const std::string& line)
{
    static const std::regex flags(R"re(^\.BR -([A-Za-z]) ", " --([a-z-]+)$)re");
    static const std::regex with_argument(R"re(^\.BI -([A-Za-z]) " ([a-z]+)" ", --([a-z-]+)=" ([a-z]+)$)re");
    static const std::regex long_flag(R"re(^\.B --([a-z-]+)$)re");
    static const std::regex long_with_argument(R"re(^\.BI --([a-z-]+)= [a-z]+( [=/] [a-z]+)?$)re");
    static const std::regex long_optional(R"re(^\.B --([a-z-]+)\\fR\[=\\fI[a-z]+\\fR\]$)re");
    std::smatch match;
    if (std::regex_match(line, match, flags))
        return {{"-" + match[1].str(), no_argument}, {"--" + match[2].str(), no_argument}};
    if (std::regex_match(line, match, with_argument)) {
        EXPECT_EQ(match[2].str(), match[4].str()) << "one argument, two names: " << line;
        return {{"-" + match[1].str(), required_argument}, {"--" + match[3].str(), required_argument}};
    }
    if (std::regex_match(line, match, long_flag))
        return {{"--" + match[1].str(), no_argument}};
    if (std::regex_match(line, match, long_with_argument))
        return {{"--" + match[1].str(), required_argument}};
    if (std::regex_match(line, match, long_optional))
        return {{"--" + match[1].str(), optional_argument}};
    ADD_FAILURE() << "option entry not understood: " << line;
    return {};
}

// OPTIONS lists every option once, in the group of the option table (the
// entries before the first group are the general ones), with the argument
// the parser takes.
TEST(Manual, OptionsAreListedOnceEachUnderTheirGroup)
{
    option_places manual;
    std::vector<std::string> titles;
    std::string title = option_group_title(GROUP_GENERAL);
    const std::vector<std::string> options = section(manual_lines(), ".SH OPTIONS", {".SH"});
    for (std::size_t i = 0; i + 1 < options.size(); ++i) {
        if (options[i].rfind(".SS ", 0) == 0) {
            title = options[i].substr(4);
            titles.push_back(title);
        }
        if (options[i] != ".TP")
            continue;
        for (const auto& [name, argument] : entry_names(options[i + 1])) {
            EXPECT_EQ(manual.count(name), 0u) << name << " is listed twice";
            manual[name] = {title, argument};
        }
    }
    EXPECT_EQ(manual, places_in_table());
    std::vector<std::string> group_titles;
    for (int group = GROUP_GENERAL + 1; group < OPTION_GROUP_COUNT; ++group)
        group_titles.push_back(option_group_title(static_cast<option_group>(group)));
    EXPECT_EQ(titles, group_titles);
}

// The synopsis: the flag group and one .OP per short option with an
// argument; every long-only option in a form of its own.
TEST(Manual, SynopsisHasEveryOption)
{
    std::set<std::pair<char, bool>> synopsis;
    std::set<std::string> synopsis_long;
    for (const std::string& line : section(manual_lines(), ".SH SYNOPSIS", {".SH"})) {
        std::smatch match;
        if (std::regex_search(line, match, std::regex(R"(^\.(?:B|BI|OP) --([a-z-]+))")))
            synopsis_long.insert(match[1].str());
        if (std::regex_match(line, match, std::regex(R"(^\.OP -([A-Za-z]+)$)"))) {
            for (const char letter : match[1].str())
                synopsis.emplace(letter, false);
        } else if (std::regex_match(line, match, std::regex(R"(^\.OP -([A-Za-z]) [a-z_]+$)"))) {
            synopsis.emplace(match[1].str()[0], true);
        } else if (line == ".B -h") {
            synopsis.emplace('h', false);
        }
    }
    std::set<std::pair<char, bool>> table_short;
    std::set<std::string> table_long;
    for (const option_row& row : option_table()) {
        if (row.short_name != 0)
            table_short.emplace(static_cast<char>(row.short_name), row.argument == required_argument);
        else
            table_long.insert(row.long_name);
    }
    EXPECT_EQ(synopsis, table_short);
    EXPECT_EQ(synopsis_long, table_long);
}

// The options set in bold among lines (".BR -S ," or ".B --ready-fd").
std::set<std::string> bold_options(const std::vector<std::string>& lines)
{
    std::set<std::string> names;
    static const std::regex bold(R"(^\.BR? (-[A-Za-z]|--[a-z-]+)( .*)?$)");
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_match(line, match, bold))
            names.insert(match[1].str());
    }
    return names;
}

// One list says which options ask for a supervisor: those whose row
// switches supervision on, by the short name where there is one.
TEST(Manual, TheOptionsThatAskForASupervisorAreTheTables)
{
    const std::vector<std::string> list =
        section(manual_lines(), "These options ask for a supervisor, and no others:", {".PP", ".SH"});
    ASSERT_FALSE(list.empty()) << "no list of the options that ask for a supervisor";
    std::set<std::string> supervising;
    for (const option_row& row : option_table())
        if (row.switches & SUPERVISED)
            supervising.insert(row.short_name != 0 ? short_name(row) : long_name(row));
    EXPECT_EQ(bold_options(list), supervising);
}

// The option names in text, as the pattern's first group finds them.
std::set<std::string> names_in(const std::string& text, const std::regex& pattern)
{
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1].str());
    return names;
}

// The options that the row of EXIT STATUS's first table for status names.
std::set<std::string> options_named_for_status(int status)
{
    const std::vector<std::string> table = section(manual_lines(), ".SH EXIT STATUS", {".TE"});
    std::string text;
    for (const std::string& line : section(table, std::to_string(status) + "\tT{", {"T}"}))
        text += line + "\n";
    return names_in(text, std::regex(R"(\\fB(-[A-Za-z]|--[a-z-]+)\\fP)"));
}

// An option's bad value and the status it ends with.
struct bad_value {
    std::vector<std::string> args;
    int status;
};

// The rows of EXIT STATUS's first table that name options (4, 5 and 6) must
// name exactly the options whose bad value ends with that status, as the
// binary ends. Every option with an argument has a bad value here (or takes
// any text), so a new one cannot be missed.
TEST(Manual, ExitStatusesNameTheOptionsWhoseBadValueEndsWithThem)
{
    harness::temp_dir dir;
    const std::map<std::string, bad_value> cases = {
        {"-o", {{"-o", dir / "missing/out.log"}, 7}},
        {"-M", {{"-M", "bogus"}, 6}},
        {"-m", {{"-m", "4"}, 6}},
        {"-p", {{"-p", dir / "missing/child.pid"}, 2}},
        {"-P", {{"-P", dir / "missing/supervisor.pid"}, 2}},
        {"-C", {{"-C", "129"}, 6}},
        {"-R", {{"-R", "0"}, 6}},
        {"-s", {{"-s", "INFO"}, 4}},
        {"-l", {{"-l", "LOCAL0"}, 5}},
        {"--signal", {{"--signal=BOGUS", "-P", dir / "s.pid", "-p", dir / "c.pid"}, 6}},
        {"--wait", {{"--stop", "--wait=0", "-P", dir / "s.pid"}, 6}},
        {"--env", {{"--env=1=2"}, 6}},
        {"--env-file", {{"--env-file=-"}, 6}},
        {"--unset-env", {{"--unset-env=A-B"}, 6}},
        {"--limit", {{"--limit=bogus=1"}, 6}},
        {"--umask", {{"--umask=8"}, 6}},
        {"--nice", {{"--nice=20"}, 6}},
        {"--stop-timeout", {{"--stop-timeout=0"}, 6}},
        {"--stop-signal", {{"--stop-signal=BOGUS"}, 6}},
        {"--kill-mode", {{"--kill-mode=all"}, 6}},
        {"--wait-start", {{"--wait-start=x"}, 6}},
        {"--ready-fd", {{"--ready-fd=2"}, 6}},
        {"--ready-timeout", {{"--ready-timeout=0"}, 6}},
        {"--die-with-supervisor", {{"--die-with-supervisor=BOGUS"}, 6}},
        {"--forward-signals", {{"--forward-signals=KILL"}, 6}},
        {"--restart-on", {{"--restart-on=never"}, 6}},
        {"--ok-status", {{"--ok-status=256"}, 6}},
        {"--fatal-status", {{"--fatal-status=x"}, 6}},
        {"--backoff", {{"--backoff=0"}, 6}},
        {"--stable", {{"--stable=0"}, 6}},
        {"--timestamp", {{"--timestamp=local"}, 6}},
        {"--stderr-priority", {{"--stderr-priority=loud"}, 4}},
        {"--rotate-size", {{"-o", dir / "out.log", "--rotate-size=4095"}, 6}},
        {"--rotate-keep", {{"--rotate-keep=0"}, 6}},
        {"--listen", {{"--listen=tcp:0"}, 6}},
        {"--listen-mode", {{"--listen-mode=u+s"}, 6}},
        {"--watchdog", {{"--notify-socket", "--watchdog=0"}, 6}},
        {"--restart-limit", {{"--restart-limit=0/60"}, 6}},
        {"--chdir", {{"--chdir", dir / "missing"}, 1}},
    };
    // Any text is a title, a user or a group (known or not only once it
    // runs) or a tag.
    const std::set<std::string> any_text = {"-t", "-u", "-T", "--group"};

    std::map<int, std::set<std::string>> by_status;
    for (const option_row& row : option_table()) {
        if (row.argument == no_argument)
            continue;
        const std::string name = row.short_name != 0 ? short_name(row) : long_name(row);
        if (any_text.count(name))
            continue;
        ASSERT_TRUE(cases.count(name)) << name << " has no bad value here";
        const bad_value& bad = cases.at(name);
        SCOPED_TRACE("sentrel" + harness::shown_args(bad.args));
        std::vector<std::string> args = bad.args;
        if (bad.args[0] != "--stop" && bad.args[0].rfind("--signal", 0) != 0)
            args.push_back(harness::probe_binary);
        const harness::run_result result = harness::run_sentrel(args);
        EXPECT_EQ(result.exit_code(), bad.status) << result.err;
        EXPECT_EQ(result.detached, -1) << "a bad value started something";
        if (bad.status >= 4)
            by_status[bad.status].insert(name);
    }

    for (const int status : {4, 5, 6})
        EXPECT_EQ(options_named_for_status(status), by_status[status]) << "status " << status;
}

// The README's table of exit statuses names the same options for each.
TEST(Manual, TheReadmesExitStatusesNameTheSameOptions)
{
    const std::string readme = harness::read_file((fs::path(harness::source_dir) / "README.md").string());
    for (const int status : {4, 5, 6}) {
        SCOPED_TRACE("status " + std::to_string(status));
        const std::string start = "\n| " + std::to_string(status) + " | ";
        const std::size_t at = readme.find(start);
        ASSERT_NE(at, std::string::npos) << "no row in the README";
        const std::string row = readme.substr(at, readme.find('\n', at + 1) - at);
        EXPECT_EQ(names_in(row, std::regex(R"(`(-[A-Za-z]|--[a-z-]+)`)")), options_named_for_status(status));
    }
}

TEST(Manual, VersionIsTheProgramsVersion)
{
    const std::vector<std::string> lines = manual_lines();
    ASSERT_FALSE(lines.size() < 2);
    EXPECT_NE(lines[1].find(" \"sentrel " + std::string(harness::version) + "\" "), std::string::npos) << lines[1];
}

// The commands of EXAMPLES that start sentrel ("sentrel ..." with its
// continued lines joined, and the container's ENTRYPOINT list), as words.
std::vector<std::vector<std::string>> example_commands()
{
    std::vector<std::vector<std::string>> commands;
    std::string joined;
    for (const std::string& line : section(manual_lines(), ".SH EXAMPLES", {".SH"})) {
        if (joined.empty() && line.rfind("sentrel ", 0) != 0 && line.rfind("ENTRYPOINT [", 0) != 0)
            continue;
        const bool continued = line.size() >= 2 && line.compare(line.size() - 2, 2, "\\e") == 0;
        joined += continued ? line.substr(0, line.size() - 2) : line;
        if (continued)
            continue;
        std::vector<std::string> words;
        static const std::regex word(R"re("([^"]*)"|([^\s\[\],"]+))re");
        for (auto it = std::sregex_iterator(joined.begin(), joined.end(), word); it != std::sregex_iterator(); ++it)
            words.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
        if (words[0] == "ENTRYPOINT")
            words.erase(words.begin());
        commands.push_back(words);
        joined.clear();
    }
    return commands;
}

// Without -f a command started from a shell reads that shell's terminal; an
// example that is copied into a root shell with -u hands root's typing to a
// less privileged command. The client modes start no command.
TEST(Manual, ExamplesKeepTheTerminalFromTheCommand)
{
    std::size_t starts = 0;
    for (const std::vector<std::string>& command : example_commands()) {
        if (command[0] != "sentrel" || command[1] == "--status" || command[1] == "--stop" ||
            command[1].rfind("--signal=", 0) == 0)
            continue;
        ++starts;
        EXPECT_NE(std::find(command.begin(), command.end(), "-f"), command.end()) << harness::shown_args(command);
    }
    EXPECT_GT(starts, 0u) << "no example starts sentrel";
}

// Each option of an example is one the parser takes, in the form it takes.
TEST(Manual, ExamplesUseOnlyOptionsTheProgramTakes)
{
    const std::vector<std::vector<std::string>> commands = example_commands();
    EXPECT_GE(commands.size(), 8u);
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(harness::shown_args(command));
        harness::expect_accepted_options(command);
    }
}

TEST(Manual, SyslogNamesAreThoseTheProgramAccepts)
{
    const std::vector<std::string> syslog = section(manual_lines(), ".SS Syslog", {".SH", ".SS"});
    EXPECT_EQ(bold_words(section(syslog, "Facilities:", {"Priorities"})), table_names(syslog_facility_names));
    EXPECT_EQ(bold_words(section(syslog, "Priorities, from the most severe:", {"See"})),
              table_names(syslog_priority_names));
}

// The tai64n paragraph gives the label's epoch as a stamp of the program
// shows it, and tells which decoders read the label as it is and which
// show it early.
TEST(Manual, Tai64nLabelIsDescribedAsTheProgramWritesIt)
{
    std::string paragraph;
    for (const std::string& line : section(manual_lines(), ".SS Stamps and stream tags", {".SH", ".SS"}))
        paragraph += line + " ";
    static const std::regex epoch(R"(2\\\(ha62 \+ ([0-9]+) \+ the Unix time in seconds)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(paragraph, match, epoch)) << "no label epoch in: " << paragraph;
    const long long offset = std::stoll(match[1].str());
    EXPECT_NE(paragraph.find(".BR tai64nlocal (8) reads it as it is"), std::string::npos) << paragraph;
    EXPECT_NE(paragraph.find("show every line 27 seconds early"), std::string::npos) << paragraph;

    harness::temp_dir dir;
    const long long before = static_cast<long long>(std::time(nullptr));
    const harness::finished_run run = harness::run_supervised_to_end(dir, {"--timestamp=tai64n", "-o", "out.log"},
                                                                     {"out:line"});
    const long long after = static_cast<long long>(std::time(nullptr));
    ASSERT_TRUE(run.supervisor_status.has_value());
    const std::string stamped = harness::read_file(dir / "out.log");
    static const std::regex label(R"(^@([0-9a-f]{16})[0-9a-f]{8} line\n$)");
    ASSERT_TRUE(std::regex_match(stamped, match, label)) << stamped;
    const long long seconds =
        static_cast<long long>(std::stoull(match[1].str(), nullptr, 16) - (1ULL << 62)) - offset;
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

} // namespace
