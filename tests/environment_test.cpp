/*
 * Checks how environment files are parsed, how several of them are read in turn, and what
 * environment results once they are combined with inherited variables, settings and removals. Text
 * goes through env_parse, or paths through env_read_files, into an env_entries buffer that the
 * test unpacks with entry_list, or hands to env_apply in a forked copy of the process. A failure
 * is described in an env_error by file, line and either a reason or an error number. Skipped lines
 * are collected in the global skipped_lines, which a test has to clear before each call whose
 * reports it checks. The buffers are given back with env_release.
 */
#include "launch/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "harness.h"
#include "options/values.h"

extern char** environ;

namespace {

// The entries lie back to back in one buffer, each ended by a NUL, and length bounds the walk. For
// "A=1" and "B=2" at goes 0, 4, 8.
std::vector<std::string> entry_list(const env_entries& entries)
{
    std::vector<std::string> list;
    for (std::size_t at = 0; at < entries.length; at += std::strlen(entries.text + at) + 1)
        list.emplace_back(entries.text + at);
    return list;
}

using strings = std::vector<std::string>;

// The lines a file's skip report was told of, as "FILE:LINE".
strings skipped_lines;
// The callback gets just a file and a line, with no argument for a result, so it has to append to
// the global list.
void record_skipped(const char* file, int line)
{
    skipped_lines.push_back(std::string(file) + ":" + std::to_string(line));
}

// Each row a file's text and what it sets, by the rules of systemd.exec(5)
// for EnvironmentFile= (rows marked "ours" are where this reader goes
// further than that manual says).
TEST(Environment, FileLinesReadAsServiceEnvironmentFiles)
{
    // A row that names no skipped lines expects none, so an unasked report fails the row as well.
    struct Case {
        const char* rule;
        std::string text;
        strings entries;
        strings skipped = {}; // lines reported as without =
    };
    const Case cases[] = {
        {"plain", "A=1\nB=two\n", {"A=1", "B=two"}},
        {"no final newline", "A=1\nB=2", {"A=1", "B=2"}},
        {"empty file", "", {}},
        {"comments and blank lines", "# a comment\n; another\n\n   \n\t# indented\n  ; indented\nA=1\n", {"A=1"}},
        {"a line without = is skipped and told", "A=1\nJUST_A_NAME\nrm -rf /\nexport\nB=2\n", {"A=1", "B=2"},
         {"vars.env:2", "vars.env:3", "vars.env:4"}},
        {"a quoted or continued line is no line of its own", "A='one\ntwo'\nB=x\\\nno equals here\nC\n",
         {"A=one\ntwo", "B=xno equals here"}, {"vars.env:5"}},
        {"blanks around the name and the =", "  A=1  \nB =2\nC= 3\n\tD\t=\t4\t\n", {"A=1", "B=2", "C=3", "D=4"}},
        {"carriage returns are blanks", "A=1\r\nB='2'\r\n\r\nC=3 \r\n", {"A=1", "B=2", "C=3"}},
        {"empty values", "A=\nB=   \nC=\"\"\nD=''\n", {"A=", "B=", "C=", "D="}},
        {"# later on a line is part of the value", "PW=s3cr3t #42\nB=x#y\nC= # all\n",
         {"PW=s3cr3t #42", "B=x#y", "C=# all"}},
        {"blanks inside an unquoted value stay", "A=a   b\tc\n", {"A=a   b\tc"}},
        {"quotes after the first byte stay", "A=it's\nB=say \"hi\"\nC=x'y'z\n",
         {"A=it's", "B=say \"hi\"", "C=x'y'z"}},
        {"a backslash keeps the byte after it", "A=a\\ b\nB=a\\\\b\nC=a\\nb\nD=\\\"x\\\"\nE=\\'y\n",
         {"A=a b", "B=a\\b", "C=anb", "D=\"x\"", "E='y"}},
        {"an escaped blank at either end stays", "A=\\ x\\ \nB=x\\\t\n", {"A= x ", "B=x\t"}},
        {"a backslash at the end continues the line", "A=one\\\ntwo\nB=one \\\n two\nC=\\\n  three\n",
         {"A=onetwo", "B=one  two", "C=three"}},
        {"a backslash ending the file is dropped", "A=x\\", {"A=x"}},
        {"nothing is expanded", "A=$HOME\nB=\"${PATH}\"\nC=`id`\n", {"A=$HOME", "B=${PATH}", "C=`id`"}},
        {"= in the value", "A=x=y\n", {"A=x=y"}},
        {"single quotes are literal", "A='a \"b\" \\n $c # d'\n", {"A=a \"b\" \\n $c # d"}},
        {"blanks outside the quotes go", "A=  'x'  \nB=\t\"y\"\t\n", {"A=x", "B=y"}},
        {"double quote escapes", "A=\"q\\\"b\\\\d\\$e\\`f\\ng\"\n", {"A=q\"b\\d$e`f\\ng"}},
        {"quoted values span lines", "A='one\ntwo'\nB=\"x\ny\"\nC=3\n", {"A=one\ntwo", "B=x\ny", "C=3"}},
        {"a backslash newline in double quotes joins", "A=\"one \\\ntwo\"\n", {"A=one two"}},
        {"a comment after the closing quote (ours)", "A='x' # c\nB=\"y\"\t\n", {"A=x", "B=y"}},
        {"export in front of a name (ours: systemd sets nothing)", "export A=1\nexport\tB=2\nexport  C = 3\n",
         {"A=1", "B=2", "C=3"}},
        {"export as the name", "export=3\nexport =4\n", {"export=3", "export=4"}},
        {"later wins, both kept in order", "A=1\nA=2\n", {"A=1", "A=2"}},
        {"name rules", "_=1\n_a9=2\nZ_Z=3\n", {"_=1", "_a9=2", "Z_Z=3"}},
        {"longest name", std::string(ENV_NAME_MAX, 'N') + "=1\n", {std::string(ENV_NAME_MAX, 'N') + "=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        env_entries entries;
        env_error error;
        // Reports from the row before would otherwise be counted against this one.
        skipped_lines.clear();
        // On failure the message shows the line and the reason; the reason can be null, and
        // streaming a null pointer has to be avoided.
        EXPECT_TRUE(env_parse("vars.env", c.text.data(), c.text.size(), entries, error, record_skipped))
            << error.line << ": " << (error.reason ? error.reason : "?");
        EXPECT_EQ(entry_list(entries), c.entries);
        EXPECT_EQ(skipped_lines, c.skipped);
        env_release(entries);
    }
}

// Errors name the line where the fault is, and the file is not used.
TEST(Environment, FileErrors)
{
    // Both line and reason are compared, so a fault found for the wrong cause or counted on the
    // wrong line fails too.
    struct Case {
        const char* what;
        std::string text;
        int line;
        const char* reason;
    };
    const Case cases[] = {
        {"digit first", "\n1A=1\n", 2, "invalid variable name"},
        {"no name", "=1\n", 1, "invalid variable name"},
        {"a blank inside the name", "A B=1\n", 1, "invalid variable name"},
        {"dash in name", "A-B=1\n", 1, "invalid variable name"},
        {"dot in name", "a.b=1\n", 1, "invalid variable name"},
        {"non-ASCII name", "\xc3\xa9=1\n", 1, "invalid variable name"},
        {"name too long", std::string(ENV_NAME_MAX + 1, 'N') + "=1\n", 1, "invalid variable name"},
        {"a command with an =", "A=1\nrm -rf /tmp/x=y\n", 2, "invalid variable name"},
        {"unterminated single", "A=1\nB='open\nC=3\n", 2, "unterminated quote"},
        {"unterminated double", "A=\"x\\\"\n", 1, "unterminated quote"},
        {"text after quote", "A='x'y\n", 1, "text after the closing quote"},
        {"word after quote", "A=\"x\" y\n", 1, "text after the closing quote"},
        {"line counted past a quoted newline", "A='a\nb'\nB=\"c\nd\" e\n", 4, "text after the closing quote"},
        {"line counted past a continued line", "A=a\\\nb\n1B=2\n", 3, "invalid variable name"},
        {"NUL byte", std::string("A=1\nB=x\0y\n", 10), 2, "NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env_entries entries;
        env_error error;
        // Called without a report function, which is optional.
        EXPECT_FALSE(env_parse("vars.env", c.text.data(), c.text.size(), entries, error));
        EXPECT_STREQ(error.file, "vars.env");
        EXPECT_EQ(error.line, c.line);
        EXPECT_STREQ(error.reason, c.reason);
        // The buffer is released after a failed parse just as after a good one.
        env_release(entries);
    }
}

TEST(Environment, ReadingFiles)
{
    harness::temp_dir dir;
    harness::write_file(dir / "one", "A=1\nB=1\n");
    harness::write_file(dir / "two", "B=2\nC='two\nlines'\n");
    harness::write_file(dir / "bad", "D=4\n\nE-5=x\n");
    // One byte over the limit. The content is a single comment, which has no syntax to object to,
    // so the size alone can be the cause of the refusal.
    harness::write_file(dir / "big", std::string(ENV_FILE_MAX + 1, '#'));
    // Nobody opens the other end, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The table keeps bare pointers into these paths, so they need to be named strings that live
    // as long as the test.
    const std::string one = dir / "one", two = dir / "two", bad = dir / "bad", big = dir / "big";
    // A leading - marks a file as optional: it may be absent. It is no part of the path, and
    // errors name the file without it.
    const std::string missing = dir / "missing", optional_missing = "-" + missing, optional_one = "-" + one;
    const std::string fifo = dir / "fifo", optional_directory = "-" + dir.path;
    // A path that goes on below a regular file fails with ENOTDIR and not ENOENT, so it tells
    // "cannot be reached" from "is not there".
    const std::string under_a_file = one + "/x", optional_under_a_file = "-" + under_a_file;

    // An empty error_file means that the read should succeed. Otherwise a failed system call is
    // expected as an error_number with a null reason, and a refusal by the reader as a reason with
    // error_number 0.
    struct Case {
        const char* what;
        std::vector<const char*> files;
        strings entries;                 // on success
        std::string error_file = {};     // on error
        int line = 0;
        const char* reason = nullptr;
        int error_number = 0;
    };
    const Case cases[] = {
        {"in order", {one.c_str(), two.c_str()}, {"A=1", "B=1", "B=2", "C=two\nlines"}},
        {"optional present", {optional_one.c_str()}, {"A=1", "B=1"}},
        {"optional missing", {optional_missing.c_str(), two.c_str()}, {"B=2", "C=two\nlines"}},
        {"none", {}, {}},
        {"required missing", {one.c_str(), missing.c_str()}, {}, missing, 0, nullptr, ENOENT},
        {"optional, but failing other than by absence", {optional_under_a_file.c_str()}, {}, under_a_file, 0, nullptr,
         ENOTDIR},
        {"a directory", {dir.path.c_str()}, {}, dir.path, 0, "not a regular file"},
        {"optional but a directory", {optional_directory.c_str()}, {}, dir.path, 0, "not a regular file"},
        {"a FIFO is refused, not waited on", {fifo.c_str()}, {}, fifo, 0, "not a regular file"},
        {"too large", {big.c_str()}, {}, big, 0, "file too large"},
        {"syntax error names the file it is in", {one.c_str(), bad.c_str()}, {}, bad, 3, "invalid variable name"},
    };
    env_entries entries; // one buffer through all cases, as across the starts of a child
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env_error error;
        // Each call has to start the shared buffer afresh: "optional present" expects A and B of
        // one file alone, although the row before it left four entries.
        const bool read = env_read_files(c.files.data(), c.files.size(), env_place{}, entries, error);
        if (c.error_file.empty()) {
            EXPECT_TRUE(read) << (error.file ? error.file : "?") << ": " << (error.reason ? error.reason : "?")
                              << " " << std::strerror(error.error_number);
            EXPECT_EQ(entry_list(entries), c.entries);
        } else {
            EXPECT_FALSE(read);
            EXPECT_EQ(error.file, c.error_file);
            EXPECT_EQ(error.line, c.line);
            // EXPECT_STREQ takes two null pointers as equal, which is what the rows with an error
            // number rely on.
            EXPECT_STREQ(error.reason, c.reason);
            EXPECT_EQ(error.error_number, c.error_number);
        }
    }

    // A line without = is told with the path of the file it is in.
    harness::write_file(dir / "loose", "F=6\nstray words\n");
    const std::string loose = dir / "loose";
    const std::vector<const char*> with_loose{one.c_str(), loose.c_str()};
    env_place place;
    place.skipped = record_skipped;
    env_error error;
    skipped_lines.clear();
    EXPECT_TRUE(env_read_files(with_loose.data(), with_loose.size(), place, entries, error));
    // The buffer comes here straight from a run of failed reads, so this also shows that a failed
    // read leaves nothing in the next result.
    EXPECT_EQ(entry_list(entries), (strings{"A=1", "B=1", "F=6"}));
    EXPECT_EQ(skipped_lines, strings{loose + ":2"});
    env_release(entries);
}

// The environment a command ends up with: the child's steps in their order,
// applied in a copy of the test process, which prints what it then has.
TEST(Environment, OrderOfChanges)
{
    harness::temp_dir dir;
    harness::write_file(dir / "first", "FROM_FILE=first\nBOTH=first\nUSER=from-file\nPATH=/file/bin\n");
    harness::write_file(dir / "second", "BOTH=second\nGONE=file\n");
    const std::string first = dir / "first", second = dir / "second";

    // The fields stand in the order in which the steps take effect, apart from the expected
    // result.
    struct Case {
        const char* what;
        bool clear;
        bool user;                      // set USER and HOME as -u does, between begin and apply
        std::vector<const char*> files;
        std::vector<const char*> settings;
        std::vector<const char*> unsets;
        strings expected;               // sorted
    };
    // In the settings row, clearing leaves the standard PATH, the file adds BOTH=second and
    // GONE=file, BOTH=env replaces the first of these, and NEW becomes "a=b" and then "c". In the
    // last row five names are removed at the end, whichever step set them; the absent NEVER is no
    // error, and BOTH and USER remain.
    const Case cases[] = {
        {"nothing asked: inherited as is", false, false, {}, {}, {}, {"INHERITED=yes", "PATH=/inherited", "USER=caller"}},
        {"clear leaves the standard PATH", true, false, {}, {}, {}, {std::string("PATH=") + ENV_STANDARD_PATH}},
        {"user's variables over inherited", false, true, {}, {}, {},
         {"HOME=/home/u", "INHERITED=yes", "PATH=/inherited", "USER=u"}},
        {"files over the user's, later file over earlier", false, true, {first.c_str(), second.c_str()}, {}, {},
         {"BOTH=second", "FROM_FILE=first", "GONE=file", "HOME=/home/u", "INHERITED=yes", "PATH=/file/bin",
          "USER=from-file"}},
        {"settings over files, in their order", true, false, {second.c_str()}, {"BOTH=env", "NEW=a=b", "NEW=c"}, {},
         {"BOTH=env", "GONE=file", "NEW=c", std::string("PATH=") + ENV_STANDARD_PATH}},
        {"unsets last, over everything", true, true, {second.c_str()}, {"SET=x"}, {"GONE", "SET", "HOME", "PATH", "NEVER"},
         {"BOTH=second", "USER=u"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env_entries entries;
        env_error error;
        // The files are read before the fork, and the copied process applies its copy of the
        // buffer.
        ASSERT_TRUE(env_read_files(c.files.data(), c.files.size(), env_place{}, entries, error));
        const harness::program_result result = harness::run_in_fork([&] {
            // Starts from nothing, or the variables of whoever runs the tests would turn up in the
            // results.
            clearenv();
            setenv("INHERITED", "yes", 1);
            setenv("PATH", "/inherited", 1);
            setenv("USER", "caller", 1);
            // Exit status 2 stands for a failure here and 3 for one in env_apply, which tells the
            // two apart in the parent.
            if (env_begin(c.clear) != 0)
                return 2;
            // This has to come after env_begin, which would clear these two away again, and before
            // env_apply, whose files and settings override them.
            if (c.user) {
                setenv("USER", "u", 1);
                setenv("HOME", "/home/u", 1);
            }
            const char* failed = nullptr;
            if (env_apply(entries, c.settings.data(), c.settings.size(), c.unsets.data(), c.unsets.size(), &failed) != 0)
                return 3;
            for (char** variable = environ; *variable != nullptr; ++variable)
                std::fwrite(*variable, 1, std::strlen(*variable) + 1, stdout);
            return 0;
        });
        // Released ahead of the assertion, which leaves the test at once when it fails.
        env_release(entries);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        strings seen;
        for (std::size_t at = 0; at < result.out.size(); at = result.out.find('\0', at) + 1)
            seen.push_back(result.out.substr(at, result.out.find('\0', at) - at));
        // The order within environ is not the subject here, so it is sorted away; the expected
        // lists have to be written in byte order to match.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(Environment, Names)
{
    struct Case {
        const char* text;
        bool name;       // valid for --unset-env
        bool assignment; // valid for --env
    };
    // No text is both a name and an assignment, since = cannot be part of a name. "A=" is an
    // assignment with an empty value, and in "_x1=a=b" the first = ends the name.
    const Case cases[] = {
        {"A", true, false},      {"A=", false, true},    {"A=1", false, true},  {"_x1=a=b", false, true},
        {"1A", false, false},    {"1A=1", false, false}, {"=1", false, false},  {"", false, false},
        {"A B=1", false, false}, {"A-B", false, false},  {"a.b=1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(env_name_valid(c.text, std::strlen(c.text)), c.name);
        EXPECT_EQ(env_assignment_valid(c.text), c.assignment);
    }
    // Tests both sides of the limit: ENV_NAME_MAX bytes are accepted and one more is refused.
    EXPECT_TRUE(env_name_valid(std::string(ENV_NAME_MAX, 'a').c_str(), ENV_NAME_MAX));
    EXPECT_FALSE(env_name_valid(std::string(ENV_NAME_MAX + 1, 'a').c_str(), ENV_NAME_MAX + 1));
}

}  // namespace
