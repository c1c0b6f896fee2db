/*
 * Starts sentrel and the probe for the tests, watches what becomes of them and clears up
 * afterwards. The test process makes itself a subreaper before it forks, so a supervisor that
 * detaches from its caller becomes a child of the test and can be found, waited for and reaped.
 * run_sentrel is the base: start_supervisor, start_probe and start_supervised build on it and put
 * the processes they find into a process_guard, which ends whole process trees when it is
 * destroyed. Processes are killed through pidfds, and state is read from /proc by polling within a
 * deadline. A listener checks after each test that no process is left running.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harness {

namespace {

// Makes orphaned descendants come to the test instead of to init. detached_since and
// wait_for_detached_exit depend on it, since waitpid works only on children; that is why a failure
// aborts at once and why spawn and run_sentrel call this before they fork.
void become_subreaper()
{
    // Per process: a forked copy of the test (run_in_fork) is no subreaper
    // until it asks for itself.
    static pid_t subreaper = -1;
    if (subreaper == getpid())
        return;
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("prctl(PR_SET_CHILD_SUBREAPER)");
        std::abort();
    }
    subreaper = getpid();
}

// A descriptor of the process pid, or -1 if there is none (never was, or
// already reaped); close-on-exec.
int process_descriptor(pid_t pid)
{
    // A pidfd keeps naming the same process even after its number has been given to another, so a
    // signal sent through it later cannot hit a stranger. Numbers of 0 or below stand for "no
    // process" in this file and give -1 without a system call.
    return pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
}

// SIGKILL to the process, reaped when it is the test's child; the
// descriptor is closed.
void kill_and_reap_process(int process)
{
    // When the signal cannot be sent the process has already been reaped or may not be signalled,
    // so there is nothing to wait for. Otherwise waitid blocks until the killed child has ended;
    // for a process that is not a child it fails with ECHILD, which leaves the loop.
    if (syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0) == 0) {
        siginfo_t ended{};
        // Only our own children can be reaped; for others the kill is enough.
        while (waitid(P_PIDFD, static_cast<id_t>(process), &ended, WEXITED) == -1 && errno == EINTR) {
        }
    }
    close(process);
}

// Whether the process held by descriptor has ended (a zombie counts).
bool has_ended(int descriptor)
{
    pollfd watch{descriptor, POLLIN, 0};
    // A pidfd becomes readable when its process ends, and a timeout of 0 makes this a question,
    // not a wait. It does not reap, so the status stays there for a later waitid or waitpid.
    return poll(&watch, 1, 0) == 1;
}

// Sends SIGSTOP and waits, within a bound, until the process has stopped or
// ended: stopped, it neither forks nor reaps, so the children it has are
// all it will have and none of their numbers can be taken by another
// process. Whether it has stopped.
bool stop_process(const process_guard::held_process& process)
{
    // SIGSTOP takes effect some time after it is sent, so success here only starts the wait below.
    if (syscall(SYS_pidfd_send_signal, process.descriptor, SIGSTOP, nullptr, 0) != 0)
        return false;
    bool stopped = false;
    wait_until(
        [&] {
            const std::string state = proc_status_field(process.pid, "State");
            // The field reads like "T (stopped)": T is a stop by a signal, t a stop by a tracer.
            // An empty field means the process is gone, which has_ended then confirms and so ends
            // the wait early.
            stopped = !state.empty() && (state[0] == 'T' || state[0] == 't');
            return stopped || has_ended(process.descriptor);
        },
        2s);
    return stopped && !has_ended(process.descriptor);
}

// The children of every thread of pid.
std::vector<pid_t> children_of_threads(pid_t pid)
{
    // The kernel keeps a separate list of children for each thread that forked them, so reading
    // the main thread's list alone would miss those started by another thread. A process that is
    // gone gives an empty result.
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* listing = opendir(tasks.c_str());
    if (listing == nullptr)
        return children;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.')
            continue;
        std::istringstream list(read_file(tasks + "/" + entry->d_name + "/children"));
        for (pid_t child; list >> child;)
            children.push_back(child);
    }
    closedir(listing);
    return children;
}

// Stops every process of held and every process they started, adding the
// latter to held (each after its parent), kills them all and reaps those
// that are the test's; every descriptor is closed.
void end_process_trees(std::vector<process_guard::held_process> held)
{
    // Goes by index because push_back below makes held grow, and may move it, during the loop.
    // Children are appended and so visited in their turn: with A holding child B and B holding
    // child C, held becomes A, B, C, each stopped before its children are listed.
    for (std::size_t at = 0; at < held.size(); ++at) {
        if (!stop_process(held[at]))
            continue;
        for (const pid_t child : children_of_threads(held[at].pid)) {
            // A guard may hold both a supervisor and its command. Without this test the command
            // would be entered twice, with two descriptors.
            const bool known = std::any_of(held.begin(), held.end(),
                                           [child](const process_guard::held_process& p) { return p.pid == child; });
            if (known)
                continue;
            // The descriptor is opened before the parent is checked, so that the check speaks for
            // the process already held. In the other order the number could change hands between
            // the check and the opening.
            const int descriptor = process_descriptor(child);
            if (descriptor == -1)
                continue;
            // Still the stopped parent's child: not a process that took a
            // number freed meanwhile.
            if (std::atoi(proc_status_field(child, "PPid").c_str()) != held[at].pid) {
                close(descriptor);
                continue;
            }
            held.push_back({child, descriptor});
        }
    }
    // Killing begins only when the whole tree has been collected. Killing a parent earlier would
    // hand its children to the subreaper and break the PPid test above. SIGKILL also ends a
    // stopped process, so no SIGCONT is needed.
    for (const auto& process : held)
        (void)syscall(SYS_pidfd_send_signal, process.descriptor, SIGKILL, nullptr, 0); // ended already, or now
    // A child whose parent was killed with it comes to the test (the
    // subreaper) as that parent ends: a second round reaps it.
    std::vector<bool> reaped(held.size(), false);
    // One deadline is shared by all processes and both rounds, so a long list does not multiply
    // the wait.
    const auto until = std::chrono::steady_clock::now() + default_deadline;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t at = 0; at < held.size(); ++at) {
            if (reaped[at])
                continue;
            pollfd watch{held[at].descriptor, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            // The time left is kept from going below 0, because a negative timeout makes poll wait
            // for ever. After the deadline each process is still looked at once, without waiting.
            while (poll(&watch, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == -1 && errno == EINTR) {
            }
            // Zeroed because waitid with WNOHANG also returns 0 when the child has not ended yet;
            // si_pid staying 0 is what tells that case from a reaped child.
            siginfo_t ended{};
            // Only the test's own children can be reaped; for others the kill is enough.
            reaped[at] = waitid(P_PIDFD, static_cast<id_t>(held[at].descriptor), &ended, WEXITED | WNOHANG) == 0 &&
                         ended.si_pid != 0;
        }
    }
    for (const auto& process : held)
        close(process.descriptor);
}

// Runs in the forked child and must never return into the test's code: each path ends in _exit or
// exec. Status 125 means that the preparation here failed, 127 that exec_program could not start
// the program.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const run_options& options,
                             const std::string& out, const std::string& err)
{
    // A session of its own, without a controlling terminal: run from a
    // developer's shell, a sentrel in the foreground would otherwise hand
    // that terminal to its command. Tests of the terminal open their own.
    if (setsid() == -1)
        _exit(125);
    const auto redirect = [](const std::string& path, int target, int flags) {
        const int fd = open(path.c_str(), flags, 0644);
        if (fd == -1 || dup2(fd, target) == -1)
            _exit(125);
        // open may return the target itself when that descriptor was closed in the test; closing
        // it then would undo the redirection.
        if (fd != target)
            close(fd);
    };
    // The three streams are opened before chdir, so relative stream paths count from the test's
    // directory and not from working_directory. O_APPEND lets several processes, or stdout and
    // stderr given the same path, write to one file without overwriting each other.
    redirect(options.stdin_path, 0, O_RDONLY);
    redirect(out, 1, O_WRONLY | O_CREAT | O_APPEND);
    redirect(err, 2, O_WRONLY | O_CREAT | O_APPEND);
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
        _exit(125);
    // putenv keeps the pointer it is given, so each entry needs a copy of its own. The copies are
    // never freed, as exec replaces the whole process image.
    for (const auto& entry : options.environment)
        putenv(strdup(entry.c_str()));
    // gtest and the harness may leave descriptors open; the program under
    // test must see only what a caller normally passes.
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    // Runs after the descriptors from 3 up are closed, so whatever the hook opens reaches the
    // program unless it is close-on-exec.
    if (options.in_child)
        options.in_child();
    exec_program(argv);
}

std::string fresh_capture_path(const char* stream)
{
    // The process number keeps test programs running side by side apart, and the counter keeps the
    // calls within one program apart: the first two calls in process 77 end in "77-1.out" and
    // "77-2.err".
    static int counter = 0;
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr ? tmp : "/tmp") + "/sentrel-capture-" + std::to_string(getpid()) + "-" +
           std::to_string(++counter) + "." + stream;
}

// What a caller wrote to path, a regular file; a FIFO or a device is
// not read (it would wait for the writers the caller left, or for ever).
std::string read_capture(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? read_file(path) : "";
}

// After each test, what it left running: a process left behind outlives
// the test program, a child of nobody. Given a moment to end on its own
// (its kill on the way), it is then ended with what it started, and the
// test fails naming it. Zombies, ended already, are only reaped.
class leftover_check : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override
    {
        // Filled anew on each poll, so that at the deadline it holds the processes seen running on
        // the last look, not all that were ever seen.
        std::vector<pid_t> running;
        wait_until(
            [&] {
                running.clear();
                for (const pid_t pid : children_of_test())
                    if (process_exists(pid))
                        running.push_back(pid);
                return running.empty();
            },
            2s);
        // The command lines are gathered before the processes are ended, since /proc/PID/cmdline
        // is of no use afterwards. end_children_of_test then runs even when running is empty,
        // because zombies are not counted there but still have to be reaped.
        std::string named;
        for (const pid_t pid : running)
            named += "\n  pid " + std::to_string(pid) + ": " + proc_cmdline(pid);
        end_children_of_test();
        if (!running.empty())
            ADD_FAILURE() << "the test left processes running:" << named;
    }
};

// Initialising this constant installs the listener before main runs, so a test program that links
// the harness needs no call of its own. The comma expression yields true after Append, and
// googletest owns the listener from then on.
[[maybe_unused]] const bool leftover_check_installed =
    (testing::UnitTest::GetInstance()->listeners().Append(new leftover_check), true);

} // namespace

// For use in a forked child. execv does not search PATH, so argv[0] has to be a path (find_program
// gives one), and the list must end in a null pointer. _exit is used because exit would run the
// test's exit handlers and flush its copied stdio buffers a second time.
void exec_program(const std::vector<std::string>& argv)
{
    std::vector<char*> raw;
    for (const auto& arg : argv)
        raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
}

temp_dir::temp_dir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/sentrel-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards. The
    // directory is created with mode 0700, which writable_by_all has to widen.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path = pattern;
}

temp_dir::~temp_dir()
{
    // The overload with an error code does not throw when something cannot be removed; a
    // destructor has to stay quiet there.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

int run_result::exit_code() const
{
    // -1 covers a death by signal and the deadline alike. run_sentrel stores -1 as the status at
    // the deadline: its low seven bits are 0x7f, not 0, so WIFEXITED is false.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a program without waiting for it; reaping it is left to the caller, as run_program does.
// Streams without a path go to /dev/null, and -1 is returned if fork fails.
pid_t spawn(const std::vector<std::string>& argv, const run_options& options)
{
    become_subreaper();
    const std::string out = options.stdout_path.empty() ? "/dev/null" : options.stdout_path;
    const std::string err = options.stderr_path.empty() ? "/dev/null" : options.stderr_path;
    const pid_t pid = fork();
    if (pid == 0)
        exec_child(argv, options, out, err);
    return pid;
}

// Runs sentrel until the process started here ends, which for a detaching sentrel is the caller
// and not the supervisor. The supervisor's pid is then in detached, and it is still running or
// waiting to be reaped: ending it is up to whoever called this.
run_result run_sentrel(const std::vector<std::string>& args, const run_options& options)
{
    become_subreaper();
    run_result result;
    result.stdout_path = options.stdout_path.empty() ? fresh_capture_path("out") : options.stdout_path;
    result.stderr_path = options.stderr_path.empty() ? fresh_capture_path("err") : options.stderr_path;
    std::vector<std::string> argv{sentrel_binary};
    argv.insert(argv.end(), args.begin(), args.end());
    // Taken before the fork, so that detached_since can tell a supervisor of this run from
    // children that earlier runs left to the test.
    const std::vector<pid_t> before = children_of_test();
    result.pid = fork();
    if (result.pid == 0)
        exec_child(argv, options, result.stdout_path, result.stderr_path);
    const auto status = wait_for_exit(result.pid);
    if (!status) {
        kill_and_reap(result.pid);
        result.status = -1;
    } else {
        result.status = *status;
    }
    // The caller's children came to the test as it ended, before its status.
    result.detached = detached_since(before);
    result.out = read_capture(result.stdout_path);
    result.err = read_capture(result.stderr_path);
    // Only capture files made here are removed. A path the test gave stays, so that output written
    // later by a supervisor can still be read from it.
    if (options.stdout_path.empty())
        unlink(result.stdout_path.c_str());
    if (options.stderr_path.empty())
        unlink(result.stderr_path.c_str());
    return result;
}

// Polls with WNOHANG, because waitpid itself has no timeout. An empty result means either that the
// deadline passed or that pid is no child of the test (any more); the status can be collected only
// once. Even a deadline of 0 looks once.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status;
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid)
            return status;
        if (reaped == -1 && errno != EINTR)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

// The condition is called again and again, and once more after the deadline, so one that came true
// during the last sleep still counts. Lambdas passed here that fill variables must therefore reset
// or overwrite them on each call.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return condition();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool exited_with(const std::optional<int>& status, int code)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Does nothing for a number of 0 or below, or for a process already reaped. It ends this one
// process only; a process_guard also ends what the process started.
void kill_and_reap(pid_t pid)
{
    const int process = process_descriptor(pid);
    if (process != -1)
        kill_and_reap_process(process);
}

process_guard::process_guard(const std::vector<pid_t>& pids)
{
    for (const pid_t pid : pids)
        add(pid);
}

process_guard::process_guard(process_guard&& other) noexcept : held_(std::move(other.held_))
{
    // The descriptors now belong to this guard. Clearing the source makes sure that its destructor
    // neither kills the processes nor closes the descriptors again.
    other.held_.clear();
}

process_guard& process_guard::operator=(process_guard&& other) noexcept
{
    // Without this test a self-assignment would end the very processes that the guard is meant to
    // keep. Otherwise the processes held so far are ended first, as nothing would refer to them
    // afterwards.
    if (this != &other) {
        end_all();
        held_ = std::move(other.held_);
        other.held_.clear();
    }
    return *this;
}

process_guard::~process_guard()
{
    end_all();
}

// Has to be called while the process exists or is an unreaped zombie, for the descriptor is taken
// here. A number of 0 or below, or of a process already gone, is ignored, so callers may pass a
// pid they failed to find.
void process_guard::add(pid_t pid)
{
    const int process = process_descriptor(pid);
    if (process != -1)
        held_.push_back({pid, process});
}

void process_guard::add(process_guard&& other)
{
    held_.insert(held_.end(), other.held_.begin(), other.held_.end());
    other.held_.clear();
}

void process_guard::end_all()
{
    // Blocks until the processes have ended or the deadline in end_process_trees is over. The
    // vector is moved away, and the clear below gives held_ a definite empty state, so a second
    // call finds nothing to do.
    end_process_trees(std::move(held_));
    held_.clear();
}

// A file that cannot be opened gives an empty string, the same as an empty file. The files in
// /proc report a size of 0, so the content is read to its end and not by size.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void touch(const std::string& path)
{
    write_file(path, "");
}

bool file_exists(const std::string& path)
{
    struct stat info;
    // lstat, so a symbolic link counts as existing even when its target does not.
    return lstat(path.c_str(), &info) == 0;
}

pid_t read_pid_file(const std::string& path, std::chrono::milliseconds deadline)
{
    pid_t pid = -1;
    wait_until(
        [&] {
            const std::string text = read_file(path);
            // The newline at the end shows that the number is complete. Caught halfway, "1234"
            // might read as "12", which would be another process.
            if (text.empty() || text.back() != '\n')
                return false;
            pid = static_cast<pid_t>(std::atoi(text.c_str()));
            return pid > 0;
        },
        deadline);
    // A value of 0 or below means that no pid was found within the deadline.
    return pid;
}

bool process_exists(pid_t pid)
{
    const std::string state = proc_status_field(pid, "State");
    if (state.empty() || state[0] == 'X')
        return false;
    // A main thread that ended shows as a zombie while other threads run.
    return state[0] != 'Z' || std::atoi(proc_status_field(pid, "Threads").c_str()) > 1;
}

std::string proc_status_field(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the comparison, so the field has to match as a whole name: asking
        // for "Pid" finds the line "Pid:" and not "PPid:" or "PidX:". From "State:" followed by a
        // tab and "S (sleeping)" the caller gets "S (sleeping)"; a process that is gone gives "".
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            const auto start = line.find_first_not_of(" \t", field.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

std::string proc_cmdline(pid_t pid)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // Each argument ends with a NUL byte. Those at the end are dropped and the others become
    // spaces, so "sleep", NUL, "5", NUL turns into "sleep 5". A zombie has no command line and
    // gives "".
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

std::string runs_shown(const std::string& text)
{
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = at + 1;
        while (end < text.size() && text[end] == text[at])
            ++end;
        // Shortens a run of more than eight equal bytes for use in failure messages: nine times
        // "a" becomes "a*9", while eight stay as they are.
        shown += end - at > 8 ? std::string(1, text[at]) + "*" + std::to_string(end - at) : text.substr(at, end - at);
        at = end;
    }
    return shown;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // getline does not count a final newline as the start of another line: "a\n\nb\n" gives "a",
    // "" and "b".
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Compares text piece by piece with the literal parts of expected and skips digits where a
// placeholder stands. With text "up 12 s" and expected "up <age> s", the literal "up " takes at to
// 3, the digits take it to 5 and piece to 8, and " s" then ends at 7, the size of text.
bool matches_with_ages(const std::string& text, const std::string& expected)
{
    std::size_t at = 0;    // in text
    std::size_t piece = 0; // in expected
    for (;;) {
        const std::size_t age = expected.find("<age>", piece);
        const std::size_t pid = expected.find("<pid>", piece);
        // npos is the largest value, so min picks the nearer placeholder and gives npos only when
        // neither is left.
        const std::size_t next = std::min(age, pid);
        const std::string literal = expected.substr(piece, next == std::string::npos ? std::string::npos : next - piece);
        if (text.compare(at, literal.size(), literal) != 0)
            return false;
        at += literal.size();
        if (next == std::string::npos)
            return at == text.size();
        // Takes all the digits that follow, so the literal after a placeholder must not begin with
        // a digit: it would already have been consumed.
        const std::size_t digits = text.find_first_not_of("0123456789", at);
        if (digits == at)
            return false;
        at = digits == std::string::npos ? text.size() : digits;
        piece = next + 5; // both placeholders are five bytes
    }
}

std::string shown_args(const std::vector<std::string>& args)
{
    std::string text;
    for (const auto& arg : args)
        text += " " + arg;
    return text;
}

pid_t wait_for_child_of(pid_t parent, std::chrono::milliseconds deadline)
{
    pid_t found = -1;
    wait_until(
        [&] {
            const std::string children = read_file("/proc/" + std::to_string(parent) + "/task/" +
                                                   std::to_string(parent) + "/children");
            // atoi stops at the first space, so the first child listed is taken. Only children
            // started by the parent's main thread are in this list; as long as there is none the
            // polling goes on.
            found = children.empty() ? -1 : static_cast<pid_t>(std::atoi(children.c_str()));
            return found > 0;
        },
        deadline);
    return found;
}

std::string writable_by_all(const temp_dir& dir, const std::string& name)
{
    const std::string path = dir / name;
    // chmod after mkdir, as the umask may have taken bits away.
    if (chmod(dir.path.c_str(), 0755) != 0 || mkdir(path.c_str(), 0777) != 0 || chmod(path.c_str(), 0777) != 0)
        return "";
    return path;
}

bool running_as_root()
{
    return geteuid() == 0;
}

std::vector<std::string> with_placeholder(std::vector<std::string> args, const std::string& placeholder,
                                          const std::string& value)
{
    // Only an argument equal to the placeholder as a whole is replaced; one that merely contains
    // it is left alone.
    for (auto& arg : args)
        if (arg == placeholder)
            arg = value;
    return args;
}

std::optional<int> wait_for_detached_exit(pid_t detached, std::chrono::milliseconds deadline)
{
    // waitpid treats 0 and negative numbers as "any child" of some kind, so passing on a -1 for
    // "not found" could collect the status of an unrelated process.
    if (detached <= 0)
        return std::nullopt;
    const auto status = wait_for_exit(detached, deadline);
    if (!status)
        kill_and_reap(detached);
    return status;
}

// Picks the detached supervisor out of the test's new children: it leads a session of its own,
// which its command need not do. If several do, the one that started first is taken. Returns -1 if
// there is none.
pid_t detached_since(const std::vector<pid_t>& before)
{
    pid_t found = -1;
    unsigned long long found_start = 0;
    for (const pid_t pid : children_of_test()) {
        if (std::find(before.begin(), before.end(), pid) != before.end())
            continue;
        // After the command name in parentheses: state, ppid, pgrp, session,
        // ..., the start time as the 20th field.
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The last parenthesis is searched for, as the command name may contain spaces and
        // parentheses itself.
        const auto name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(name_end + 1));
        std::string field;
        long long session = -1;
        unsigned long long start = 0;
        // Counting starts at 3 because the pid and the name, fields 1 and 2, have been cut off. In
        // "42 (x) S 1 42 42" the remaining words are 3 (S), 4 (the parent), 5 (the group) and 6
        // (the session), which equals the pid 42 here.
        for (int index = 3; fields >> field && index <= 22; ++index) {
            if (index == 6)
                session = std::atoll(field.c_str());
            if (index == 22)
                start = std::strtoull(field.c_str(), nullptr, 10);
        }
        if (session != pid)
            continue;
        if (found == -1 || start < found_start) {
            found = pid;
            found_start = start;
        }
    }
    return found;
}

std::vector<pid_t> children_of_test()
{
    return children_of(getpid());
}

std::vector<pid_t> children_of(pid_t parent)
{
    const std::string id = std::to_string(parent);
    // Lists the children of the main thread alone; children_of_threads covers all the threads of a
    // process. A process that is gone gives an empty list.
    std::istringstream list(read_file("/proc/" + id + "/task/" + id + "/children"));
    std::vector<pid_t> pids;
    for (pid_t pid; list >> pid;)
        pids.push_back(pid);
    return pids;
}

// The result is read before capture goes out of scope and removes its directory. On a death by
// signal or at the deadline exit_code keeps its initial value; what was written until then is
// still returned.
program_result run_program(const std::vector<std::string>& argv, std::vector<std::string> environment,
                           std::chrono::milliseconds deadline)
{
    temp_dir capture;
    run_options options;
    options.stdout_path = capture / "out";
    options.stderr_path = capture / "err";
    options.environment = std::move(environment);
    const pid_t pid = spawn(argv, options);
    program_result result;
    const auto status = wait_for_exit(pid, deadline);
    if (!status)
        kill_and_reap(pid);
    else if (WIFEXITED(*status))
        result.exit_code = WEXITSTATUS(*status);
    result.out = read_file(options.stdout_path);
    result.err = read_file(options.stderr_path);
    return result;
}

std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // "<=" admits an empty last entry: with "/bin:" the second round starts at 5, the size of the
    // string, and looks in the current directory, which is what an empty entry in PATH means.
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

std::map<std::string, std::string> wait_for_report(const std::string& path, std::chrono::milliseconds deadline)
{
    std::map<std::string, std::string> fields;
    // The probe renames a complete report into place, so existence is enough.
    if (!wait_until([&] { return file_exists(path); }, deadline))
        return fields;
    for (const std::string& line : split_lines(read_file(path))) {
        // Splits at the first "=", so a value may contain more of them: "a=b=c" gives the field
        // "a" the value "b=c". Lines without one are skipped, and an empty map means that no
        // report came in time.
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return fields;
}

// Runs body in a forked copy of the test, so that lasting changes to the process, such as those of
// enter_private_dev, end with the copy. What body returns becomes the exit status, of which only
// the low eight bits survive: 256 would read as 0.
program_result run_in_fork(const std::function<int()>& body, std::chrono::milliseconds deadline)
{
    temp_dir capture;
    const std::string out = capture / "out";
    const std::string err = capture / "err";
    std::fflush(nullptr); // nothing buffered in the test may come out twice
    const pid_t pid = fork();
    if (pid == 0) {
        const auto redirect = [](const std::string& path, int target) {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd == -1 || dup2(fd, target) == -1)
                _exit(125);
            close(fd);
        };
        redirect(out, 1);
        redirect(err, 2);
        const int code = body();
        // _exit does not flush stdio, so this is done by hand. Leaving through _exit also skips
        // the destructors: that of capture would remove the directory from which the parent is
        // about to read.
        std::fflush(nullptr);
        _exit(code);
    }
    program_result result;
    if (pid == -1) {
        result.err = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    // Takes hold of the child before waiting, so that a body still running at the deadline is
    // ended, with the processes it started, when this function returns.
    process_guard guard({pid});
    const auto status = wait_for_exit(pid, deadline);
    if (status && WIFEXITED(*status))
        result.exit_code = WEXITSTATUS(*status);
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

// Gives the calling process a /dev of its own that holds nothing but null. This needs the right to
// mount and cannot be undone within the process, so it belongs into run_in_fork. The work is done
// once per process, and later calls return the same result: "" or the step that failed.
std::string enter_private_dev()
{
    static std::string failure = [] () -> std::string {
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        // A new namespace starts with the propagation settings of the old one. Without making all
        // mounts private, the tmpfs put over /dev below could show up in the rest of the system.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making mounts private: ") + std::strerror(errno);
        // Opened inside the new namespace: a bind needs a source mounted in it.
        const int null_device = open("/dev/null", O_PATH | O_CLOEXEC);
        if (null_device == -1)
            return std::string("/dev/null: ") + std::strerror(errno);
        // From here on the old /dev is covered; the real null device can be reached only through
        // the descriptor opened above.
        if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k,mode=755") != 0)
            return std::string("tmpfs over /dev: ") + std::strerror(errno);
        // A file can only be bound over an existing file, so an empty one is created as the mount
        // point. Opening the source through /proc/self/fd is needed because the path /dev/null now
        // names this file.
        const int placeholder = open("/dev/null", O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (placeholder == -1)
            return std::string("placeholder: ") + std::strerror(errno);
        close(placeholder);
        const std::string source = "/proc/self/fd/" + std::to_string(null_device);
        if (mount(source.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0)
            return std::string("binding /dev/null: ") + std::strerror(errno);
        close(null_device);
        return "";
    }();
    return failure;
}

int bind_datagram_socket(const std::string& path)
{
    sockaddr_un address{};
    // The path has to fit with its closing NUL: on Linux sun_path has 108 bytes, so 107 characters
    // are the most. Copying a longer path would cut it and bind to another name.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    (void)unlink(path.c_str());
    // bind fails if the path exists already, even when no socket is open behind it any more; this
    // is why it is unlinked first.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

std::string receive_datagram(int fd, std::chrono::milliseconds deadline)
{
    pollfd watch{fd, POLLIN, 0};
    if (poll(&watch, 1, static_cast<int>(deadline.count())) != 1)
        return {};
    char bytes[512];
    // A longer datagram is cut to the size of the buffer, and the rest is lost. The deadline, an
    // error and an empty datagram all give an empty string.
    const ssize_t length = recv(fd, bytes, sizeof bytes, 0);
    return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

int bytes_in_output_pipe(pid_t pid, int stream)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(stream);
    // Opening a pipe through /proc yields a new reading end of the same pipe, even when the
    // process itself holds the writing end. Nothing is read, so the count leaves the content to
    // the real reader. -1 means that the descriptor could not be opened or asked.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return -1;
    int bytes = -1;
    if (ioctl(fd, FIONREAD, &bytes) == -1)
        bytes = -1;
    close(fd);
    return bytes;
}

char process_state(pid_t pid)
{
    const std::string state = proc_status_field(pid, "State");
    // '?' stands for a process that does not exist; it is no state the kernel reports.
    return state.empty() ? '?' : state[0];
}

namespace {

// The value of the last option named name or long_name in args, as in
// "-o path", "--output-file path" or "--output-file=path"; relative paths
// taken from directory (empty: the test's own). Empty if none.
std::string option_path(const std::vector<std::string>& args, const std::string& name, const std::string& long_name,
                        const std::string& directory)
{
    // Overwritten at each match, so the last occurrence wins. A name that is the last word has no
    // value and is ignored.
    std::string value;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == name || args[i] == long_name) && i + 1 < args.size())
            value = args[i + 1];
        else if (args[i].rfind(long_name + "=", 0) == 0)
            value = args[i].substr(long_name.size() + 1);
    }
    if (!value.empty() && value[0] != '/' && !directory.empty())
        value = directory + "/" + value;
    return value;
}

} // namespace

pid_t supervised_run::command_pid()
{
    // Read when first asked for and then kept, because the pid file may be gone or rewritten
    // later. After a failed read the next call tries again. The guard takes the command over too,
    // so it is ended even if its supervisor has gone before.
    if (command <= 0 && !child_pidfile.empty()) {
        command = read_pid_file(child_pidfile);
        guard.add(command);
    }
    return command;
}

std::string supervised_run::output() const
{
    return read_file(output_file);
}

std::string supervised_run::out() const
{
    // Reads the file again at each call, unlike caller.out, which was filled when the caller
    // ended. Output that came after that moment is visible only here.
    return read_capture(caller.stdout_path);
}

std::string supervised_run::err() const
{
    return read_capture(caller.stderr_path);
}

std::optional<int> supervised_run::end(std::chrono::milliseconds deadline) const
{
    // Like wait_for_detached_exit, this must not pass a missing pid on to waitpid. It leaves a
    // supervisor still running at the deadline alone; the guard ends it later.
    if (supervisor <= 0)
        return std::nullopt;
    return wait_for_exit(supervisor, deadline);
}

supervised_run start_supervisor(const temp_dir& dir, const std::vector<std::string>& args, run_options options)
{
    // With paths of its own, run_sentrel does not delete the captures after the caller ends, and
    // out() and err() can go on reading them.
    if (options.stdout_path.empty())
        options.stdout_path = dir / "caller.out";
    if (options.stderr_path.empty())
        options.stderr_path = dir / "caller.err";
    supervised_run run;
    run.output_file = option_path(args, "-o", "--output-file", options.working_directory);
    run.child_pidfile = option_path(args, "-p", "--child-pidfile", options.working_directory);
    run.caller = run_sentrel(args, options);
    // After a failing caller there is no supervisor to look after. The guard is added to without a
    // test, as it ignores a pid that is not above 0.
    if (run.caller.exit_code() == 0)
        run.supervisor = run.caller.detached;
    run.guard.add(run.supervisor);
    return run;
}

supervised_run start_probe(const temp_dir& dir, const std::vector<std::string>& options,
                           const std::vector<std::string>& steps, const run_options& run)
{
    std::vector<std::string> args{"-P", dir / "supervisor.pid"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(probe_binary);
    args.insert(args.end(), steps.begin(), steps.end());
    return start_supervisor(dir, args, run);
}

// Starts the probe under sentrel and returns once the probe has reported, so setup_steps are
// placed ahead of the report. The EXPECT macros are used because ASSERT cannot return a value; on
// failure supervisor is -1, and a caller should test that.
supervised_run start_supervised(const temp_dir& dir, const std::vector<std::string>& options,
                                const std::vector<std::string>& setup_steps)
{
    std::vector<std::string> args = options;
    args.push_back(probe_binary);
    args.insert(args.end(), setup_steps.begin(), setup_steps.end());
    args.insert(args.end(), {"report:" + (dir / "report"), "pause"});
    run_options in_dir;
    in_dir.working_directory = dir.path;
    supervised_run run = start_supervisor(dir, args, in_dir);
    EXPECT_EQ(run.caller.exit_code(), 0) << run.caller.err;
    const auto fields = wait_for_report(dir / "report");
    EXPECT_FALSE(fields.empty()) << "the command never reported";
    if (fields.empty()) {
        run.supervisor = -1;
        return run;
    }
    // The command's own word: the supervisor is its parent.
    run.supervisor = std::atoi(fields.at("ppid").c_str());
    run.command = std::atoi(fields.at("pid").c_str());
    // start_supervisor has already put the detached process into the guard; adding it again would
    // hold two descriptors for it. The command is added in its own right, so that it is ended even
    // when the supervisor ended first.
    if (run.supervisor != run.caller.detached)
        run.guard.add(run.supervisor);
    run.guard.add(run.command);
    return run;
}

// Returns once the signal is no longer pending, so that a second one of the same number is not
// merged into the first. Signal n is bit n - 1 of the hexadecimal mask: SIGTERM, 15, is bit 14 or
// 0x4000. A process that has ended gives an empty mask, which reads as 0 and counts as taken.
void signal_supervisor(pid_t supervisor, int sig)
{
    ASSERT_EQ(kill(supervisor, sig), 0);
    ASSERT_TRUE(wait_until([&] {
        const std::string mask = proc_status_field(supervisor, "ShdPnd");
        return ((std::strtoull(mask.c_str(), nullptr, 16) >> (sig - 1)) & 1) == 0;
    })) << "the supervisor did not take signal " << sig;
}

std::string describe_status(const std::optional<int>& status)
{
    if (!status)
        return "still running at the deadline";
    if (WIFEXITED(*status))
        return "exit status " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status))
        return std::string("killed by ") + strsignal(WTERMSIG(*status));
    return "raw status " + std::to_string(*status);
}

std::vector<pid_t> end_children_of_test()
{
    const std::vector<pid_t> left = children_of_test();
    // The work is done by the destructor of ending as the function returns. The numbers handed
    // back name processes that have been killed, so they serve for messages or counting and not
    // for signals.
    const process_guard ending(left);
    return left;
}

int open_descriptor_count(pid_t pid)
{
    DIR* listing = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (listing == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(listing))
        count += entry->d_name[0] != '.';
    closedir(listing);
    return count;
}

finished_run run_supervised_to_end(const temp_dir& dir, const std::vector<std::string>& options,
                                   const std::vector<std::string>& steps, const std::vector<std::string>& environment)
{
    std::vector<std::string> args = options;
    args.push_back(probe_binary);
    args.insert(args.end(), steps.begin(), steps.end());
    // Ends the probe with status 0 after the given steps, so the supervisor can come to its end
    // without a signal. supervisor_status is set only when the caller succeeded; at the deadline
    // the supervisor is killed and the status is empty.
    args.push_back("exit:0");
    run_options run;
    run.working_directory = dir.path;
    run.stdout_path = dir / "caller.out";
    run.stderr_path = dir / "caller.err";
    run.environment = environment;
    finished_run finished;
    finished.caller = run_sentrel(args, run);
    if (finished.caller.exit_code() == 0)
        finished.supervisor_status = wait_for_detached_exit(finished.caller.detached);
    return finished;
}

file_snapshot snapshot(const std::string& path)
{
    file_snapshot seen;
    struct stat info;
    // lstat describes a symbolic link itself, while read_file below follows it: for a link the
    // inode and time are those of the link and the content is that of its target.
    if (lstat(path.c_str(), &info) != 0)
        return seen;
    seen.exists = true;
    seen.device = info.st_dev;
    seen.inode = info.st_ino;
    // Seconds and nanoseconds are joined into one number, so two snapshots can be compared
    // directly: 2 s and 5 ns become 2000000005.
    seen.mtime_ns = static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec;
    seen.content = read_file(path);
    return seen;
}

std::string pending_signals(pid_t pid)
{
    // Two hexadecimal masks: signals pending for the whole process, then those for its main thread
    // alone.
    return proc_status_field(pid, "ShdPnd") + " " + proc_status_field(pid, "SigPnd");
}

std::vector<stamp> read_stamps(const std::string& path)
{
    std::vector<stamp> stamps;
    for (const std::string& line : split_lines(read_file(path))) {
        stamp one;
        long long pid = 0;
        // Both numbers have to be there, or the line is skipped: "412 9000" gives pid 412 and ns
        // 9000, while "412" gives no stamp.
        if (std::sscanf(line.c_str(), "%lld %lld", &pid, &one.ns) == 2) {
            one.pid = static_cast<pid_t>(pid);
            stamps.push_back(one);
        }
    }
    return stamps;
}

bool core_dumps_stay_in_working_directory()
{
    std::string pattern = read_file("/proc/sys/kernel/core_pattern");
    while (!pattern.empty() && pattern.back() == '\n')
        pattern.pop_back();
    // A pattern starting with "|" hands the dump to a program, one with "/" puts it elsewhere, and
    // "%" makes the file name vary. Only a plain name such as "core" passes.
    return !pattern.empty() && pattern.find_first_of("|/%") == std::string::npos;
}

namespace {

// What sentrel says about a command line that holds only word, in a
// directory of its own (an option with a value given here has nothing to
// open) and in the C locale (the parser's messages untranslated).
std::string parser_says(const std::string& word)
{
    // One directory serves all calls, as accepted_options makes a great many, and it is removed
    // when the test program ends.
    static const temp_dir scratch;
    run_options options;
    options.working_directory = scratch.path;
    options.environment = {"LC_ALL=C"};
    return run_sentrel({word}, options).err;
}

// The long options whose names start with prefix ("--" and at least one
// letter). getopt_long lists every candidate of an ambiguous prefix and
// names the one option of a unique prefix when it refuses its value;
// only an option with an optional value has to be found a letter at a time.
void find_long_options(const std::string& prefix, std::set<std::string>& names)
{
    const std::string said = parser_says(prefix);
    if (said.find("unrecognized option") != std::string::npos)
        return;
    static const std::regex listed("'(--[^']+)'");
    if (said.find("is ambiguous; possibilities:") != std::string::npos) {
        // Only the line with the list is searched, since later lines of the output may quote
        // options for other reasons.
        const std::string list = said.substr(said.find("possibilities:"));
        const std::string first_line = list.substr(0, list.find('\n'));
        for (auto it = std::sregex_iterator(first_line.begin(), first_line.end(), listed);
             it != std::sregex_iterator(); ++it)
            names.insert((*it)[1].str());
        return;
    }
    std::smatch match;
    if (std::regex_search(said, match, std::regex("option '(--[^']+)' requires an argument"))) {
        names.insert(match[1].str());
        return;
    }
    // An option that takes no value is accepted in its bare form without naming itself; given a
    // value with "=", it is refused and the message shows its full name.
    const std::string with_value = parser_says(prefix + "=");
    if (std::regex_search(with_value, match, std::regex("option '(--[^']+)' doesn't allow an argument"))) {
        names.insert(match[1].str());
        return;
    }
    // The one option that starts with prefix is prefix itself or goes on
    // with one letter (tried the likelier first).
    const std::size_t before = names.size();
    // A letter that leads nowhere adds nothing to names, so growth marks the right one. This
    // relies on the option not being in the set yet, which holds because each search starts from a
    // different first letter. If no letter fits, prefix is already the full name.
    for (const char next : std::string("e-tiarsonlcdupmhgbfywkvxzjq0123456789")) {
        find_long_options(prefix + next, names);
        if (names.size() != before)
            return;
    }
    names.insert(prefix);
}

} // namespace

// Asks the built binary which options it takes, instead of repeating a list that could go stale.
// Each question is one run of sentrel. Short options come out as none or required; optional is
// given only to long ones.
std::map<std::string, option_value> accepted_options()
{
    std::map<std::string, option_value> options;
    for (const char letter : std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) {
        const std::string name = std::string("-") + letter;
        const std::string said = parser_says(name);
        if (said.find("invalid option") != std::string::npos)
            continue;
        options[name] =
            said.find("option requires an argument") != std::string::npos ? option_value::required : option_value::none;
    }
    std::set<std::string> long_names;
    for (const char letter : std::string("abcdefghijklmnopqrstuvwxyz"))
        find_long_options(std::string("--") + letter, long_names);
    for (const std::string& name : long_names) {
        // The bare name is tried first: a complaint about a missing value means required. If
        // "name=" is then refused the option takes none, and one that accepts both forms has an
        // optional value.
        if (parser_says(name).find("requires an argument") != std::string::npos)
            options[name] = option_value::required;
        else if (parser_says(name + "=").find("doesn't allow an argument") != std::string::npos)
            options[name] = option_value::none;
        else
            options[name] = option_value::optional;
    }
    return options;
}

void expect_accepted_options(const std::vector<std::string>& command)
{
    // Static, because finding the options takes many runs of sentrel; the first call pays for it
    // and the later ones reuse the map.
    static const std::map<std::string, option_value> accepted = accepted_options();
    for (std::size_t i = 1; i < command.size(); ++i) {
        const std::string& word = command[i];
        // Options end at "--" or at the first word without a dash, which is the command to run;
        // its own options are not sentrel's. The first word, sentrel itself, was skipped by
        // starting at 1.
        if (word == "--" || word[0] != '-')
            break;
        // For "--name=value" this is "--name"; without "=" it is the whole word. A short option
        // with its value attached is therefore not found in the map, so commands have to give the
        // value as a separate word.
        const std::string name = word.substr(0, word.find('='));
        ASSERT_TRUE(accepted.count(name)) << word << " is no option of sentrel";
        const option_value value = accepted.at(name);
        if (name.rfind("--", 0) == 0 && value == option_value::optional)
            continue;
        if (word.find('=') != std::string::npos)
            EXPECT_EQ(value, option_value::required) << word;
        else if (value == option_value::required)
            ++i;
    }
}

namespace {

std::chrono::milliseconds ms_until(std::chrono::steady_clock::time_point until)
{
    // Negative once the moment has passed, and cut towards 0, so less than a millisecond left
    // counts as none. Callers must test for 0 or below before giving the result to poll, which
    // waits for ever on a negative number.
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
}

} // namespace

std::uint16_t free_port(int type)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0, left by the zeroed address, makes the kernel choose a free one, and getsockname
    // tells which. The socket is closed again so that the program under test can bind the number
    // itself; type decides whether it is a TCP or a UDP port.
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    close(fd);
    return ntohs(address.sin_port);
}

socket_address socket_address_of(const std::string& address)
{
    socket_address made;
    if (address.rfind("unix:", 0) == 0) {
        auto* path = reinterpret_cast<sockaddr_un*>(&made.storage);
        path->sun_family = AF_UNIX;
        // 5 is the length of "unix:". One byte less than the array is copied to leave room for the
        // closing NUL, so a longer path is cut.
        std::strncpy(path->sun_path, address.c_str() + 5, sizeof path->sun_path - 1);
        made.length = sizeof *path;
        made.family = AF_UNIX;
        return made;
    }
    made.type = address.rfind("udp:", 0) == 0 ? SOCK_DGRAM : SOCK_STREAM;
    // Both "tcp:" and "udp:" are four characters long. For "tcp:HOST:8080" rest is "HOST:8080",
    // the colon is at 4 and the port is read from 5 on. The host has to be a numeric IPv4 address,
    // as inet_pton looks up no names.
    const std::string rest = address.substr(4);
    const auto colon = rest.rfind(':');
    auto* v4 = reinterpret_cast<sockaddr_in*>(&made.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(std::atoi(rest.c_str() + colon + 1)));
    inet_pton(AF_INET, rest.substr(0, colon).c_str(), &v4->sin_addr);
    made.length = sizeof *v4;
    return made;
}

// Connects to a service that answers with its pid and a newline, and returns that pid. On failure
// the result is -1 and errno tells why: EAGAIN for the deadline, ECONNRESET for a connection
// closed before the newline, otherwise the error of the call that failed.
pid_t ask(const std::string& address, std::chrono::milliseconds deadline)
{
    const socket_address to = socket_address_of(address);
    const int type = to.type;
    const int fd = socket(to.family, to.type | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    const auto fail = [fd]() {
        const int failure = errno;
        close(fd);
        errno = failure;
        return static_cast<pid_t>(-1);
    };
    if (connect(fd, to.get(), to.length) != 0)
        return fail();
    // A datagram server learns of a client only by receiving something from it, so one byte is
    // sent to ask. On a stream the connection itself is the question.
    if (type == SOCK_DGRAM && send(fd, "?", 1, 0) != 1)
        return fail();
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + deadline;
    // A stream may deliver the answer in pieces: "12" and then "34\n" make 1234. Only the newline
    // shows that the number is complete.
    while (answer.empty() || answer.back() != '\n') {
        const auto left = ms_until(until);
        pollfd watch{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) != 1) {
            errno = EAGAIN;
            return fail();
        }
        char bytes[32];
        const ssize_t n = recv(fd, bytes, sizeof bytes, 0);
        if (n <= 0) {
            errno = n == 0 ? ECONNRESET : errno;
            return fail();
        }
        answer.append(bytes, static_cast<std::size_t>(n));
    }
    close(fd);
    return static_cast<pid_t>(std::atoi(answer.c_str()));
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// fd is -1 if the socket could not be bound, so a test should check it before use. The socket
// exists from here on, and datagrams sent before the first receive call wait in its queue.
manager_receiver::manager_receiver(const std::string& path) : fd(bind_datagram_socket(path)) {}

manager_receiver::~manager_receiver()
{
    // Closing leaves the socket's file at its path; bind_datagram_socket removes such a file
    // before it binds there again.
    if (fd >= 0)
        close(fd);
}

namespace {

// Datagrams until the deadline, or until one equals *stop.
std::vector<manager_receiver::datagram> receive_datagrams(int fd, std::chrono::milliseconds span,
                                                          const std::string* stop)
{
    std::vector<manager_receiver::datagram> got;
    const auto until = std::chrono::steady_clock::now() + span;
    // Without stop this runs for the whole span. With it, the matching datagram is the last one in
    // the result; whether it came is seen by comparing back() with the text.
    while (stop == nullptr || got.empty() || got.back().text != *stop) {
        const auto left = ms_until(until);
        if (left.count() <= 0)
            break;
        pollfd watch{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left decides
        // whether to go on.
        if (poll(&watch, 1, static_cast<int>(left.count())) != 1)
            continue;
        char bytes[4096];
        const ssize_t n = recv(fd, bytes, sizeof bytes, 0);
        // The time is that of receipt, not of sending: datagrams already queued get times close
        // together. Empty datagrams are dropped, and longer ones are cut to the size of the
        // buffer.
        if (n > 0)
            got.push_back({std::string(bytes, static_cast<std::size_t>(n)), std::chrono::steady_clock::now()});
    }
    return got;
}

} // namespace

std::vector<manager_receiver::datagram> manager_receiver::receive_for(std::chrono::milliseconds span)
{
    return receive_datagrams(fd, span, nullptr);
}

std::vector<manager_receiver::datagram> manager_receiver::receive_until(const std::string& text,
                                                                       std::chrono::milliseconds deadline)
{
    return receive_datagrams(fd, deadline, &text);
}

} // namespace harness
