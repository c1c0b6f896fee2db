// Client modes: one invocation that talks to a running supervisor through
// its pidfiles and exits. The lock on a pidfile, not the id written in it,
// tells a live supervisor from a file left behind; nothing here creates,
// changes or locks a pidfile, so a supervisor starting at the same moment
// never finds its pidfile held by us.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/file_lock.h"
#include "host/process_control.h"
#include "client/client.h"
#include "client/status_details.h"
#include "options/options.h"

namespace {

constexpr int default_stop_wait_secs = 60;

// How long a freshly locked pidfile may take to name its holder: the holder
// writes its id right after taking the lock (and the starting caller does
// not return before that), so this is only ever reached under a foreign lock.
constexpr int holder_wait_tries = 100;
constexpr long holder_wait_step_ns = 10'000'000;

// Between the supervisor's end and the release of its lock only a child
// between fork and exec can hold the open file; it lets go within moments.
constexpr long release_check_step_ns = 10'000'000;

// Exit statuses of --status, the ones init scripts' status actions use.
constexpr int status_running = 0;
constexpr int status_stale = 1;
constexpr int status_absent = 3;
constexpr int status_unknown = 4;

struct pidfile_view {
    const char* path;
    int fd;            // open read-only, -1 when the file does not exist
    dev_t device;      // identity of the open file, as stat gives it
    ino_t inode;
    lock_identity lock; // and as the lock records name it
};

enum holder_kind {
    HOLDER_ABSENT,   // no file at the path
    HOLDER_STALE,    // the file exists, nobody holds its lock
    HOLDER_NAMED,    // the process the file names holds the lock
    HOLDER_UNCHECKED, // the lock is held and the file names pid, but we may not look at pid's descriptors
    HOLDER_FOREIGN,  // the lock is held, but not by the process the file names
    HOLDER_UNKNOWN,  // the file names pid, we may not look at its descriptors, and the lock table may not show its lock
};

struct holder {
    holder_kind kind;
    pid_t pid; // the id in the file; 0 when it names none
};

void pause_briefly(long nanoseconds)
{
    const timespec step{0, nanoseconds};
    // An interrupted pause only shortens one step of a bounded wait.
    (void)nanosleep(&step, nullptr);
}

// Opens path for reading only: never creates it, and a symbolic link is not
// followed, since no supervisor makes its pidfile one.
pidfile_view open_pidfile(const char* path)
{
    pidfile_view view{path, -1, 0, 0, {}};
    view.fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (view.fd == -1) {
        if (errno == ENOENT)
            return view;
        err(2, "pidfile ``%s''", path);
    }
    struct stat info;
    if (fstat(view.fd, &info) == -1)
        err(2, "pidfile ``%s''", path);
    if (!S_ISREG(info.st_mode))
        errx(2, "pidfile ``%s'': not a regular file", path);
    view.device = info.st_dev;
    view.inode = info.st_ino;
    if (lock_identity_of(view.fd, &view.lock) == -1)
        err(1, "cannot read the lock identity of ``%s''", path);
    return view;
}

// The id the file names: a positive decimal number and a newline, as the
// supervisor writes it; 0 for anything else (empty between runs, or not
// written yet).
pid_t named_pid(const pidfile_view& view)
{
    char text[32];
    const ssize_t length = pread(view.fd, text, sizeof text - 1, 0);
    if (length == -1)
        err(2, "pidfile ``%s''", view.path);
    text[length] = '\0';
    char* end;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\n' || value <= 0 || value > 0x7fffffff)
        return 0;
    return static_cast<pid_t>(value);
}

bool lock_held(const pidfile_view& view)
{
    const int held = file_lock_held(view.lock);
    if (held == -1)
        err(1, "cannot read the lock table");
    return held == 1;
}

// Whether a lock that the lock table does not show is free: only where the
// table shows every lock.
bool table_shows_every_lock()
{
    // Looked at once. Not a static initialised by the call: its guard would
    // link the C++ runtime's exception support into the binary, with an
    // allocation of its own at every start.
    static int complete = -1;
    if (complete == -1)
        complete = lock_table_complete() == 1 ? 1 : 0;
    return complete == 1;
}

// Whether the path still names the file that was opened: a supervisor that
// ends removes its pidfile before it releases the lock.
bool still_named(const pidfile_view& view)
{
    struct stat info;
    return lstat(view.path, &info) == 0 && info.st_dev == view.device && info.st_ino == view.inode;
}

// Who holds the pidfile. A lock just taken may not name its holder yet, and
// a lock of a moment (someone testing the file) passes: both are waited out
// for a bounded time before the lock counts as foreign.
holder find_holder(const pidfile_view& view)
{
    if (view.fd == -1)
        return {HOLDER_ABSENT, 0};
    pid_t pid = 0;
    for (int attempt = 0; attempt < holder_wait_tries; ++attempt) {
        pid = named_pid(view);
        const bool held = lock_held(view);
        bool unchecked = false;
        if (pid > 0) {
            const int holds = file_lock_held_by(pid, view.device, view.inode);
            if (holds == 1)
                return {HOLDER_NAMED, pid};
            if (holds == -1) {
                if (errno != EACCES && errno != EPERM)
                    err(1, "cannot check the lock holder, pid %d", pid);
                if (held)
                    return {HOLDER_UNCHECKED, pid};
                unchecked = true;
            }
        }
        // A process that we may not look at and that the file names may
        // hold a lock the table leaves out; one that holds nothing, or is
        // gone, leaves the file stale, whoever else the table hides.
        if (!held && unchecked && !table_shows_every_lock())
            return {HOLDER_UNKNOWN, pid};
        if (!held)
            return {still_named(view) ? HOLDER_STALE : HOLDER_ABSENT, pid};
        pause_briefly(holder_wait_step_ns);
    }
    return {HOLDER_FOREIGN, pid};
}

[[noreturn]] void cannot_tell(const holder& found)
{
    errx(status_unknown,
         "cannot tell whether supervisor pid %d is running: its descriptors are not ours to see, and the lock "
         "table of this PID namespace may leave its lock out",
         found.pid);
}

[[noreturn]] void refuse_foreign(const pidfile_view& view, const holder& found)
{
    if (found.pid == 0)
        errx(1, "pidfile ``%s'' is locked but names no process", view.path);
    errx(1, "pidfile ``%s'' is locked, but not by pid %d", view.path, found.pid);
}

// The supervisor that holds view, for the modes that send signals: a holder
// that cannot be verified is refused, since a wrong guess would signal a
// stranger.
pid_t verified_supervisor(const pidfile_view& view, const holder& found)
{
    switch (found.kind) {
    case HOLDER_NAMED:
        return found.pid;
    case HOLDER_UNCHECKED:
        errno = EACCES;
        err(1, "cannot check the lock holder, pid %d", found.pid);
    case HOLDER_FOREIGN:
        refuse_foreign(view, found);
    case HOLDER_UNKNOWN:
        cannot_tell(found);
    case HOLDER_ABSENT:
    case HOLDER_STALE:
        break;
    }
    return 0;
}

// The state of the child pidfile of supervisor, as the end of the status line.
const char* child_state(const char* path, pid_t supervisor, pid_t* child)
{
    const pidfile_view view = open_pidfile(path);
    if (view.fd == -1)
        return "child pidfile absent";
    const pid_t pid = named_pid(view);
    int holds = file_lock_held_by(supervisor, view.device, view.inode);
    // Without the right to look, a lock held by someone and a child of the
    // supervisor still say enough for a report.
    if (holds == -1)
        holds = lock_held(view) ? 1 : 0;
    const bool its_child = pid > 0 && parent_of(pid) == supervisor;
    // Read-only; its close has nothing to report.
    (void)close(view.fd);
    if (holds != 1)
        return "child pidfile not held";
    if (!its_child)
        return "no child running";
    *child = pid;
    return nullptr;
}

void print_line(const char* line)
{
    // The exit status carries the answer even if the line cannot be written.
    if (std::fputs(line, stdout) == EOF || std::fflush(stdout) == EOF)
        warn("write");
}

// A supervisor that does not run, as a line or as JSON.
[[noreturn]] void report_not_running(const sentrel_options& options, bool stale_pidfile)
{
    char text[64];
    if (options.status_json)
        (void)format_not_running_json(stale_pidfile, text, sizeof text);
    else
        std::snprintf(text, sizeof text, "not running%s\n", stale_pidfile ? ", stale pidfile" : "");
    print_line(text);
    std::exit(stale_pidfile ? status_stale : status_absent);
}

[[noreturn]] void report_status(const sentrel_options& options)
{
    const pidfile_view view = open_pidfile(options.supervisor_pidfile);
    const holder found = find_holder(view);
    switch (found.kind) {
    case HOLDER_ABSENT:
        report_not_running(options, false);
    case HOLDER_STALE:
        report_not_running(options, true);
    case HOLDER_FOREIGN:
        refuse_foreign(view, found);
    case HOLDER_UNKNOWN:
        cannot_tell(found);
    case HOLDER_NAMED:
    case HOLDER_UNCHECKED:
        break;
    }
    status_view shown;
    shown.supervisor = found.pid;
    // The record is read only from the verified holder; one we may not
    // look for leaves the report as it always was.
    if (found.kind == HOLDER_NAMED && read_status_details(found.pid, view.device, view.inode, shown.details) == -1)
        shown.details = status_details{};
    if (options.child_pidfile != nullptr) {
        shown.child_missing = child_state(options.child_pidfile, found.pid, &shown.child);
    } else if (shown.details.known) {
        shown.child = shown.details.child;
        if (shown.child == 0)
            shown.child_missing = "no child running";
    }
    if (shown.details.known && shown.child > 0)
        shown.child_age_ns = process_age_ns(shown.child);
    char text[512];
    if (options.status_json)
        (void)format_status_json(shown, text, sizeof text);
    else
        (void)format_status_line(shown, text, sizeof text);
    print_line(text);
    std::exit(status_running);
}

long long monotonic_ms()
{
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) == -1)
        err(1, "clock_gettime");
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Waits until the supervisor of handle has ended and the lock of view is
// released, or deadline_ms (monotonic) passes; true once both hold. The
// handle turns readable when the supervisor has ended, and its descriptors
// are closed by then; the lock is checked all the same, since only its
// release proves the pidfile free. A supervisor that still runs is never
// taken for ended, whatever the lock table shows: where it leaves locks
// out, it shows none of a running supervisor that detached.
bool wait_for_release(const pidfile_view& view, int handle, long long deadline_ms)
{
    for (;;) {
        const long long left = deadline_ms - monotonic_ms();
        if (handle != -1) {
            const int ended = pidfd_wait_exit(handle, static_cast<int>(std::clamp(left, 0LL, 86'400'000LL)));
            if (ended == -1)
                err(1, "poll");
            if (ended == 1) {
                // Nothing more to learn from it; its close has nothing to report.
                (void)close(handle);
                handle = -1;
            }
        }
        if (handle == -1 && !lock_held(view))
            return true;
        if (deadline_ms - monotonic_ms() <= 0)
            return false;
        if (handle == -1)
            pause_briefly(release_check_step_ns);
    }
}

// Sends SIGTERM to the supervisor that holds view and sets *supervisor to
// its pid. Returns a handle on it to wait on, or -1 when no supervisor holds
// view (any more).
int send_stop(const pidfile_view& view, pid_t* supervisor)
{
    for (int attempt = 0; attempt < holder_wait_tries; ++attempt) {
        const holder found = find_holder(view);
        if (found.kind == HOLDER_ABSENT || found.kind == HOLDER_STALE)
            return -1;
        *supervisor = verified_supervisor(view, found);
        // The handle pins the process; the lock checked again after taking
        // it proves that the handle names the holder and not a process that
        // was given the holder's pid after it ended.
        const int handle = pidfd_of(*supervisor);
        if (handle == -1 && errno != ESRCH)
            err(1, "pidfd_open");
        if (handle != -1 && file_lock_held_by(*supervisor, view.device, view.inode) == 1) {
            if (pidfd_signal(handle, SIGTERM) == 0)
                return handle;
            if (errno != ESRCH)
                err(1, "kill");
        }
        // The holder ended while we looked: look again.
        if (handle != -1)
            (void)close(handle); // never used; its close has nothing to report
    }
    errx(1, "pidfile ``%s'' keeps changing holders", view.path);
}

[[noreturn]] void stop_supervisor(const sentrel_options& options)
{
    const int wait_secs = options.stop_wait_secs != 0 ? options.stop_wait_secs : default_stop_wait_secs;
    const long long deadline_ms = monotonic_ms() + wait_secs * 1000LL;
    const pidfile_view view = open_pidfile(options.supervisor_pidfile);
    pid_t supervisor = 0;
    const int handle = send_stop(view, &supervisor);
    // A stopped service is stopped; a file left behind stays as it is.
    if (handle == -1)
        std::exit(0);
    if (!wait_for_release(view, handle, deadline_ms))
        errx(1, "supervisor pid %d still running after %d second%s", supervisor, wait_secs,
             wait_secs == 1 ? "" : "s");
    std::exit(0);
}

[[noreturn]] void signal_child(const sentrel_options& options)
{
    const pidfile_view supervisor_view = open_pidfile(options.supervisor_pidfile);
    const holder found = find_holder(supervisor_view);
    if (found.kind == HOLDER_ABSENT || found.kind == HOLDER_STALE)
        errx(1, "pidfile ``%s'' is not held by a running supervisor", options.supervisor_pidfile);
    const pid_t supervisor = verified_supervisor(supervisor_view, found);

    const pidfile_view child_view = open_pidfile(options.child_pidfile);
    if (child_view.fd == -1)
        errx(1, "pidfile ``%s'' does not exist", options.child_pidfile);
    const pid_t child = named_pid(child_view);
    const int handle = child > 0 ? pidfd_of(child) : -1;
    if (handle == -1 && child > 0 && errno != ESRCH)
        err(1, "pidfd_open");

    // Every check after the handle exists, so each one is about the process
    // the handle names: the supervisor still holds both pidfiles and the
    // child is still its child.
    const int holds_own = file_lock_held_by(supervisor, supervisor_view.device, supervisor_view.inode);
    const int holds_child = file_lock_held_by(supervisor, child_view.device, child_view.inode);
    if (holds_own == -1 || holds_child == -1)
        err(1, "cannot check the lock holder, pid %d", supervisor);
    if (holds_own != 1)
        errx(1, "pidfile ``%s'' is not held by a running supervisor", options.supervisor_pidfile);
    if (holds_child != 1)
        errx(1, "pidfile ``%s'' is not held by supervisor pid %d", options.child_pidfile, supervisor);
    if (child == 0)
        errx(1, "pidfile ``%s'' names no child: none runs now", options.child_pidfile);
    if (handle == -1 || parent_of(child) == -1)
        errx(1, "child pid %d is gone", child);
    if (parent_of(child) != supervisor)
        errx(1, "pid %d is not a child of supervisor pid %d", child, supervisor);
    if (pidfd_signal(handle, options.client_signal) == -1) {
        if (errno == ESRCH)
            errx(1, "child pid %d ended before the signal reached it", child);
        err(1, "kill");
    }
    std::exit(0);
}

} // namespace

void run_client(const sentrel_options& options)
{
    // A client is an ordinary short-lived command: SIGHUP and SIGTERM end it
    // like any other, whatever start-up arranged for a supervisor.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGHUP);
    sigaddset(&stop_signals, SIGTERM);
    if (signal(SIGHUP, SIG_DFL) == SIG_ERR || signal(SIGTERM, SIG_DFL) == SIG_ERR ||
        sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr) == -1)
        err(1, "signal");
    switch (options.client) {
    case CLIENT_STATUS:
        report_status(options);
    case CLIENT_STOP:
        stop_supervisor(options);
    case CLIENT_SIGNAL:
        signal_child(options);
    case CLIENT_NONE:
        break;
    }
    std::abort();
}
