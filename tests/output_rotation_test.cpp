// The supervisor rotating its output file, seen through the built binary:
// copies kept and shifted, lines never split across files, none lost or
// doubled even while an outside rotation with SIGHUP goes on at the same
// time, and destinations that are not regular files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

using harness::finished_run;
using harness::run_supervised_to_end;

// A supervisor ends with status 1.
bool ended_as_supervisor(const finished_run& run)
{
    return harness::exited_with(run.supervisor_status, 1);
}

std::vector<std::string> names_in(const std::string& directory, const std::string& prefix)
{
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr)
        return names;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

long long size_of(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// "line N" for N from first on, one per line, as the probe's repeat: writes.
std::string numbered_lines(int first, int count)
{
    std::string text;
    for (int n = first; n < first + count; ++n)
        text += "line " + std::to_string(n) + "\n";
    return text;
}

TEST(OutputRotation, KeepsTheNewestCopiesAndCutsOnlyBetweenLines)
{
    struct rotation_case {
        const char* name;
        std::vector<std::string> options;
        long long size;
        int keep;
    };
    const rotation_case cases[] = {
        {"default keep, a size in k", {"--rotate-size=4k"}, 4096, 10},
        {"two kept", {"--rotate-size=4096", "--rotate-keep=2"}, 4096, 2},
        {"with stamps, which count", {"--rotate-size=8k", "--rotate-keep=3", "--timestamp"}, 8192, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"-o", dir / "out.log"});
        const finished_run run = run_supervised_to_end(dir, options, {"repeat:20000:line"});
        ASSERT_EQ(run.caller.exit_code(), 0) << harness::read_file(dir / "caller.err");
        EXPECT_TRUE(ended_as_supervisor(run));
        EXPECT_EQ(harness::read_file(dir / "caller.err"), "");

        std::vector<std::string> expected{"out.log"};
        for (int n = 1; n <= c.keep; ++n)
            expected.push_back("out.log." + std::to_string(n));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(dir.path, "out.log"), expected);

        // Oldest first, the copies hold the last lines without a gap.
        std::string all;
        for (int n = c.keep; n >= 0; --n) {
            const std::string path = dir / (n == 0 ? "out.log" : "out.log." + std::to_string(n));
            const std::string content = harness::read_file(path);
            EXPECT_LE(size_of(path), c.size) << path;
            if (n > 0) {
                EXPECT_GT(size_of(path), c.size - 40) << path << " was rotated early";
                ASSERT_FALSE(content.empty());
                EXPECT_EQ(content.back(), '\n') << path << " ends inside a line";
            }
            all += content;
        }
        std::string text;
        for (const std::string& line : harness::split_lines(all)) {
            std::string rest = line;
            if (c.options.back() == "--timestamp") {
                ASSERT_TRUE(std::regex_search(line, std::regex(R"(^\S+T\S+ line)"))) << line;
                rest = line.substr(line.find(' ') + 1);
            }
            text += rest + "\n";
        }
        ASSERT_FALSE(text.empty());
        const int first = std::stoi(text.substr(5, text.find('\n') - 5));
        EXPECT_EQ(text, numbered_lines(first, 20000 - first));
    }
}

TEST(OutputRotation, ALineLongerThanTheSizeFillsAFileOfItsOwn)
{
    struct long_line_case {
        const char* name;
        std::vector<std::string> options;
        std::string mark;
    };
    // With a size above one piece (4095 bytes) the line is relayed in
    // pieces, and it is the whole line, not its first piece, that must not
    // take the file past the size.
    const long_line_case cases[] = {
        {"plain", {"--rotate-size=4k"}, ""},
        {"plain, the line in pieces below the size", {"--rotate-size=8k"}, ""},
        {"with marks, the line in pieces below the size", {"--rotate-size=8k", "--stream-tag"}, "out "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"-o", dir / "out.log"});
        const finished_run run =
            run_supervised_to_end(dir, options, {"out:before", "bytes:10000:x", "out:", "out:after"});
        ASSERT_EQ(run.caller.exit_code(), 0) << harness::read_file(dir / "caller.err");
        EXPECT_TRUE(ended_as_supervisor(run));
        EXPECT_EQ(harness::read_file(dir / "out.log.2"), c.mark + "before\n");
        EXPECT_EQ(harness::read_file(dir / "out.log.1"), c.mark + std::string(10000, 'x') + "\n");
        EXPECT_EQ(harness::read_file(dir / "out.log"), c.mark + "after\n");
    }
}

TEST(OutputRotation, AFileTooLargeAtTheStartIsRotatedBeforeTheFirstLine)
{
    harness::temp_dir dir;
    harness::write_file(dir / "out.log", std::string(5000, 'o') + "\n");
    const finished_run run =
        run_supervised_to_end(dir, {"--rotate-size=4k", "-M", "0640", "-o", dir / "out.log"}, {"out:new"});
    ASSERT_EQ(run.caller.exit_code(), 0) << harness::read_file(dir / "caller.err");
    EXPECT_TRUE(ended_as_supervisor(run));
    EXPECT_EQ(harness::read_file(dir / "out.log.1"), std::string(5000, 'o') + "\n");
    EXPECT_EQ(harness::read_file(dir / "out.log"), "new\n");
    struct stat info;
    ASSERT_EQ(stat((dir / "out.log").c_str(), &info), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(info.st_mode & 07777, 0640u & ~mask) << "created without the mode of -M";
}

TEST(OutputRotation, ADestinationThatIsNotARegularFileWarnsOnceAndIsNeverRotated)
{
    harness::temp_dir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Our reader lets the supervisor open the FIFO and takes what it writes.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const finished_run run = run_supervised_to_end(dir, {"--rotate-size=4k", "-o", fifo}, {"repeat:2000:line"});
    ASSERT_EQ(run.caller.exit_code(), 0) << harness::read_file(dir / "caller.err");
    EXPECT_TRUE(ended_as_supervisor(run));
    std::string got(65536, '\0');
    const ssize_t count = read(reader, got.data(), got.size());
    close(reader);
    got.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    EXPECT_EQ(got, numbered_lines(0, 2000));
    EXPECT_EQ(harness::read_file(dir / "caller.err"), "sentrel: " + fifo + " is not a regular file: it is not rotated\n");
    EXPECT_EQ(names_in(dir.path, "fifo"), std::vector<std::string>{"fifo"});
}

TEST(OutputRotation, RotationNeedsTheOutputFile)
{
    const harness::run_result result = harness::run_sentrel({"--rotate-size=4k", "-S", harness::probe_binary});
    EXPECT_EQ(result.exit_code(), 1);
    EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), "sentrel: --rotate-size needs the output file (-o)\n");
    EXPECT_TRUE(harness::children_of_test().empty());
}

// A SIGHUP with -H while the child is in the middle of a line longer than
// a piece (4095 bytes): the same file goes on with that line, so neither a
// rotation nor a second mark cuts it; any other file starts with a new line,
// the rest of the open line first, with its mark. With two pipes
// (--stream-tag) a line goes in pieces only beyond what is held whole.
TEST(OutputRotation, ASighupInsideALineKeepsItWholeInTheSameFile)
{
    enum outside_step { none, moved_aside, replaced, emptied };
    struct reopen_case {
        const char* name;
        std::vector<std::string> options;
        std::size_t line_length; // of the line the SIGHUP comes in
        outside_step step;       // what happens to the file before the SIGHUP
        std::string mark;        // in front of every line
        std::string log;         // out.log at the end; LINE: the whole line
        std::string log_1;       // out.log.1, the supervisor's own rotation
        std::string aside;       // where the outside step moved the file
    };
    const std::string first(4095, 'A'), rest(1905, 'A');
    const reopen_case cases[] = {
        {"rotating, the same file", {"--rotate-size=4k"}, 6000, none, "", "after\n", "LINE", ""},
        {"stamped, the same file", {"--timestamp=+X"}, 6000, none, "X ", "X LINEX after\n", "", ""},
        {"tagged, the same file, a line beyond what is held whole", {"--stream-tag"}, 70000, none, "out ",
         "out LINEout after\n", "", ""},
        {"rotating, moved aside", {"--rotate-size=4k"}, 6000, moved_aside, "", rest + "\nafter\n", "", first},
        {"stamped, moved aside", {"--timestamp=+X"}, 6000, moved_aside, "X ", "X " + rest + "\nX after\n", "",
         "X " + first},
        {"stamped, replaced by a file with a line", {"--timestamp=+X"}, 6000, replaced, "X ",
         "other\nX " + rest + "\nX after\n", "", "X " + first},
        {"stamped, emptied in place", {"--timestamp=+X"}, 6000, emptied, "X ", "X " + rest + "\nX after\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        const std::string log = dir / "out.log", aside = dir / "out.log.outside";
        const std::string line = std::string(c.line_length, 'A') + "\n";
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"-H", "-o", log, "-p", dir / "child.pid"});
        auto run = harness::start_probe(
            dir, options, {"bytes:" + std::to_string(c.line_length) + ":A", "wait-file:" + dir / "go", "out:", "out:after"});
        ASSERT_TRUE(run.started()) << run.caller.err;
        const pid_t child = run.command_pid();
        ASSERT_GT(child, 0);
        // All the child wrote is read, a first part of the line in the file.
        ASSERT_TRUE(harness::wait_until([&] {
            return harness::bytes_in_output_pipe(child) == 0 && size_of(log) > static_cast<long long>(c.mark.size());
        })) << size_of(log);
        if (c.step == moved_aside || c.step == replaced) {
            ASSERT_EQ(rename(log.c_str(), aside.c_str()), 0);
        }
        if (c.step == replaced)
            harness::write_file(log, "other\n");
        if (c.step == emptied) {
            ASSERT_EQ(truncate(log.c_str(), 0), 0);
        }
        harness::signal_supervisor(run.supervisor, SIGHUP);
        harness::touch(dir / "go");
        const auto status = run.end();
        EXPECT_TRUE(harness::exited_with(status, 1)) << harness::describe_status(status);
        const auto with_line = [&](const std::string& text) {
            return harness::runs_shown(std::regex_replace(text, std::regex("LINE"), line));
        };
        EXPECT_EQ(harness::runs_shown(harness::read_file(log)), with_line(c.log));
        EXPECT_EQ(harness::runs_shown(harness::read_file(dir / "out.log.1")), with_line(c.log_1));
        EXPECT_EQ(harness::runs_shown(harness::read_file(aside)), with_line(c.aside));
        EXPECT_EQ(run.err(), "");
    }
}

// Lines as fast as the child writes them, rotated every 4 KiB by the
// supervisor while, at the same time, an outside rotation moves the file
// away and sends SIGHUP again and again: every line ends up in exactly one
// file, whole. The child writes its second half only once the outside
// rotation has run a few times, so a supervisor that relays the first half
// quickly cannot end before the two sides meet.
TEST(OutputRotation, AFloodRotatedFromBothSidesLosesAndDoublesNoLine)
{
    constexpr int half_count = 50000;
    constexpr int outside_before_second_half = 3;
    harness::temp_dir dir;
    const std::string log = dir / "out.log";
    const std::string go = dir / "second-half";
    harness::run_options options;
    options.stdout_path = dir / "caller.out";
    options.stderr_path = dir / "caller.err";
    const std::string count = std::to_string(half_count);
    const harness::run_result caller =
        harness::run_sentrel({"-H", "--rotate-size=4k", "--rotate-keep=1000", "-o", log, "-P", dir / "sup.pid",
                              harness::probe_binary, "repeat:" + count + ":first", "wait-file:" + go,
                              "repeat:" + count + ":second"},
                             options);
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    const pid_t supervisor = harness::read_pid_file(dir / "sup.pid");
    ASSERT_GT(supervisor, 0);
    harness::process_guard guard({supervisor});

    int outside = 0;
    for (; harness::process_exists(supervisor); ++outside) {
        if (outside == outside_before_second_half)
            harness::touch(go);
        const std::string moved = log + "-outside-" + std::to_string(outside);
        if (rename(log.c_str(), moved.c_str()) != 0) {
            // Missing for the moment of the supervisor's own rotation, or
            // for good once the supervisor ended before creating it anew.
            ASSERT_EQ(errno, ENOENT) << std::strerror(errno);
            harness::wait_until([&] { return harness::file_exists(log) || !harness::process_exists(supervisor); });
            if (!harness::file_exists(log))
                break;
            --outside;
            continue;
        }
        if (kill(supervisor, SIGHUP) != 0)
            break;
        // The next file is there once the supervisor re-opened or rotated.
        harness::wait_until([&] { return harness::file_exists(log) || !harness::process_exists(supervisor); });
    }
    const auto status = harness::wait_for_exit(supervisor);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(harness::exited_with(status, 1));
    EXPECT_GT(outside, outside_before_second_half) << "the outside rotation hardly ran";
    EXPECT_EQ(harness::read_file(dir / "caller.err"), "");

    std::vector<int> seen[2] = {std::vector<int>(half_count, 0), std::vector<int>(half_count, 0)};
    static const std::regex line_shape(R"((first|second) (\d+))");
    std::size_t files = 0;
    for (const std::string& name : names_in(dir.path, "out.log")) {
        ++files;
        const std::string content = harness::read_file(dir / name);
        if (content.empty())
            continue;
        EXPECT_EQ(content.back(), '\n') << name << " ends inside a line";
        for (const std::string& line : harness::split_lines(content)) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, line_shape)) << name << ": " << line;
            const int n = std::stoi(match[2].str());
            ASSERT_LT(n, half_count);
            ++seen[match[1].str() == "first" ? 0 : 1][static_cast<std::size_t>(n)];
        }
    }
    EXPECT_GT(files, 100u) << "few rotations happened";
    for (int half = 0; half < 2; ++half)
        for (int n = 0; n < half_count; ++n)
            ASSERT_EQ(seen[half][static_cast<std::size_t>(n)], 1) << (half ? "second " : "first ") << n;
}

} // namespace
