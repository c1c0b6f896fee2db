// The supervision cycle through the built binary: where the child's output
// goes, what signals to the supervisor do, how it ends, its title, and what
// the command finds when it starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using harness::bytes_in_output_pipe;
using harness::describe_status;
using harness::exited_with;
using harness::signal_supervisor;

// One supervised run: sentrel with both pidfiles, the probe doing steps as
// the command, and the caller's streams kept in files of the test's
// directory unless options name others.
harness::supervised_run supervised(const harness::temp_dir& dir, std::vector<std::string> args,
                                   const std::vector<std::string>& probe_steps,
                                   const harness::run_options& options = {})
{
    // args is taken by value, so the insertion changes this call's copy and not the caller's
    // vector. The tests later look for child.pid in the same directory to see that it is gone.
    args.insert(args.begin(), {"-p", dir / "child.pid"});
    return harness::start_probe(dir, args, probe_steps, options);
}

// Polls until the whole file equals expected. It is an equality, not a prefix test: a file that
// has already grown past expected does not match. Callers therefore hold the child at a wait-file
// or pause step after the line they wait for.
bool file_holds(const std::string& path, const std::string& expected)
{
    return harness::wait_until([&] { return harness::read_file(path) == expected; });
}

using harness::touch;

// Clock ticks of CPU time the process has used.
long cpu_ticks(pid_t pid)
{
    // The second field of /proc/PID/stat is the program name in parentheses, which may itself
    // contain spaces and parentheses. Splitting the raw line at blanks could shift every later
    // field, so the text is cut after the last closing parenthesis and the blank behind it.
    const std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // The first word left after the cut is the process state, field 3 in the kernel's numbering,
    // so counting starts at 3. User time is then field 14 and system time field 15, and nothing
    // after that is needed.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::atol(field.c_str());
        if (index == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

// --- Ending ---------------------------------------------------------------

TEST(Supervise, EndsWithStatusOneAndRemovesBothPidfilesHoweverTheChildEnds)
{
    struct end_case {
        const char* name;
        std::vector<std::string> last_steps;
        // When true, the last step only pauses and the test itself sends SIGKILL. Otherwise the
        // probe ends by its own exit step.
        bool test_kills_child;
    };
    const end_case cases[] = {
        {"child exits 0", {"exit:0"}, false},
        {"child exits 3", {"exit:3"}, false},
        {"child killed by a signal", {"pause"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        // The slash of temp_dir binds tighter than the plus, so each step is a prefix followed by
        // a full path. The wait for go keeps the child alive while the test compares process ids
        // and reads the pidfile.
        std::vector<std::string> steps{"report:" + dir / "report", "wait-file:" + dir / "go", "out:bye"};
        steps.insert(steps.end(), c.last_steps.begin(), c.last_steps.end());
        auto run = supervised(dir, {"-o", dir / "out.log"}, steps);
        ASSERT_TRUE(run.started()) << run.caller.err;

        const auto report = harness::wait_for_report(dir / "report");
        ASSERT_FALSE(report.empty());
        EXPECT_EQ(report.at("pid"), std::to_string(run.command_pid()));
        EXPECT_EQ(report.at("ppid"), std::to_string(run.supervisor));
        EXPECT_EQ(harness::read_pid_file(dir / "supervisor.pid"), run.supervisor);
        touch(dir / "go");
        // The line has to be in the file before the kill. SIGKILL cannot be caught, so a child hit
        // any earlier might never write "bye", and the check of out.log below would fail for the
        // wrong reason.
        if (c.test_kills_child) {
            ASSERT_TRUE(file_holds(dir / "out.log", "bye\n"));
            ASSERT_EQ(kill(run.command_pid(), SIGKILL), 0);
        }

        // The same status is expected for a child that exits 0, one that exits 3 and one that is
        // killed: the supervisor's status does not pass on the child's.
        const auto status = run.end();
        EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
        EXPECT_EQ(harness::read_file(dir / "out.log"), "bye\n");
        EXPECT_FALSE(harness::file_exists(dir / "supervisor.pid"));
        EXPECT_FALSE(harness::file_exists(dir / "child.pid"));
        EXPECT_EQ(run.err(), "");
    }
}

// Reads the supervisor's command line from /proc while the child pauses, because the expected
// title contains the id of a running child. The 300-character case shows that a long title arrives
// uncut.
TEST(Supervise, TitleShowsProgramTitleAndChildId)
{
    struct title_case {
        const char* name;
        std::vector<std::string> args;
        std::string title; // empty: the command's name
    };
    const title_case cases[] = {
        {"given title", {"-t", "worker"}, "worker"},
        {"default title", {}, ""},
        {"a long title", {"-t", std::string(300, 't')}, std::string(300, 't')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", dir / "out.log"});
        auto run = supervised(dir, args, {"touch:" + dir / "running", "pause"});
        ASSERT_TRUE(run.started()) << run.caller.err;
        ASSERT_TRUE(harness::wait_until([&] { return harness::file_exists(dir / "running"); }));

        const std::string title = c.title.empty() ? std::string(harness::probe_binary) : c.title;
        // With title "worker" and child 1234 the whole command line has to read "sentrel:
        // worker[1234]".
        const std::string expected = "sentrel: " + title + "[" + std::to_string(run.command_pid()) + "]";
        std::string cmdline;
        // The title is set right after the fork; give it its moment.
        harness::wait_until([&] {
            // The kernel shows each argument with a zero byte after it. One trailing zero is
            // dropped so that the rest compares as plain text. Further zero bytes would stay and
            // make the comparison fail, so leftovers of the old arguments do not go unnoticed.
            cmdline = harness::read_file("/proc/" + std::to_string(run.supervisor) + "/cmdline");
            if (!cmdline.empty() && cmdline.back() == '\0')
                cmdline.pop_back();
            return cmdline == expected;
        });
        // The result of the wait is not looked at. If it timed out, cmdline still has the last
        // text read, and this comparison prints it beside the expected one.
        EXPECT_EQ(cmdline, expected);
    }
}

// --- Destinations -----------------------------------------------------------

TEST(Supervise, LinesGoToTheFileOrElseToStandardOutput)
{
    struct destination_case {
        const char* name;
        std::vector<std::string> args;
        bool to_file;
        bool to_stdout;
    };
    const destination_case cases[] = {
        {"output file", {"-o", "FILE"}, true, false},
        {"output file, streams on the null device", {"-f", "-o", "FILE"}, true, false},
        {"neither: standard output", {}, false, true},
        {"neither, streams on the null device: nowhere", {"-f"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        // The case table is built before any directory exists, so it can only say FILE. The real
        // path is filled in here, once this case has its directory.
        const std::vector<std::string> args = harness::with_placeholder(c.args, "FILE", dir / "out.log");
        auto run = supervised(dir, args, {"out:from out", "err:from err", "exit:0"});
        ASSERT_TRUE(run.started()) << run.caller.err;
        const auto status = run.end();
        EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);

        // Both streams are expected in one text in the order the child wrote them, which holds
        // because standard output and standard error share one pipe in these runs.
        const std::string lines = "from out\nfrom err\n";
        // Where no output file was asked for, this relies on a missing file reading as an empty
        // string.
        EXPECT_EQ(harness::read_file(dir / "out.log"), c.to_file ? lines : "");
        EXPECT_EQ(run.out(), c.to_stdout ? lines : "");
        EXPECT_EQ(run.err(), "");
    }
}

// The mask is a sum of bits: 1 captures standard output, 2 standard error, so 3 captures both and
// 0 neither. Each case checks all three places, so a line that turns up twice fails as surely as
// one that is lost.
TEST(Supervise, OutputMaskPicksTheStreamsCaptured)
{
    struct mask_case {
        const char* mask;
        std::string file;
        std::string caller_out; // uncaptured streams stay the detached process's
        std::string caller_err;
    };
    const mask_case cases[] = {
        {"0", "", "O\n", "E\n"},
        {"1", "O\n", "", "E\n"},
        {"2", "E\n", "O\n", ""},
        {"3", "O\nE\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("-m ") + c.mask);
        harness::temp_dir dir;
        auto run = supervised(dir, {"-m", c.mask, "-o", dir / "out.log"}, {"out:O", "err:E", "exit:0"});
        ASSERT_TRUE(run.started()) << run.caller.err;
        const auto status = run.end();
        EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
        EXPECT_EQ(harness::read_file(dir / "out.log"), c.file);
        EXPECT_EQ(run.out(), c.caller_out);
        EXPECT_EQ(run.err(), c.caller_err);
    }
}

TEST(Supervise, IdleSupervisorWithAHungUpPipeUsesNoCpu)
{
    harness::temp_dir dir;
    // With -m 0 the pipe hangs up at once and stays hung up while the child
    // lives; a queue that kept reporting it would spin.
    auto run = supervised(dir, {"-m", "0", "-o", dir / "out.log"}, {"touch:" + dir / "running", "pause"});
    ASSERT_TRUE(run.started()) << run.caller.err;
    ASSERT_TRUE(harness::wait_until([&] { return harness::file_exists(dir / "running"); }));
    // Sampled only after the probe has shown that it runs, so most of the cost of starting up is
    // not counted as idling.
    const long before = cpu_ticks(run.supervisor);
    // A measuring interval, not a wait for anything.
    std::this_thread::sleep_for(500ms);
    const long used = cpu_ticks(run.supervisor) - before;
    // At the usual 100 ticks a second, a process that spins for half a second uses about 50 ticks.
    // The limit of 5 leaves room for stray wakeups and is still far below that.
    EXPECT_LE(used, 5) << "ticks of CPU time in half a second of idling";
    // A supervisor that had ended would use no CPU time either, so the low figure means something
    // only if the process is still there.
    EXPECT_TRUE(harness::process_exists(run.supervisor));

    ASSERT_EQ(kill(run.command_pid(), SIGKILL), 0);
    const auto status = run.end();
    EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
}

// --- Signals ------------------------------------------------------------------

TEST(Supervise, SigtermReachesTheChildOnceAndASecondDoesNothingMore)
{
    harness::temp_dir dir;
    const std::string terms = dir / "terms";
    // The child says "ready" after the trap step, so a SIGTERM sent once that line is in the file
    // finds the trap in place. The two wait-file steps give the test separate control over the
    // line "after" and over the child's end.
    auto run = supervised(dir, {"-o", dir / "out.log"},
                   {"trap-term:" + terms, "out:ready", "wait-file:" + dir / "go", "out:after", "wait-file:" + dir / "end",
                    "exit:0"});
    ASSERT_TRUE(run.started()) << run.caller.err;
    ASSERT_TRUE(file_holds(dir / "out.log", "ready\n"));

    signal_supervisor(run.supervisor, SIGTERM);
    // The first signal must be on record before the second is sent. Standard signals do not queue:
    // two SIGTERMs pending together merge into one, and the test would then pass without a second
    // one having been handled.
    ASSERT_TRUE(file_holds(terms, "TERM\n"));
    signal_supervisor(run.supervisor, SIGTERM);
    // The relayed line shows the supervisor went on past the second SIGTERM;
    // a signal it sent meanwhile reaches the child before the child ends.
    touch(dir / "go");
    ASSERT_TRUE(file_holds(dir / "out.log", "ready\nafter\n"));
    touch(dir / "end");

    const auto status = run.end();
    EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
    // A second SIGTERM passed on to the child would have left "TERM\nTERM\n" here.
    EXPECT_EQ(harness::read_file(terms), "TERM\n");
    EXPECT_FALSE(harness::file_exists(dir / "supervisor.pid"));
    EXPECT_FALSE(harness::file_exists(dir / "child.pid"));
}

// The child records SIGTERM and goes on pausing, so nothing ends until the test kills it. The
// supervisor must neither give up on the child nor leave before it.
TEST(Supervise, AChildThatIgnoresSigtermKeepsTheSupervisorWaiting)
{
    harness::temp_dir dir;
    const std::string terms = dir / "terms";
    auto run = supervised(dir, {"-o", dir / "out.log"}, {"trap-term:" + terms, "out:ready", "pause"});
    ASSERT_TRUE(run.started()) << run.caller.err;
    ASSERT_TRUE(file_holds(dir / "out.log", "ready\n"));

    signal_supervisor(run.supervisor, SIGTERM);
    ASSERT_TRUE(file_holds(terms, "TERM\n"));
    EXPECT_TRUE(harness::process_exists(run.supervisor));
    EXPECT_TRUE(harness::process_exists(run.command_pid()));
    int raw_status = 0;
    // With WNOHANG, waitpid returns 0 for a child that has not ended, and its pid for one that
    // has. It therefore also catches a supervisor that has exited but not been reaped, whose
    // process id is still in use.
    EXPECT_EQ(waitpid(run.supervisor, &raw_status, WNOHANG), 0) << "the supervisor ended before its child";

    ASSERT_EQ(kill(run.command_pid(), SIGKILL), 0);
    const auto status = run.end();
    EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
    EXPECT_FALSE(harness::file_exists(dir / "supervisor.pid"));
}

// A stopped process does not act on a pending SIGTERM until it is continued. The run can end only
// if the supervisor does more than send that one signal.
TEST(Supervise, AStoppedChildStillStopsOnSigterm)
{
    harness::temp_dir dir;
    auto run = supervised(dir, {"-o", dir / "out.log"}, {"out:ready", "pause"});
    ASSERT_TRUE(run.started()) << run.caller.err;
    ASSERT_TRUE(file_holds(dir / "out.log", "ready\n"));
    ASSERT_EQ(kill(run.command_pid(), SIGSTOP), 0);
    // The stop takes effect some time after kill returns. Waiting for state T makes sure that
    // SIGTERM meets a child that is really stopped.
    ASSERT_TRUE(harness::wait_until([&] { return harness::process_state(run.command_pid()) == 'T'; }));

    signal_supervisor(run.supervisor, SIGTERM);
    const auto status = run.end();
    EXPECT_TRUE(exited_with(status, 1)) << describe_status(status) << ": the stop was held up by the stopped child";
    EXPECT_FALSE(harness::process_exists(run.command_pid()));
    EXPECT_FALSE(harness::file_exists(dir / "supervisor.pid"));
}

// Whether text is "line 0\n", "line 1\n", ... in order, the last one
// perhaps cut short.
bool whole_lines_in_order(const std::string& text, std::size_t* count)
{
    // at is the offset of the next line in text, and *count is the number of whole lines matched
    // so far. Empty text yields true with a count of 0, so a caller has to check the count as
    // well.
    std::size_t at = 0;
    for (*count = 0; at < text.size(); ++*count) {
        const std::string line = "line " + std::to_string(*count) + "\n";
        if (text.compare(at, line.size(), line) != 0)
            return text.size() - at < line.size() && line.compare(0, text.size() - at, text, at) == 0;
        at += line.size();
    }
    return true;
}

// Fills the destination until the relay stands still, then sends SIGTERM. The supervisor must
// still stop the child, remove its pidfiles and end, giving up the output it could not deliver and
// saying so in one warning.
TEST(Supervise, ADestinationThatStopsDrainingLeavesSigtermItsEffect)
{
    struct stuck_case {
        const char* name;
        bool fifo_is_output_file; // else it is the supervisor's standard output
        bool stderr_too;          // the supervisor's standard error is the same FIFO
        const char* destination;  // as the warning names it
    };
    const stuck_case cases[] = {
        {"standard output a FIFO whose reader stopped reading", false, false, "standard output"},
        {"-o names a FIFO whose reader stopped reading", true, false, "the output file"},
        // The usual `>fifo 2>&1`: the warning about what was dropped must
        // not hold the supervisor up in its turn.
        {"standard output and error one FIFO whose reader stopped reading", false, true, "standard output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        const std::string fifo = dir / "fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opened first and without blocking, so sentrel's open for writing
        // finds a reader; it then never reads until the end.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // A nonblocking open for reading succeeds even while no process has the FIFO open for
        // writing.
        ASSERT_GE(reader, 0);
        harness::run_options options;
        std::vector<std::string> args;
        if (c.fifo_is_output_file)
            args = {"-o", fifo};
        else
            options.stdout_path = fifo;
        if (c.stderr_too)
            options.stderr_path = fifo;
        // Far more than the FIFO, the supervisor and the child's pipe hold.
        auto run = supervised(dir, args, {"repeat:200000:line"}, options);
        ASSERT_TRUE(run.started()) << run.caller.err;
        const pid_t child = run.command_pid();
        ASSERT_GT(child, 0);
        // The FIFO is (nearly) full, so the child's pipe fills once the
        // supervisor stops reading it: a supervisor merely slow to run would
        // still find room in the FIFO for what the pipe holds. Writes end at
        // chunk boundaries, so the FIFO's last page may stay part empty.
        const auto fifo_holds = [&] {
            // FIONREAD gives the number of unread bytes without taking any out, so measuring makes
            // no room for the writer. A failed ioctl counts as -1 and never reaches the threshold.
            int bytes = 0;
            return ioctl(reader, FIONREAD, &bytes) == 0 ? bytes : -1;
        };
        // Both thresholds stay below the usual pipe capacity of 65536 bytes. 49152 is twelve pages
        // of 4096 bytes, which allows for pages that are not filled, and 60000 means the child's
        // pipe has next to no room left.
        ASSERT_TRUE(harness::wait_until([&] { return fifo_holds() >= 49152 && bytes_in_output_pipe(child) >= 60000; }))
            << fifo_holds() << " bytes in the FIFO, " << bytes_in_output_pipe(child) << " in the child's pipe";

        ASSERT_EQ(kill(run.supervisor, SIGTERM), 0);
        const auto status = run.end();
        EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
        EXPECT_FALSE(harness::process_exists(child)) << "SIGTERM did not reach the child";
        EXPECT_FALSE(harness::file_exists(dir / "supervisor.pid"));
        EXPECT_FALSE(harness::file_exists(dir / "child.pid"));
        if (c.stderr_too) {
            close(reader);
            continue; // the warning found no room and was dropped
        }
        const std::string warning = run.err();
        const std::string start = std::string("sentrel: ") + c.destination + " does not drain: ";
        // rfind with position 0 can match only at the very start, so this is a prefix test: 0
        // means that the warning begins with start.
        EXPECT_EQ(warning.rfind(start, 0), 0u) << warning;
        EXPECT_NE(warning.find(" bytes of output dropped\n"), std::string::npos) << warning;
        // One warning has to cover everything dropped. One for each lost line would flood standard
        // error.
        EXPECT_EQ(harness::split_lines(warning).size(), 1u) << warning;

        std::string got;
        char buffer[65536];
        // The FIFO is read only now that the run has ended, so reading cannot have helped the
        // supervisor along. The loop stops at 0, when no writer is left, and equally at -1, when
        // the nonblocking descriptor has nothing to give.
        for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
        close(reader);
        std::size_t lines = 0;
        EXPECT_TRUE(whole_lines_in_order(got, &lines)) << "after " << lines << " lines";
        EXPECT_GT(lines, 1000u);
    }
}

// Plays log rotation: the file is moved aside while it is open, then SIGHUP is sent. Without -H,
// or without an output file, the signal must change nothing, and above all must not end the
// supervisor.
TEST(Supervise, SighupReopensTheOutputFileOnlyWithTheOption)
{
    struct sighup_case {
        const char* name;
        std::vector<std::string> args;
        std::string rotated;  // the moved-aside file at the end
        std::string reopened; // the file at the path at the end
        std::string caller_out;
    };
    const sighup_case cases[] = {
        {"-H: later lines go to a new file", {"-H", "-o", "FILE"}, "first\n", "second\n", ""},
        {"without -H: the old file keeps growing", {"-o", "FILE"}, "first\nsecond\n", "", ""},
        {"-H without an output file: nothing", {"-H"}, "", "", "first\nsecond\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        const std::vector<std::string> args = harness::with_placeholder(c.args, "FILE", dir / "out.log");
        auto run = supervised(dir, args, {"out:first", "wait-file:" + dir / "go", "out:second", "exit:0"});
        ASSERT_TRUE(run.started()) << run.caller.err;
        // The table has no flag for this. A case expects text on the caller's standard output
        // exactly when it names no output file.
        const bool has_file = c.caller_out.empty();
        ASSERT_TRUE(file_holds(has_file ? dir / "out.log" : dir / "caller.out", "first\n"));
        if (has_file) {
            // A rename does not disturb an open descriptor. Until the supervisor opens the path
            // again its lines follow the moved file, which is why the second case expects both
            // lines in out.log.1.
            ASSERT_EQ(rename((dir / "out.log").c_str(), (dir / "out.log.1").c_str()), 0);
        }

        // The signal goes out before the child is released, so "second" is written only after the
        // request to reopen.
        signal_supervisor(run.supervisor, SIGHUP);
        touch(dir / "go");
        const auto status = run.end();
        EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
        EXPECT_EQ(harness::read_file(dir / "out.log.1"), c.rotated);
        EXPECT_EQ(harness::read_file(dir / "out.log"), c.reopened);
        // An empty file and a missing one read alike, so existence is checked on its own. Without
        // -H nothing may create a new file at the old path.
        EXPECT_EQ(harness::file_exists(dir / "out.log"), !c.reopened.empty());
        EXPECT_EQ(run.out(), c.caller_out);
    }
}

// Takes one run through a reopen that fails and one that works. The old descriptor has to stay in
// use until a new one has been opened, or the line between the two signals would have nowhere to
// go.
TEST(Supervise, AFailedReopenWarnsAndKeepsTheOldFileUntilALaterSighup)
{
    harness::temp_dir dir;
    const std::string path = dir / "out.log";
    auto run = supervised(dir, {"-H", "-o", path},
                   {"out:one", "wait-file:" + dir / "go1", "out:two", "wait-file:" + dir / "go2", "out:three", "exit:0"});
    ASSERT_TRUE(run.started()) << run.caller.err;
    ASSERT_TRUE(file_holds(path, "one\n"));

    // A directory where the file was: the open on SIGHUP fails.
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    signal_supervisor(run.supervisor, SIGHUP);
    touch(dir / "go1");
    ASSERT_TRUE(file_holds(path + ".1", "one\ntwo\n")) << "lines after a failed re-open were lost";
    EXPECT_EQ(run.err(), "sentrel: open: " + std::string(std::strerror(EISDIR)) + "\n");

    // With the directory out of the way the path is free, and the next open can create a regular
    // file there.
    ASSERT_EQ(rmdir(path.c_str()), 0);
    signal_supervisor(run.supervisor, SIGHUP);
    touch(dir / "go2");
    const auto status = run.end();
    EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
    EXPECT_EQ(harness::read_file(path + ".1"), "one\ntwo\n");
    // Only "three" is expected: the line written after the failed reopen stays in the old file and
    // is not repeated in the new one.
    EXPECT_EQ(harness::read_file(path), "three\n");
}

// The output path is relative to the directory sentrel is started in, and -c makes the supervisor
// leave that directory. The open on SIGHUP happens after the move, so the bare relative path would
// no longer lead to the same place.
TEST(Supervise, ReopenAfterChangeDirFindsARelativePathWhereTheCallerMeantIt)
{
    harness::temp_dir dir;
    // The subdirectory's name is this test's own: were the path resolved
    // against / instead, the open would fail rather than create anything.
    const std::string sub = "logs-" + dir.path.substr(dir.path.rfind('/') + 1);
    ASSERT_EQ(mkdir((dir / sub).c_str(), 0700), 0);
    const std::string relative = sub + "/out.log";
    harness::run_options options;
    options.working_directory = dir.path;
    auto run = supervised(dir, {"-c", "-H", "-o", relative},
                   {"out:first", "wait-file:" + dir / "go", "out:second", "exit:0"}, options);
    ASSERT_TRUE(run.started()) << run.caller.err;
    const std::string path = dir / relative;
    ASSERT_TRUE(file_holds(path, "first\n"));
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);

    signal_supervisor(run.supervisor, SIGHUP);
    touch(dir / "go");
    const auto status = run.end();
    EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
    EXPECT_EQ(harness::read_file(path + ".1"), "first\n");
    EXPECT_EQ(harness::read_file(path), "second\n");
    EXPECT_EQ(run.err(), "");
}

// --- The end of a run ---------------------------------------------------------

TEST(Supervise, ABackgroundProcessHoldingThePipeDoesNotHoldUpTheEnd)
{
    harness::temp_dir dir;
    const std::string background = dir / "background.pid";
    auto run = supervised(dir, {"-o", dir / "out.log"},
                   {"repeat:2000:line", "background:" + background, "outraw:last words", "exit:0"});
    ASSERT_TRUE(run.started()) << run.caller.err;
    const pid_t left_behind = harness::read_pid_file(background);
    // The test is the nearest subreaper: the orphan becomes its child.
    run.guard.add(left_behind);
    // A pid of 0 or less would also make the final process_exists check meaningless.
    ASSERT_GT(left_behind, 0);

    // The background process still has the write end of the pipe, so the supervisor never sees end
    // of file there. It has to take the child's exit as the end of the run, after relaying what
    // the pipe still holds.
    const auto status = run.end();
    EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
    std::string expected;
    for (int i = 0; i < 2000; ++i)
        expected += "line " + std::to_string(i) + "\n";
    // "last words" was written without a newline, so the unfinished last line must come out too,
    // and without a newline added.
    EXPECT_EQ(harness::read_file(dir / "out.log"), expected + "last words");
    // Shows that the pipe really was held open to the end. Had this process died earlier, an
    // ordinary end of file would have let the run finish.
    EXPECT_TRUE(harness::process_exists(left_behind));
}

TEST(Supervise, AShortWriteToTheOutputFileIsContinuedOrWarned)
{
    harness::temp_dir dir;
    // The file size limit cuts the second line's write short; the rest of
    // that line must be tried, and its failure reported, not dropped in
    // silence. The limit's signal is ignored as a caller might.
    harness::run_options options;
    options.in_child = [] {
        // A resource limit and an ignored signal both survive fork and exec, so they are in force
        // in sentrel. With SIGXFSZ left at its default, a write past the limit would kill the
        // process instead of failing with EFBIG.
        const rlimit limit{6000, 6000};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);
    };
    auto run = supervised(dir, {"-o", dir / "out.log"},
                   {"bytes:3999:a", "out:", "bytes:3999:b", "out:", "out:c", "exit:0"}, options);
    ASSERT_TRUE(run.started()) << run.caller.err;
    const auto status = run.end();
    EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
    // The first line takes 3999 + 1 = 4000 bytes of the 6000 allowed. Of the second line's 4000
    // bytes 2000 fit, so the file ends after 2000 letters b, and the attempt to write the rest
    // fails.
    EXPECT_EQ(harness::read_file(dir / "out.log"), std::string(3999, 'a') + "\n" + std::string(2000, 'b'));
    const std::string warning = "sentrel: write: " + std::string(std::strerror(EFBIG)) + "\n";
    EXPECT_EQ(run.err(), warning + warning) << "one warning for the cut line, one for the line after it";
}

// Closes the reader in the middle of a run, lets the child write a line and then opens a new
// reader. SIGPIPE would by default kill a process that writes without a reader, so the supervisor
// has to outlive the failed write and go on relaying.
TEST(Supervise, AReaderThatLeftCostsLinesButNeverTheSupervisor)
{
    struct sigpipe_case {
        const char* name;
        bool fifo_is_output_file; // else it is the supervisor's standard output
    };
    const sigpipe_case cases[] = {{"-o names a FIFO", true}, {"standard output is a pipe", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        const std::string fifo = dir / "fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opened first and without blocking, so sentrel's open for writing
        // finds a reader.
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        harness::run_options options;
        std::vector<std::string> args;
        if (c.fifo_is_output_file)
            args = {"-o", fifo};
        else
            options.stdout_path = fifo;
        auto run = supervised(dir, args,
                       {"out:one", "wait-file:" + dir / "go1", "out:two", "touch:" + dir / "wrote-two",
                        "wait-file:" + dir / "go2", "out:three", "wait-file:" + dir / "go3", "exit:0"},
                       options);
        ASSERT_TRUE(run.started()) << run.caller.err;

        // Collects what arrives until it equals expected or the wait gives up, and returns what it
        // has either way so that a failure shows the text. A read that yields nothing, whether for
        // lack of data or of a writer, just leads to another try.
        const auto read_until = [&](const std::string& expected) {
            std::string got;
            harness::wait_until([&] {
                char buffer[256];
                const ssize_t n = read(reader, buffer, sizeof buffer);
                if (n > 0)
                    got.append(buffer, static_cast<std::size_t>(n));
                return got == expected;
            });
            return got;
        };
        EXPECT_EQ(read_until("one\n"), "one\n");
        close(reader);
        touch(dir / "go1");
        ASSERT_TRUE(harness::wait_until([&] { return harness::file_exists(dir / "wrote-two"); }));
        // Once the supervisor has read the line and then taken a signal sent
        // after that, its write of the line, with no reader, is behind it.
        ASSERT_TRUE(harness::wait_until([&] { return bytes_in_output_pipe(run.command_pid()) == 0; }));
        // This run has no -H, so the signal does not touch the output. It only serves to find out
        // how far the supervisor has come.
        signal_supervisor(run.supervisor, SIGHUP);
        const std::string warning =
            c.fifo_is_output_file ? "sentrel: write: " + std::string(std::strerror(EPIPE)) + "\n" : "";
        // A lost line is reported for a file named with -o, but passed over in silence when
        // standard output has lost its reader.
        EXPECT_EQ(run.err(), warning);

        // A new reader: relaying goes on.
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        touch(dir / "go2");
        // "two" is lost for good. Were it held back and sent again, it would come first here and
        // the text would never equal "three\n".
        EXPECT_EQ(read_until("three\n"), "three\n");
        touch(dir / "go3");

        const auto status = run.end();
        EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
        EXPECT_EQ(run.err(), warning);
        close(reader);
    }
}

// --- The command's view -------------------------------------------------------

bool host_allows_lowest_oom_score()
{
    // The attempt is made in a forked process because a score, once changed, would stay with the
    // test and be inherited by everything it starts. Lowering the score needs a privilege that
    // root in a container may lack, so trying is more reliable than checking the user id.
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open("/proc/self/oom_score_adj", O_WRONLY);
        _exit(fd >= 0 && write(fd, "-1000", 5) == 5 ? 0 : 1);
    }
    return exited_with(harness::wait_for_exit(pid), 0);
}

int oom_score_of(pid_t pid)
{
    return std::atoi(harness::read_file("/proc/" + std::to_string(pid) + "/oom_score_adj").c_str());
}

// Sets up an unusual starting state before sentrel runs and compares what the command reports with
// it. The supervisor changes signal handling and its own OOM score for its work, and none of that
// may show in the command.
TEST(Supervise, TheCommandStartsAsSentrelWasStarted)
{
    struct start_case {
        const char* name;
        std::vector<int> blocked;
        bool sigpipe_ignored;
        bool sigchld_ignored;
        bool sigxfsz_ignored;
        int oom_score;
        std::string sigblk; // as /proc shows the mask
    };
    // Signal N is bit N - 1 of the mask. SIGUSR1 is 10 on common Linux platforms, so bit 9 gives
    // 200 in hexadecimal. SIGHUP (1) gives 1 and SIGTERM (15) gives 4000, together 4001.
    const start_case cases[] = {
        {"plain start", {}, false, false, false, 0, "0000000000000000"},
        {"SIGUSR1 blocked, SIGPIPE ignored", {SIGUSR1}, true, false, false, 0, "0000000000000200"},
        {"SIGCHLD ignored, a raised OOM score", {}, false, true, false, 123, "0000000000000000"},
        {"SIGHUP and SIGTERM blocked, SIGXFSZ ignored", {SIGHUP, SIGTERM}, false, false, true, 0, "0000000000004001"},
    };
    const bool lowest_allowed = host_allows_lowest_oom_score();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        harness::run_options options;
        options.environment = {"HOME=/nowhere/home-of-the-test"};
        options.in_child = [&c] {
            sigset_t mask;
            sigemptyset(&mask);
            for (const int sig : c.blocked)
                sigaddset(&mask, sig);
            // SIG_SETMASK replaces the whole mask, so signals that happened to be blocked where
            // the tests were started do not get into the comparison.
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            // The default is set explicitly as well, because an ignored signal stays ignored
            // across exec and might have been inherited from whatever started the tests.
            signal(SIGPIPE, c.sigpipe_ignored ? SIG_IGN : SIG_DFL);
            signal(SIGCHLD, c.sigchld_ignored ? SIG_IGN : SIG_DFL);
            signal(SIGXFSZ, c.sigxfsz_ignored ? SIG_IGN : SIG_DFL);
            const std::string score = std::to_string(c.oom_score);
            const int fd = open("/proc/self/oom_score_adj", O_WRONLY);
            if (fd < 0 || write(fd, score.data(), score.size()) != static_cast<ssize_t>(score.size())) {
                dprintf(2, "cannot set the caller's OOM score to %s: %s\n", score.c_str(), strerror(errno));
                // This runs in a forked copy of the test process, so it leaves with _exit, which
                // skips the exit handlers and buffered output copied from the test.
                _exit(126);
            }
            close(fd);
        };
        auto run = supervised(dir, {"-o", dir / "out.log"},
                       {"report:" + dir / "report", "wait-file:" + dir / "go", "exit:0"}, options);
        ASSERT_TRUE(run.started()) << run.caller.err;
        auto report = harness::wait_for_report(dir / "report");
        ASSERT_FALSE(report.empty());

        EXPECT_EQ(report["fds"], "0,1,2") << "descriptors beyond the standard streams reached the command";
        // A process group of its own keeps signals sent to the supervisor's group away from the
        // command.
        EXPECT_EQ(report["pgid"], report["pid"]) << "the command shares a process group";
        EXPECT_EQ(report["fd0"], "/dev/null");
        EXPECT_EQ(report["fd1"].rfind("pipe:", 0), 0u) << report["fd1"];
        // Equal names mean that both descriptors lead to the same pipe, which keeps lines of the
        // two streams in the order they were written.
        EXPECT_EQ(report["fd1"], report["fd2"]);
        EXPECT_EQ(report["sigblk"], c.sigblk);
        // Expected in every case: exec resets a signal that has a handler to its default, but
        // carries over one that is ignored.
        EXPECT_EQ(report["sighup"], "default");
        EXPECT_EQ(report["sigterm"], "default");
        EXPECT_EQ(report["sigpipe"], c.sigpipe_ignored ? "ignore" : "default");
        EXPECT_EQ(report["sigchld"], c.sigchld_ignored ? "ignore" : "default");
        EXPECT_EQ(report["sigxfsz"], c.sigxfsz_ignored ? "ignore" : "default");
        // The score is inherited through fork, so the supervisor's own low value has to be set
        // back for the command.
        EXPECT_EQ(report["oom_score_adj"], std::to_string(c.oom_score));
        EXPECT_EQ(report["HOME"], "/nowhere/home-of-the-test");
        // Where the lowest score may not be set, the supervisor has to run all the same, and its
        // score may at least not be higher than the caller's.
        if (lowest_allowed)
            EXPECT_EQ(oom_score_of(run.supervisor), -1000);
        else
            EXPECT_LE(oom_score_of(run.supervisor), c.oom_score);

        // Even with SIGCHLD inherited as ignored the supervisor sees its
        // child end and ends in order.
        touch(dir / "go");
        const auto status = run.end();
        EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
        EXPECT_FALSE(harness::file_exists(dir / "supervisor.pid"));
    }
}

} // namespace
