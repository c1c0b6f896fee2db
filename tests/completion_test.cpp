// The shell completions, loaded into real shells: bash completes options,
// their arguments, the command and the command's own arguments as a user
// typing would see; both completions offer the options `sentrel -h` lists
// and the syslog names the program accepts.
#include "harness.h"

#include <gtest/gtest.h>

#include "options/values.h"

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path completions_dir = fs::path(harness::source_dir) / "completions";
const std::string bash_completion_library = "/usr/share/bash-completion/bash_completion";

using harness::find_program;
using harness::program_result;
using harness::run_program;

std::string shell_quote(const std::string& word)
{
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::set<std::string> table_names(const syslog_name* table)
{
    std::set<std::string> names;
    for (; table->name != nullptr; ++table)
        names.insert(table->name);
    return names;
}

// Every short and long form that `sentrel -h` lists.
std::set<std::string> help_options()
{
    const harness::run_result help = harness::run_sentrel({"-h"});
    std::set<std::string> options;
    // Long-only options have no short form in their row.
    static const std::regex row(R"(^  (--[a-z-]+) +(?:(-[A-Za-z]) )?)");
    for (const std::string& line : harness::split_lines(help.err)) {
        std::smatch match;
        if (std::regex_search(line, match, row)) {
            options.insert(match[1].str());
            if (match[2].matched)
                options.insert(match[2].str());
        }
    }
    return options;
}

std::set<std::string> with_prefix(const std::set<std::string>& words, const std::string& prefix)
{
    std::set<std::string> result;
    for (const std::string& word : words) {
        if (word.rfind(prefix, 0) == 0)
            result.insert(word);
    }
    return result;
}

class BashCompletion : public ::testing::Test {
protected:
    void SetUp() override
    {
        bash = find_program("bash");
        if (bash.empty())
            GTEST_SKIP() << "bash is not installed";
        harness::write_file(dir / "output-sample", "");
    }

    // COMPREPLY for the words (the last one is under the cursor) in a bash
    // that has loaded the completion, with the bash-completion library first
    // when asked. fakecmd is a command (a function) with a completion of its
    // own, offering --alpha and --beta, to show where sentrel's options end
    // and the command's begin.
    std::set<std::string> complete(const std::vector<std::string>& words, bool with_library)
    {
        std::string script;
        if (with_library)
            script += ". " + bash_completion_library + "\n";
        script += ". " + shell_quote((completions_dir / "sentrel").string()) + "\n";
        script += "fakecmd() { :; }\ncomplete -W '--alpha --beta' fakecmd\n";
        script += "COMP_WORDS=(";
        std::string line;
        for (const std::string& word : words) {
            script += shell_quote(word) + " ";
            line += (line.empty() ? "" : " ") + word;
        }
        script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\n";
        script += "COMP_LINE=" + shell_quote(line) + "\nCOMP_POINT=" + std::to_string(line.size()) + "\n";
        script += "COMP_TYPE=9 COMP_KEY=9\n";
        script += "_sentrel sentrel " + shell_quote(words.back()) + " " +
                  shell_quote(words.size() > 1 ? words[words.size() - 2] : "") + "\n";
        script += "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        const program_result run = run_program({bash, "--norc", "--noprofile", "-c", script});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        std::set<std::string> replies;
        for (const std::string& reply : harness::split_lines(run.out)) {
            if (!reply.empty())
                replies.insert(reply);
        }
        return replies;
    }

    std::string bash;
    harness::temp_dir dir;
};

struct completion_case {
    const char* name;
    std::vector<std::string> words;
    std::set<std::string> expected;
    bool exact;         // false: expected is a subset of the replies
    bool needs_library; // the command's own completion comes from the library
};

TEST_F(BashCompletion, CompletesOptionsTheirArgumentsAndTheCommand)
{
    const std::set<std::string> locals = {"local0", "local1", "local2", "local3",
                                          "local4", "local5", "local6", "local7"};
    const std::set<std::string> syslog_options = {"--syslog", "--syslog-facility", "--syslog-priority",
                                                  "--syslog-tag"};
    const std::string sample = dir / "output-sample";
    const std::vector<completion_case> cases = {
        {"long options by prefix", {"sentrel", "--sys"}, syslog_options, true, false},
        {"facility after -l", {"sentrel", "-l", "lo"}, locals, true, false},
        {"facility after --syslog-facility=", {"sentrel", "--syslog-facility", "=", "lo"}, locals, true, false},
        {"on the = itself", {"sentrel", "--syslog-priority", "="}, table_names(syslog_priority_names), true, false},
        {"priority after -s", {"sentrel", "-S", "-s", "w"}, {"warn", "warning"}, true, false},
        {"facility after a cluster ending in l", {"sentrel", "-cfl", "local"}, locals, true, false},
        {"mask after -m", {"sentrel", "-m", ""}, {"0", "1", "2", "3"}, true, false},
        {"signal after --signal=", {"sentrel", "--signal", "=", "HU"}, {"HUP"}, true, false},
        {"signal after --signal", {"sentrel", "--signal", "US"}, {"USR1", "USR2"}, true, false},
        {"kill mode after --kill-mode=", {"sentrel", "--kill-mode", "=", ""}, {"process", "group", "tree"}, true,
         false},
        {"signal after --stop-signal", {"sentrel", "--stop-signal", "IN"}, {"INT"}, true, false},
        {"no value to offer after --stop-timeout", {"sentrel", "--stop-timeout", ""}, {}, true, false},
        {"file after --status -P", {"sentrel", "--status", "-P", dir / "output-s"}, {sample}, true, false},
        {"user after -u", {"sentrel", "-u", "ro"}, {"root"}, false, false},
        {"user after --user=", {"sentrel", "--user", "=", "ro"}, {"root"}, false, false},
        {"file after -o", {"sentrel", "-o", dir / "output-s"}, {sample}, true, false},
        {"file after -P", {"sentrel", "-S", "-P", dir / "output-s"}, {sample}, true, false},
        {"file after --env-file=", {"sentrel", "--env-file", "=", dir / "output-s"}, {sample}, true, false},
        {"resource after --limit", {"sentrel", "--limit", "no"}, {"nofile="}, true, false},
        {"the value of --limit is no command", {"sentrel", "--limit", "core=0", "fakecm"}, {"fakecmd"}, false,
         false},
        {"command after options and arguments", {"sentrel", "-Sp", "/tmp/x", "-T", "t", "fakecm"}, {"fakecmd"},
         false, false},
        {"a value given with its option is no command", {"sentrel", "-ofile", "fakecm"}, {"fakecmd"}, false, false},
        {"command after --", {"sentrel", "-S", "--", "fakecm"}, {"fakecmd"}, false, false},
        {"the command's own completion", {"sentrel", "-S", "fakecmd", "--"}, {"--alpha", "--beta"}, true, true},
        {"the command's own, after --", {"sentrel", "--", "fakecmd", "--a"}, {"--alpha"}, true, true},
    };
    const bool have_library = access(bash_completion_library.c_str(), R_OK) == 0;
    for (const bool with_library : {false, true}) {
        if (with_library && !have_library)
            continue;
        for (const completion_case& c : cases) {
            if (c.needs_library && !with_library)
                continue;
            const std::set<std::string> replies = complete(c.words, with_library);
            if (c.exact) {
                EXPECT_EQ(replies, c.expected) << c.name << (with_library ? " (with library)" : "");
            } else {
                for (const std::string& word : c.expected)
                    EXPECT_TRUE(replies.count(word)) << c.name << ": no " << word;
            }
        }
    }
    if (!have_library)
        GTEST_SKIP() << "the command's own completion needs " << bash_completion_library
                     << " (Debian package bash-completion); the rest passed without it";
}

TEST_F(BashCompletion, OffersWhatTheProgramAccepts)
{
    const std::set<std::string> options = help_options();
    // Every row of the help is one option, with a short form or without.
    const harness::run_result help = harness::run_sentrel({"-h"});
    std::size_t rows = 0, short_forms = 0;
    for (const std::string& line : harness::split_lines(help.err)) {
        if (line.rfind("  --", 0) != 0)
            continue;
        ++rows;
        if (std::regex_search(line, std::regex(R"(^  --[a-z-]+ +-[A-Za-z] )")))
            ++short_forms;
    }
    ASSERT_EQ(options.size(), rows + short_forms) << "the help's option rows no longer parse";
    EXPECT_EQ(complete({"sentrel", "-"}, false), options);
    EXPECT_EQ(complete({"sentrel", "--"}, false), with_prefix(options, "--"));
    EXPECT_EQ(complete({"sentrel", "-l", ""}, false), table_names(syslog_facility_names));
    EXPECT_EQ(complete({"sentrel", "--syslog-priority", ""}, false), table_names(syslog_priority_names));
}

TEST(ZshCompletion, ParsesAndOffersWhatTheProgramAccepts)
{
    const std::string path = (completions_dir / "_sentrel").string();
    const std::string zsh = find_program("zsh");
    if (!zsh.empty()) {
        const program_result check = run_program({zsh, "-f", "-n", path});
        EXPECT_EQ(check.exit_code, 0) << check.err;
    }

    // Every option appears as '{-x,--long}' or '{-x+,--long=}', one without
    // a short form as '--long[' or '*--long=[' (repeatable).
    const std::string text = harness::read_file(path);
    std::set<std::string> options;
    static const std::regex pair(R"(\{(-[A-Za-z])\+?,(--[a-z-]+)=?\})");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pair); it != std::sregex_iterator(); ++it) {
        options.insert((*it)[1].str());
        options.insert((*it)[2].str());
    }
    // Long-only options appear as '(exclusions)--long[' or '--long=[', a
    // repeatable one as '*--long=[', one with an optional value in the same
    // word as '--long=-['.
    static const std::regex long_only(R"('(?:\([^)]*\))?\*?(--[a-z-]+)(?:=-?)?\[)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), long_only); it != std::sregex_iterator(); ++it)
        options.insert((*it)[1].str());
    EXPECT_EQ(options, help_options());

    const auto array_words = [&](const std::string& name) {
        std::smatch match;
        std::set<std::string> words;
        if (!std::regex_search(text, match, std::regex(name + R"(=\(([^)]*)\))")))
            return words;
        const std::string body = match[1].str();
        static const std::regex word(R"([a-z0-9]+)");
        for (auto it = std::sregex_iterator(body.begin(), body.end(), word); it != std::sregex_iterator(); ++it)
            words.insert(it->str());
        return words;
    };
    EXPECT_EQ(array_words("facilities"), table_names(syslog_facility_names));
    EXPECT_EQ(array_words("priorities"), table_names(syslog_priority_names));
    if (zsh.empty())
        GTEST_SKIP() << "zsh is not installed: only the option and name lists were checked";
}

} // namespace
