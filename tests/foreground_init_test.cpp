// A container's first process and a terminal's job: signals passed on to
// the command, the terminal handed to it and taken back, the statuses of a
// command that cannot run, and the options that put a supervisor in place.
// The built binary over the probe and the shell, on pseudo-terminals the
// test opens, in process-1 namespaces as root, with real signals.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::concat;
using harness::exited_with;
using harness::file_exists;
using harness::probe_binary;
using harness::process_guard;
using harness::read_file;
using harness::sentrel_binary;
using harness::spawn;
using harness::temp_dir;
using harness::wait_for_exit;
using harness::wait_until;

bool has_line(const std::string& path, const std::string& line)
{
    const std::vector<std::string> lines = harness::split_lines(read_file(path));
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Sends SIGTERM to supervisor, a child of the test, and waits for its end:
// its raw status, nothing by the deadline. A stop left to run on would
// meet the guard's kill in the middle of the supervisor's exit.
std::optional<int> stop_and_wait(pid_t supervisor)
{
    if (kill(supervisor, SIGTERM) != 0)
        return std::nullopt;
    return wait_for_exit(supervisor);
}

// The probe's steps that trap each of signals, appending its number to file.
std::vector<std::string> traps(const std::vector<int>& signals, const std::string& file)
{
    std::vector<std::string> steps;
    for (const int number : signals)
        steps.push_back("trap:" + std::to_string(number) + ":" + file);
    return steps;
}

// The signals the bare --forward-signals passes on, and the foreground's default.
const std::vector<int> default_list = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH, SIGALRM, SIGPWR, SIGCONT};

// The signals `all` passes on: every catchable signal but SIGCHLD, SIGTERM
// and those a process gets for what it did itself (faults, abort, SIGPIPE,
// SIGXFSZ, SIGXCPU).
std::vector<int> all_list()
{
    std::vector<int> all = {SIGHUP,  SIGINT, SIGQUIT,   SIGUSR1, SIGUSR2,  SIGALRM, SIGSTKFLT, SIGCONT, SIGTSTP,
                            SIGTTIN, SIGTTOU, SIGURG, SIGVTALRM, SIGPROF, SIGWINCH, SIGIO,   SIGPWR};
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        all.push_back(number);
    return all;
}

// ---------------------------------------------------------------------------
// A job of a terminal of the test's own. A forked copy of the test leads a
// new session with a pseudo-terminal as its controlling terminal and runs
// the program as a job-control shell runs a foreground job: in a process
// group of its own that holds the terminal. It tells the test of every
// change of the job's state on a pipe, one line each ("stopped N",
// "continued", "exited N", "killed N"; after the end, "foreground PGID",
// the group that holds the terminal then), and leaves continuing to the
// test.

struct terminal_job {
    int master = -1;     // the test's side of the terminal
    pid_t session = -1;  // the session leader, the job's parent
    pid_t job = -1;      // the program's process, leader of the job's group
    int events = -1;     // read end of the session's reports
    process_guard guard; // session and job
    terminal_job() = default;
    terminal_job(const terminal_job&) = delete;
    terminal_job& operator=(const terminal_job&) = delete;
    ~terminal_job()
    {
        if (events != -1)
            close(events);
        if (master != -1)
            close(master);
    }
};

// The program with the terminal on its standard streams and nothing else.
[[noreturn]] void exec_on_terminal(int terminal, const std::vector<std::string>& argv)
{
    for (int fd = 0; fd < 3; ++fd)
        if (dup2(terminal, fd) == -1)
            _exit(123);
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    harness::exec_program(argv);
}

// In the session leader: never returns. With lead_itself the leader
// becomes the program, whose group nobody could continue (an orphaned
// group, as process 1 of a container with a terminal), and reports nothing
// but its start.
[[noreturn]] void lead_terminal_session(const std::string& slave, const std::vector<std::string>& argv, int report,
                                        bool lead_itself)
{
    if (setsid() == -1)
        _exit(120);
    const int terminal = open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (terminal == -1 || ioctl(terminal, TIOCSCTTY, 0) == -1)
        _exit(121);
    if (lead_itself) {
        const std::string line = "job " + std::to_string(getpid()) + "\n";
        (void)!write(report, line.data(), line.size());
        exec_on_terminal(terminal, argv);
    }
    const pid_t job = fork();
    if (job == 0) {
        // As a shell's child does too, so the job holds the terminal before
        // the exec whichever of the two comes first.
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigset_t before;
        if (setpgid(0, 0) == -1 || sigprocmask(SIG_BLOCK, &ttou, &before) == -1 || tcsetpgrp(terminal, getpid()) == -1 ||
            sigprocmask(SIG_SETMASK, &before, nullptr) == -1)
            _exit(122);
        exec_on_terminal(terminal, argv);
    }
    if (job == -1)
        _exit(124);
    (void)setpgid(job, job);
    (void)tcsetpgrp(terminal, job);
    const auto say = [report](const std::string& line) {
        const std::string text = line + "\n";
        (void)!write(report, text.data(), text.size());
    };
    say("job " + std::to_string(job));
    for (;;) {
        int status;
        if (waitpid(job, &status, WUNTRACED | WCONTINUED) == -1) {
            if (errno == EINTR)
                continue;
            _exit(125);
        }
        if (WIFSTOPPED(status)) {
            say("stopped " + std::to_string(WSTOPSIG(status)));
        } else if (WIFCONTINUED(status)) {
            say("continued");
        } else {
            say(WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                                  : "killed " + std::to_string(WTERMSIG(status)));
            // Told from here: the terminal leaves the session with its leader.
            say("foreground " + std::to_string(tcgetpgrp(terminal)));
            _exit(0);
        }
    }
}

// The next line the session reported, or empty by the deadline.
std::string next_event(terminal_job& t, std::chrono::milliseconds deadline = harness::default_deadline)
{
    std::string line;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd watch{t.events, POLLIN, 0};
        if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) != 1)
            return "";
        char byte;
        if (read(t.events, &byte, 1) != 1)
            return "";
        if (byte == '\n')
            return line;
        line += byte;
    }
}

// Starts argv as the job of a new terminal (with lead_itself, as its
// session leader), on t.master if the test opened one to set it up first;
// false (with a test failure) when it could not.
bool start_terminal_job(terminal_job& t, const std::vector<std::string>& argv, bool lead_itself = false)
{
    if (t.master == -1)
        t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.master == -1 || grantpt(t.master) != 0 || unlockpt(t.master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return false;
    }
    const std::string slave = ptsname(t.master);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
    }
    t.session = fork();
    if (t.session == 0) {
        close(report[0]);
        lead_terminal_session(slave, argv, report[1], lead_itself);
    }
    close(report[1]);
    t.events = report[0];
    t.guard.add(t.session);
    const std::string first = next_event(t);
    if (first.rfind("job ", 0) != 0) {
        ADD_FAILURE() << "the session did not start the job: " << first;
        return false;
    }
    t.job = std::atoi(first.c_str() + 4);
    if (t.job != t.session)
        t.guard.add(t.job);
    return true;
}

// Writes text to the terminal as if it were typed.
void type(const terminal_job& t, const std::string& text)
{
    ASSERT_EQ(write(t.master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The terminal's character for a control function (VINTR, VSUSP, VEOF).
std::string control_character(const terminal_job& t, int function)
{
    termios settings{};
    if (tcgetattr(t.master, &settings) != 0)
        return "";
    return std::string(1, static_cast<char>(settings.c_cc[function]));
}

pid_t foreground_group(const terminal_job& t)
{
    return tcgetpgrp(t.master);
}

// What the terminal showed of text by the deadline: whether it came out.
bool shown_on_terminal(const terminal_job& t, const std::string& text)
{
    std::string shown;
    return wait_until([&] {
        char bytes[256];
        pollfd watch{t.master, POLLIN, 0};
        while (poll(&watch, 1, 0) == 1) {
            const ssize_t length = read(t.master, bytes, sizeof bytes);
            if (length <= 0)
                break;
            shown.append(bytes, static_cast<std::size_t>(length));
        }
        return shown.find(text) != std::string::npos;
    });
}

// A shell loop that appends each line it reads from the terminal to file.
std::vector<std::string> line_reader(const std::string& file)
{
    return {"/bin/sh", "-c", "while read -r line; do printf '%s\\n' \"$line\" >> '" + file + "'; done"};
}

// The read got the line, or the command was stopped (by SIGTTIN, reading
// from a terminal it does not hold): whichever comes first.
::testing::AssertionResult line_read(const std::string& file, const std::string& line, pid_t command)
{
    const bool settled =
        wait_until([&] { return has_line(file, line) || harness::process_state(command) == 'T'; });
    if (has_line(file, line))
        return ::testing::AssertionSuccess();
    if (settled)
        return ::testing::AssertionFailure() << "the command was stopped before it read \"" << line
                                             << "\": its group does not hold the terminal";
    return ::testing::AssertionFailure() << "\"" << line << "\" was never read; read: " << read_file(file);
}

// sentrel supervising command in the foreground as the job of a new
// terminal (with lead_itself, as its session leader); the command's pid
// (from its pidfile in dir), or -1.
pid_t start_supervised_on_terminal(terminal_job& t, const temp_dir& dir, const std::vector<std::string>& command,
                                   bool lead_itself = false)
{
    if (!start_terminal_job(t, concat({sentrel_binary, "--foreground", "-p", dir / "child.pid", "--"}, command),
                            lead_itself))
        return -1;
    const pid_t child = harness::read_pid_file(dir / "child.pid");
    t.guard.add(child);
    return child;
}

TEST(ForegroundTerminal, ACommandThatReadsTheTerminalGetsTheLineTypedAndGivesTheTerminalBack)
{
    temp_dir dir;
    terminal_job t;
    const pid_t command = start_supervised_on_terminal(t, dir, line_reader(dir / "lines"));
    ASSERT_GT(command, 0);
    type(t, "first line\n");
    ASSERT_TRUE(line_read(dir / "lines", "first line", command));
    EXPECT_EQ(foreground_group(t), command) << "the command's group holds the terminal";
    type(t, control_character(t, VEOF));
    EXPECT_EQ(next_event(t), "exited 0");
    // Taken back before the exit: the supervisor's own group holds it.
    EXPECT_EQ(next_event(t), "foreground " + std::to_string(t.job));
}

TEST(ForegroundTerminal, TheInterruptCharacterEndsTheCommandWhichEndsSentrelWith130)
{
    temp_dir dir;
    terminal_job t;
    const pid_t command = start_supervised_on_terminal(t, dir, {probe_binary, "touch:" + (dir / "started"), "pause"});
    ASSERT_GT(command, 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(dir / "started"); }));
    // Handed over before the command ran.
    EXPECT_EQ(foreground_group(t), command);
    type(t, control_character(t, VINTR));
    EXPECT_EQ(next_event(t), "exited 130") << "SIGINT reached the supervisor, not the command";
    EXPECT_EQ(next_event(t), "foreground " + std::to_string(t.job));
}

TEST(ForegroundTerminal, TheSuspendCharacterStopsCommandAndSupervisorAndSigcontResumesBoth)
{
    temp_dir dir;
    terminal_job t;
    const pid_t command = start_supervised_on_terminal(t, dir, line_reader(dir / "lines"));
    ASSERT_GT(command, 0);
    type(t, "before\n");
    ASSERT_TRUE(line_read(dir / "lines", "before", command));

    type(t, control_character(t, VSUSP));
    // The supervisor stops as its command did, so the shell gets its prompt
    // back, and it has taken the terminal back first.
    EXPECT_EQ(next_event(t), "stopped " + std::to_string(SIGTSTP));
    EXPECT_EQ(harness::process_state(command), 'T');
    EXPECT_EQ(foreground_group(t), t.job);

    ASSERT_EQ(kill(t.job, SIGCONT), 0);
    EXPECT_EQ(next_event(t), "continued");
    EXPECT_TRUE(wait_until([&] { return harness::process_state(command) != 'T'; })) << "the command stays stopped";
    EXPECT_TRUE(wait_until([&] { return foreground_group(t) == command; })) << "the terminal was not handed back";
    type(t, "after\n");
    EXPECT_TRUE(line_read(dir / "lines", "after", command));
    type(t, control_character(t, VEOF));
    EXPECT_EQ(next_event(t), "exited 0");
    EXPECT_EQ(read_file(dir / "lines"), "before\nafter\n");
}

// The command's group holds the terminal, so the supervisor relays its lines
// to the terminal from the background; a terminal that stops background
// writers (stty tostop) must not stop it.
TEST(ForegroundTerminal, TheSupervisorWritesToTheTerminalFromTheBackgroundWithoutStopping)
{
    temp_dir dir;
    terminal_job t;
    t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(t.master, -1);
    termios settings{};
    ASSERT_EQ(tcgetattr(t.master, &settings), 0);
    settings.c_lflag |= TOSTOP;
    ASSERT_EQ(tcsetattr(t.master, TCSANOW, &settings), 0);
    const pid_t command = start_supervised_on_terminal(
        t, dir, {probe_binary, "wait-file:" + (dir / "go"), "out:relayed-line", "touch:" + (dir / "written"), "pause"});
    ASSERT_GT(command, 0);
    ASSERT_TRUE(wait_until([&] { return foreground_group(t) == command; }));
    harness::touch(dir / "go");
    EXPECT_TRUE(shown_on_terminal(t, "relayed-line")) << "supervisor: " << harness::process_state(t.job);
    EXPECT_NE(harness::process_state(t.job), 'T');
    ASSERT_EQ(kill(t.job, SIGTERM), 0);
    EXPECT_EQ(next_event(t), "exited 0");
}

// As the session leader (a container's process 1 under docker run -it) the
// supervisor cannot be stopped: a Ctrl-Z is undone, the command continued
// with the terminal, and the read goes on.
TEST(ForegroundTerminal, ASuspendNobodyCouldResumeIsUndone)
{
    temp_dir dir;
    terminal_job t;
    const pid_t command = start_supervised_on_terminal(t, dir, line_reader(dir / "lines"), true);
    ASSERT_GT(command, 0);
    type(t, "before\n");
    ASSERT_TRUE(line_read(dir / "lines", "before", command));
    type(t, control_character(t, VSUSP));
    type(t, "after\n");
    // Not line_read: the command is stopped for a moment on the way.
    EXPECT_TRUE(wait_until([&] { return has_line(dir / "lines", "after"); }))
        << "the command stays stopped: " << harness::process_state(command);
    EXPECT_NE(harness::process_state(t.session), 'T');
    EXPECT_EQ(foreground_group(t), command);
    type(t, control_character(t, VEOF));
    EXPECT_TRUE(exited_with(wait_for_exit(t.session), 0));
}

// ---------------------------------------------------------------------------
// Signals passed on: each one reaches the command, as it is, and the
// supervisor survives it.

struct forwarding_case {
    const char* name;
    std::vector<std::string> options; // OUT: the output file
    bool foreground;
    std::vector<int> signals;         // sent one at a time; each must reach the command
};

struct started_run {
    pid_t supervisor = -1;
    pid_t command = -1;
};

// sentrel with options over the probe, which does steps, reports and
// pauses; returns once the report is there. In the foreground the test
// starts sentrel itself; detached, the caller returns first.
started_run start_run(const temp_dir& dir, bool foreground, const std::vector<std::string>& options,
                      const std::vector<std::string>& steps, process_guard& guard)
{
    if (!foreground) {
        harness::supervised_run run = harness::start_supervised(dir, options, steps);
        guard.add(std::move(run.guard));
        return {run.supervisor, run.command};
    }
    const pid_t supervisor = spawn(concat(concat(concat({sentrel_binary, "--foreground"}, options), {probe_binary}),
                                          concat(steps, {"report:" + (dir / "report"), "pause"})));
    guard.add(supervisor);
    const auto fields = harness::wait_for_report(dir / "report");
    EXPECT_FALSE(fields.empty()) << "the command never reported";
    if (fields.empty())
        return {supervisor, -1};
    const pid_t command = std::atoi(fields.at("pid").c_str());
    guard.add(command);
    EXPECT_EQ(std::atoi(fields.at("ppid").c_str()), supervisor) << "the command runs without a supervisor";
    return {supervisor, command};
}

TEST(Forwarding, EachSignalOfTheListReachesTheCommandAndTheSupervisorSurvivesIt)
{
    const std::vector<forwarding_case> cases = {
        {"--foreground: the default list", {"-o", "OUT"}, true, default_list},
        {"detached, the bare option: the default list", {"--forward-signals", "-o", "OUT"}, false, default_list},
        {"detached, all", {"--forward-signals=all", "-o", "OUT"}, false, all_list()},
        {"--foreground, all", {"--forward-signals=all", "-o", "OUT"}, true, all_list()},
        {"a list of names and numbers", {"--forward-signals=usr1,SIGRTMIN+3,12", "-o", "OUT"}, false,
         {SIGUSR1, SIGRTMIN + 3, SIGUSR2}},
        {"the command's group with --kill-mode=group", {"--forward-signals", "--kill-mode=group", "-o", "OUT"}, false,
         default_list},
    };
    for (const forwarding_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        process_guard guard;
        const std::string got = dir / "got";
        const started_run run =
            start_run(dir, c.foreground, harness::with_placeholder(c.options, "OUT", dir / "out"), traps(c.signals, got),
                      guard);
        ASSERT_GT(run.command, 0);
        for (const int number : c.signals) {
            SCOPED_TRACE("signal " + std::to_string(number));
            ASSERT_EQ(kill(run.supervisor, number), 0);
            EXPECT_TRUE(wait_until([&] { return has_line(got, std::to_string(number)); }))
                << "the command got: " << read_file(got);
            ASSERT_TRUE(harness::process_exists(run.supervisor)) << "the supervisor ended";
        }
        // Each once, nothing else, in the order sent.
        std::string expected;
        for (const int number : c.signals)
            expected += std::to_string(number) + "\n";
        EXPECT_EQ(read_file(got), expected);
        ASSERT_EQ(kill(run.supervisor, SIGTERM), 0);
        const auto status = wait_for_exit(run.supervisor);
        if (c.foreground) {
            EXPECT_TRUE(exited_with(status, 0));
        } else {
            EXPECT_TRUE(wait_until([&] { return !harness::process_exists(run.supervisor); }));
        }
    }
}

// With a group kill mode the signal goes to the command's group: a member
// that does not catch it ends; alone, the command gets it.
TEST(Forwarding, TheKillModeDecidesWhetherTheCommandsGroupGetsTheSignal)
{
    for (const char* mode : {"--kill-mode=process", "--kill-mode=group", "--kill-mode=tree"}) {
        SCOPED_TRACE(mode);
        const bool group = std::strcmp(mode, "--kill-mode=process") != 0;
        temp_dir dir;
        process_guard guard;
        const started_run run = start_run(dir, false, {"--forward-signals=USR1", mode, "-o", dir / "out"},
                                          {"background:" + (dir / "member"), "trap:10:" + (dir / "got")}, guard);
        ASSERT_GT(run.command, 0);
        const pid_t member = harness::read_pid_file(dir / "member");
        ASSERT_GT(member, 0);
        guard.add(member);
        ASSERT_EQ(kill(run.supervisor, SIGUSR1), 0);
        ASSERT_TRUE(wait_until([&] { return has_line(dir / "got", "10"); }));
        if (group) {
            EXPECT_TRUE(wait_until([&] { return !harness::process_exists(member); })) << "the member never got it";
        } else {
            EXPECT_TRUE(harness::process_exists(member));
        }
        EXPECT_TRUE(exited_with(stop_and_wait(run.supervisor), 1));
    }
}

// A signal sent to a supervisor with options.
struct signal_case {
    const char* name;
    std::vector<std::string> options;
    int signal_number;
};

// What was not asked for stays as it was: -H keeps SIGHUP for the output
// file, and a signal left out is not passed on. A later signal that is
// passed on shows the earlier one was handled already.
TEST(Forwarding, SignalsTheSupervisorKeepsOrWasNotGivenAreNotPassedOn)
{
    const std::vector<signal_case> cases = {
        {"-H keeps SIGHUP under all", {"-H", "--forward-signals=all"}, SIGHUP},
        {"-H keeps SIGHUP from the bare list", {"--forward-signals", "-H"}, SIGHUP},
        {"a signal left out of the list", {"--forward-signals=USR2"}, SIGWINCH},
    };
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int kept = c.signal_number;
        temp_dir dir;
        process_guard guard;
        const std::string got = dir / "got";
        const std::string out = dir / "out";
        const started_run run =
            start_run(dir, false, concat(c.options, {"-o", out}), traps({kept, SIGUSR2}, got), guard);
        ASSERT_GT(run.command, 0);
        if (kept == SIGHUP) {
            ASSERT_EQ(rename(out.c_str(), (dir / "out.1").c_str()), 0);
        }
        ASSERT_EQ(kill(run.supervisor, kept), 0);
        ASSERT_EQ(kill(run.supervisor, SIGUSR2), 0);
        ASSERT_TRUE(wait_until([&] { return has_line(got, std::to_string(SIGUSR2)); }));
        EXPECT_EQ(read_file(got), std::to_string(SIGUSR2) + "\n");
        if (kept == SIGHUP) {
            EXPECT_TRUE(file_exists(out)) << "SIGHUP did not re-open the output file";
        }
        EXPECT_TRUE(exited_with(stop_and_wait(run.supervisor), 1));
    }
}

// The stop stays the stop: SIGTERM, and in the foreground the status of a
// stop that was obeyed (0); the child gets --stop-signal. The stop signal
// sent to the supervisor starts the stop too, so a restart does not follow.
TEST(Forwarding, SigtermAndTheStopSignalStillStop)
{
    const std::vector<signal_case> cases = {
        {"the default list, SIGTERM", {}, SIGTERM},
        {"all, SIGTERM", {"--forward-signals=all"}, SIGTERM},
        {"all, SIGTERM with --stop-signal=USR1", {"--forward-signals=all", "--stop-signal=USR1"}, SIGTERM},
        {"all, the stop signal itself, with -r", {"-r", "--forward-signals=all", "--stop-signal=USR1"}, SIGUSR1},
        {"the default list, the stop signal itself, with -r", {"-r", "--stop-signal=USR2"}, SIGUSR2},
        {"none: SIGINT stops as before", {"--forward-signals=none"}, SIGINT},
        {"SIGHUP as the stop signal", {"-r", "--stop-signal=HUP"}, SIGHUP},
    };
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        process_guard guard;
        // The probe catches nothing: it ends by whatever it is sent, and
        // the status tells whether that was the stop signal.
        const started_run run = start_run(dir, true, concat(c.options, {"-o", dir / "out"}), {}, guard);
        ASSERT_GT(run.command, 0);
        ASSERT_EQ(kill(run.supervisor, c.signal_number), 0);
        const auto status = wait_for_exit(run.supervisor);
        ASSERT_TRUE(status.has_value()) << "the supervisor did not end";
        EXPECT_TRUE(exited_with(status, 0)) << "raw status " << *status;
        EXPECT_FALSE(harness::process_exists(run.command));
    }

    // Detached, SIGTERM under all still ends the supervisor and removes its pidfile.
    temp_dir dir;
    process_guard guard;
    const started_run run =
        start_run(dir, false, {"--forward-signals=all", "-P", dir / "sentrel.pid", "-o", dir / "out"}, {}, guard);
    ASSERT_GT(run.command, 0);
    ASSERT_EQ(kill(run.supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return !harness::process_exists(run.supervisor); }));
    EXPECT_FALSE(file_exists(dir / "sentrel.pid"));
}

// A signal that arrives while no child runs is dropped, not kept for the
// next run: the first run ends at once, USR1 comes during the delay, and
// the second run gets only the USR2 sent after it started.
TEST(Forwarding, ASignalDuringTheRestartDelayIsNotPassedOnLater)
{
    temp_dir dir;
    const std::string stamps = dir / "stamps";
    const std::string got = dir / "got";
    const std::string out = dir / "out";
    const pid_t supervisor =
        spawn({sentrel_binary, "--foreground", "-r", "-R", "2", "--log-events", "--forward-signals=USR1,USR2", "-o",
               out, probe_binary, "trap:10:" + got, "trap:12:" + got, "stamp:" + stamps,
               "sleep-at:" + stamps + ":2:600000", "exit:0"});
    process_guard guard({supervisor});
    ASSERT_TRUE(wait_until([&] { return read_file(out).find("restarting in 2 s") != std::string::npos; }))
        << read_file(out);
    ASSERT_EQ(harness::read_stamps(stamps).size(), 1u) << "the delay was over already";
    ASSERT_EQ(kill(supervisor, SIGUSR1), 0);
    ASSERT_TRUE(wait_until([&] { return harness::read_stamps(stamps).size() == 2; }));
    guard.add(harness::read_stamps(stamps)[1].pid);
    ASSERT_EQ(kill(supervisor, SIGUSR2), 0);
    ASSERT_TRUE(wait_until([&] { return has_line(got, "12"); }));
    EXPECT_EQ(read_file(got), "12\n");
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 0));
}

// ---------------------------------------------------------------------------
// Process 1 of a container: SIGHUP and SIGUSR1 reach the command, also with
// the container recipe alone.

TEST(ForegroundProcessOne, HupAndUsr1ReachTheCommand)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "a new PID namespace needs root";
    const std::string unshare = harness::find_program("unshare");
    if (unshare.empty())
        GTEST_SKIP() << "unshare is not installed (Debian package util-linux)";
    for (const char* recipe : {"-o", "--kill-mode=group"}) {
        SCOPED_TRACE(recipe);
        temp_dir dir;
        std::vector<std::string> options = {recipe};
        if (std::strcmp(recipe, "-o") == 0)
            options.push_back(dir / "out");
        const pid_t outer = spawn(concat(concat({unshare, "-p", "-f", sentrel_binary, "--foreground"}, options),
                                         {"--", probe_binary, "trap:1:" + (dir / "got"), "trap:10:" + (dir / "got"),
                                          "report:" + (dir / "report"), "pause"}));
        process_guard guard({outer});
        const pid_t init = harness::wait_for_child_of(outer);
        ASSERT_GT(init, 0);
        guard.add(init);
        const auto fields = harness::wait_for_report(dir / "report");
        ASSERT_FALSE(fields.empty());
        // sentrel is process 1, the command its child.
        EXPECT_EQ(fields.at("ppid"), "1");
        EXPECT_NE(fields.at("pid"), "1");
        for (const int number : {SIGHUP, SIGUSR1}) {
            SCOPED_TRACE(number);
            ASSERT_EQ(kill(init, number), 0);
            EXPECT_TRUE(wait_until([&] { return has_line(dir / "got", std::to_string(number)); }))
                << "the command got: " << read_file(dir / "got");
        }
        ASSERT_EQ(kill(init, SIGTERM), 0);
        EXPECT_TRUE(exited_with(wait_for_exit(outer), 0));
    }
}

// ---------------------------------------------------------------------------
// In the foreground a command that cannot be found gives 127, one that
// cannot be executed 126, as a shell's; the message is today's.

TEST(ForegroundStatus, ACommandNotFoundGives127AndOneNotExecutable126)
{
    struct exec_case {
        const char* name;
        std::vector<std::string> options;
        const char* command; // DATA: a file that is not executable
        int expected;
        const char* reason;
        int told = 1; // times the message is there: a start awaited tells it, and relays the child's own
    };
    const std::vector<exec_case> cases = {
        {"plain, no such file", {}, "/nonexistent/command", 127, "No such file or directory"},
        {"plain, not on the search path", {}, "sentrel-no-such-command", 127, "No such file or directory"},
        {"plain, not executable", {}, "DATA", 126, "Permission denied"},
        {"plain with --wait-start", {"--wait-start=1"}, "DATA", 126, "Permission denied"},
        {"supervised, no such file", {"-o", "OUT"}, "/nonexistent/command", 127, "No such file or directory"},
        {"supervised, not executable", {"-o", "OUT"}, "DATA", 126, "Permission denied"},
        {"the container recipe, no such file", {"--kill-mode=group"}, "/nonexistent/command", 127,
         "No such file or directory"},
        {"a start awaited, no such file", {"--wait-start", "-o", "OUT"}, "/nonexistent/command", 127,
         "No such file or directory", 2},
        {"readiness awaited, not executable", {"--notify-socket", "-o", "OUT"}, "DATA", 126, "Permission denied", 2},
    };
    for (const exec_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        harness::write_file(dir / "data", "not a program\n");
        ASSERT_EQ(chmod((dir / "data").c_str(), 0644), 0);
        const std::string command = std::string(c.command) == "DATA" ? dir / "data" : c.command;
        harness::run_options run;
        run.stdout_path = dir / "caller.out";
        run.stderr_path = dir / "caller.err";
        const auto result = harness::run_sentrel(
            concat(concat({"--foreground"}, harness::with_placeholder(c.options, "OUT", dir / "out")), {command}), run);
        EXPECT_EQ(result.exit_code(), c.expected) << result.err;
        // Where today's message goes: the caller's standard error, or the
        // supervisor's destination.
        std::string message;
        for (int i = 0; i < c.told; ++i)
            message += "sentrel: " + command + ": " + c.reason + "\n";
        EXPECT_EQ(result.err + result.out + read_file(dir / "out"), message);
    }
}

// Detached, a command that cannot be executed ends its child with 1, as it
// always did: the status the supervisor logs, and the caller's.
TEST(ForegroundStatus, DetachedTheStatusesStayAsTheyAre)
{
    temp_dir dir;
    const auto result = harness::run_sentrel({"--log-events", "-o", dir / "out", "/nonexistent/command"});
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_TRUE(exited_with(harness::wait_for_detached_exit(result.detached), 1));
    EXPECT_NE(read_file(dir / "out").find("exited with status 1 "), std::string::npos) << read_file(dir / "out");
    const auto awaited = harness::run_sentrel({"--wait-start", "-o", dir / "out", "/nonexistent/command"});
    EXPECT_EQ(awaited.exit_code(), 1) << awaited.err;
    EXPECT_TRUE(exited_with(harness::wait_for_detached_exit(awaited.detached), 1));
}

// ---------------------------------------------------------------------------
// Options whose only meaning is to a supervisor put one in place, in the
// foreground and detached alike; --foreground alone still becomes the command.

TEST(SupervisionOptions, AnOptionOnlyASupervisorCanCarryOutPutsOneInPlace)
{
    struct option_case {
        std::vector<std::string> args;
        bool supervises;
    };
    const std::vector<option_case> cases = {
        {{}, false},
        {{"--env=A=1", "--limit=core=0", "--umask=022"}, false},
        {{"--stop-timeout=10"}, true},
        {{"--stop-signal=USR1"}, true},
        {{"--kill-mode=process"}, true},
        {{"--kill-mode=group"}, true},
        {{"--kill-mode=tree"}, true},
        {{"--log-events"}, true},
        {{"--backoff=5"}, true},
        {{"--stable=5"}, true},
        {{"--ok-status=0,3"}, true},
        {{"--fatal-status=3"}, true},
        {{"--ready-timeout=5"}, true},
        {{"--die-with-supervisor"}, true},
        {{"--die-with-supervisor=KILL"}, true},
        {{"--forward-signals"}, true},
        {{"--forward-signals=USR1"}, true},
        {{"--forward-signals=all"}, true},
    };
    for (const bool foreground : {true, false}) {
        for (const option_case& c : cases) {
            std::string shown = foreground ? " --foreground" : "";
            for (const auto& arg : c.args)
                shown += " " + arg;
            SCOPED_TRACE("sentrel" + shown);
            temp_dir dir;
            const std::string report = dir / "report";
            const std::vector<std::string> args =
                concat(concat(foreground ? std::vector<std::string>{"--foreground"} : std::vector<std::string>{}, c.args),
                       {probe_binary, "report:" + report, "pause"});
            process_guard guard;
            pid_t caller = -1;
            if (foreground) {
                caller = spawn(concat({sentrel_binary}, args));
                guard.add(caller);
            } else {
                const auto result = harness::run_sentrel(args);
                ASSERT_EQ(result.exit_code(), 0) << result.err;
                caller = result.pid;
            }
            const auto fields = harness::wait_for_report(report);
            ASSERT_FALSE(fields.empty()) << "the command never ran";
            const pid_t command = std::atoi(fields.at("pid").c_str());
            const pid_t parent = std::atoi(fields.at("ppid").c_str());
            guard.add(command);
            // The plain form's command is the caller's own process in the
            // foreground; detached, the caller's child, later the test's.
            const bool plain = foreground ? command == caller : parent == caller || parent == getpid();
            if (c.supervises) {
                if (plain) {
                    ADD_FAILURE() << "the command ran without a supervisor";
                    continue;
                }
                guard.add(parent);
                EXPECT_TRUE(exited_with(stop_and_wait(parent), foreground ? 0 : 1));
                EXPECT_TRUE(wait_until([&] { return !harness::process_exists(command); }));
            } else {
                EXPECT_TRUE(plain) << "a process stands between the caller and the command";
            }
        }
    }
}

// The container recipe supervises: orphans are reaped, SIGTERM stops the
// command's group, and the status tells of a stop that was obeyed.
TEST(SupervisionOptions, TheContainerRecipeReapsAndStops)
{
    temp_dir dir;
    const pid_t supervisor =
        spawn({sentrel_binary, "--foreground", "--kill-mode=group", "--stop-timeout=10", "--", probe_binary,
               "background:" + (dir / "member"), "orphan:200", "report:" + (dir / "report"), "pause"});
    process_guard guard({supervisor});
    const auto fields = harness::wait_for_report(dir / "report");
    ASSERT_FALSE(fields.empty());
    const pid_t command = std::atoi(fields.at("pid").c_str());
    guard.add(command);
    const pid_t member = harness::read_pid_file(dir / "member");
    guard.add(member);
    ASSERT_EQ(std::atoi(fields.at("ppid").c_str()), supervisor) << "the command runs without a supervisor";
    // The orphan came to the supervisor when its parent left, and was
    // reaped when it ended: only the command is left as its child.
    EXPECT_TRUE(wait_until([&] {
        const std::vector<pid_t> children = harness::children_of(supervisor);
        return children.size() == 1 && children[0] == command;
    })) << "children of the supervisor: " << harness::children_of(supervisor).size();
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(exited_with(wait_for_exit(supervisor), 0));
    EXPECT_FALSE(harness::process_exists(command));
    EXPECT_FALSE(harness::process_exists(member)) << "the command's group outlived the stop";
}

} // namespace
