// Stamps and stream tags in front of relayed lines, seen in the output file
// and on standard output of the built binary: each form parsed back to the
// time the line was read, the pieces of long lines, last lines without a
// newline, the two streams on pipes of their own, and an output file that
// takes part of a write at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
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
using harness::split_lines;

long long now_ns()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// A supervisor ends with status 1.
bool ended_as_supervisor(const finished_run& run)
{
    return harness::exited_with(run.supervisor_status, 1);
}

// The stamp forms: the exact shape, and the time it names in nanoseconds
// since the epoch (as precise as the form is).
enum class form { iso, utc, tai64n, seconds };

const char* const shapes[] = {
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)", // iso
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)",             // utc
    R"(@4000[0-9a-f]{20})",                                  // tai64n
    R"(\d+\|)",                                               // +%s|
};

std::optional<long long> stamp_time(form kind, const std::string& stamp)
{
    if (!std::regex_match(stamp, std::regex(shapes[static_cast<int>(kind)])))
        return std::nullopt;
    if (kind == form::tai64n) {
        const unsigned long long label = std::stoull(stamp.substr(1, 16), nullptr, 16);
        const unsigned long long nanos = std::stoull(stamp.substr(17, 8), nullptr, 16);
        return static_cast<long long>(label - (1ULL << 62) - 10) * 1'000'000'000LL + static_cast<long long>(nanos);
    }
    if (kind == form::seconds)
        return std::stoll(stamp) * 1'000'000'000LL;
    std::tm fields{};
    int millis = 0;
    if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                    &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &millis) != 7)
        return std::nullopt;
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    long long seconds = timegm(&fields);
    if (kind == form::iso) {
        const std::string zone = stamp.substr(stamp.size() - 6);
        const int offset = std::stoi(zone.substr(1, 2)) * 3600 + std::stoi(zone.substr(4, 2)) * 60;
        seconds -= zone[0] == '-' ? -offset : offset;
    }
    return seconds * 1'000'000'000LL + millis * 1'000'000LL;
}

// A line split at its first space: the mark's stamp and the rest.
std::pair<std::string, std::string> split_stamp(const std::string& line)
{
    const auto space = line.find(' ');
    if (space == std::string::npos)
        return {line, ""};
    return {line.substr(0, space), line.substr(space + 1)};
}

TEST(Stamps, EveryFormParsesBackToTheTimeTheLineWasRead)
{
    struct form_case {
        const char* name;
        std::string option;
        std::string zone;   // TZ for the supervisor
        form kind;
        std::string offset; // iso: what the zone must show
    };
    const form_case forms[] = {
        {"bare option: iso, east of UTC by a half hour", "--timestamp", "XST-5:30", form::iso, "+05:30"},
        {"iso, west of UTC", "--timestamp=iso", "YST+3", form::iso, "-03:00"},
        {"utc whatever the zone", "--timestamp=utc", "XST-5:30", form::utc, ""},
        {"tai64n", "--timestamp=tai64n", "UTC", form::tai64n, ""},
        {"+FORMAT", "--timestamp=+%s|", "UTC", form::seconds, ""},
    };
    const struct {
        const char* name;
        bool to_file;
    } destinations[] = {{"output file", true}, {"standard output", false}};
    for (const auto& destination : destinations) {
        for (const auto& c : forms) {
            SCOPED_TRACE(std::string(c.name) + ", " + destination.name);
            harness::temp_dir dir;
            std::vector<std::string> options{c.option};
            if (destination.to_file)
                options.insert(options.end(), {"-o", dir / "out.log"});
            const long long before = now_ns();
            const finished_run run = run_supervised_to_end(dir, options, {"out:hello", "out:world"}, {"TZ=" + c.zone});
            const long long after = now_ns();
            ASSERT_EQ(run.caller.exit_code(), 0) << harness::read_file(dir / "caller.err");
            EXPECT_TRUE(ended_as_supervisor(run));
            const std::vector<std::string> lines =
                split_lines(harness::read_file(dir / (destination.to_file ? "out.log" : "caller.out")));
            ASSERT_EQ(lines.size(), 2u);
            const char* const texts[] = {"hello", "world"};
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const auto [stamp, text] = split_stamp(lines[i]);
                EXPECT_EQ(text, texts[i]);
                const auto when = stamp_time(c.kind, stamp);
                ASSERT_TRUE(when.has_value()) << "not a stamp of this form: " << lines[i];
                // Forms that drop digits name the start of their unit.
                const long long resolution = c.kind == form::seconds ? 1'000'000'000LL : 1'000'000LL;
                EXPECT_GE(*when, before - resolution) << lines[i];
                EXPECT_LE(*when, after) << lines[i];
                if (!c.offset.empty()) {
                    EXPECT_EQ(stamp.substr(stamp.size() - 6), c.offset);
                }
            }
        }
    }
}

// The probe's "drained:FD" returns once the supervisor has read what the
// pipe held, so each case knows which bytes came in which read.
TEST(Stamps, ALineCarriesTheTimeItsFirstByteWasRead)
{
    struct line_case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> steps; // "realtime:T" notes a time after the first read
        std::vector<std::string> texts; // the lines after their stamps
        bool ends_with_newline;
        // Lines whose stamps must be equal, and the line whose stamp must not
        // be later than the time noted.
        std::vector<std::pair<std::size_t, std::size_t>> same_stamp;
        int before_noted;
    };
    const std::string x3000(3000, 'x');
    const line_case cases[] = {
        {"a long line read in two parts keeps the stamp of its first",
         {},
         {"bytes:3000:x", "drained:1", "realtime:T", "bytes:3000:x", "out:"},
         {x3000 + x3000},
         true,
         {},
         0},
        // On a pipe of its own the long line is held whole: the other
        // stream's line goes first, never between its pieces.
        {"a long line that the other stream's line comes into the middle of stays whole",
         {"--stream-tag"},
         {"bytes:5000:y", "drained:1", "realtime:T", "err:between", "drained:2", "out:"},
         {"err between", "out " + std::string(5000, 'y')},
         true,
         {},
         1},
        {"a last line without newline is stamped once",
         {},
         {"out:a", "outraw:b"},
         {"a", "b"},
         false,
         {},
         -1},
        {"a line held back until the next read keeps its first read's stamp",
         {},
         {"outraw:par", "drained:1", "realtime:T", "out:tial"},
         {"partial"},
         true,
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        std::vector<std::string> options{"--timestamp=tai64n", "-o", dir / "out.log"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const std::vector<std::string> steps = harness::with_placeholder(c.steps, "realtime:T", "realtime:" + (dir / "t"));
        const finished_run run = run_supervised_to_end(dir, options, steps);
        ASSERT_EQ(run.caller.exit_code(), 0) << harness::read_file(dir / "caller.err");
        EXPECT_TRUE(ended_as_supervisor(run));
        const std::string content = harness::read_file(dir / "out.log");
        EXPECT_EQ(!content.empty() && content.back() == '\n', c.ends_with_newline);
        const std::vector<std::string> lines = split_lines(content);
        ASSERT_EQ(lines.size(), c.texts.size()) << content.substr(0, 200);
        std::vector<std::string> stamps;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto [stamp, text] = split_stamp(lines[i]);
            EXPECT_TRUE(stamp_time(form::tai64n, stamp).has_value()) << lines[i].substr(0, 60);
            EXPECT_EQ(text, c.texts[i]) << "line " << i;
            stamps.push_back(stamp);
        }
        for (const auto& [a, b] : c.same_stamp)
            EXPECT_EQ(stamps[a], stamps[b]) << "lines " << a << " and " << b;
        if (c.before_noted >= 0) {
            const long long noted = std::stoll(harness::read_file(dir / "t"));
            EXPECT_LE(*stamp_time(form::tai64n, stamps[static_cast<std::size_t>(c.before_noted)]), noted);
        }
    }
}

TEST(Stamps, TheNextRunsFirstLineEndsALastLineLeftWithoutNewline)
{
    harness::temp_dir dir;
    const finished_run run =
        run_supervised_to_end(dir, {"--timestamp=+%s|", "-r", "-C", "1", "-o", dir / "out.log"}, {"outraw:b"});
    ASSERT_EQ(run.caller.exit_code(), 0) << harness::read_file(dir / "caller.err");
    EXPECT_TRUE(ended_as_supervisor(run));
    const std::string content = harness::read_file(dir / "out.log");
    EXPECT_TRUE(std::regex_match(content, std::regex(R"(\d+\| b\n\d+\| b)"))) << content;
}

TEST(StreamTags, EveryLineShowsItsStreamEachStreamInItsOrder)
{
    struct tag_case {
        const char* name;
        std::vector<std::string> options;
        bool to_file;
        std::vector<std::string> out_lines; // in order
        std::vector<std::string> err_lines; // in order
        std::string caller_err;             // the child's standard error when not captured
    };
    const tag_case cases[] = {
        {"both streams", {"--stream-tag"}, true, {"out o1", "out o2"}, {"err e1", "err e2"}, ""},
        {"standard output alone", {"--stream-tag", "-m", "1"}, true, {"out o1", "out o2"}, {}, "e1\ne2\n"},
        {"standard error alone", {"--stream-tag", "-m", "2"}, true, {}, {"err e1", "err e2"}, ""},
        {"after the stamp", {"--stream-tag", "--timestamp=+<%Y>"}, true, {"out o1", "out o2"}, {"err e1", "err e2"}, ""},
        {"on standard output", {"--stream-tag"}, false, {"out o1", "out o2"}, {"err e1", "err e2"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        std::vector<std::string> options = c.options;
        if (c.to_file)
            options.insert(options.end(), {"-o", dir / "out.log"});
        const finished_run run = run_supervised_to_end(dir, options, {"out:o1", "err:e1", "err:e2", "out:o2"});
        ASSERT_EQ(run.caller.exit_code(), 0) << harness::read_file(dir / "caller.err");
        EXPECT_TRUE(ended_as_supervisor(run));
        std::vector<std::string> out_lines, err_lines;
        for (std::string line : split_lines(harness::read_file(dir / (c.to_file ? "out.log" : "caller.out")))) {
            if (line.rfind("<", 0) == 0) {
                EXPECT_TRUE(std::regex_search(line, std::regex(R"(^<\d{4}> )"))) << line;
                line = line.substr(line.find(' ') + 1);
            }
            (line.rfind("err ", 0) == 0 ? err_lines : out_lines).push_back(line);
        }
        EXPECT_EQ(out_lines, c.out_lines);
        EXPECT_EQ(err_lines, c.err_lines);
        EXPECT_EQ(harness::read_file(dir / "caller.err"), c.caller_err);
    }
}

// A line longer than a piece that the other stream writes a line into the
// middle of (the child writes it in two parts, the other line between):
// held whole on its pipe, it follows that line, in the file and on
// standard output alike.
TEST(StreamTags, ALongLineStaysWholeWhenTheOtherStreamWritesInItsMiddle)
{
    for (const bool to_file : {true, false}) {
        SCOPED_TRACE(to_file ? "output file" : "standard output");
        harness::temp_dir dir;
        std::vector<std::string> options{"--stream-tag"};
        if (to_file)
            options.insert(options.end(), {"-o", dir / "out.log"});
        const finished_run run = run_supervised_to_end(
            dir, options, {"bytes:5000:A", "drained:1", "err:between", "drained:2", "bytes:5000:A", "out:"});
        ASSERT_EQ(run.caller.exit_code(), 0) << harness::read_file(dir / "caller.err");
        EXPECT_TRUE(ended_as_supervisor(run));
        EXPECT_EQ(harness::runs_shown(harness::read_file(dir / (to_file ? "out.log" : "caller.out"))),
                  harness::runs_shown("err between\nout " + std::string(10000, 'A') + "\n"));
    }
}

// Many lines of each stream at once: each stays whole and in its order.
TEST(StreamTags, AFloodOfBothStreamsKeepsEveryLineWhole)
{
    harness::temp_dir dir;
    std::vector<std::string> steps;
    for (int round = 0; round < 20; ++round) {
        steps.push_back("repeat:500:o" + std::to_string(round));
        steps.push_back("err:e" + std::to_string(round));
    }
    const finished_run run = run_supervised_to_end(dir, {"--stream-tag", "--timestamp", "-o", dir / "out.log"}, steps);
    ASSERT_EQ(run.caller.exit_code(), 0) << harness::read_file(dir / "caller.err");
    EXPECT_TRUE(ended_as_supervisor(run));
    std::vector<std::string> out_lines, err_lines;
    std::vector<std::string> expected_out, expected_err;
    for (int round = 0; round < 20; ++round) {
        for (int n = 0; n < 500; ++n)
            expected_out.push_back("o" + std::to_string(round) + " " + std::to_string(n));
        expected_err.push_back("e" + std::to_string(round));
    }
    static const std::regex line_shape(R"(^\S+ (out|err) (.*)$)");
    for (const std::string& line : split_lines(harness::read_file(dir / "out.log"))) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, line_shape)) << line;
        (match[1] == "out" ? out_lines : err_lines).push_back(match[2].str());
    }
    EXPECT_EQ(out_lines, expected_out);
    EXPECT_EQ(err_lines, expected_err);
}

// The output file a FIFO that holds one page: the supervisor puts many
// tagged lines together for one write, so nearly every write finds room for
// part of it only and ends anywhere, in a tag or in a line. Each must go on
// where the last stopped.
TEST(StreamTags, AnOutputFileThatTakesPartOfEveryWriteGetsEveryTag)
{
    harness::temp_dir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened first and without blocking, so sentrel's open for writing
    // finds a reader.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
    // Many lines in every write of the child's, so that the supervisor
    // reads far more than a page at once.
    std::vector<std::string> args{"--stream-tag", "-o", fifo, harness::probe_binary};
    std::vector<std::string> expected;
    for (int step = 0; step < 100; ++step) {
        std::string lines = "outraw:";
        for (int n = 0; n < 100; ++n) {
            const std::string line = std::to_string(step) + "." + std::to_string(n);
            lines += line + "\\n";
            expected.push_back("out " + line);
        }
        args.push_back(lines);
    }
    const harness::run_result caller = harness::run_sentrel(args);
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;

    // Everything, until the supervisor ends and closes the FIFO.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + harness::default_deadline;
    for (;;) {
        char buffer[65536];
        const ssize_t count = read(reader, buffer, sizeof buffer);
        if (count > 0) {
            got.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        if (count == 0 || errno != EAGAIN || std::chrono::steady_clock::now() > deadline)
            break;
        pollfd ready{reader, POLLIN, 0};
        (void)poll(&ready, 1, 100);
    }
    close(reader);
    EXPECT_TRUE(harness::exited_with(harness::wait_for_detached_exit(caller.detached), 1));

    const std::vector<std::string> lines = split_lines(got);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t n = 0; n < lines.size(); ++n)
        ASSERT_EQ(lines[n], expected[n]) << "line " << n;
}

} // namespace
