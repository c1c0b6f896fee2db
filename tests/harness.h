// Shared test fixtures: temporary directories, running the built sentrel as
// a caller would, waiting on conditions with deadlines, ending processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

namespace harness {

using namespace std::chrono_literals;

constexpr const char* sentrel_binary = SENTREL_BINARY;
constexpr const char* probe_binary = PROBE_BINARY;
// A server as socket-activated services are written (tests/listen_server.cpp).
constexpr const char* listen_server_binary = LISTEN_SERVER_BINARY;
// The source tree, for tests of the files shipped beside the binary
// (__FILE__ cannot tell: a packager's -ffile-prefix-map rewrites it).
constexpr const char* source_dir = SENTREL_SOURCE_DIR;
// The project's version, as --version prints it after "sentrel ".
constexpr const char* version = SENTREL_VERSION;

// Deadline for anything a test waits on; generous so a loaded machine
// does not fail a test, never reached when the code is right.
constexpr std::chrono::milliseconds default_deadline = 20s;

// A fresh directory under TMPDIR (or /tmp), removed with its contents.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

struct run_options {
    std::string stdin_path = "/dev/null";
    std::string stdout_path;              // empty: a file in the run's own temp dir
    std::string stderr_path;              // likewise
    std::string working_directory;        // empty: the test's own
    std::vector<std::string> environment; // extra NAME=VALUE entries
    std::function<void()> in_child;       // runs in the forked caller before exec
};

struct run_result {
    pid_t pid = -1;      // the invoking process
    pid_t detached = -1; // the process it detached, a child of the test now; -1 if none
    int status = -1;     // its raw wait status
    std::string out;     // what it wrote to standard output (up to its exit; a regular file's only)
    std::string err;     // likewise standard error
    std::string stdout_path;
    std::string stderr_path;
    int exit_code() const; // -1 unless it exited normally
};

// Runs sentrel with args (without the program name) and waits for the
// invoking process to end. The detached process, if any, becomes a child of
// the test (the test is made a subreaper), so its end can be waited for by
// the pid in detached.
run_result run_sentrel(const std::vector<std::string>& args, const run_options& options = {});

// Starts any program without waiting; returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const run_options& options = {});

// In a forked process: executes argv[0] (a path) with argv; _exit(127)
// when it cannot.
[[noreturn]] void exec_program(const std::vector<std::string>& argv);


// Waits for pid (a child of the test) to end; its raw status, or nothing by
// the deadline.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds deadline = default_deadline);

// Polls condition until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline = default_deadline);

// Whether a raw wait status (nothing: none by the deadline) is a normal
// exit with code.
bool exited_with(const std::optional<int>& status, int code);

// Ends pid with SIGKILL (if it still exists) and reaps it when it is ours.
void kill_and_reap(pid_t pid);

// Ends the processes it holds, and every process they started that still
// runs, with SIGKILL when it goes out of scope, and reaps those that are
// the test's children (within a bounded wait). All of them are stopped
// before any is killed, so no supervisor sees its command end and goes on
// to restart it or to end on its own while its kill is on the way, and
// what each started is known by id before it is killed: a supervisor's
// command does not outlive the test. Each is held by a process descriptor
// taken when it is added, so one that has ended and been reaped since (by
// the test or by its parent) is left alone, never mistaken for the process
// that got its number next.
struct process_guard {
    process_guard() = default;
    explicit process_guard(const std::vector<pid_t>& pids);
    process_guard(process_guard&& other) noexcept;
    process_guard& operator=(process_guard&& other) noexcept;
    ~process_guard();
    void add(pid_t pid);              // nothing for -1, or for a process already reaped
    void add(process_guard&& other);  // takes over what other holds

    struct held_process {
        pid_t pid;      // its number when it was added
        int descriptor; // its process descriptor
    };

private:
    std::vector<held_process> held_;
    void end_all();
};

std::string read_file(const std::string& path);          // empty if missing
void write_file(const std::string& path, const std::string& content);
void touch(const std::string& path); // an empty file: tells the probe's wait-file: step to go on
bool file_exists(const std::string& path);

// Waits until path holds a positive pid followed by a newline; -1 by the deadline.
pid_t read_pid_file(const std::string& path, std::chrono::milliseconds deadline = default_deadline);

bool process_exists(pid_t pid); // alive: not a zombie, or one whose other threads still run

// Fields of /proc/PID/status ("SigBlk", "Uid", ...), empty if absent.
std::string proc_status_field(pid_t pid, const std::string& field);

// /proc/PID/cmdline with NUL separators turned into spaces, trailing ones cut.
std::string proc_cmdline(pid_t pid);

// The lines of text, without their newlines.
std::vector<std::string> split_lines(const std::string& text);

// text with every run of more than 8 of one byte written as "C*N": long
// output in a failure message, its shape still plain.
std::string runs_shown(const std::string& text);

// Whether text is expected with each "<age>" in it standing for a number
// of whole seconds and each "<pid>" for a process id the test cannot know:
// --status lines, whose ages tick on ("up <age> s", "<age> s ago").
bool matches_with_ages(const std::string& text, const std::string& expected);

// args as they follow the program's name on a command line, each after a
// space (" -o out.log"): for traces.
std::string shown_args(const std::vector<std::string>& args);

// The pid of the first child of parent found in /proc; -1 by the deadline.
pid_t wait_for_child_of(pid_t parent, std::chrono::milliseconds deadline = default_deadline);

bool running_as_root();

// A subdirectory name of dir that every user may write, dir itself opened
// for everyone to pass: where a command run as another user reports.
// Empty if it cannot be made.
std::string writable_by_all(const temp_dir& dir, const std::string& name);

// args with every element equal to placeholder replaced by value (a path
// that exists only once the test's directory does).
std::vector<std::string> with_placeholder(std::vector<std::string> args, const std::string& placeholder,
                                          const std::string& value);

// Waits for detached, the process a caller detached (run_result's
// detached, a child of the test), to end and returns its raw status;
// nothing if there is none (-1) or it did not end by the deadline (it is
// then killed).
std::optional<int> wait_for_detached_exit(pid_t detached, std::chrono::milliseconds deadline = default_deadline);

// The process a caller of sentrel detached, found among the test's children
// once the caller has ended: one that is not in before (the children the
// test had when the caller started) and leads a session of its own, as the
// detached process does from its first step. What its command leaves
// behind may come to the test as well, at any time, but leads no session
// unless it made one, after the detached process started: of several, the
// one started first. -1 if there is none.
pid_t detached_since(const std::vector<pid_t>& before);

// The test process's children: it is the subreaper of what sentrel leaves
// behind, so a detached supervisor shows up here.
std::vector<pid_t> children_of_test();

// The children of pid, as /proc lists them (zombies included).
std::vector<pid_t> children_of(pid_t pid);

// A program run to its end: its exit code (-1 unless it exited normally)
// and what it wrote.
struct program_result {
    int exit_code = -1;
    std::string out;
    std::string err;
};
program_result run_program(const std::vector<std::string>& argv, std::vector<std::string> environment = {},
                           std::chrono::milliseconds deadline = default_deadline);

// The path of name on PATH, or empty.
std::string find_program(const std::string& name);

// The key=value lines the probe's report:FILE step wrote, once the file
// exists; empty by the deadline.
std::map<std::string, std::string> wait_for_report(const std::string& path,
                                                   std::chrono::milliseconds deadline = default_deadline);

// Runs body in a forked copy of the test process (for what must not touch
// the test itself: environment, limits, niceness) with standard output and
// error captured; its exit code is body's result. The copy is killed if it
// has not ended by the deadline (exit_code -1 then).
program_result run_in_fork(const std::function<int()>& body, std::chrono::milliseconds deadline = default_deadline);

// Once per process: a private mount namespace with an empty tmpfs over /dev
// holding only the null device, so a receiver bound at the host's log
// socket path is the test's own. Empty on success, else what failed (root
// only).
std::string enter_private_dev();

// A datagram socket bound at path (anything there is removed first), or -1
// with errno.
int bind_datagram_socket(const std::string& path);

// One datagram from fd within the deadline; empty if none came.
std::string receive_datagram(int fd, std::chrono::milliseconds deadline = default_deadline);

// Bytes waiting in the pipe that pid's standard output (or its descriptor
// stream) is, seen through a reader of the test's own on the same pipe; -1
// if it cannot be opened.
int bytes_in_output_pipe(pid_t pid, int stream = 1);

// The first letter of the State field of /proc/PID/status ('T' stopped).
char process_state(pid_t pid);

// A supervised run the test started: sentrel over a command, detached, its
// supervisor and command known by pid. What of them (and of what the test
// adds to guard) still runs when the record goes out of scope is ended.
struct supervised_run {
    run_result caller;         // the invocation that started it
    pid_t supervisor = -1;     // the supervisor it detached; -1 if none started
    pid_t command = -1;        // the command's first run, once known; -1 before
    std::string output_file;   // the output file its options name (the last -o), if any
    std::string child_pidfile; // the child pidfile its options name (the last -p), if any
    process_guard guard;       // the supervisor, the command and what the test adds

    bool started() const { return supervisor > 0; }
    // The command's pid: as the start learnt it, else read from the child
    // pidfile (waiting for it) and guarded; -1 by the deadline.
    pid_t command_pid();
    // What the output file holds now.
    std::string output() const;
    // What the caller's standard output and error hold now: the detached
    // supervisor keeps both (relayed lines without -o, its warnings). Only
    // regular files are read.
    std::string out() const;
    std::string err() const;
    // Waits for the supervisor to end: its raw status, nothing by the
    // deadline (it still runs then, and the guard ends it).
    std::optional<int> end(std::chrono::milliseconds deadline = default_deadline) const;
};

// Runs sentrel with args (its options and the command) as run_sentrel does
// and takes the supervisor it detached under guard. The caller's standard
// output and error go to dir/caller.out and dir/caller.err unless options
// name others (a FIFO is not read to its end). Relative -o and -p are taken
// from options.working_directory.
supervised_run start_supervisor(const temp_dir& dir, const std::vector<std::string>& args, run_options options = {});

// start_supervisor with the supervisor pidfile dir/supervisor.pid and
// options, over the probe doing steps.
supervised_run start_probe(const temp_dir& dir, const std::vector<std::string>& options,
                           const std::vector<std::string>& steps, const run_options& run = {});

// start_supervisor over the probe, which does setup_steps, writes its report
// (dir/report) and pauses, working directory dir. Waits for the report, so
// the setup is done and the command known on return. Both pids are -1 when
// the start failed (a test failure is recorded then).
supervised_run start_supervised(const temp_dir& dir, const std::vector<std::string>& options,
                                const std::vector<std::string>& setup_steps = {});

// Sends sig to supervisor and waits until it has taken the signal out of
// its pending set: the supervisor takes a signal the moment its queue
// reports it, and handles it before anything else. Assertions fail
// otherwise.
void signal_supervisor(pid_t supervisor, int sig);

// A raw wait status in words ("exit status 1", "killed by Killed"), or
// "still running at the deadline" for none: for failure messages.
std::string describe_status(const std::optional<int>& status);

// Ends every child the test has, and what they started, as a process_guard
// does, and returns the children's pids: what a start that must leave
// nothing running left behind.
std::vector<pid_t> end_children_of_test();

// The descriptors pid has open; -1 if /proc does not show them.
int open_descriptor_count(pid_t pid);

// Names each case of a parameterised suite by its record's name field.
struct case_name {
    template <typename param>
    std::string operator()(const testing::TestParamInfo<param>& info) const
    {
        return info.param.name;
    }
};

// A supervised run of the probe taken to its end: sentrel with options,
// working directory dir and the extra environment entries, over the probe
// doing steps (and exiting 0 after them); the caller's standard output and
// error land in dir/caller.out and dir/caller.err. Waits for the caller,
// then for the supervisor it detached to end (killed by the deadline).
struct finished_run {
    run_result caller;
    std::optional<int> supervisor_status; // raw; nothing if none ended in time
};
finished_run run_supervised_to_end(const temp_dir& dir, const std::vector<std::string>& options,
                                   const std::vector<std::string>& steps,
                                   const std::vector<std::string>& environment = {});

// What a test compares to show that a file was left alone: whether it
// exists, its identity, content and modification time.
struct file_snapshot {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    long long mtime_ns = 0;
    std::string content;
    bool operator==(const file_snapshot&) const = default;
};
file_snapshot snapshot(const std::string& path);

// Signals pending for pid, sent to it or to one of its threads, as the hex
// masks of /proc/PID/status ("ShdPnd SigPnd").
std::string pending_signals(pid_t pid);

// One line of the probe's stamp: step: which process got there, and when.
struct stamp {
    pid_t pid = -1;
    long long ns = 0; // monotonic clock, as the test's steady clock
};
std::vector<stamp> read_stamps(const std::string& path);

// Whether a core dump of a process lands in its working directory (the
// kernel's pattern is a plain file name), so a test may let one happen
// without reaching the machine's crash handler.
bool core_dumps_stay_in_working_directory();

// Every option the built sentrel's parser takes, as its own diagnostics
// tell (so no hand-kept list can drift from it): short forms ("-c") and
// long ones ("--change-dir"), each with whether it takes a value; an
// optional value is given only after "=".
enum class option_value { none, required, optional };
std::map<std::string, option_value> accepted_options();

// Fails the test unless every option of command (the words after the
// program's name, up to the command) is one the built sentrel takes, in the
// form it takes it: a value after "=" only where it has one, the next word
// as the value where one is required.
void expect_accepted_options(const std::vector<std::string>& command);

// ---------------------------------------------------------------------------
// Services: free ports, clients that ask the listen server who answers, and
// a receiver that plays a service manager.

// A loopback port of type (SOCK_STREAM, SOCK_DGRAM) that nobody uses now.
std::uint16_t free_port(int type);

// Where a test's address (tcp:HOST:PORT, udp:HOST:PORT or unix:PATH, the
// host a numeric IPv4 address) leads: what socket and connect or bind take.
struct socket_address {
    int family = AF_INET;
    int type = SOCK_STREAM;
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
socket_address socket_address_of(const std::string& address);

// Asks the listen server at address (tcp:HOST:PORT, udp:HOST:PORT or
// unix:PATH) who answers: the pid it says, or -1 with errno (ECONNREFUSED
// when nothing listens, EAGAIN when no answer came within the deadline).
pid_t ask(const std::string& address, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// a followed by b.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b);

// A datagram socket bound at a path, as a service manager's notify socket.
struct manager_receiver {
    int fd = -1;
    explicit manager_receiver(const std::string& path);
    ~manager_receiver();
    manager_receiver(const manager_receiver&) = delete;
    manager_receiver& operator=(const manager_receiver&) = delete;

    struct datagram {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    // Every datagram that comes within the next span.
    std::vector<datagram> receive_for(std::chrono::milliseconds span);
    // Datagrams until one equals text (included), within deadline; what
    // came, the last one text unless the deadline passed.
    std::vector<datagram> receive_until(const std::string& text,
                                        std::chrono::milliseconds deadline = std::chrono::seconds(20));
};

} // namespace harness
