#include "host/process.h"

#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

extern char** environ;

namespace {

// How far down release_stack_below_caller reaches (start-up goes far less
// deep), and what it keeps below its own frame.
constexpr std::uintptr_t stack_released_span = 256 * 1024;
constexpr std::uintptr_t stack_kept_below = 1024;

// What the title and the out-of-memory score keep lies in the data section
// though zero: the data's page is resident in every process, while a page
// of .bss taken for these few bytes would be one more.

// The original argument and environment strings, free for the title once
// copied elsewhere.
[[gnu::section(".data")]] char* title_area = nullptr;
[[gnu::section(".data")]] std::size_t title_area_size = 0;    // arguments and environment together
[[gnu::section(".data")]] std::size_t argument_area_size = 0; // the arguments alone

// The copied argument vector, which the program's pointers lead into for
// the rest of its life: held here, not only in main's frame, so that a
// leak checker at the exit finds it still in use (kept though nothing
// here reads it).
[[gnu::used, gnu::section(".data")]] char** argument_copy = nullptr;

[[gnu::section(".data")]] char saved_oom_score[16] = {};
[[gnu::section(".data")]] std::size_t saved_oom_score_length = 0;

// One block: the pointers, then the strings back to back. Few heap pages
// and one allocation, whatever the environment holds.
char** copy_strings(char** strings, int count)
{
    std::size_t text_size = 0;
    for (int i = 0; i < count; ++i)
        text_size += std::strlen(strings[i]) + 1;
    const std::size_t pointers_size = sizeof(char*) * static_cast<std::size_t>(count + 1);
    auto** copy = static_cast<char**>(std::malloc(pointers_size + text_size));
    if (copy == nullptr)
        return nullptr;
    char* text = reinterpret_cast<char*>(copy) + pointers_size;
    for (int i = 0; i < count; ++i) {
        const std::size_t size = std::strlen(strings[i]) + 1;
        std::memcpy(text, strings[i], size);
        copy[i] = text;
        text += size;
    }
    copy[count] = nullptr;
    return copy;
}

int write_oom_score(const char* text, std::size_t length)
{
    const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    const ssize_t written = write(fd, text, length);
    const int failure = errno;
    (void)close(fd);
    errno = failure;
    return written == static_cast<ssize_t>(length) ? 0 : -1;
}

} // namespace

char** proctitle_init(int argc, char** argv)
{
    if (argc < 1 || argv[0] == nullptr)
        return argv;

    // Only strings that lie back to back, as the kernel laid them out, form
    // the area; anything else stays where it is.
    char* end = argv[0];
    for (int i = 0; i < argc && argv[i] == end; ++i)
        end = argv[i] + std::strlen(argv[i]) + 1;
    const std::size_t arguments = static_cast<std::size_t>(end - argv[0]);
    int environment_count = 0;
    while (environ[environment_count] != nullptr)
        ++environment_count;
    for (int i = 0; i < environment_count && environ[i] == end; ++i)
        end = environ[i] + std::strlen(environ[i]) + 1;

    char** arguments_copy = copy_strings(argv, argc);
    char** environment_copy = copy_strings(environ, environment_count);
    if (arguments_copy == nullptr || environment_copy == nullptr)
        return argv; // without memory to spare, no title: nothing is moved

    environ = environment_copy;
    // err and warn print these; they pointed into the area we now reuse.
    program_invocation_name = arguments_copy[0];
    const char* slash = std::strrchr(arguments_copy[0], '/');
    program_invocation_short_name = slash != nullptr ? const_cast<char*>(slash + 1) : arguments_copy[0];

    title_area = argv[0];
    title_area_size = static_cast<std::size_t>(end - argv[0]);
    argument_area_size = arguments;
    argument_copy = arguments_copy;
    return argument_copy;
}

void setproctitle(const char* format, ...)
{
    if (title_area == nullptr || title_area_size < 2)
        return;
    char title[1024];
    int length = std::snprintf(title, sizeof title, "%s: ", program_invocation_short_name);
    if (length < 0)
        return;
    if (static_cast<std::size_t>(length) < sizeof title) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(title + length, sizeof title - static_cast<std::size_t>(length), format, arguments);
        va_end(arguments);
    }
    std::size_t title_length = std::strlen(title);
    if (title_length > title_area_size - 1)
        title_length = title_area_size - 1;
    std::memcpy(title_area, title, title_length);
    std::memset(title_area + title_length, 0, title_area_size - title_length);
    // The kernel shows the whole argument area, padding included, unless its
    // last byte is not zero: then it takes the area for a title and stops
    // at the title's end.
    if (title_length + 1 < argument_area_size)
        title_area[argument_area_size - 1] = ' ';
}

int protect_from_oom()
{
    if (saved_oom_score_length == 0) {
        const int fd = open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC);
        if (fd == -1)
            return -1;
        const ssize_t length = read(fd, saved_oom_score, sizeof saved_oom_score);
        (void)close(fd);
        if (length <= 0)
            return -1;
        saved_oom_score_length = static_cast<std::size_t>(length);
    }
    static constexpr char never_kill[] = "-1000\n";
    return write_oom_score(never_kill, sizeof never_kill - 1);
}

int restore_oom_score()
{
    if (saved_oom_score_length == 0)
        return 0;
    return write_oom_score(saved_oom_score, saved_oom_score_length);
}

int set_parent_death_signal(int signal)
{
    return prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(signal), 0L, 0L, 0L);
}

void release_stack_below_caller()
{
    // Kept: what lies a little below this frame, for the call that does the
    // release, and for the caller's next calls of the same depth.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t end = (here - stack_kept_below) & ~(page - 1);
    // Nothing but the stack or its guard gap lies that close below a stack
    // in use; what is not mapped is skipped (ENOMEM).
    const std::uintptr_t start = end - stack_released_span;
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED); // memory hygiene, not needed
}
