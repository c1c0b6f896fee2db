// Faults end to end: exhausted descriptors, a full device, a failed re-open,
// killed processes, signal storms, huge and binary output, a restart loop.
// Each shows the documented outcome and that nothing relayable is lost.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::probe_binary;

int count_of(const std::string& text, const std::string& line)
{
    const auto lines = harness::split_lines(text);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

using harness::exited_with;

using harness::touch;

// Leak checking at exit needs descriptors of its own, which these runs have
// none of; a sanitizer build would report its own failure instead of ours.
void without_leak_check()
{
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string combined = std::string(options != nullptr ? options : "") + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", combined.c_str(), 1);
}

// A datagram socket in the test's directory that stands in for the host's
// log socket inside a private mount namespace (see private_dev).
struct log_receiver {
    int fd = -1;
    std::string path;
    std::vector<std::string> messages; // text after "TAG[PID]: "

    explicit log_receiver(const harness::temp_dir& dir) : path(dir / "log.sock")
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd == -1 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "log socket: " << std::strerror(errno);
        chmod(path.c_str(), 0666);
    }
    ~log_receiver() { close(fd); }

    void take_waiting()
    {
        char message[8192];
        for (;;) {
            const ssize_t length = recv(fd, message, sizeof message, MSG_DONTWAIT);
            if (length <= 0)
                return;
            std::string text(message, static_cast<std::size_t>(length));
            const auto start = text.find("]: ");
            messages.push_back(start == std::string::npos ? text : text.substr(start + 3));
        }
    }

    bool wait_for(std::size_t count)
    {
        return harness::wait_until([&] {
            take_waiting();
            return messages.size() >= count;
        });
    }
};

// In the forked caller: a private mount namespace whose /dev holds only
// null, full and log, the last being the receiver's socket. The host's own
// logging is never touched, and the namespace ends with its processes.
void private_dev(const std::string& dir)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(120);
    const char* kept[] = {"null", "full"};
    for (const char* name : kept) {
        const std::string aside = dir + "/dev-" + name;
        close(open(aside.c_str(), O_CREAT | O_WRONLY, 0600));
        if (mount(("/dev/" + std::string(name)).c_str(), aside.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(121);
    }
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
        _exit(122);
    for (const char* name : kept) {
        const std::string target = "/dev/" + std::string(name);
        close(open(target.c_str(), O_CREAT | O_WRONLY, 0600));
        if (mount((dir + "/dev-" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(123);
    }
    close(open("/dev/log", O_CREAT | O_WRONLY, 0600));
    if (mount((dir + "/log.sock").c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0)
        _exit(124);
}

// Runs action in a process that joined pid's mount namespace; true when it
// succeeded there.
bool in_mount_namespace_of(pid_t pid, const std::function<bool()>& action)
{
    const pid_t helper = fork();
    if (helper == 0) {
        const int ns = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns == -1 || setns(ns, CLONE_NEWNS) != 0)
            _exit(1);
        _exit(action() ? 0 : 1);
    }
    return exited_with(harness::wait_for_exit(helper), 0);
}

// Refuses, with ENOSPC, the registrations with an event queue (epoll_ctl
// EPOLL_CTL_ADD) that refuse picks, by what the descriptor is (its
// /proc/PID/fd link) and the events asked for, in the processes started
// after install() in a forked caller: what a full kernel table does to the
// supervisor's watches. The test answers for those calls itself (a seccomp
// filter hands epoll_ctl to it); every other call goes on as it is.
struct watch_refuser {
    using choice = bool (*)(const std::string& link, std::uint32_t events);
    choice refuse;
    sockaddr_un address{};  // where install() sends the filter's listener
    int receiver = -1;      // bound there
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::thread responder;

    watch_refuser(const harness::temp_dir& dir, choice which) : refuse(which)
    {
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (dir / "refuser.sock").c_str(), sizeof address.sun_path - 1);
        receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        responder = std::thread([this] { respond(); });
    }

    ~watch_refuser()
    {
        done = true;
        responder.join();
        close(receiver);
    }

    // In the forked caller: the filter, its listener sent to the test.
    void install() const
    {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_epoll_ctl, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            _exit(120);
        const int listener = static_cast<int>(
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
        const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (listener == -1 || sender == -1)
            _exit(121);
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_name = const_cast<sockaddr_un*>(&address);
        message.msg_namelen = sizeof address;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
        if (sendmsg(sender, &message, 0) != 1)
            _exit(122);
        close(sender);
        close(listener);
    }

private:
    int receive_listener()
    {
        char byte;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        while (!done) {
            pollfd ready{receiver, POLLIN, 0};
            if (poll(&ready, 1, 50) == 1 && recvmsg(receiver, &message, MSG_CMSG_CLOEXEC) == 1) {
                int listener;
                std::memcpy(&listener, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof listener);
                return listener;
            }
        }
        return -1;
    }

    void respond()
    {
        const int listener = receive_listener();
        while (listener >= 0 && !done) {
            pollfd ready{listener, POLLIN, 0};
            if (poll(&ready, 1, 50) != 1)
                continue;
            seccomp_notif request{};
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0)
                continue; // the caller went away meanwhile
            seccomp_notif_resp response{};
            response.id = request.id;
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            const std::string target = "/proc/" + std::to_string(request.pid) + "/fd/" +
                                       std::to_string(static_cast<int>(request.data.args[2]));
            char link[256] = {};
            epoll_event asked{};
            iovec local{&asked, sizeof asked};
            iovec remote{reinterpret_cast<void*>(request.data.args[3]), sizeof asked};
            if (request.data.args[1] == EPOLL_CTL_ADD && readlink(target.c_str(), link, sizeof link - 1) > 0 &&
                process_vm_readv(static_cast<pid_t>(request.pid), &local, 1, &remote, 1, 0) ==
                    static_cast<ssize_t>(sizeof asked) &&
                refuse(link, asked.events)) {
                response.flags = 0;
                response.error = -ENOSPC;
                ++refused;
            }
            (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
        }
        if (listener >= 0)
            close(listener);
    }
};

// The supervisor ends when its queue refuses a watch; even so it stops
// what it supervises first (the stop signal went out already, SIGKILL
// after the stop timeout), and only then removes the pidfiles.
TEST(FailedRegistration, TheEndStopsTheScopeBeforeThePidfilesGo)
{
    harness::temp_dir dir;
    watch_refuser refuser(dir, [](const std::string& link, std::uint32_t) { return link == "anon_inode:[pidfd]"; });
    harness::run_options options;
    options.stderr_path = dir / "err";
    options.in_child = [&refuser] { refuser.install(); };
    // The command ends at once, leaving a worker in its group that ignores
    // SIGTERM: the supervisor watches the worker for its end.
    const auto caller = harness::run_sentrel({"--kill-mode=group", "--stop-timeout=1", "-o", dir / "out.log", "-P",
                                              dir / "s.pid", "-p", dir / "c.pid", probe_binary, "ignore:15",
                                              "background:" + (dir / "worker"), "out:bye", "exit:0"},
                                             options);
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    const pid_t worker = harness::read_pid_file(dir / "worker");
    harness::process_guard guard({caller.detached, worker});
    ASSERT_GT(worker, 0);
    EXPECT_TRUE(exited_with(harness::wait_for_detached_exit(caller.detached), 1));
    EXPECT_GE(refuser.refused.load(), 1);
    EXPECT_FALSE(harness::process_exists(worker)) << "the worker runs on unsupervised";
    EXPECT_EQ(harness::read_file(dir / "err"), "sentrel: failed to register kevent: " + std::string(std::strerror(ENOSPC)) +
                                                   "\nsentrel: stop timeout (1s) reached: pid " + std::to_string(worker) +
                                                   " still running, sending SIGKILL\n");
    EXPECT_EQ(harness::read_file(dir / "out.log"), "bye\n");
    EXPECT_FALSE(harness::file_exists(dir / "s.pid"));
    EXPECT_FALSE(harness::file_exists(dir / "c.pid"));
}

// The queue refuses the watch for room on standard output (a FIFO whose
// reader has stopped reading) while the child runs: the end stops the
// child, and what it wrote goes out as the reader makes room, each line
// once, in order, the child's last words after them.
TEST(FailedRegistration, TheEndRelaysTheOutputWhileItStopsTheChild)
{
    harness::temp_dir dir;
    watch_refuser refuser(dir, [](const std::string&, std::uint32_t events) { return (events & EPOLLOUT) != 0; });
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    harness::run_options options;
    options.stdout_path = fifo;
    options.stderr_path = dir / "err";
    options.in_child = [&refuser] { refuser.install(); };
    const auto caller = harness::run_sentrel({"-P", dir / "s.pid", "-p", dir / "c.pid", probe_binary,
                                              "exit-on-term:bye", "repeat:20000:line", "pause"},
                                             options);
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    const pid_t command = harness::read_pid_file(dir / "c.pid");
    harness::process_guard guard({caller.detached, command});
    ASSERT_TRUE(harness::wait_until([&] { return refuser.refused.load() > 0; })) << "the FIFO never filled";

    std::string relayed;
    const auto take = [&] {
        char buffer[65536];
        for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
            relayed.append(buffer, static_cast<std::size_t>(n));
    };
    const std::optional<int> status = [&] {
        std::optional<int> ended;
        harness::wait_until([&] {
            take();
            ended = harness::wait_for_exit(caller.detached, 0ms);
            return ended.has_value();
        });
        return ended;
    }();
    take();
    close(reader);
    EXPECT_TRUE(exited_with(status, 1)) << harness::describe_status(status);
    EXPECT_FALSE(harness::process_exists(command));
    EXPECT_EQ(harness::read_file(dir / "err"),
              "sentrel: failed to register kevent: " + std::string(std::strerror(ENOSPC)) + "\n");
    const auto lines = harness::split_lines(relayed);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "bye");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        ASSERT_EQ(lines[i], "line " + std::to_string(i)) << "after " << i << " lines";
    EXPECT_FALSE(harness::file_exists(dir / "s.pid"));
    EXPECT_FALSE(harness::file_exists(dir / "c.pid"));
}

// ---------------------------------------------------------------------------

struct exhaustion_case {
    const char* name;
    std::vector<std::string> options; // before the command; "OUT" is the output file
    rlim_t limit;                     // descriptors the caller may have
    bool after_detach;                // the detached supervisor fails, not the caller
    int status;
    const char* message;
};

// The caller holds 0, 1 and 2; the loader needs one more slot for a moment
// at exec. With 4: a new output file's directory takes 3 and the file
// fails; without it the two ends the caller waits on do not fit, so the
// detach fails in the caller. With 8 the output file takes 3, the detached
// supervisor holds one of those ends until its first fork, the queue takes
// three (itself, its timers, its signals), and the run's pipe fails; without restarting that ends the
// supervisor (with -r it tries again after the delay: restart_test).
const exhaustion_case exhaustion_cases[] = {
    {"open", {"-c", "-o", "out.log"}, 4, false, 7, "sentrel: open: Too many open files"},
    {"daemon", {"-r"}, 4, false, 1, "sentrel: daemon: Too many open files"},
    {"pipe", {"-o", "OUT"}, 8, true, 1, "sentrel: pipe: Too many open files"},
};

TEST(DescriptorExhaustion, NamesTheFailingCallWithItsStatus)
{
    for (const auto& c : exhaustion_cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        std::vector<std::string> args;
        for (const auto& option : c.options)
            args.push_back(option == "OUT" ? dir / "out.log" : option);
        args.insert(args.end(), {probe_binary, "out:ran"});
        harness::run_options options;
        options.working_directory = dir.path;
        options.stderr_path = dir / "err";
        const rlim_t limit = c.limit;
        options.in_child = [limit] {
            without_leak_check();
            const rlimit few{limit, limit};
            if (setrlimit(RLIMIT_NOFILE, &few) != 0)
                _exit(126);
        };
        const auto caller = harness::run_sentrel(args, options);
        if (!c.after_detach) {
            EXPECT_EQ(caller.exit_code(), c.status);
        } else {
            ASSERT_EQ(caller.exit_code(), 0) << caller.err;
            const pid_t supervisor = caller.detached;
            ASSERT_GT(supervisor, 0);
            harness::process_guard guard({supervisor});
            EXPECT_TRUE(exited_with(harness::wait_for_exit(supervisor), c.status));
        }
        // On the supervisor's kept standard error when it happens after the detach.
        EXPECT_EQ(harness::read_file(dir / "err"), std::string(c.message) + "\n");
        EXPECT_EQ(harness::read_file(dir / "out.log"), "");
    }
}

TEST(FullDevice, WarnsOncePerChunkAndSyslogGetsEveryLine)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "needs root for a private mount namespace with its own log socket";
    harness::temp_dir dir;
    log_receiver receiver(dir);
    harness::run_options options;
    options.stderr_path = dir / "err";
    const std::string dir_path = dir.path;
    options.in_child = [dir_path] { private_dev(dir_path); };
    // Two runs: the supervisor keeps going after failed writes.
    const auto caller = harness::run_sentrel(
        {"-S", "-o", "/dev/full", "-r", "-C", "1", "-P", dir / "s.pid", probe_binary, "out:one", "out:two",
         "out:three"},
        options);
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
    ASSERT_GT(supervisor, 0);
    harness::process_guard guard({supervisor});
    EXPECT_TRUE(exited_with(harness::wait_for_exit(supervisor), 1));

    const std::string warnings = harness::read_file(dir / "err");
    EXPECT_EQ(count_of(warnings, "sentrel: write: No space left on device"), 6) << warnings;
    EXPECT_EQ(harness::split_lines(warnings).size(), 6u) << warnings;
    ASSERT_TRUE(receiver.wait_for(6));
    receiver.take_waiting();
    EXPECT_EQ(receiver.messages,
              (std::vector<std::string>{"one\n", "two\n", "three\n", "one\n", "two\n", "three\n"}));
}

// A tmpfs of 16 pages in a private mount namespace of the test, all but two
// of them taken by a filler, so the log fills up in the middle of a line.
TEST(FullDisk, ATornLineIsEndedBeforeAnyLaterLine)
{
    if (!harness::running_as_root())
        GTEST_SKIP() << "needs root for a small tmpfs in a private mount namespace";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    harness::temp_dir dir;
    const std::string disk = dir / "disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    struct unmount_at_end {
        std::string path;
        ~unmount_at_end() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    const std::string filler = disk + "/filler";
    const int fd = open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_NE(fd, -1);
    const std::string page(4096, 'f');
    off_t size = 0;
    for (ssize_t n; (n = write(fd, page.data(), page.size())) > 0;)
        size += n;
    ASSERT_EQ(ftruncate(fd, size - 2 * 4096), 0);
    close(fd);

    const std::string text(80, 'x');
    const std::string log = disk + "/out.log";
    harness::run_options options;
    options.stderr_path = dir / "err";
    const auto caller = harness::run_sentrel({"-o", log, "-P", dir / "s.pid", probe_binary, "repeat:300:" + text,
                                              "wait-file:" + (dir / "go"), "repeat:5:after"},
                                             options);
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
    ASSERT_GT(supervisor, 0);
    harness::process_guard guard({supervisor});
    const std::string full = "sentrel: write: " + std::string(std::strerror(ENOSPC));
    ASSERT_TRUE(harness::wait_until([&] { return harness::read_file(dir / "err").find(full) != std::string::npos; }));
    ASSERT_EQ(unlink(filler.c_str()), 0);
    touch(dir / "go");
    EXPECT_TRUE(exited_with(harness::wait_for_exit(supervisor), 1));

    // Every line is one the child wrote, or the start of one torn by the
    // full disk; none runs on into the next.
    int torn = 0;
    int after = 0;
    for (const std::string& line : harness::split_lines(harness::read_file(log))) {
        if (line.rfind("after ", 0) == 0) {
            EXPECT_EQ(line, "after " + std::to_string(after++));
            continue;
        }
        const std::size_t xs = line.find_first_not_of('x');
        const std::string tail = xs == std::string::npos ? "" : line.substr(xs);
        const bool whole = xs == text.size() && tail.size() > 1 && tail[0] == ' ' &&
                           tail.find_first_not_of("0123456789", 1) == std::string::npos;
        const bool cut = (xs == std::string::npos && line.size() <= text.size()) ||
                         (xs == text.size() && tail.find_first_not_of("0123456789", 1) == std::string::npos);
        EXPECT_TRUE(whole || cut) << "lines run together: '" << line << "'";
        torn += !whole && cut;
    }
    EXPECT_EQ(after, 5);
    EXPECT_GE(torn, 1) << "no line was torn: the disk filled between lines";
}

// The caller's file size limit (ulimit -f) holds for the supervisor's own
// writes to the output file: one past it fails like a write to a full
// disk, warned about, and does not end the supervisor by SIGXFSZ while its
// command runs on.
TEST(FileSizeLimit, AWriteBeyondItIsWarnedAboutAndTheSupervisorGoesOn)
{
    constexpr rlim_t limit = 8192;
    harness::temp_dir dir;
    harness::run_options options;
    options.stderr_path = dir / "err";
    options.in_child = [] {
        // No core file, should the limit's signal end a process here.
        const rlimit size{limit, limit};
        const rlimit core{0, 0};
        if (setrlimit(RLIMIT_FSIZE, &size) != 0 || setrlimit(RLIMIT_CORE, &core) != 0)
            _exit(126);
    };
    const std::string line(63, 'x');
    const auto caller = harness::run_sentrel({"-o", dir / "out.log", "-P", dir / "s.pid", "-p", dir / "c.pid",
                                              probe_binary, "repeat:400:" + line, "touch:" + (dir / "wrote"),
                                              "pause"},
                                             options);
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
    ASSERT_GT(supervisor, 0);
    const pid_t command = harness::read_pid_file(dir / "c.pid");
    harness::process_guard guard({supervisor, command});
    const std::string too_large = "sentrel: write: " + std::string(std::strerror(EFBIG));
    ASSERT_TRUE(harness::wait_until([&] { return harness::file_exists(dir / "wrote"); }));
    EXPECT_TRUE(harness::wait_until([&] { return harness::read_file(dir / "err").find(too_large) != std::string::npos; }))
        << harness::read_file(dir / "err");
    ASSERT_TRUE(harness::process_exists(supervisor)) << "the supervisor died of its write past the limit";
    EXPECT_EQ(harness::read_file(dir / "out.log").size(), limit);

    harness::signal_supervisor(supervisor, SIGTERM);
    EXPECT_TRUE(exited_with(harness::wait_for_exit(supervisor), 1));
    EXPECT_FALSE(harness::process_exists(command));
    EXPECT_FALSE(harness::file_exists(dir / "s.pid"));
    EXPECT_FALSE(harness::file_exists(dir / "c.pid"));
}

struct reopen_fault_case {
    const char* name;
    bool needs_root;
    const char* error_text;
};

const reopen_fault_case reopen_fault_cases[] = {
    {"directory removed", false, "No such file or directory"},
    // Root writes through any permission bits; a read-only mount stops it.
    {"directory read-only", true, "Read-only file system"},
};

TEST(SighupReopen, FailureWarnsAndKeepsTheOldFile)
{
    for (const auto& c : reopen_fault_cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !harness::running_as_root()) {
            std::printf("skipped \"%s\": needs root for a private mount namespace\n", c.name);
            continue;
        }
        harness::temp_dir dir;
        const std::string logs = dir / "logs";
        const std::string log = logs + "/out.log";
        ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
        harness::run_options options;
        options.stderr_path = dir / "err";
        if (c.needs_root)
            options.in_child = [] {
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    _exit(120);
            };
        const auto caller = harness::run_sentrel({"-H", "-o", log, "-P", dir / "s.pid", probe_binary, "out:before",
                                                  "wait-file:" + (dir / "go"), "out:after"},
                                                 options);
        ASSERT_EQ(caller.exit_code(), 0) << caller.err;
        const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
        ASSERT_GT(supervisor, 0);
        harness::process_guard guard({supervisor});
        ASSERT_TRUE(harness::wait_until([&] { return harness::read_file(log) == "before\n"; }));
        const int old_file = open(log.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_NE(old_file, -1);

        if (c.needs_root) {
            ASSERT_TRUE(in_mount_namespace_of(
                supervisor, [&] { return mount("tmpfs", logs.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0; }));
        } else {
            ASSERT_EQ(unlink(log.c_str()), 0);
            ASSERT_EQ(rmdir(logs.c_str()), 0);
        }
        ASSERT_EQ(kill(supervisor, SIGHUP), 0);
        const std::string warning = std::string("sentrel: open: ") + c.error_text + "\n";
        EXPECT_TRUE(harness::wait_until([&] { return harness::read_file(dir / "err") == warning; }))
            << harness::read_file(dir / "err");
        touch(dir / "go");
        EXPECT_TRUE(exited_with(harness::wait_for_exit(supervisor), 1));

        char content[64] = {};
        const ssize_t length = pread(old_file, content, sizeof content - 1, 0);
        close(old_file);
        EXPECT_EQ(std::string(content, length > 0 ? static_cast<std::size_t>(length) : 0), "before\nafter\n");
        EXPECT_EQ(harness::read_file(dir / "err"), warning);
    }
}

TEST(Sigkill, ChildKilledEndsTheRunAndRestartingStartsAnother)
{
    for (const bool restarting : {false, true}) {
        SCOPED_TRACE(restarting ? "with -r" : "without restarting");
        harness::temp_dir dir;
        std::vector<std::string> args{"-p", dir / "c.pid", "-P", dir / "s.pid", "-o", dir / "out"};
        if (restarting)
            args.push_back("-r");
        args.insert(args.end(), {probe_binary, "out:started", "pause"});
        const auto caller = harness::run_sentrel(args);
        ASSERT_EQ(caller.exit_code(), 0) << caller.err;
        const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
        const pid_t first_child = harness::read_pid_file(dir / "c.pid");
        ASSERT_GT(supervisor, 0);
        ASSERT_GT(first_child, 0);
        harness::process_guard guard({supervisor, first_child});
        ASSERT_TRUE(harness::wait_until([&] { return harness::read_file(dir / "out") == "started\n"; }));

        ASSERT_EQ(kill(first_child, SIGKILL), 0);
        if (restarting) {
            pid_t next_child = -1;
            ASSERT_TRUE(harness::wait_until([&] {
                next_child = harness::read_pid_file(dir / "c.pid", 0ms);
                return next_child > 0 && next_child != first_child &&
                       harness::read_file(dir / "out") == "started\nstarted\n";
            }));
            guard.add(next_child);
            EXPECT_TRUE(harness::process_exists(supervisor));
            ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        }
        EXPECT_TRUE(exited_with(harness::wait_for_exit(supervisor), 1));
        EXPECT_FALSE(harness::file_exists(dir / "c.pid"));
        EXPECT_FALSE(harness::file_exists(dir / "s.pid"));
    }
}

bool lock_is_free(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd != -1 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd != -1)
        close(fd);
    return free;
}

TEST(Sigkill, KilledSupervisorLeavesUnlockedPidfilesANewOneCanTake)
{
    harness::temp_dir dir;
    const std::vector<std::string> args{"-p", dir / "c.pid", "-P", dir / "s.pid", "-o", dir / "out",
                                        probe_binary, "out:started", "pause"};
    ASSERT_EQ(harness::run_sentrel(args).exit_code(), 0);
    const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
    const pid_t child = harness::read_pid_file(dir / "c.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(child, 0);
    harness::process_guard guard({supervisor, child});
    // Until it executes the command, the child shares the supervisor's
    // open pidfiles and so their locks.
    ASSERT_TRUE(harness::wait_until([&] { return harness::read_file(dir / "out") == "started\n"; }));

    ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    const auto status = harness::wait_for_exit(supervisor);
    ASSERT_TRUE(status && WIFSIGNALED(*status));
    EXPECT_TRUE(harness::file_exists(dir / "c.pid"));
    EXPECT_TRUE(harness::file_exists(dir / "s.pid"));
    EXPECT_TRUE(lock_is_free(dir / "c.pid"));
    EXPECT_TRUE(lock_is_free(dir / "s.pid"));

    const auto again = harness::run_sentrel(args);
    ASSERT_EQ(again.exit_code(), 0) << again.err;
    pid_t next_supervisor = -1;
    ASSERT_TRUE(harness::wait_until([&] {
        next_supervisor = harness::read_pid_file(dir / "s.pid", 0ms);
        return next_supervisor > 0 && next_supervisor != supervisor;
    }));
    guard.add(next_supervisor);
    const pid_t next_child = harness::wait_for_child_of(next_supervisor);
    guard.add(next_child);
    ASSERT_TRUE(harness::wait_until([&] { return harness::read_pid_file(dir / "c.pid", 0ms) == next_child; }));
    ASSERT_EQ(kill(next_supervisor, SIGTERM), 0);
    EXPECT_TRUE(exited_with(harness::wait_for_exit(next_supervisor), 1));
}

TEST(SignalStorm, NoLineIsLostSplitOrDuplicated)
{
    constexpr int line_count = 1000000;
    harness::temp_dir dir;
    const std::string log = dir / "out.log";
    // The child carries on through the SIGTERM passed on to it.
    const auto caller = harness::run_sentrel({"-H", "-o", log, "-P", dir / "s.pid", probe_binary,
                                              "trap-term:" + (dir / "term"), "touch:" + (dir / "trapped"),
                                              "repeat:" + std::to_string(line_count) + ":line"});
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
    ASSERT_GT(supervisor, 0);
    harness::process_guard guard({supervisor});
    ASSERT_TRUE(harness::wait_until([&] { return harness::file_exists(dir / "trapped"); }));

    int rotated = 0;
    bool term_passed_on = false;
    std::optional<int> status;
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (int round = 0; !(status = harness::wait_for_exit(supervisor, 0ms)); ++round) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        // Between the two storms only SIGTERM, until the child has it: a
        // pending SIGHUP is always taken first, so a SIGHUP storm alone
        // would hold SIGTERM back for as long as it lasts.
        const bool term_only = round >= 2000 && !term_passed_on;
        if (!term_only)
            kill(supervisor, SIGHUP);
        kill(supervisor, SIGTERM);
        if (term_only)
            term_passed_on = harness::file_exists(dir / "term");
        // Now and then the file is rotated away, as a log rotation would.
        if (round % 200 == 199 && rename(log.c_str(), (log + "." + std::to_string(++rotated)).c_str()) == 0)
            kill(supervisor, SIGHUP);
    }
    EXPECT_TRUE(exited_with(status, 1));
    EXPECT_TRUE(term_passed_on) << "the child ended before the storm was over";

    std::string all;
    for (int n = 1; n <= rotated; ++n)
        all += harness::read_file(log + "." + std::to_string(n));
    all += harness::read_file(log);
    const auto lines = harness::split_lines(all);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(line_count));
    ASSERT_EQ(all.back(), '\n');
    for (int n = 0; n < line_count; ++n)
        ASSERT_EQ(lines[static_cast<std::size_t>(n)], "line " + std::to_string(n));
    // Passed on once, however many arrived.
    EXPECT_EQ(harness::read_file(dir / "term"), "TERM\n");
}

// The byte stream of the probe's random:N:SEED step.
struct random_bytes {
    unsigned long long state;
    unsigned char next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<unsigned char>(state & 0xff);
    }
};

struct exact_bytes_case {
    const char* name;
    long long size;
    const char* step;
    bool fill;         // every byte 'x'; otherwise the random stream
    unsigned long long seed;
};

const exact_bytes_case exact_bytes_cases[] = {
    {"a gigabyte without a newline", 1LL << 30, "fill:1073741824:x", true, 0},
    {"binary data", 8LL << 20, "random:8388608:12345", false, 12345},
};

TEST(ExactBytes, TheFileReceivesExactlyWhatTheChildWrote)
{
    for (const auto& c : exact_bytes_cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        const std::string out = dir / "out";
        // The command waits until the supervisor is known: a short run could
        // otherwise end, pidfile and all, before the test reads its pid.
        const auto caller = harness::run_sentrel(
            {"-o", out, "-P", dir / "s.pid", probe_binary, "wait-file:" + (dir / "go"), c.step});
        ASSERT_EQ(caller.exit_code(), 0) << caller.err;
        const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
        ASSERT_GT(supervisor, 0);
        harness::process_guard guard({supervisor});
        harness::write_file(dir / "go", "");
        EXPECT_TRUE(exited_with(harness::wait_for_exit(supervisor, 300s), 1));

        struct stat info;
        ASSERT_EQ(stat(out.c_str(), &info), 0);
        ASSERT_EQ(info.st_size, c.size);
        // Compared block by block, never held whole.
        const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_NE(fd, -1);
        random_bytes expected{c.seed};
        std::vector<unsigned char> block(1 << 20);
        long long offset = 0;
        bool same = true;
        for (ssize_t got; same && (got = read(fd, block.data(), block.size())) > 0; offset += got) {
            for (ssize_t i = 0; i < got; ++i) {
                const unsigned char want = c.fill ? 'x' : expected.next();
                if (block[static_cast<std::size_t>(i)] != want) {
                    ADD_FAILURE() << "first difference at byte " << offset + i;
                    same = false;
                    break;
                }
            }
        }
        close(fd);
        EXPECT_TRUE(same);
        EXPECT_EQ(offset, c.size);
    }
}

long long rss_kb(pid_t pid)
{
    return std::atoll(harness::proc_status_field(pid, "VmRSS").c_str());
}

TEST(RestartLoop, OneRunPerDelayWithoutGrowth)
{
    constexpr std::size_t runs = 8;
    harness::temp_dir dir;
    const std::string stamps = dir / "stamps";
    // Each run lingers half a second, so the supervisor is measured while
    // a run is under way, the same point every time.
    const auto caller = harness::run_sentrel(
        {"-r", "-o", dir / "out", "-P", dir / "s.pid", probe_binary, "stamp:" + stamps, "sleep-ms:500", "exit:0"});
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    const pid_t supervisor = harness::read_pid_file(dir / "s.pid");
    ASSERT_GT(supervisor, 0);
    harness::process_guard guard({supervisor});

    // Once the run's stamp is there the supervisor may still be on its way
    // back from the start, holding the pipe's write end a moment longer; it
    // sleeps again only in its loop.
    const auto wait_for_runs = [&](std::size_t count) {
        return harness::wait_until([&] { return harness::split_lines(harness::read_file(stamps)).size() >= count; },
                                   count * 3s) &&
               harness::wait_until([&] { return harness::process_state(supervisor) == 'S'; });
    };
    ASSERT_TRUE(wait_for_runs(2));
    const int first_fds = harness::open_descriptor_count(supervisor);
    const long long first_rss = rss_kb(supervisor);
    ASSERT_TRUE(wait_for_runs(runs));
    const int last_fds = harness::open_descriptor_count(supervisor);
    const long long last_rss = rss_kb(supervisor);
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(exited_with(harness::wait_for_exit(supervisor), 1));

    EXPECT_EQ(last_fds, first_fds);
    EXPECT_GT(first_rss, 0);
    // Under the address sanitizer every freed block waits in its quarantine
    // and shadow pages come in as memory is touched: more room there.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long long allowed_growth_kb = 1024;
#else
    constexpr long long allowed_growth_kb = 256;
#endif
    EXPECT_LE(last_rss, first_rss + allowed_growth_kb)
        << "VmRSS grew from " << first_rss << " kB to " << last_rss << " kB";

    const auto lines = harness::split_lines(harness::read_file(stamps));
    ASSERT_GE(lines.size(), runs);
    for (std::size_t n = 1; n < runs; ++n) {
        long long pid_before, ns_before, pid_after, ns_after;
        ASSERT_EQ(std::sscanf(lines[n - 1].c_str(), "%lld %lld", &pid_before, &ns_before), 2);
        ASSERT_EQ(std::sscanf(lines[n].c_str(), "%lld %lld", &pid_after, &ns_after), 2);
        EXPECT_NE(pid_before, pid_after);
        // The run's half second and the one-second delay, at the least.
        EXPECT_GE(ns_after - ns_before, 1'490'000'000LL) << "between runs " << n << " and " << n + 1;
    }
}


struct small_stack_case {
    const char* name;
    std::vector<std::string> args; // "OUT": the output file, "DIR": the test's directory
    bool detached;                 // the caller returns at once; a supervisor or the command lives on
    const char* output;            // what the output file gets; null: the command touches DIR/ran
};

// The plain form, a detached supervisor, one in the foreground, two pipes:
// every form starts and does its work with the stack a cautious caller
// allows (ulimit -s 256), whatever the supervisor's buffers take.
const small_stack_case small_stack_cases[] = {
    {"plain", {"-c", "PROBE", "touch:DIR/ran"}, true, nullptr},
    {"detached", {"-o", "OUT", "PROBE", "out:ran"}, true, "ran\n"},
    {"foreground", {"--foreground", "-o", "OUT", "PROBE", "out:ran"}, false, "ran\n"},
    {"two pipes", {"--foreground", "--stream-tag", "-o", "OUT", "PROBE", "err:ran"}, false, "err ran\n"},
};

TEST(SmallStack, EveryFormStartsAndSupervises)
{
    for (const auto& c : small_stack_cases) {
        SCOPED_TRACE(c.name);
        harness::temp_dir dir;
        std::vector<std::string> args;
        for (const auto& arg : c.args) {
            if (arg == "OUT")
                args.push_back(dir / "out.log");
            else if (arg == "PROBE")
                args.push_back(probe_binary);
            else if (arg.find("DIR") != std::string::npos)
                args.push_back(arg.substr(0, arg.find("DIR")) + dir.path + arg.substr(arg.find("DIR") + 3));
            else
                args.push_back(arg);
        }
        harness::run_options options;
        options.stderr_path = dir / "err";
        options.in_child = [] {
            const rlimit stack{256 * 1024, 256 * 1024};
            if (setrlimit(RLIMIT_STACK, &stack) != 0)
                _exit(126);
        };
        const auto caller = harness::run_sentrel(args, options);
        EXPECT_TRUE(WIFEXITED(caller.status)) << "caller's wait status " << caller.status;
        EXPECT_EQ(caller.exit_code(), 0) << harness::read_file(dir / "err");
        if (c.detached)
            (void)harness::wait_for_detached_exit(caller.detached);
        if (c.output != nullptr)
            EXPECT_EQ(harness::read_file(dir / "out.log"), c.output);
        else
            EXPECT_TRUE(harness::wait_until([&] { return harness::file_exists(dir / "ran"); }));
        EXPECT_EQ(harness::read_file(dir / "err"), "");
    }
}

} // namespace
