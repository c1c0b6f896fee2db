// The manual page: it lints clean, renders without formatter warnings, and
// says what the program does, as far as a machine can compare: every option
// with its long form and argument, the synopsis, and the syslog names, read
// from `sentrel -h` and the program's own name tables.
#include "harness.h"

#include <gtest/gtest.h>

#include "options/values.h"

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

// One option as a reader meets it: letter (0 for a long-only option), long
// name, whether it takes an argument.
using option_entry = std::tuple<char, std::string, bool>;

std::set<option_entry> options_of_help()
{
    const harness::run_result help = harness::run_sentrel({"-h"});
    EXPECT_EQ(help.exit_code(), 0);
    std::set<option_entry> options;
    static const std::regex row(R"(^  --([a-z-]+) +(?:-([A-Za-z]))?( +<[^>]+>)? )");
    for (const std::string& line : harness::split_lines(help.err)) {
        std::smatch match;
        if (std::regex_search(line, match, row))
            options.emplace(match[2].matched ? match[2].str()[0] : '\0', match[1].str(), match[3].matched);
    }
    return options;
}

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
    const std::vector<std::string> headings = {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "CLIENT MODES",
                                               "EXIT STATUS", "EXAMPLES", "CAVEATS", "SEE ALSO"};
    for (const std::string& heading : headings)
        EXPECT_NE(page.out.find("\n" + heading + "\n"), std::string::npos) << heading << " missing:\n" << page.out;
    for (const char* subsection : {"Supervision", "Signals", "Pidfiles", "Output file and log rotation",
                                          "Syslog", "Process title"})
        EXPECT_NE(page.out.find("\n   " + std::string(subsection) + "\n"), std::string::npos) << subsection;
}

TEST(Manual, OptionListAgreesWithHelp)
{
    const std::set<option_entry> help = options_of_help();
    // Every row of the help is one option.
    const std::vector<std::string> usage = harness::split_lines(harness::run_sentrel({"-h"}).err);
    const auto help_rows =
        std::count_if(usage.begin(), usage.end(), [](const std::string& line) { return line.rfind("  --", 0) == 0; });
    ASSERT_EQ(help.size(), static_cast<std::size_t>(help_rows)) << "the help's option rows no longer parse";

    // ".BR -c ", " --change-dir" or ".BI -o " file" ", --output-file=" file"
    // right after a .TP of the OPTIONS section; long-only options as
    // ".B --status" or ".BI --wait= seconds" there or under CLIENT MODES.
    std::set<option_entry> manual;
    const std::vector<std::string> lines = manual_lines();
    std::vector<std::string> options_section = section(lines, ".SH OPTIONS", {".SH", ".SS", ".PP"});
    const std::vector<std::string> client_section = section(lines, ".SH CLIENT MODES", {".SH", ".SS", ".PP"});
    options_section.insert(options_section.end(), client_section.begin(), client_section.end());
    static const std::regex flag(R"re(^\.BR -([A-Za-z]) ", " --([a-z-]+)$)re");
    static const std::regex with_argument(R"re(^\.BI -([A-Za-z]) " ([a-z]+)" ", --([a-z-]+)=" ([a-z]+)$)re");
    static const std::regex long_flag(R"re(^\.B --([a-z-]+)$)re");
    static const std::regex long_with_argument(R"re(^\.BI --([a-z-]+)= [a-z]+( = [a-z]+)?$)re");
    // An optional value, given only after "=": taken as a flag, as the help
    // lists it.
    static const std::regex long_optional(R"re(^\.B --([a-z-]+)\\fR\[=\\fI[a-z]+\\fR\]$)re");
    for (std::size_t i = 0; i + 1 < options_section.size(); ++i) {
        if (options_section[i] != ".TP")
            continue;
        const std::string& line = options_section[i + 1];
        std::smatch match;
        if (std::regex_match(line, match, flag)) {
            manual.emplace(match[1].str()[0], match[2].str(), false);
        } else if (std::regex_match(line, match, with_argument)) {
            EXPECT_EQ(match[2].str(), match[4].str()) << "one argument, two names: " << line;
            manual.emplace(match[1].str()[0], match[3].str(), true);
        } else if (std::regex_match(line, match, long_flag)) {
            manual.emplace('\0', match[1].str(), false);
        } else if (std::regex_match(line, match, long_with_argument)) {
            manual.emplace('\0', match[1].str(), true);
        } else if (std::regex_match(line, match, long_optional)) {
            manual.emplace('\0', match[1].str(), false);
        } else {
            ADD_FAILURE() << "option entry not understood: " << line;
        }
    }
    EXPECT_EQ(manual, help);

    // The synopsis: the flag group and one .OP per option with an argument;
    // each long-only option in a form of its own.
    std::set<std::pair<char, bool>> synopsis;
    std::set<std::string> synopsis_long;
    for (const std::string& line : section(lines, ".SH SYNOPSIS", {".SH"})) {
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
    std::set<std::pair<char, bool>> help_synopsis;
    std::set<std::string> help_long;
    for (const auto& [letter, long_name, argument] : help) {
        if (letter != '\0')
            help_synopsis.emplace(letter, argument);
        else
            help_long.insert(long_name);
    }
    EXPECT_EQ(synopsis, help_synopsis);
    EXPECT_EQ(synopsis_long, help_long);
}

// Without -f a command started from a shell reads that shell's terminal; an
// example that is copied into a root shell with -u hands root's typing to a
// less privileged command.
TEST(Manual, ExamplesKeepTheTerminalFromTheCommand)
{
    std::size_t starts = 0;
    for (const std::string& line : section(manual_lines(), ".SH EXAMPLES", {".SH"})) {
        if (line.rfind("sentrel ", 0) != 0)
            continue;
        ++starts;
        EXPECT_NE((line + " ").find(" -f "), std::string::npos) << line;
    }
    EXPECT_GT(starts, 0u) << "no example starts sentrel";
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
