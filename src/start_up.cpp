#include "start_up.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/detach.h"
#include "host/guarded_open.h"
#include "host/listen_socket.h"
#include "host/log_socket.h"
#include "host/pidfile.h"
#include "host/terminal.h"
#include "launch/child.h"
#include "launch/environment.h"
#include "options/options.h"
#include "supervise/end.h"
#include "supervise/hand_over.h"
#include "supervise/supervisor.h"

namespace {

// What a path names: the file itself when it exists, else the place where
// it would be created, its directory and its last name.
struct file_identity {
    bool exists = false;          // the file exists: device and inode are its own
    bool directory_known = false; // it does not, its directory does: device and inode are the directory's
    dev_t device = 0;
    ino_t inode = 0;
    const char* directory = nullptr; // the directory as written (into the path, or "."), of directory_length bytes
    std::size_t directory_length = 0;
    const char* name = nullptr;      // the last name, for a file that does not exist
};

void identify(const char* path, file_identity& identity)
{
    struct stat info;
    if (stat(path, &info) == 0) {
        identity.exists = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
        return;
    }
    const char* slash = std::strrchr(path, '/');
    identity.name = slash != nullptr ? slash + 1 : path;
    identity.directory = slash != nullptr ? path : ".";
    identity.directory_length = slash == nullptr || slash == path ? 1 : static_cast<std::size_t>(slash - path);
    // The directory is copied only as far as it goes, and to the heap when
    // long: every stack page start-up writes stays with the supervisor.
    char short_copy[256];
    char* copy = identity.directory_length < sizeof short_copy
                     ? short_copy
                     : static_cast<char*>(std::malloc(identity.directory_length + 1));
    if (copy == nullptr)
        return; // compared as written, as a directory that cannot be looked at
    std::memcpy(copy, identity.directory, identity.directory_length);
    copy[identity.directory_length] = '\0';
    // A directory that cannot be looked at makes both opens fail; comparing
    // it as written is then good enough.
    if (stat(copy, &info) == 0) {
        identity.directory_known = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
    }
    if (copy != short_copy)
        std::free(copy);
}

bool same_file(const file_identity& a, const file_identity& b)
{
    if (a.exists || b.exists)
        return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
    if (std::strcmp(a.name, b.name) != 0)
        return false;
    if (a.directory_known || b.directory_known)
        return a.directory_known && b.directory_known && a.device == b.device && a.inode == b.inode;
    return a.directory_length == b.directory_length &&
           std::memcmp(a.directory, b.directory, a.directory_length) == 0;
}

// A pidfile is truncated and at the end removed, so a typo that makes it the
// log or the other pidfile would destroy that file.
void refuse_one_file_for_two_roles(const sentrel_options& options)
{
    // Without two of them there is nothing to compare, and the identities
    // below would touch pages of stack an idle supervisor then keeps.
    const int named = (options.output_file != nullptr) + (options.child_pidfile != nullptr) +
                      (options.supervisor_pidfile != nullptr);
    if (named < 2)
        return;
    struct role {
        const char* option;
        const char* path;
        file_identity identity;
    };
    role roles[] = {
        {"-o", options.output_file, {}},
        {"-p", options.child_pidfile, {}},
        {"-P", options.supervisor_pidfile, {}},
    };
    for (role& r : roles)
        if (r.path != nullptr)
            identify(r.path, r.identity);
    for (std::size_t i = 0; i < std::size(roles); ++i) {
        for (std::size_t j = i + 1; j < std::size(roles); ++j) {
            if (roles[i].path != nullptr && roles[j].path != nullptr &&
                same_file(roles[i].identity, roles[j].identity))
                errx(1, "%s and %s name the same file", roles[i].option, roles[j].option);
        }
    }
    // Rotation renames the log to FILE.1 ... FILE.N over whatever has those
    // names: a pidfile there would be replaced by a log while its
    // supervisor runs, and the log truncated to a pid by the next start.
    if (options.output_file == nullptr || options.rotate_size == 0)
        return;
    for (int number = 1; number <= options.rotate_keep; ++number) {
        char rotated[PATH_MAX];
        const int length = std::snprintf(rotated, sizeof rotated, "%s.%d", options.output_file, number);
        if (length < 0 || length >= static_cast<int>(sizeof rotated))
            return; // no rotation can make a name this long
        file_identity identity;
        identify(rotated, identity);
        for (std::size_t i = 1; i < std::size(roles); ++i) { // the pidfiles
            if (roles[i].path != nullptr && same_file(roles[i].identity, identity))
                errx(1, "-o's rotated copy %s and %s name the same file", rotated, roles[i].option);
        }
    }
}

// An output file this start made, to be removed again if the start fails
// before detaching. directory_fd is -1 when there is none.
struct created_file {
    int directory_fd = -1;
    char name[NAME_MAX + 1] = {};
    dev_t device = 0;
    ino_t inode = 0;
};

void forget_created_output(created_file& created)
{
    if (created.directory_fd >= 0)
        (void)close(created.directory_fd); // it only served to find the file
    created.directory_fd = -1;
}

// Removes the output file if this start made it and it still stands under
// its name; keeps errno.
void discard_created_output(created_file& created)
{
    const int failure = errno;
    struct stat named;
    if (created.directory_fd >= 0 && fstatat(created.directory_fd, created.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == created.device && named.st_ino == created.inode) {
        // The start fails whatever; a file left behind is only untidy.
        (void)unlinkat(created.directory_fd, created.name, 0);
    }
    forget_created_output(created);
    errno = failure;
}

// An existing file is opened as it is; a missing one is created exclusively,
// so that the file removed after a failed start is known to be this start's.
// Whoever may write a directory on the way could have put a link there:
// every open is guarded.
int open_or_create(const sentrel_options& options, created_file& created)
{
    // A FIFO without a reader fails with ENXIO rather than waiting here.
    const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC;
    const mode_t mode = static_cast<mode_t>(options.output_file_mode);
    // Someone creating and removing the file as fast as we look, or a
    // symbolic link to a missing file, ends in an open that may create it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = guarded_open(AT_FDCWD, options.output_file, flags, 0);
        if (fd != -1 || errno != ENOENT)
            return fd;
        if (created.directory_fd == -1) {
            created.directory_fd = guarded_open_directory(AT_FDCWD, options.output_file, created.name);
            if (created.directory_fd == -1)
                return -1;
        }
        const int made = openat(created.directory_fd, created.name, flags | O_CREAT | O_EXCL, mode);
        if (made != -1) {
            struct stat info;
            if (fstat(made, &info) == -1) {
                const int failure = errno;
                (void)close(made);
                (void)unlinkat(created.directory_fd, created.name, 0);
                forget_created_output(created);
                errno = failure;
                return -1;
            }
            created.device = info.st_dev;
            created.inode = info.st_ino;
            return made;
        }
        if (errno != EEXIST)
            return -1;
    }
    forget_created_output(created);
    return guarded_open(AT_FDCWD, options.output_file, flags | O_CREAT, mode);
}

// What the caller learns when it ends the wait for a FIFO's reader; made
// before the wait, since the signal handler may only write it.
char interrupted_wait_line[128];
std::size_t interrupted_wait_length = 0;

void end_interrupted_wait(int)
{
    (void)!write(STDERR_FILENO, interrupted_wait_line, interrupted_wait_length); // the status says it all the same
    _exit(1);
}

// The output file is a FIFO without a reader: its open waits for one, as a
// shell's redirection does, so that a reader may start after the command.
// Whoever waits on the start can end that wait with SIGTERM or SIGINT (both
// kept blocked from the first moment otherwise; SIGINT not where the caller
// ignores or blocks it): with status 1, and nothing made yet that would have
// to be undone.
int wait_for_reader(const sentrel_options& options, const sigset_t& original_signal_mask)
{
    std::snprintf(interrupted_wait_line, sizeof interrupted_wait_line, "%s: open: %s\n",
                  program_invocation_short_name, std::strerror(EINTR));
    interrupted_wait_length = std::strlen(interrupted_wait_line);
    struct sigaction ends_the_wait {};
    ends_the_wait.sa_handler = end_interrupted_wait;
    sigfillset(&ends_the_wait.sa_mask);
    struct sigaction term_before {};
    struct sigaction int_before {};
    if (sigaction(SIGINT, nullptr, &int_before) == -1)
        err(1, "sigaction");
    const bool interrupt_ends_it = int_before.sa_handler != SIG_IGN && sigismember(&original_signal_mask, SIGINT) != 1;
    if (sigaction(SIGTERM, &ends_the_wait, &term_before) == -1 ||
        (interrupt_ends_it && sigaction(SIGINT, &ends_the_wait, nullptr) == -1))
        err(1, "sigaction");
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    if (interrupt_ends_it)
        sigaddset(&ending, SIGINT);
    sigset_t mask_before;
    // A signal that came before is taken at once.
    if (sigprocmask(SIG_UNBLOCK, &ending, &mask_before) == -1)
        err(1, "sigprocmask");
    const int fd = guarded_open(AT_FDCWD, options.output_file, O_WRONLY | O_APPEND, 0);
    const int failure = errno;
    if (sigprocmask(SIG_SETMASK, &mask_before, nullptr) == -1 || sigaction(SIGTERM, &term_before, nullptr) == -1 ||
        sigaction(SIGINT, &int_before, nullptr) == -1)
        err(1, "sigaction");
    errno = failure;
    return fd;
}

void open_output_file(const sentrel_options& options, hand_over& held, created_file& created)
{
    held.output_file_fd = open_or_create(options, created);
    // ENXIO also for a socket or block device, which the guarded open
    // refuses again without opening anything.
    if (held.output_file_fd == -1 && errno == ENXIO)
        held.output_file_fd = wait_for_reader(options, held.original_signal_mask);
    if (held.output_file_fd == -1) {
        forget_created_output(created);
        err(7, "open");
    }
}

bool is_relative(const char* path)
{
    return path[0] != '/';
}

// After -c the working directory is /, after --chdir it is another, yet a
// re-open on SIGHUP, a rotation and every later read of an env file must
// find a relative path where the caller meant it: keep the caller's
// directory.
void keep_start_directory(const sentrel_options& options, hand_over& held, created_file& created)
{
    if (options.keep_directory != 0 && options.working_directory == nullptr)
        return;
    const bool relative_output = options.output_file != nullptr && is_relative(options.output_file);
    bool relative_env_file = false;
    for (std::size_t i = 0; i < options.env_file_count; ++i)
        relative_env_file |= is_relative(options.env_files[i] + (options.env_files[i][0] == '-' ? 1 : 0));
    if (!relative_output && !relative_env_file)
        return;
    held.start_dir_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (held.start_dir_fd == -1) {
        discard_created_output(created);
        err(relative_output ? 7 : 1, "open");
    }
}

void open_pidfiles(const sentrel_options& options, hand_over& held, created_file& created)
{
    pid_t holder_pid;
    if (options.child_pidfile != nullptr) {
        held.child_pidfile_handle = pidfile_open(options.child_pidfile, 0600, &holder_pid);
        if (held.child_pidfile_handle == nullptr) {
            discard_created_output(created);
            if (errno == EEXIST)
                errx(3, "process already running, pid: %d", holder_pid);
            err(2, "pidfile ``%s''", options.child_pidfile);
        }
    }
    if (options.supervisor_pidfile != nullptr) {
        held.supervisor_pidfile_handle = pidfile_open(options.supervisor_pidfile, 0600, &holder_pid);
        if (held.supervisor_pidfile_handle == nullptr) {
            const int open_errno = errno;
            (void)pidfile_remove(held.child_pidfile_handle);
            held.child_pidfile_handle = nullptr;
            errno = open_errno;
            discard_created_output(created);
            if (errno == EEXIST)
                errx(3, "process already running, pid: %d", holder_pid);
            err(2, "ppidfile ``%s''", options.supervisor_pidfile);
        }
    }
}

// A start that fails once start-up holds something: the output file it
// made goes, and so does the rest, the pidfiles last; status 1.
[[noreturn]] void abandon_start(const sentrel_options& options, hand_over& held, created_file& created)
{
    discard_created_output(created);
    release_hand_over_and_exit(options, held);
}

// Who a unix socket's file is given to: the -u user and its group (or
// --group), looked up now, since the file is made now.
listen_file_access socket_file_access(const sentrel_options& options, hand_over& held, created_file& created)
{
    listen_file_access access;
    access.mode = options.listen_mode;
    bool unix_socket = false;
    for (std::size_t i = 0; i < options.listen_count; ++i)
        unix_socket |= options.listens[i].endpoint.kind == LISTEN_UNIX;
    if (!unix_socket || options.user == nullptr)
        return access;
    const passwd* user = getpwnam(options.user);
    if (user == nullptr) {
        warnx("unknown user: %s", options.user);
        abandon_start(options, held, created);
    }
    access.owner = user->pw_uid;
    access.group = user->pw_gid;
    if (options.group != nullptr) {
        const group* named = getgrnam(options.group);
        if (named == nullptr) {
            warnx("unknown group: %s", options.group);
            abandon_start(options, held, created);
        }
        access.group = named->gr_gid;
    }
    return access;
}

// The sockets of --listen, once made.
listen_socket listen_sockets[LISTEN_MAX];

// The sockets every run gets, after the pidfiles: a second instance fails
// on those (status 3) and never touches the first one's socket files.
void open_listen_sockets(const sentrel_options& options, hand_over& held, created_file& created)
{
    if (options.listen_count == 0)
        return;
    const listen_file_access access = socket_file_access(options, held, created);
    held.listen_sockets = listen_sockets;
    for (std::size_t i = 0; i < options.listen_count; ++i) {
        if (listen_socket_open(options.listens[i].endpoint, access, held.listen_sockets[i]) == -1) {
            warn("listen %s", options.listens[i].text);
            abandon_start(options, held, created);
        }
        held.listen_count = i + 1;
    }
}

// --chdir: last before the detach, once every relative path of sentrel's
// own has been opened (or kept: keep_start_directory).
void enter_working_directory(const sentrel_options& options, hand_over& held, created_file& created)
{
    if (options.working_directory != nullptr && chdir(options.working_directory) == -1) {
        warn("chdir %s", options.working_directory);
        abandon_start(options, held, created);
    }
}

// Saves the dispositions of SIGPIPE, SIGXFSZ and SIGCHLD that sentrel was
// started with, for the commands, then ignores SIGPIPE and SIGXFSZ and
// makes sure SIGCHLD is not ignored.
void take_signal_dispositions(hand_over& held)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // A reader that left our standard output or a FIFO given to -o, or an
    // output file at the caller's file size limit, must make writes fail
    // (EPIPE, EFBIG), not end the supervisor.
    if (sigaction(SIGPIPE, &ignore, &held.inherited_sigpipe) == -1 ||
        sigaction(SIGXFSZ, &ignore, &held.inherited_sigxfsz) == -1)
        err(1, "sigaction");
    // With SIGCHLD ignored the kernel reaps children itself and the
    // supervisor could never see its child end.
    if (sigaction(SIGCHLD, nullptr, &held.inherited_sigchld) == -1)
        err(1, "sigaction");
    if (held.inherited_sigchld.sa_handler == SIG_IGN) {
        struct sigaction deflt {};
        deflt.sa_handler = SIG_DFL;
        if (sigaction(SIGCHLD, &deflt, nullptr) == -1)
            err(1, "sigaction");
    }
}

[[noreturn]] void fail_to_detach(const sentrel_options& options, hand_over& held, created_file& created)
{
    discard_created_output(created);
    warn("daemon");
    release_hand_over_and_exit(options, held);
}

// What the command's process is handed in the plain form; report_fd is the
// waiting caller's connection, or -1.
launch_plan command_plan(const sentrel_options& options, const hand_over& held, int report_fd)
{
    launch_plan plan;
    // In the foreground this process is the command to its caller.
    plan.shell_exec_statuses = options.foreground;
    plan.signal_mask = &held.original_signal_mask;
    plan.env_file_entries = &held.env_file_entries;
    plan.child_pidfile = held.child_pidfile_handle;
    plan.report_fd = report_fd;
    plan.report_to_waiting_caller = report_fd >= 0;
    return plan;
}

// The plain form's command, started by detach_to_exec in a process that
// shares start-up's memory.
struct command_start {
    const sentrel_options* options;
    const hand_over* held;
};

void become_command(void* context, int report_fd)
{
    const command_start& start = *static_cast<const command_start*>(context);
    launch_command(*start.options, command_plan(*start.options, *start.held, report_fd));
}

// A supervisor in the foreground of a terminal hands the terminal to each
// child, as a shell hands it to a job: a command that reads it would
// otherwise be stopped at its first read. A terminal the supervisor does not
// hold (started in the background) is left alone.
void keep_terminal(hand_over& held)
{
    const int fd = open_controlling_terminal();
    if (fd == -1)
        return; // none, or none to be had: nothing to hand over
    if (in_foreground_group(fd) == 1) {
        held.terminal_fd = fd;
        return;
    }
    (void)close(fd); // only opened to ask
}

} // namespace

void start_up(const sentrel_options& options, const sigset_t& original_signal_mask)
{
    refuse_one_file_for_two_roles(options);

    hand_over held;
    held.original_signal_mask = original_signal_mask;
    // Read here with the caller's rights, before anything is created, so a
    // bad file reaches the caller; the plain form uses what was read, the
    // supervisor reads them again before each restart.
    if (!read_env_files(options, -1, false, held.env_file_entries))
        std::exit(1);

    created_file created;
    if (options.output_file != nullptr)
        open_output_file(options, held, created);
    keep_start_directory(options, held, created);

    if (options.send_to_syslog && log_open(options.syslog_tag, options.syslog_facility) == -1) {
        discard_created_output(created);
        err(1, "socket");
    }

    open_pidfiles(options, held, created);
    open_listen_sockets(options, held, created);
    enter_working_directory(options, held, created);

    if (options.foreground) {
        // Nobody waits to be let go: this process is what the caller (a
        // service manager, a container runtime) started and watches.
        if (stay_attached(options.keep_directory, options.keep_stdio) == -1)
            fail_to_detach(options, held, created);
    } else if (!options.supervised && launch_fits_shared_memory(options, command_plan(options, held, -1))) {
        // The caller exits inside once the command was executed or failed
        // to be; back here only when the detach itself failed.
        command_start start{&options, &held};
        (void)detach_to_exec(options.keep_directory, options.keep_stdio, &held.original_signal_mask,
                             options.wait_start_secs > 0 ? options.wait_start_secs : 0, options.title,
                             options.wait_start_secs >= 0, become_command, &start);
        fail_to_detach(options, held, created);
    } else if (detach(options.keep_directory, options.keep_stdio, &held.caller_report_fd, &held.original_signal_mask,
                      !options.supervised && options.wait_start_secs > 0 ? options.wait_start_secs : 0,
                      options.title) == -1) {
        // The caller exits inside, once this process (and, supervised, the
        // first child) has written its pidfile and executed the command or
        // failed to.
        fail_to_detach(options, held, created);
    }
    forget_created_output(created);

    // A caller waiting for the start learns of a failure from the command's
    // process; the exec lets it go.
    if (!options.supervised)
        launch_command(options, command_plan(options, held, options.wait_start_secs >= 0 ? held.caller_report_fd : -1));

    if (options.foreground)
        keep_terminal(held);
    // Best effort: a supervisor without its pidfile still supervises.
    (void)pidfile_write(held.supervisor_pidfile_handle);
    take_signal_dispositions(held);
    supervise(options, held);
}
