// The host's job-control primitives on a pseudo-terminal of the test's own:
// a forked copy of the test leads a new session with the terminal as its
// controlling terminal and runs each check as a job in a process group of
// its own, as a job-control shell runs a job; it reports how the job
// stopped and continues it, so a stop shows up instead of hanging.
#include "harness.h"
#include "host/terminal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A failed check in a forked process: what failed on standard error (the
// test's capture), and the status the check returns.
#define CHECK(condition)                                                                              \
    do {                                                                                              \
        if (!(condition)) {                                                                           \
            std::fprintf(stderr, "line %d: %s failed (errno %s)\n", __LINE__, #condition,             \
                         std::strerror(errno));                                                       \
            return 1;                                                                                 \
        }                                                                                             \
    } while (0)

// The master side of a fresh pseudo-terminal and its slave's name.
struct pseudo_terminal {
    int master = -1;
    std::string slave;
    pseudo_terminal()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master != -1 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = ptsname(master);
    }
    ~pseudo_terminal()
    {
        if (master != -1)
            close(master);
    }
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;
};

// In a forked copy of the test: a new session whose controlling terminal
// is slave. The terminal's descriptor, or -1.
int lead_session_on(const std::string& slave)
{
    if (setsid() == -1)
        return -1;
    const int terminal = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal == -1 || ioctl(terminal, TIOCSCTTY, 0) == -1)
        return -1;
    return terminal;
}

// The shell's side: job runs in a child in a group of its own that holds
// the terminal; every stop of it is written to standard output as
// "stopped N" and answered with SIGCONT; one that keeps stopping (a third
// time) is killed. The job's exit status, or 100 plus the signal that
// killed it.
int run_job(int terminal, const std::function<int(int terminal)>& job)
{
    int go[2];
    if (pipe2(go, O_CLOEXEC) == -1)
        return 90;
    const pid_t child = fork();
    if (child == -1)
        return 91;
    if (child == 0) {
        (void)setpgid(0, 0);
        char byte;
        close(go[1]);
        // Runs once it holds the terminal.
        if (read(go[0], &byte, 1) != 1)
            _exit(92);
        std::fflush(nullptr);
        const int result = job(terminal);
        std::fflush(nullptr);
        _exit(result);
    }
    close(go[0]);
    // The shell leads the foreground group, so this sends it nothing.
    if ((setpgid(child, child) == -1 && errno != EACCES) || tcsetpgrp(terminal, child) == -1)
        return 93;
    if (write(go[1], "", 1) != 1)
        return 94;
    close(go[1]);
    for (int stops = 0;;) {
        int status;
        if (waitpid(child, &status, WUNTRACED) == -1) {
            if (errno == EINTR)
                continue;
            return 95;
        }
        if (WIFSTOPPED(status)) {
            std::printf("stopped %d\n", WSTOPSIG(status));
            std::fflush(stdout);
            kill(child, ++stops < 3 ? SIGCONT : SIGKILL);
            continue;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
}

// Runs job as a job of a shell on a new pseudo-terminal.
harness::program_result run_as_terminal_job(const std::function<int(int terminal)>& job)
{
    pseudo_terminal pty;
    if (pty.slave.empty()) {
        harness::program_result failed;
        failed.err = std::string("no pseudo-terminal: ") + std::strerror(errno);
        return failed;
    }
    return harness::run_in_fork([&] {
        const int terminal = lead_session_on(pty.slave);
        if (terminal == -1) {
            std::perror("session");
            return 89;
        }
        return run_job(terminal, job);
    });
}

// A process of a group of its own in the caller's session, waiting to be
// ended; -1 if it could not be made.
pid_t start_group_member()
{
    const pid_t pid = fork();
    if (pid == 0) {
        (void)setpgid(0, 0);
        for (;;)
            pause();
    }
    if (pid > 0)
        (void)setpgid(pid, pid);
    return pid;
}

bool blocked(int signal_number)
{
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal_number) == 1;
}

bool pending(int signal_number)
{
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, signal_number) == 1;
}

TEST(Terminal, TheControllingTerminalIsFoundWhateverTheStandardStreamsAre)
{
    const auto found = run_as_terminal_job([](int terminal) {
        // The standard streams are the test's capture files, not the terminal.
        CHECK(isatty(STDIN_FILENO) == 0);
        const int fd = open_controlling_terminal();
        CHECK(fd >= 0);
        CHECK((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
        CHECK(tcgetpgrp(fd) == tcgetpgrp(terminal));
        CHECK(in_foreground_group(fd) == 1);
        close(fd);
        return 0;
    });
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(found.out, "");

    // A process of a session without a terminal has none to open.
    const auto none = harness::run_in_fork([] {
        CHECK(setsid() != -1);
        errno = 0;
        CHECK(open_controlling_terminal() == -1);
        CHECK(errno == ENXIO);
        return 0;
    });
    EXPECT_EQ(none.exit_code, 0) << none.err;
}

// Given away from the background, taken back from the background: neither
// call stops the job, though SIGTTOU is neither ignored nor blocked.
TEST(Terminal, TheTerminalIsGivenToAGroupAndTakenBackWithoutAStop)
{
    const auto result = run_as_terminal_job([](int terminal) {
        CHECK(!blocked(SIGTTOU));
        const pid_t member = start_group_member();
        CHECK(member > 0);
        const int given = give_terminal(terminal, member);
        const pid_t holder = tcgetpgrp(terminal);
        const int outside = in_foreground_group(terminal);
        const int taken = take_terminal(terminal);
        const int inside = in_foreground_group(terminal);
        harness::kill_and_reap(member);
        CHECK(given == 0);
        CHECK(holder == member);
        CHECK(outside == 0);
        CHECK(taken == 0);
        CHECK(inside == 1);
        CHECK(!blocked(SIGTTOU));
        return 0;
    });
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "") << "the job was stopped";
}

// Taken back only from the group it was given to: whoever has it since
// (another job of the shell) keeps it.
TEST(Terminal, TheTerminalIsTakenBackOnlyFromTheGroupThatHasIt)
{
    const auto result = run_as_terminal_job([](int terminal) {
        const pid_t member = start_group_member();
        const pid_t other = start_group_member();
        CHECK(member > 0 && other > 0);
        const int given = give_terminal(terminal, member);
        const int not_held = take_terminal_from(terminal, other);
        const pid_t holder = tcgetpgrp(terminal);
        const int held = take_terminal_from(terminal, member);
        const int inside = in_foreground_group(terminal);
        const int again = take_terminal_from(terminal, member);
        harness::kill_and_reap(member);
        harness::kill_and_reap(other);
        CHECK(given == 0);
        CHECK(not_held == 0);
        CHECK(holder == member);
        CHECK(held == 1);
        CHECK(inside == 1);
        CHECK(again == 0);
        return 0;
    });
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "") << "the job was stopped";
}

TEST(Terminal, ASigttouPendingForTheCallerOutlivesTheHandOver)
{
    const auto result = run_as_terminal_job([](int terminal) {
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        CHECK(sigprocmask(SIG_BLOCK, &ttou, nullptr) == 0);
        CHECK(kill(getpid(), SIGTTOU) == 0);
        const pid_t member = start_group_member();
        CHECK(member > 0);
        const int given = give_terminal(terminal, member);
        const int taken = take_terminal(terminal);
        harness::kill_and_reap(member);
        CHECK(given == 0);
        CHECK(taken == 0);
        CHECK(blocked(SIGTTOU));
        CHECK(pending(SIGTTOU));
        return 0;
    });
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(Terminal, AGroupGoneOrOfAnotherSessionCannotHaveTheTerminal)
{
    const pid_t outsider = start_group_member(); // of the test's session
    ASSERT_GT(outsider, 0);
    const auto result = run_as_terminal_job([outsider](int terminal) {
        errno = 0;
        CHECK(give_terminal(terminal, outsider) == -1);
        CHECK(errno == EPERM);
        const pid_t member = start_group_member();
        CHECK(member > 0);
        harness::kill_and_reap(member);
        errno = 0;
        CHECK(give_terminal(terminal, member) == -1);
        CHECK(errno == ESRCH);
        CHECK(in_foreground_group(terminal) == 1);
        return 0;
    });
    harness::kill_and_reap(outsider);
    EXPECT_EQ(result.exit_code, 0) << result.err;

    // A descriptor that is not a terminal.
    const int null_device = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_device, 0);
    errno = 0;
    EXPECT_EQ(in_foreground_group(null_device), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(null_device);
}

struct stop_case {
    const char* name;
    int signal_number;
    bool caught_and_blocked; // the caller has a handler for it and blocks it, as a watcher would
    bool continue_blocked;   // the caller blocks SIGCONT, as a watcher would
};

void count_signal(int) {}

// The shell sees the job stopped by the very signal, however the job had
// the signal set up, and finds its set-up as it was once continued.
TEST(Terminal, AJobStopsItselfByTheSignalItNamesAndGoesOnOnceContinued)
{
    const stop_case cases[] = {
        {"SIGTSTP", SIGTSTP, false, false},
        {"SIGTTIN, caught and blocked", SIGTTIN, true, false},
        {"SIGTTOU, SIGCONT blocked", SIGTTOU, false, true},
        {"SIGTSTP, caught and blocked, SIGCONT blocked", SIGTSTP, true, true},
        {"SIGSTOP", SIGSTOP, false, false},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run_as_terminal_job([&c](int) {
            sigset_t set;
            sigemptyset(&set);
            if (c.caught_and_blocked) {
                struct sigaction handler {};
                handler.sa_handler = count_signal;
                CHECK(sigaction(c.signal_number, &handler, nullptr) == 0);
                sigaddset(&set, c.signal_number);
            }
            if (c.continue_blocked)
                sigaddset(&set, SIGCONT);
            CHECK(sigprocmask(SIG_BLOCK, &set, nullptr) == 0);
            CHECK(stop_self(c.signal_number) == 1);
            if (c.signal_number != SIGSTOP) {
                struct sigaction now {};
                CHECK(sigaction(c.signal_number, nullptr, &now) == 0);
                CHECK(now.sa_handler == (c.caught_and_blocked ? count_signal : SIG_DFL));
                CHECK(blocked(c.signal_number) == c.caught_and_blocked);
                CHECK(!pending(c.signal_number));
            }
            CHECK(blocked(SIGCONT) == c.continue_blocked);
            // The continuing SIGCONT is the caller's to see where it blocks it.
            CHECK(pending(SIGCONT) == c.continue_blocked);
            return 0;
        });
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, "stopped " + std::to_string(c.signal_number) + "\n");
    }
}

// A stop signal pending already is the one stop, not a second one later.
TEST(Terminal, APendingStopSignalIsTakenUpByTheStop)
{
    const auto result = run_as_terminal_job([](int) {
        sigset_t tstp;
        sigemptyset(&tstp);
        sigaddset(&tstp, SIGTSTP);
        CHECK(sigprocmask(SIG_BLOCK, &tstp, nullptr) == 0);
        CHECK(kill(getpid(), SIGTSTP) == 0);
        CHECK(stop_self(SIGTSTP) == 1);
        CHECK(!pending(SIGTSTP));
        return 0;
    });
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "stopped 20\n");
}

// Nobody could continue a process of an orphaned group: the kernel does not
// stop it, and the call says so.
TEST(Terminal, AProcessOfAnOrphanedGroupIsNotStopped)
{
    const auto result = harness::run_in_fork([] {
        // A session leader whose parent is of another session: its group
        // is orphaned.
        CHECK(setsid() != -1);
        CHECK(stop_self(SIGTSTP) == 0);
        CHECK(!pending(SIGTSTP));
        CHECK(!blocked(SIGTSTP));
        return 0;
    });
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// Run from a terminal (ctest in a developer's shell), what the harness
// starts must not have that terminal: a sentrel in the foreground would
// hand it to its command, which could then read what is typed there.
TEST(Terminal, WhatTheHarnessStartsHasNoControllingTerminal)
{
    harness::temp_dir dir;
    const auto result = run_as_terminal_job([&dir](int) {
        const int own = open_controlling_terminal();
        CHECK(own >= 0);
        close(own);
        const std::string probe = harness::probe_binary;
        const auto plain = harness::run_sentrel({"--foreground", probe, "report:" + (dir / "plain")});
        CHECK(plain.exit_code() == 0);
        const pid_t supervised =
            harness::spawn({harness::sentrel_binary, "--foreground", "-o", dir / "out", probe, "report:" + (dir / "supervised")});
        CHECK(harness::exited_with(harness::wait_for_exit(supervised), 0));
        const auto program = harness::run_program({probe, "report:" + (dir / "program")});
        CHECK(program.exit_code == 0);
        return 0;
    });
    ASSERT_EQ(result.exit_code, 0) << result.err;
    for (const char* name : {"plain", "supervised", "program"}) {
        SCOPED_TRACE(name);
        const auto fields = harness::wait_for_report(dir / name);
        ASSERT_FALSE(fields.empty());
        EXPECT_EQ(fields.at("terminal"), "no");
    }
}

TEST(Terminal, OnlyStopSignalsStopAProcess)
{
    for (const int number : {SIGUSR1, SIGCONT, SIGTERM, 0, 99}) {
        SCOPED_TRACE(number);
        errno = 0;
        EXPECT_EQ(stop_self(number), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

} // namespace
