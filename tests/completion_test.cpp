// The shell completions, loaded into real shells: bash with the words and
// COMP_* variables it would give the completion for a line typed, zsh on a
// pseudo-terminal with TAB pressed. Both offer exactly the options the
// parser takes and the signal and syslog names it accepts, complete values
// after "=" and go on after a value that holds "=", and hand the command's
// arguments to the command's own completion.
#include "harness.h"

#include <gtest/gtest.h>

#include "host/signal_name.h"
#include "options/values.h"

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Taken from the source tree, so the tests load the scripts as they stand there: "sentrel" into
// bash and "_sentrel" into zsh.
const fs::path completions_dir = fs::path(harness::source_dir) / "completions";
// Goes unquoted into the generated bash script, so the path must hold no blanks or other
// characters special to the shell.
const std::string bash_completion_library = "/usr/share/bash-completion/bash_completion";

using harness::find_program;
using harness::option_value;
using harness::program_result;
using harness::run_program;
using replies = std::set<std::string>;

// Inside single quotes the shell takes every character literally except the quote itself, so each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
// empty word becomes '', which still counts as a word in a bash array.
std::string shell_quote(const std::string& word)
{
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The table must end with an entry whose name is null; that entry stops the walk and is not added.
replies table_names(const syslog_name* table)
{
    replies names;
    for (; table->name != nullptr; ++table)
        names.insert(table->name);
    return names;
}

replies with_prefix(const replies& words, const std::string& prefix)
{
    replies result;
    for (const std::string& word : words) {
        // A search from the end that may start no later than position 0 can match only at the
        // front, so this tests for a prefix without scanning the word. An empty prefix keeps every
        // word.
        if (word.rfind(prefix, 0) == 0)
            result.insert(word);
    }
    return result;
}

// Builds the replies for lines where bash replaces the whole word and not just the value: "-l"
// with "local0" gives "-llocal0".
replies prefixed(const replies& words, const std::string& prefix)
{
    replies result;
    for (const std::string& word : words)
        result.insert(prefix + word);
    return result;
}

// The options and the signal names as the program itself knows them.
const std::map<std::string, option_value>& accepted()
{
    // Read from the harness once, on first use. The map must stay unchanged after that, because
    // what_the_program_accepts() keeps pointers to the characters of its keys as case names.
    static const std::map<std::string, option_value> options = harness::accepted_options();
    return options;
}

replies option_names()
{
    replies names;
    for (const auto& [name, value] : accepted())
        names.insert(name);
    return names;
}

replies signal_names()
{
    replies names;
    // Numbers without a name give null and are left out. SIGRTMAX need not be a compile-time
    // constant, so the range is walked at run time.
    for (int number = 1; number <= SIGRTMAX; ++number) {
        // The name may lie in this buffer, which lasts for one pass of the loop; the insert copies
        // it into a string before that.
        char buffer[16];
        if (const char* name = signal_abbreviation(number, buffer, sizeof buffer))
            names.insert(name);
    }
    return names;
}

const replies locals = {"local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"};
// Compared exactly with what "--sys" offers, so a new option that starts that way has to be added
// here too.
const replies syslog_options = {"--syslog", "--syslog-facility", "--syslog-priority", "--syslog-tag"};

// A directory with an output file to complete and a command of the test's
// own, fakecmd, whose completion offers --alpha and --beta: it shows where
// sentrel's options end and the command's begin.
struct completion_fixture : ::testing::Test {
    // The shell fixtures call this from their own SetUp once they have found their shell, so a
    // skipped test prepares no files.
    void SetUp() override
    {
        fs::create_directory(dir / "bin");
        harness::write_file(dir / "bin/fakecmd", "#!/bin/sh\n");
        // bash offers a file on PATH as a command only if it is executable. The file sits in bin
        // and not in the directory itself, so "fakecm" completes as a command but matches no file
        // name in the directory the shells work in.
        chmod((dir / "bin/fakecmd").c_str(), 0755);
        harness::write_file(dir / "output-sample", "");
    }

    // An environment entry for run_program. The fixture's bin goes in front of the existing PATH,
    // so the shells still find the system's commands; with PATH unset, /usr/bin:/bin stands in for
    // it.
    std::string path_with_fakecmd() const
    {
        const char* path = std::getenv("PATH");
        return "PATH=" + (dir / "bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    }

    harness::temp_dir dir;
};

// The name is only pointed to, so it must be a literal or text that outlives the case. Inexact
// cases serve where the system may add words of its own, such as other users that start with "ro".
struct completion_case {
    const char* name;
    std::string line;  // as typed; the cursor at its end
    replies expected;
    bool exact;        // false: expected is a subset of the replies
};

// The same in either shell: every option, every syslog and signal name.
// An option that takes a value takes the next word, so the word after that
// is the command; after any other option the next word is the command and
// the one after it an argument of its.
std::vector<completion_case> what_the_program_accepts()
{
    const replies options = option_names();
    // Without this check an empty option table would leave the loop below with no cases to add,
    // and the options would go untested almost unnoticed. It is EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    EXPECT_GT(options.size(), 40u) << "the parser's options could not be read";
    std::vector<completion_case> cases = {
        {"every option", "sentrel -", options, true},
        {"every facility", "sentrel -l ", table_names(syslog_facility_names), true},
        {"every priority", "sentrel --syslog-priority=", table_names(syslog_priority_names), true},
        {"every signal", "sentrel --signal=", signal_names(), true},
    };
    for (const auto& [name, value] : accepted()) {
        // For an option with a required value, X is that value and "fakecm" completes to the
        // command fakecmd. For the others X is already the command and "fakecm" its argument,
        // which matches no file, so the expected set stays empty.
        completion_case c{name.c_str(), "sentrel " + name + " X fakecm", {}, true};
        if (value == option_value::required)
            c.expected = {"fakecmd"};
        cases.push_back(c);
    }
    return cases;
}

// An exact case compares the whole sets, so an extra word fails as well as a missing one. A subset
// case reports each missing word by itself and ignores extra ones.
void expect_replies(const completion_case& c, const replies& got, const std::string& shell)
{
    if (c.exact) {
        EXPECT_EQ(got, c.expected) << shell << ": " << c.name << ": " << c.line;
        return;
    }
    for (const std::string& word : c.expected)
        EXPECT_TRUE(got.count(word)) << shell << ": " << c.name << ": " << c.line << ": no " << word;
}

// ---------------------------------------------------------------------------
// bash

class BashCompletion : public completion_fixture {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp at once and gtest then leaves out the test body, so no later
        // code has to deal with an empty path.
        bash = find_program("bash");
        if (bash.empty())
            GTEST_SKIP() << "bash is not installed";
        completion_fixture::SetUp();
    }

    // COMPREPLY for each line, in one bash that has loaded the completion
    // (after the bash-completion library when asked), with the words, the
    // line and the cursor as bash gives them to a completion function:
    // words end at blanks and at each run of word break characters.
    std::vector<replies> complete(const std::vector<std::string>& lines, bool with_library,
                                  const std::string& wordbreaks = "\"'@><=;|&(:")
    {
        // Lines such as "output-s" name files relative to the fixture's directory. If the cd
        // fails, the script ends with status 1 and the exit code check below reports it.
        std::string script = "cd " + shell_quote(dir.path) + " || exit 1\n";
        if (with_library)
            script += ". " + bash_completion_library + "\n";
        script += ". " + shell_quote((completions_dir / "sentrel").string()) + "\n";
        // Gives fakecmd a completion of its own, the one that sentrel's completion should hand
        // over to when the library is loaded.
        script += "complete -W '--alpha --beta' fakecmd\n";
        // Set after both files have been sourced, so nothing they do at load time can replace it.
        // The blanks are added only here; the splitting below handles a space by itself.
        script += "COMP_WORDBREAKS=" + shell_quote(" \t\n" + wordbreaks) + "\n";
        for (const std::string& line : lines) {
            std::vector<std::string> words;
            bool in_word = false;
            bool in_breaks = false;
            for (const char c : line) {
                if (c == ' ') {
                    in_word = false;
                    continue;
                }
                const bool is_break = wordbreaks.find(c) != std::string::npos;
                // A word starts after a blank and wherever the line changes between break and
                // ordinary characters. "--limit=core=0:un" becomes "--limit", "=", "core", "=",
                // "0", ":" and "un", while adjacent break characters stay together in one word.
                if (!in_word || is_break != in_breaks)
                    words.emplace_back();
                words.back() += c;
                in_word = true;
                in_breaks = is_break;
            }
            // After a trailing blank the cursor stands on a new, empty word: "sentrel -l " gives
            // "sentrel", "-l" and "". An empty line gets one too, so words is never empty and the
            // index and back() below are valid.
            if (!in_word)
                words.emplace_back();
            script += "COMP_WORDS=(";
            for (const std::string& word : words)
                script += shell_quote(word) + " ";
            script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\n";
            // The cursor is at the end of the line, so COMP_POINT is its length in bytes, and
            // COMP_CWORD above is the index of the last word.
            script += "COMP_LINE=" + shell_quote(line) + " COMP_POINT=" + std::to_string(line.size()) + "\n";
            // 9 is the code of TAB, which stands for ordinary completion in COMP_TYPE and for the
            // key pressed in COMP_KEY. COMPREPLY is emptied because all lines share one shell, and
            // the replies to the line before would otherwise remain.
            script += "COMP_TYPE=9 COMP_KEY=9 COMPREPLY=()\n";
            // bash passes a completion function the command's name, the word being completed and
            // the word before it; the last is empty when the line has just one word.
            script += "_sentrel sentrel " + shell_quote(words.back()) + " " +
                      shell_quote(words.size() > 1 ? words[words.size() - 2] : "") + "\n";
            // An empty COMPREPLY expands to no argument at all, so a line without replies prints
            // just the end mark.
            script += "printf '%s\\n' \"${COMPREPLY[@]}\" --end--\n";
        }
        // The user's startup files are kept out, so that their settings and completions cannot
        // change the replies.
        const program_result run =
            run_program({bash, "--norc", "--noprofile", "-c", script}, {path_with_fakecmd()}, std::chrono::seconds(120));
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // A completion that gives the right words but also prints an error would disturb the
        // user's prompt, so any text on standard error fails the test.
        EXPECT_EQ(run.err, "");
        // The last set is the one being filled, and each end mark opens the next. Two lines thus
        // leave three sets, the third empty, and pop_back() removes it. An empty reply is dropped
        // and so counts as none.
        std::vector<replies> results(1);
        for (const std::string& reply : harness::split_lines(run.out)) {
            if (reply == "--end--")
                results.emplace_back();
            else if (!reply.empty())
                results.back().insert(reply);
        }
        results.pop_back();
        EXPECT_EQ(results.size(), lines.size());
        // If the shell stopped early there are fewer sets than lines. The check above has recorded
        // that; filling up with empty sets keeps the caller's got[i] within range.
        results.resize(lines.size());
        return results;
    }

    // Runs all cases in one shell and matches them to their replies by position, so complete()
    // must return one set for each line, in order.
    void check(const std::vector<completion_case>& cases, bool with_library,
               const std::string& wordbreaks = "\"'@><=;|&(:")
    {
        std::vector<std::string> lines;
        for (const completion_case& c : cases)
            lines.push_back(c.line);
        const std::vector<replies> got = complete(lines, with_library, wordbreaks);
        for (std::size_t i = 0; i < cases.size(); ++i)
            expect_replies(cases[i], got[i], with_library ? "bash with library" : "bash");
    }

    std::string bash;
};

TEST_F(BashCompletion, CompletesOptionsTheirValuesAndTheCommand)
{
    const std::string sample = dir / "output-sample";
    const std::string partial = dir / "output-s";
    // A reply replaces only the word under the cursor. "=" and ":" break words, so "--signal=HU"
    // expects plain "HUP"; a comma does not, so "--ok-status=0,64-78,SE" expects the whole list
    // back with SEGV completed at its end. For the same reason "--env-file=-" keeps its "-" before
    // the path.
    const std::vector<completion_case> cases = {
        {"long options by prefix", "sentrel --sys", syslog_options, true},
        {"facility after -l", "sentrel -l lo", locals, true},
        {"facility after --syslog-facility=", "sentrel --syslog-facility=lo", locals, true},
        {"on the = itself", "sentrel --syslog-priority=", table_names(syslog_priority_names), true},
        {"an abbreviated option takes the next word", "sentrel --syslog-fac lo", locals, true},
        {"priority after -s", "sentrel -S -s w", {"warn", "warning"}, true},
        {"facility after a cluster ending in l", "sentrel -cfl local", locals, true},
        {"facility attached to -l", "sentrel -lloc", prefixed(locals, "-l"), true},
        {"mask after -m", "sentrel -m ", {"0", "1", "2", "3"}, true},
        {"signal after --signal=", "sentrel --signal=HU", {"HUP"}, true},
        {"signal after --signal", "sentrel --signal US", {"USR1", "USR2"}, true},
        {"real-time signals", "sentrel --stop-signal=RTMAX-1",
         {"RTMAX-1", "RTMAX-10", "RTMAX-11", "RTMAX-12", "RTMAX-13", "RTMAX-14"}, true},
        {"signal after --die-with-supervisor=", "sentrel --die-with-supervisor=", signal_names(), true},
        {"signal names in a status list", "sentrel --ok-status=0,64-78,SE", {"0,64-78,SEGV"}, true},
        {"signals to pass on, then more", "sentrel --forward-signals=HUP,US", {"HUP,USR1", "HUP,USR2"}, true},
        {"all and none among them", "sentrel --forward-signals=n", {"none"}, true},
        {"kill mode after --kill-mode=", "sentrel --kill-mode=", {"process", "group", "tree"}, true},
        {"signal after --stop-signal", "sentrel --stop-signal IN", {"INT"}, true},
        {"timestamp forms", "sentrel --timestamp=", {"iso", "utc", "tai64n"}, true},
        {"no value to offer after --stop-timeout", "sentrel --stop-timeout ", {}, true},
        {"address kinds after --listen=", "sentrel --listen=", {"tcp:", "udp:", "unix:"}, true},
        {"address kinds after --listen", "sentrel --listen u", {"udp:", "unix:"}, true},
        {"a socket's path after --listen=unix:", "sentrel --listen=unix:" + partial, {sample}, true},
        {"group after --group=", "sentrel -u nobody --group=roo", {"root"}, false},
        {"directory after --chdir", "sentrel --chdir " + (dir / "bi"), {dir / "bin"}, true},
        {"file after --status -P", "sentrel --status -P " + partial, {sample}, true},
        {"user after -u", "sentrel -u ro", {"root"}, false},
        {"user after --user=", "sentrel --user=ro", {"root"}, false},
        {"file after -o", "sentrel -o " + partial, {sample}, true},
        {"file after -P", "sentrel -S -P " + partial, {sample}, true},
        {"file after --env-file=", "sentrel --env-file=" + partial, {sample}, true},
        {"optional file after --env-file=-", "sentrel --env-file=-" + partial, {"-" + sample}, true},
        {"resource after --limit", "sentrel --limit no", {"nofile="}, true},
        {"resource after --limit=", "sentrel --limit=no", {"nofile="}, true},
        {"unlimited after the resource", "sentrel --limit=nofile=", {"unlimited"}, true},
        {"unlimited as the hard limit", "sentrel --limit=core=0:un", {"unlimited"}, true},
        {"nothing after a variable's =", "sentrel --env=HOME=", {}, true},
        {"the value of --limit is no command", "sentrel --limit core=0 fakecm", {"fakecmd"}, false},
        {"options after a value with =", "sentrel --env=A=1 --sys", syslog_options, true},
        {"values after a value with = and :", "sentrel --limit=nofile=64:1024 -l lo", locals, true},
        {"command after a value with =", "sentrel --env=A=B=C fakecm", {"fakecmd"}, false},
        {"command after options and arguments", "sentrel -Sp /tmp/x -T t fakecm", {"fakecmd"}, false},
        {"a value given with its option is no command", "sentrel -ofile fakecm", {"fakecmd"}, false},
        {"command after --", "sentrel -S -- fakecm", {"fakecmd"}, false},
        {"the command's arguments are files without the library", "sentrel -S fakecmd output-s", {"output-sample"},
         true},
    };
    check(cases, false);
    // Placed after the first check, so the cases that do without the library have run by then, and
    // their failures still count although the test ends as skipped.
    if (access(bash_completion_library.c_str(), R_OK) != 0)
        GTEST_SKIP() << "the command's own completion needs " << bash_completion_library
                     << " (Debian package bash-completion); the rest passed without it";
    // Drops the last case, which expects file names for fakecmd's arguments: with the library
    // loaded, fakecmd's own completion answers instead. That case must therefore stay last in the
    // list.
    std::vector<completion_case> with_library(cases.begin(), cases.end() - 1);
    with_library.insert(with_library.end(), {
        {"the command's own completion", "sentrel -S fakecmd --", {"--alpha", "--beta"}, true},
        {"the command's own, after --", "sentrel -- fakecmd --a", {"--alpha"}, true},
        {"the command's own, after values with =", "sentrel --env=A=1 --limit=core=0:0 fakecmd --a", {"--alpha"},
         true},
    });
    check(with_library, true);
}

// Without "=" among the word break characters, bash replaces the whole word.
TEST_F(BashCompletion, CompletesWholeWordsWhereEqualsBreaksNoWord)
{
    // ":" is still a break character here, so "--limit=core=0:un" ends in the separate word "un"
    // and expects "unlimited" alone, whereas the facility and the signal come back with their
    // option in front.
    check({
              {"facility", "sentrel --syslog-facility=local", prefixed(locals, "--syslog-facility="), true},
              {"optional signal", "sentrel --die-with-supervisor=HU", {"--die-with-supervisor=HUP"}, true},
              {"hard limit", "sentrel --limit=core=0:un", {"unlimited"}, true},
              {"command after a value with =", "sentrel --env=A=1 fakecm", {"fakecmd"}, false},
          },
          false, "\"'@><;|&(:");
}

TEST_F(BashCompletion, OffersWhatTheProgramAccepts)
{
    std::vector<completion_case> cases = what_the_program_accepts();
    // "sentrel -" in the shared cases expects short and long options together; after "--" the
    // short ones must be gone.
    cases.push_back({"every long option", "sentrel --", with_prefix(option_names(), "--"), true});
    check(cases, false);
}

// ---------------------------------------------------------------------------
// zsh

class ZshCompletion : public completion_fixture {
protected:
    void SetUp() override
    {
        zsh = find_program("zsh");
        if (zsh.empty())
            GTEST_SKIP() << "zsh is not installed";
        completion_fixture::SetUp();
        // compdef exists only once zsh's completion system is initialised, so this file has to be
        // sourced after that. The cd lets the lines name files in the fixture's directory without
        // a path.
        harness::write_file(dir / "setup.zsh", "_fakecmd() { compadd -- --alpha --beta }\n"
                                               "compdef _fakecmd fakecmd\n"
                                               "cd " + shell_quote(dir.path) + "\n");
    }

    // The words offered for each line, TAB pressed at its end in a zsh on a
    // pseudo-terminal that has loaded the completion.
    std::vector<replies> complete(const std::vector<std::string>& lines)
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        // Each line ends in a newline, which is what separates the cases in the file, so no case
        // may contain one.
        harness::write_file(dir / "lines", text);
        // The driver script gets the completions, the setup file and the lines to type, and leaves
        // the offered words in the last file named. The -f keeps the user's zsh startup files out.
        const program_result run = run_program(
            {zsh, "-f", fs::path(harness::source_dir) / "tests/zsh_complete.zsh", completions_dir.string(),
             dir / "setup.zsh", dir / "lines", dir / "offered"},
            {path_with_fakecmd()}, std::chrono::seconds(120));
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        std::vector<replies> results(1);
        for (const std::string& word : harness::split_lines(harness::read_file(dir / "offered"))) {
            // At the first word zsh offers commands too, "-" among them: its
            // own builtin, no option.
            if (word == "--end--")
                results.emplace_back();
            else if (word != "-")
                results.back().insert(word);
        }
        results.pop_back();
        EXPECT_EQ(results.size(), lines.size());
        // As in the bash fixture, missing sets are filled with empty ones so that check() can
        // index by case even after the run has failed.
        results.resize(lines.size());
        return results;
    }

    void check(const std::vector<completion_case>& cases)
    {
        std::vector<std::string> lines;
        for (const completion_case& c : cases)
            lines.push_back(c.line);
        const std::vector<replies> got = complete(lines);
        for (std::size_t i = 0; i < cases.size(); ++i)
            expect_replies(cases[i], got[i], "zsh");
    }

    std::string zsh;
};

TEST_F(ZshCompletion, ParsesAndCompletesOptionsTheirValuesAndTheCommand)
{
    // With -n zsh reads the script without running it, so a syntax error shows up with zsh's own
    // message and not merely as missing words in the cases below.
    const program_result syntax = run_program({zsh, "-f", "-n", completions_dir / "_sentrel"});
    EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
    // The words expected here are the matches alone, without the part of the word before them:
    // "--fatal-status=78,SE" offers "SEGV" and "--env-file=-output-s" offers "output-sample",
    // where bash has to return the list or the "-" as well.
    check({
        {"long options by prefix", "sentrel --sys", syslog_options, true},
        {"facility after -l", "sentrel -l lo", locals, true},
        {"facility after --syslog-facility=", "sentrel --syslog-facility=lo", locals, true},
        {"signal after --signal=", "sentrel --signal=HU", {"HUP"}, true},
        {"signal after --die-with-supervisor=", "sentrel --die-with-supervisor=", signal_names(), true},
        {"signal after --stop-signal", "sentrel --stop-signal ", signal_names(), true},
        {"signal names in a status list", "sentrel --fatal-status=78,SE", {"SEGV"}, true},
        {"signals to pass on", "sentrel --forward-signals=HUP,US", {"USR1", "USR2"}, true},
        {"kill mode", "sentrel --kill-mode=", {"process", "group", "tree"}, true},
        {"address kinds after --listen=", "sentrel --listen=", {"tcp:", "udp:", "unix:"}, true},
        {"a socket's path after --listen=unix:", "sentrel --listen=unix:output-s", {"output-sample"}, true},
        {"group after --group=", "sentrel -u nobody --group=roo", {"root"}, false},
        {"unlimited after the resource", "sentrel --limit=nofile=", {"unlimited"}, true},
        {"optional env file", "sentrel --env-file=-output-s", {"output-sample"}, true},
        {"options after values with =", "sentrel --env=A=1 --limit=nofile=1024 --sys", syslog_options, true},
        {"command after a value with =", "sentrel --env=A=B=C fakecm", {"fakecmd"}, false},
        {"the command's own completion", "sentrel -S fakecmd --", {"--alpha", "--beta"}, true},
        {"the command's own, after values with =", "sentrel --env=A=1 --limit=core=0:0 fakecmd --a", {"--alpha"},
         true},
    });
}

TEST_F(ZshCompletion, OffersWhatTheProgramAccepts)
{
    check(what_the_program_accepts());
}

// ---------------------------------------------------------------------------

// The names both completions offer are those the program takes; the aliases
// and shell-only names other tools list are refused, so they are not offered.
TEST(SignalNames, OfferedNamesAreTheProgramsOwn)
{
    // Judges by the message and not by the exit code: no command is given, so the run may fail for
    // a reason that has nothing to do with the signal's name.
    const auto refused = [](const std::string& name) {
        return harness::run_sentrel({"--stop-signal=" + name}).err.find("unrecognized signal") != std::string::npos;
    };
    for (const std::string& name : signal_names())
        EXPECT_FALSE(refused(name)) << name;
    // IOT, IO and CLD are other names for ABRT, POLL and CHLD; DEBUG, ERR, EXIT and RETURN are
    // trap conditions of bash, and ZERR is one of zsh, none of them a signal.
    for (const char* name : {"IOT", "IO", "CLD", "DEBUG", "ERR", "EXIT", "RETURN", "ZERR", "JUNK(32)"})
        EXPECT_TRUE(refused(name)) << name;
}

} // namespace
