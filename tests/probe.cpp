// The command that end-to-end tests run under sentrel. Its arguments are
// steps, done in order:
//   report:FILE      write what the process sees (ids, whether it has a
//                    controlling terminal, directory, streams, descriptors,
//                    signal mask and dispositions, user, OOM score, umask,
//                    niceness, and each line of /proc/self/limits as
//                    "limit.NAME=SOFT HARD")
//   environ:FILE     write the whole environment, one NAME=VALUE per line
//                    (newlines in values as \n, backslashes as \\)
//   out:TEXT         TEXT and a newline on standard output (C escapes: \n \t \0 \\ \xHH)
//   outraw:TEXT      TEXT on standard output, no newline added
//   err:TEXT         TEXT and a newline on standard error
//   repeat:N:TEXT    N lines "TEXT <i>" on standard output, one write each
//   bytes:N:C        N bytes C (no newline) on standard output
//   fill:N:C         N bytes C (no newline), written in 64 KiB blocks
//   random:N:SEED    N pseudo-random bytes (xorshift64 from SEED, the low
//                    byte of each step), written in blocks of varying size
//   regain-root:FILE try to take back root ids and groups; one line
//                    "CALL=ok" or "CALL=ERRNO" per attempt goes to FILE
//   ignore:SIG       ignore signal number SIG
//   kill-group:SIG   send signal number SIG to the probe's process group
//   trap-term:FILE   on SIGTERM append "TERM\n" to FILE and carry on
//   trap:SIG:FILE    on signal number SIG append "SIG\n" to FILE and carry on;
//                    signals wait while a trap writes, so the lines come in
//                    the order the signals were taken
//   exit-on-term:TEXT on SIGTERM write TEXT and a newline to standard output, exit 0
//   touch:FILE       create FILE (tells a test a point was reached)
//   move:FROM:TO     rename FROM to TO
//   link:TARGET:NAME put a symbolic link to TARGET in NAME's place, in one
//                    rename (what a command can do in a directory it may write)
//   stamp:FILE       append "PID NS" and a newline to FILE, NS the monotonic
//                    clock in nanoseconds (when each run got here)
//   realtime:FILE    append the wall clock in nanoseconds since the epoch and
//                    a newline to FILE
//   drained:FD       wait until the pipe on descriptor FD holds no unread
//                    bytes (its reader has taken them), at most 20 s
//   wait-file:FILE   wait until FILE exists (a test lets the probe go on)
//   background:FILE  fork a process that keeps the standard streams open and
//                    sleeps; its pid goes to FILE
//   session:FILE     fork a process that starts a session of its own (so it
//                    leaves the probe's group) and sleeps; its pid goes to FILE
//   middle:FILE      fork a process that stays in the probe's group and ends
//                    on SIGTERM, with a child of its own that starts a
//                    session and sleeps; that child's pid is appended to FILE
//   headless:FILE    fork a process that ends its main thread while a second
//                    thread waits for signals; its pid goes to FILE once the
//                    main thread has ended (it shows as a zombie, yet runs)
//   headless-session:FILE the same, the process in a session of its own
//   end-main         end the probe's main thread; a second thread does the
//                    steps after this one
//   orphan:MS        leave behind a grandchild (double fork) that keeps the
//                    standard streams open and exits after MS milliseconds
//                    (0: waits for signals for ever)
//   workers:N:FILE   leave behind N grandchildren (double forks, each in a
//                    session of its own, as daemons go) that wait for
//                    signals, SIGTERM at its default; each appends its pid
//                    and a newline to FILE once its session exists
//   orphans:N        leave behind N grandchildren (double forks) that wait
//                    until release-orphans and then exit at once
//   release-orphans  let the orphans of orphans:N end, all together
//   generations:N:FILE fork a chain of N processes, each in a session of its
//                    own, each ending as soon as it has forked the next; the
//                    last writes its pid to FILE and waits for signals
//   ready-fd:N       write a newline to descriptor N
//   notify:TEXT      send TEXT (C escapes) as one datagram to $NOTIFY_SOCKET
//   notify-creds:TEXT the same, with the probe's ids as SCM_CREDENTIALS
//   close-out        close standard output and standard error
//   sleep-ms:N       sleep N milliseconds
//   sleep-at:FILE:N:MS sleep MS milliseconds when FILE holds exactly N lines
//                    (one run of several, told apart by its stamp: lines)
//   pause            wait for signals for ever
//   exit:N           exit with status N
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" char** environ;

namespace {

const char* term_file = nullptr;
int orphans_release_fd = -1; // the orphans of orphans:N end when it is closed
std::string term_text;

void* wait_for_signals(void*)
{
    for (;;)
        pause();
}

// Ends the main thread; the process lives on in a thread that runs body.
[[noreturn]] void end_main_thread(void* (*body)(void*))
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, nullptr) != 0)
        _exit(70);
    pthread_exit(nullptr);
}

void write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

std::string unescape(const char* text)
{
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '\\' || p[1] == '\0') {
            out += *p;
            continue;
        }
        ++p;
        switch (*p) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            char hex[3] = {p[1], p[1] ? p[2] : '\0', '\0'};
            out += static_cast<char>(std::strtol(hex, nullptr, 16));
            p += 2;
            break;
        }
        default: out += *p;
        }
    }
    return out;
}

std::string status_line(const char* name)
{
    FILE* in = std::fopen("/proc/self/status", "r");
    if (in == nullptr)
        return "";
    char line[4096];
    std::string found;
    const size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, in) != nullptr) {
        if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
            found = line + length + 1;
            while (!found.empty() && (found.front() == ' ' || found.front() == '\t'))
                found.erase(0, 1);
            while (!found.empty() && found.back() == '\n')
                found.pop_back();
        }
    }
    std::fclose(in);
    return found;
}

std::string link_of(const std::string& path)
{
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0)
        return "-";
    target[n] = '\0';
    return target;
}

std::string disposition(int signal_number)
{
    struct sigaction current;
    sigaction(signal_number, nullptr, &current);
    if (current.sa_handler == SIG_IGN)
        return "ignore";
    if (current.sa_handler == SIG_DFL)
        return "default";
    return "handler";
}

// Written aside and renamed, so a reader never sees half a report.
void write_report(const char* path, const std::string& text)
{
    const std::string partial = std::string(path) + ".partial";
    const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1)
        return;
    write_all(fd, text.data(), text.size());
    close(fd);
    rename(partial.c_str(), path);
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(" \n");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// "limit.Max open files=1024 4096" for each row of /proc/self/limits, whose
// columns have fixed widths.
std::string limit_lines()
{
    FILE* in = std::fopen("/proc/self/limits", "r");
    if (in == nullptr)
        return "";
    std::string text;
    char line[256];
    bool header = true;
    while (std::fgets(line, sizeof line, in) != nullptr) {
        const std::string row = line;
        if (header || row.size() < 47) {
            header = false;
            continue;
        }
        text += "limit." + trimmed(row.substr(0, 26)) + "=" + trimmed(row.substr(26, 21)) + " " +
                trimmed(row.substr(47, 21)) + "\n";
    }
    std::fclose(in);
    return text;
}

void report_environment(const char* path)
{
    std::string text;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        for (const char* c = *entry; *c != '\0'; ++c) {
            if (*c == '\n')
                text += "\\n";
            else if (*c == '\\')
                text += "\\\\";
            else
                text += *c;
        }
        text += '\n';
    }
    write_report(path, text);
}

void report(const char* path)
{
    std::string text;
    const auto add = [&](const std::string& key, const std::string& value) { text += key + "=" + value + "\n"; };
    add("pid", std::to_string(getpid()));
    add("ppid", std::to_string(getppid()));
    add("sid", std::to_string(getsid(0)));
    add("pgid", std::to_string(getpgrp()));
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    add("terminal", terminal >= 0 ? "yes" : "no");
    if (terminal >= 0)
        close(terminal);
    char cwd[4096];
    add("cwd", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "-");
    for (int fd = 0; fd < 3; ++fd)
        add("fd" + std::to_string(fd), link_of("/proc/self/fd/" + std::to_string(fd)));
    std::string fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
                continue;
            fds += std::string(fds.empty() ? "" : ",") + entry->d_name;
        }
        closedir(dir);
    }
    add("fds", fds);
    add("sigblk", status_line("SigBlk"));
    add("sigign", status_line("SigIgn"));
    add("sighup", disposition(SIGHUP));
    add("sigterm", disposition(SIGTERM));
    add("sigpipe", disposition(SIGPIPE));
    add("sigchld", disposition(SIGCHLD));
    add("sigxfsz", disposition(SIGXFSZ));
    add("uid", status_line("Uid"));
    add("gid", status_line("Gid"));
    add("groups", status_line("Groups"));
    const char* vars[] = {"USER", "LOGNAME", "HOME", "SHELL", "NOTIFY_SOCKET"};
    for (const char* var : vars) {
        const char* value = std::getenv(var);
        add(var, value != nullptr ? value : "(unset)");
    }
    FILE* oom = std::fopen("/proc/self/oom_score_adj", "r");
    int score = 0;
    if (oom != nullptr) {
        if (std::fscanf(oom, "%d", &score) != 1)
            score = 0;
        std::fclose(oom);
    }
    add("oom_score_adj", std::to_string(score));
    add("umask", status_line("Umask"));
    errno = 0;
    const int niceness = getpriority(PRIO_PROCESS, 0);
    add("nice", errno == 0 ? std::to_string(niceness) : "-");
    text += limit_lines();
    write_report(path, text);
}

void on_term_trap(int)
{
    const int fd = open(term_file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd != -1) {
        write_all(fd, "TERM\n", 5);
        close(fd);
    }
}

// Files of the trap:SIG:FILE steps, by signal number.
const char* trap_files[NSIG];

void on_trap(int signal_number)
{
    const int saved_errno = errno;
    const int fd = open(trap_files[signal_number], O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd != -1) {
        // Digits by hand: formatted output is not safe in a handler.
        char line[4] = {static_cast<char>('0' + signal_number / 10), static_cast<char>('0' + signal_number % 10),
                        '\n', '\0'};
        const bool one_digit = signal_number < 10;
        write_all(fd, line + (one_digit ? 1 : 0), one_digit ? 2 : 3);
        close(fd);
    }
    errno = saved_errno;
}

void on_term_exit(int)
{
    write_all(1, term_text.data(), term_text.size());
    _exit(0);
}

void sleep_ms(long ms)
{
    timespec left{ms / 1000, (ms % 1000) * 1'000'000};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

// One datagram to $NOTIFY_SOCKET; with credentials, the process's own ids
// ride along as SCM_CREDENTIALS, as notify clients of service managers send.
void notify(const std::string& text, bool credentials)
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path == nullptr || std::strlen(path) >= sizeof address.sun_path)
        return;
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return;
    iovec part{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    if (credentials) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_CREDENTIALS;
        header->cmsg_len = CMSG_LEN(sizeof(ucred));
        const ucred own{getpid(), getuid(), getgid()};
        std::memcpy(CMSG_DATA(header), &own, sizeof own);
    }
    sendmsg(fd, &message, 0);
    close(fd);
}

bool starts(const char* arg, const char* prefix, const char** rest)
{
    const size_t length = std::strlen(prefix);
    if (std::strncmp(arg, prefix, length) != 0)
        return false;
    *rest = arg + length;
    return true;
}

} // namespace

int run_steps(int argc, char** argv, int first);

// The steps that a thread does once the main thread has ended.
struct {
    int argc;
    char** argv;
    int first;
} later_steps;

void* run_later_steps(void*)
{
    std::exit(run_steps(later_steps.argc, later_steps.argv, later_steps.first));
}

int run_steps(int argc, char** argv, int first)
{
    for (int i = first; i < argc; ++i) {
        const char* rest = nullptr;
        if (starts(argv[i], "report:", &rest)) {
            report(rest);
        } else if (starts(argv[i], "environ:", &rest)) {
            report_environment(rest);
        } else if (starts(argv[i], "outraw:", &rest)) {
            const std::string text = unescape(rest);
            write_all(1, text.data(), text.size());
        } else if (starts(argv[i], "out:", &rest)) {
            const std::string text = unescape(rest) + "\n";
            write_all(1, text.data(), text.size());
        } else if (starts(argv[i], "errraw:", &rest)) {
            const std::string text = unescape(rest);
            write_all(2, text.data(), text.size());
        } else if (starts(argv[i], "err:", &rest)) {
            const std::string text = unescape(rest) + "\n";
            write_all(2, text.data(), text.size());
        } else if (starts(argv[i], "repeat:", &rest)) {
            const long count = std::strtol(rest, nullptr, 10);
            const char* text = std::strchr(rest, ':');
            for (long n = 0; n < count; ++n) {
                const std::string line = std::string(text ? text + 1 : "") + " " + std::to_string(n) + "\n";
                write_all(1, line.data(), line.size());
            }
        } else if (starts(argv[i], "bytes:", &rest)) {
            const long count = std::strtol(rest, nullptr, 10);
            const char* c = std::strchr(rest, ':');
            const std::string block(static_cast<size_t>(count), c ? c[1] : 'x');
            write_all(1, block.data(), block.size());
        } else if (starts(argv[i], "fill:", &rest)) {
            long long left = std::strtoll(rest, nullptr, 10);
            const char* c = std::strchr(rest, ':');
            const std::string block(65536, c ? c[1] : 'x');
            for (; left > 0; left -= static_cast<long long>(block.size()))
                write_all(1, block.data(), left < static_cast<long long>(block.size()) ? static_cast<size_t>(left) : block.size());
        } else if (starts(argv[i], "random:", &rest)) {
            long long left = std::strtoll(rest, nullptr, 10);
            const char* seed_text = std::strchr(rest, ':');
            unsigned long long state = seed_text ? std::strtoull(seed_text + 1, nullptr, 10) : 1;
            if (state == 0)
                state = 1;
            char block[70000];
            while (left > 0) {
                size_t size = 1 + static_cast<size_t>(state % sizeof block);
                if (static_cast<long long>(size) > left)
                    size = static_cast<size_t>(left);
                for (size_t n = 0; n < size; ++n) {
                    state ^= state << 13;
                    state ^= state >> 7;
                    state ^= state << 17;
                    block[n] = static_cast<char>(state & 0xff);
                }
                write_all(1, block, size);
                left -= static_cast<long long>(size);
            }
        } else if (starts(argv[i], "regain-root:", &rest)) {
            std::string text;
            const auto note = [&](const char* call, int result) {
                text += std::string(call) + "=" + (result == 0 ? "ok" : std::to_string(errno)) + "\n";
            };
            const gid_t root_group = 0;
            note("setuid", setuid(0));
            note("seteuid", seteuid(0));
            note("setreuid", setreuid(0, 0));
            note("setresuid", setresuid(0, 0, 0));
            note("setgid", setgid(0));
            note("setegid", setegid(0));
            note("setresgid", setresgid(0, 0, 0));
            note("setgroups", setgroups(1, &root_group));
            const int fd = open(rest, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd != -1) {
                write_all(fd, text.data(), text.size());
                close(fd);
            }
        } else if (starts(argv[i], "ignore:", &rest)) {
            signal(std::atoi(rest), SIG_IGN);
        } else if (starts(argv[i], "kill-group:", &rest)) {
            kill(0, std::atoi(rest));
        } else if (starts(argv[i], "trap-term:", &rest)) {
            term_file = rest;
            struct sigaction action {};
            action.sa_handler = on_term_trap;
            // One record at a time: a handler that another interrupted
            // would write its line after the later signal's.
            sigfillset(&action.sa_mask);
            sigaction(SIGTERM, &action, nullptr);
        } else if (starts(argv[i], "trap:", &rest)) {
            char* file = nullptr;
            const long number = std::strtol(rest, &file, 10);
            if (number <= 0 || number >= NSIG || *file != ':') {
                std::fprintf(stderr, "probe: bad step %s\n", argv[i]);
                return 64;
            }
            trap_files[number] = file + 1;
            struct sigaction action {};
            action.sa_handler = on_trap;
            sigfillset(&action.sa_mask); // as for trap-term
            sigaction(static_cast<int>(number), &action, nullptr);
        } else if (starts(argv[i], "exit-on-term:", &rest)) {
            term_text = unescape(rest) + "\n";
            struct sigaction action {};
            action.sa_handler = on_term_exit;
            sigaction(SIGTERM, &action, nullptr);
        } else if (starts(argv[i], "touch:", &rest)) {
            const int fd = open(rest, O_WRONLY | O_CREAT, 0644);
            if (fd != -1)
                close(fd);
        } else if (starts(argv[i], "move:", &rest) || starts(argv[i], "link:", &rest)) {
            const bool link = starts(argv[i], "link:", &rest);
            const char* colon = std::strchr(rest, ':');
            if (colon == nullptr) {
                std::fprintf(stderr, "probe: bad step %s\n", argv[i]);
                return 64;
            }
            const std::string first(rest, colon);
            const std::string second = colon + 1;
            const std::string placed = second + ".link";
            const bool done = link ? symlink(first.c_str(), placed.c_str()) == 0 &&
                                         rename(placed.c_str(), second.c_str()) == 0
                                   : rename(first.c_str(), second.c_str()) == 0;
            if (!done) {
                std::fprintf(stderr, "probe: %s: %s\n", argv[i], std::strerror(errno));
                return 125;
            }
        } else if (starts(argv[i], "stamp:", &rest)) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::string line = std::to_string(getpid()) + " " +
                                     std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec) +
                                     "\n";
            // One append per line, so runs never interleave within a line.
            const int fd = open(rest, O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd != -1) {
                write_all(fd, line.data(), line.size());
                close(fd);
            }
        } else if (starts(argv[i], "realtime:", &rest)) {
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            const std::string line =
                std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec) + "\n";
            const int fd = open(rest, O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd != -1) {
                write_all(fd, line.data(), line.size());
                close(fd);
            }
        } else if (starts(argv[i], "drained:", &rest)) {
            const int fd = std::atoi(rest);
            int unread = 0;
            for (int tries = 0; tries < 20000 && ioctl(fd, FIONREAD, &unread) == 0 && unread > 0; ++tries)
                sleep_ms(1);
        } else if (starts(argv[i], "wait-file:", &rest)) {
            struct stat info;
            for (int tries = 0; tries < 60000 && stat(rest, &info) != 0; ++tries)
                sleep_ms(1);
        } else if (starts(argv[i], "background:", &rest)) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (;;)
                    pause();
            }
            const std::string text = std::to_string(pid) + "\n";
            const int fd = open(rest, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd != -1) {
                write_all(fd, text.data(), text.size());
                close(fd);
            }
        } else if (starts(argv[i], "session:", &rest)) {
            // The pid is written once the new session exists, so a test
            // never signals the group while the worker is still in it.
            int started[2];
            if (pipe(started) == -1)
                return 1;
            const pid_t pid = fork();
            if (pid == 0) {
                setsid();
                close(started[0]);
                close(started[1]);
                for (;;)
                    pause();
            }
            close(started[1]);
            char byte;
            while (read(started[0], &byte, 1) == -1 && errno == EINTR) {
            }
            close(started[0]);
            const std::string text = std::to_string(pid) + "\n";
            const int fd = open(rest, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd != -1) {
                write_all(fd, text.data(), text.size());
                close(fd);
            }
        } else if (starts(argv[i], "middle:", &rest)) {
            // The probe goes on once the worker's session exists and its
            // pid is in the file: both close their end of the pipe then.
            int started[2];
            if (pipe(started) == -1)
                return 1;
            const pid_t middle = fork();
            if (middle == 0) {
                signal(SIGTERM, SIG_DFL);
                close(started[0]);
                const pid_t worker = fork();
                if (worker == 0) {
                    setsid();
                    close(started[1]);
                    for (;;)
                        pause();
                }
                const std::string text = std::to_string(worker) + "\n";
                const int fd = open(rest, O_WRONLY | O_CREAT | O_APPEND, 0644);
                if (fd != -1) {
                    write_all(fd, text.data(), text.size());
                    close(fd);
                }
                close(started[1]);
                for (;;)
                    pause();
            }
            close(started[1]);
            char byte;
            while (read(started[0], &byte, 1) == -1 && errno == EINTR) {
            }
            close(started[0]);
        } else if (starts(argv[i], "headless:", &rest) || starts(argv[i], "headless-session:", &rest)) {
            const bool own_session = starts(argv[i], "headless-session:", &rest);
            const pid_t pid = fork();
            if (pid == 0) {
                if (own_session)
                    setsid();
                end_main_thread(wait_for_signals);
            }
            // Written once the main thread has ended, so a test sees the
            // process in the state it is about.
            const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
            for (int tries = 0; tries < 20000; ++tries) {
                std::string text;
                if (FILE* in = std::fopen(stat_path.c_str(), "r")) {
                    for (int c; (c = std::fgetc(in)) != EOF;)
                        text += static_cast<char>(c);
                    std::fclose(in);
                }
                const auto name_end = text.rfind(')');
                if (name_end != std::string::npos && text.compare(name_end, 4, ") Z ") == 0)
                    break;
                sleep_ms(1);
            }
            const std::string text = std::to_string(pid) + "\n";
            const int fd = open(rest, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd != -1) {
                write_all(fd, text.data(), text.size());
                close(fd);
            }
        } else if (std::strcmp(argv[i], "end-main") == 0) {
            later_steps = {argc, argv, i + 1};
            end_main_thread(run_later_steps);
        } else if (starts(argv[i], "orphan:", &rest)) {
            const long ms = std::strtol(rest, nullptr, 10);
            const pid_t middle = fork();
            if (middle == 0) {
                if (fork() == 0) {
                    if (ms > 0) {
                        sleep_ms(ms);
                        _exit(0);
                    }
                    for (;;)
                        pause();
                }
                _exit(0);
            }
            if (middle > 0)
                waitpid(middle, nullptr, 0);
        } else if (starts(argv[i], "workers:", &rest)) {
            const std::string fields = rest;
            const auto colon = fields.find(':');
            const long count = std::strtol(fields.c_str(), nullptr, 10);
            const std::string path = fields.substr(colon + 1);
            for (long n = 0; n < count; ++n) {
                const pid_t middle = fork();
                if (middle == 0) {
                    if (fork() == 0) {
                        signal(SIGTERM, SIG_DFL);
                        setsid();
                        const std::string text = std::to_string(getpid()) + "\n";
                        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                        if (fd != -1) {
                            write_all(fd, text.data(), text.size());
                            close(fd);
                        }
                        for (;;)
                            pause();
                    }
                    _exit(0);
                }
                if (middle > 0)
                    waitpid(middle, nullptr, 0);
            }
        } else if (starts(argv[i], "orphans:", &rest)) {
            const long count = std::strtol(rest, nullptr, 10);
            int release[2];
            if (pipe(release) == -1)
                return 1;
            orphans_release_fd = release[1];
            for (long n = 0; n < count; ++n) {
                const pid_t middle = fork();
                if (middle == 0) {
                    if (fork() == 0) {
                        close(release[1]);
                        char byte;
                        while (read(release[0], &byte, 1) == -1 && errno == EINTR) {
                        }
                        _exit(0);
                    }
                    _exit(0);
                }
                if (middle > 0)
                    waitpid(middle, nullptr, 0);
            }
            close(release[0]);
        } else if (std::strcmp(argv[i], "release-orphans") == 0) {
            close(orphans_release_fd);
        } else if (starts(argv[i], "generations:", &rest)) {
            const std::string fields = rest;
            const auto colon = fields.find(':');
            const long count = std::strtol(fields.c_str(), nullptr, 10);
            const std::string path = fields.substr(colon + 1);
            const pid_t first = fork();
            if (first == 0) {
                signal(SIGTERM, SIG_DFL);
                for (long n = 1; n < count; ++n) {
                    const pid_t next = fork();
                    if (next != 0)
                        _exit(next > 0 ? 0 : 1);
                    setsid();
                }
                const std::string text = std::to_string(getpid()) + "\n";
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd != -1) {
                    write_all(fd, text.data(), text.size());
                    close(fd);
                }
                for (;;)
                    pause();
            }
            if (first > 0)
                waitpid(first, nullptr, 0);
        } else if (starts(argv[i], "ready-fd:", &rest)) {
            write_all(std::atoi(rest), "\n", 1);
        } else if (starts(argv[i], "notify:", &rest)) {
            notify(unescape(rest), false);
        } else if (starts(argv[i], "notify-creds:", &rest)) {
            notify(unescape(rest), true);
        } else if (std::strcmp(argv[i], "close-out") == 0) {
            close(1);
            close(2);
        } else if (starts(argv[i], "sleep-at:", &rest)) {
            const std::string fields = rest;
            const auto last = fields.rfind(':');
            const auto middle = fields.rfind(':', last - 1);
            const std::string path = fields.substr(0, middle);
            const long lines_wanted = std::strtol(fields.c_str() + middle + 1, nullptr, 10);
            long lines = 0;
            if (FILE* in = std::fopen(path.c_str(), "r")) {
                for (int c; (c = std::fgetc(in)) != EOF;)
                    lines += c == '\n';
                std::fclose(in);
            }
            if (lines == lines_wanted)
                sleep_ms(std::strtol(fields.c_str() + last + 1, nullptr, 10));
        } else if (starts(argv[i], "sleep-ms:", &rest)) {
            sleep_ms(std::strtol(rest, nullptr, 10));
        } else if (std::strcmp(argv[i], "pause") == 0) {
            for (;;)
                pause();
        } else if (starts(argv[i], "exit:", &rest)) {
            return std::atoi(rest);
        } else {
            std::fprintf(stderr, "probe: unknown step %s\n", argv[i]);
            return 64;
        }
    }
    return 0;
}

int main(int argc, char** argv)
{
    return run_steps(argc, argv, 1);
}
