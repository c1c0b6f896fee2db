// The whole command line, as sentrel's main hands it over. Bad options end
// the process through errx or the usage text, so every input is parsed in a
// forked child: the child checks the record it got, the parent checks how
// the child ended. Input: the arguments, separated by zero bytes.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "options/options.h"
#include "options/values.h"

extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

constexpr int sanitizer_died_status = 86;

void on_sanitizer_death()
{
    _exit(sanitizer_died_status);
}

// Registered last, so it runs first: the status leaves the child as the
// parser chose it, before a fuzzer's own exit hook can call it a crash.
void leave_with(int status, void*)
{
    _exit(status);
}

bool is_table_code(int code, const syslog_name* table)
{
    for (; table->name != nullptr; ++table)
        if (table->code == code)
            return true;
    return false;
}

bool points_into_arguments(const char* text, const std::vector<std::string>& arguments, char** argv)
{
    if (text == nullptr)
        return true;
    for (std::size_t i = 0; i < arguments.size(); ++i)
        if (text >= argv[i] && text <= argv[i] + arguments[i].size())
            return true;
    return false;
}

[[noreturn]] void parse_and_check(std::vector<std::string>& arguments)
{
    if (&__sanitizer_set_death_callback != nullptr)
        __sanitizer_set_death_callback(on_sanitizer_death);
    if (on_exit(leave_with, nullptr) != 0)
        _exit(sanitizer_died_status);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());

    optind = 0; // a fresh scan, as in a new process
    const sentrel_options options = parse_command_line(argc, argv.data());

    const bool sound =
        optind >= 1 && optind <= argc && options.output_mask >= 0 && options.output_mask <= 3 &&
        options.restart_delay_secs >= 1 && options.restart_delay_secs <= 31536000 && options.restart_count >= -1 &&
        options.restart_count <= 128 && options.output_file_mode <= 07777 &&
        is_table_code(options.syslog_priority, syslog_priority_names) &&
        is_table_code(options.syslog_facility, syslog_facility_names) &&
        // Supervision follows from the options that ask for it, nothing else.
        options.supervised == (options.send_to_syslog || options.restart || options.output_file != nullptr ||
                               options.child_pidfile != nullptr || options.supervisor_pidfile != nullptr ||
                               options.ready_fd >= 0 || options.notify_socket || options.stamp_lines ||
                               options.split_streams || options.listen_count > 0 || options.watchdog_secs > 0 ||
                               options.restart_limit_count > 0) &&
        // Held sockets: as many as were given, on descriptors the readiness
        // pipe does not take.
        options.listen_count <= LISTEN_MAX &&
        (options.ready_fd < LISTEN_FDS_START ||
         options.ready_fd >= LISTEN_FDS_START + static_cast<int>(options.listen_count)) &&
        // A start has its command; a client mode has none.
        (options.client == CLIENT_NONE) == (options.command_argv == argv.data() + optind && optind < argc) &&
        (options.client != CLIENT_NONE || options.title != nullptr) &&
        points_into_arguments(options.output_file, arguments, argv.data()) &&
        points_into_arguments(options.child_pidfile, arguments, argv.data()) &&
        points_into_arguments(options.supervisor_pidfile, arguments, argv.data()) &&
        points_into_arguments(options.title, arguments, argv.data()) &&
        points_into_arguments(options.user, arguments, argv.data()) &&
        points_into_arguments(options.working_directory, arguments, argv.data()) &&
        points_into_arguments(options.group, arguments, argv.data()) &&
        (options.syslog_tag == SYSLOG_TAG_DEFAULT ||
         points_into_arguments(options.syslog_tag, arguments, argv.data()));
    if (!sound)
        std::abort();
    _exit(0);
}

std::string read_all(int fd)
{
    std::string text;
    char block[4096];
    for (;;) {
        const ssize_t count = read(fd, block, sizeof block);
        if (count > 0) {
            text.append(block, static_cast<std::size_t>(count));
            continue;
        }
        if (count == -1 && errno == EINTR)
            continue;
        return text;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments{"sentrel"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty() || size == 0)
        arguments.push_back(current);

    int diagnostics[2];
    if (pipe(diagnostics) != 0)
        std::abort();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == -1)
        std::abort();
    if (child == 0) {
        (void)close(diagnostics[0]);
        // --help and --version write to standard output.
        if (dup2(diagnostics[1], STDERR_FILENO) == -1 || dup2(diagnostics[1], STDOUT_FILENO) == -1)
            _exit(sanitizer_died_status);
        (void)close(diagnostics[1]);
        parse_and_check(arguments);
    }
    (void)close(diagnostics[1]);
    const std::string said = read_all(diagnostics[0]);
    (void)close(diagnostics[0]);
    int status;
    while (waitpid(child, &status, 0) == -1)
        if (errno != EINTR)
            std::abort();

    // 0: parsed (or -h, --help, --version); 1: usage (or help not written); 4, 5: syslog names; 6: numbers and modes.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 0 || code == 1 || code == 4 || code == 5 || code == 6)
        return 0;
    std::fprintf(stderr, "command line child ended with status %#x; it said:\n%s\n", status, said.c_str());
    std::abort();
}
