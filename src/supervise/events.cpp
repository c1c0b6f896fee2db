// The supervisor's own lines about its child's runs (--log-events), and the
// rule that decides whether an ended child is started again.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/wait.h>

#include "host/signal_name.h"
#include "supervise/supervise.h"

namespace {

bool in_set(const end_status_set& set, int wait_status)
{
    if (WIFEXITED(wait_status)) {
        const int status = WEXITSTATUS(wait_status);
        return (set.exits[status / 64] >> (status % 64)) & 1;
    }
    if (WIFSIGNALED(wait_status)) {
        const int number = WTERMSIG(wait_status);
        return number >= 1 && number <= 64 && ((set.signals >> (number - 1)) & 1);
    }
    return false;
}

// "2.1 s", "5 s": tenths of a second, truncated; a whole number shows none.
void format_duration(char* buffer, std::size_t size, std::int64_t ns)
{
    const std::int64_t tenths = ns > 0 ? ns / 100'000'000 : 0;
    if (tenths % 10 == 0)
        std::snprintf(buffer, size, "%lld s", static_cast<long long>(tenths / 10));
    else
        std::snprintf(buffer, size, "%lld.%d s", static_cast<long long>(tenths / 10), static_cast<int>(tenths % 10));
}

// "SIGSEGV", or "signal 99" for a number without a name.
void format_signal(char* buffer, std::size_t size, int number)
{
    char name_buffer[16];
    const char* name = signal_abbreviation(number, name_buffer, sizeof name_buffer);
    if (name != nullptr)
        std::snprintf(buffer, size, "SIG%s", name);
    else
        std::snprintf(buffer, size, "signal %d", number);
}

} // namespace

void log_stop(run_state& state)
{
    if (!state.options.log_events)
        return;
    char signal_text[32];
    format_signal(signal_text, sizeof signal_text, state.options.stop_signal);
    log_event(state, EVENT_NOTICE, "stopping %s[%d] (%s)", state.options.title, static_cast<int>(state.child_pid),
              signal_text);
}

std::int64_t monotonic_ns()
{
    timespec now;
    // The monotonic clock exists on every host the program builds for.
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void note_run_ended(run_state& state)
{
    if (state.run_ended_ns == 0)
        state.run_ended_ns = monotonic_ns();
}

std::int64_t run_length_ns(const run_state& state)
{
    return (state.run_ended_ns != 0 ? state.run_ended_ns : monotonic_ns()) - state.run_started_ns;
}

bool restart_wanted(const run_state& state)
{
    const int status = state.child_wait_status;
    if (in_set(state.options.fatal_statuses, status))
        return false;
    switch (state.options.restart_on) {
    case RESTART_ALWAYS:
        return true;
    case RESTART_FAILURE:
        return !in_set(state.options.ok_statuses, status);
    case RESTART_ABNORMAL:
        return WIFSIGNALED(status);
    }
    return true;
}

void log_event(run_state& state, int priority, const char* format, ...)
{
    if (!state.options.log_events)
        return;
    char line[EVENT_LINE_MAX];
    int length = std::snprintf(line, sizeof line, "%s: ", program_invocation_short_name);
    va_list arguments;
    va_start(arguments, format);
    const int text = std::vsnprintf(line + length, sizeof line - 1 - static_cast<std::size_t>(length), format,
                                    arguments);
    va_end(arguments);
    // A long title is cut; the line still ends as a line.
    length += text < 0 ? 0 : text;
    if (length > static_cast<int>(sizeof line) - 2)
        length = static_cast<int>(sizeof line) - 2;
    line[length++] = '\n';
    relay_event(state, priority, line, static_cast<std::size_t>(length));
    follow_relay(state);
}

void log_child_end(run_state& state, pid_t child, int wait_status, const char* tail)
{
    char lasted[32];
    format_duration(lasted, sizeof lasted, run_length_ns(state));
    if (WIFEXITED(wait_status)) {
        log_event(state, EVENT_NOTICE, "%s[%d] exited with status %d after %s%s", state.options.title,
                  static_cast<int>(child), WEXITSTATUS(wait_status), lasted, tail);
        return;
    }
    const int number = WTERMSIG(wait_status);
    char signal_text[32];
    format_signal(signal_text, sizeof signal_text, number);
    // The stop's own signal (or its SIGKILL) is an ordinary end; any other
    // death by signal is worth an administrator's attention.
    const bool asked_for = state.stop_sent && (number == state.options.stop_signal || number == SIGKILL);
    log_event(state, asked_for ? EVENT_NOTICE : EVENT_ERR, "%s[%d] killed by %s%s after %s%s", state.options.title,
              static_cast<int>(child), signal_text, WCOREDUMP(wait_status) ? " (core dumped)" : "", lasted, tail);
}
