#include "supervise/events.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "host/signal_name.h"
#include "supervise/relay.h"
#include "supervise/record.h"

namespace {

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

// "; restarting in N s", with "(K of N)" under a limit.
void format_restart(const supervisor& s, restart_plan plan, char* buffer, std::size_t size)
{
    buffer[0] = '\0';
    if (plan != RESTART_AFTER_DELAY)
        return;
    const int length = std::snprintf(buffer, size, "; restarting in %d s", s.restart.next_delay_secs);
    if (s.options.restart_count >= 0)
        std::snprintf(buffer + length, size - static_cast<std::size_t>(length), " (%d of %d)",
                      s.restart.restarts_done + 1, s.options.restart_count);
}

} // namespace

void log_event(supervisor& s, int priority, const char* format, ...)
{
    if (!s.options.log_events)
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
    relay_event(s, priority, line, static_cast<std::size_t>(length));
}

void log_started(supervisor& s)
{
    log_event(s, EVENT_NOTICE, "%s[%d] started", s.options.title, static_cast<int>(s.run.child_pid));
}

void log_stop(supervisor& s)
{
    if (!s.options.log_events)
        return;
    char signal_text[32];
    format_signal(signal_text, sizeof signal_text, s.options.stop_signal);
    log_event(s, EVENT_NOTICE, "stopping %s[%d] (%s)", s.options.title, static_cast<int>(s.run.child_pid),
              signal_text);
}

void log_run_end(supervisor& s, restart_plan plan)
{
    if (!s.options.log_events)
        return;
    char restarting[64];
    format_restart(s, plan, restarting, sizeof restarting);
    char lasted[32];
    format_duration(lasted, sizeof lasted, s.run.lasted_ns);
    // An end that is fatal says so first: the reason nothing follows.
    char end_text[64];
    char after[48];
    std::snprintf(after, sizeof after, plan == RESTART_FATAL ? " (after %s)" : " after %s", lasted);
    const char* fatal = plan == RESTART_FATAL ? ", a fatal status: not restarting" : "";
    const int child = static_cast<int>(s.run.ended_pid);
    const int wait_status = s.run.wait_status;
    // A run whose start failed is worth an administrator's attention, as
    // is any death by a signal other than the stop's own (or its SIGKILL).
    int priority = s.start.run_failed ? EVENT_ERR : EVENT_NOTICE;
    if (WIFEXITED(wait_status)) {
        std::snprintf(end_text, sizeof end_text, "exited with status %d", WEXITSTATUS(wait_status));
    } else {
        const int number = WTERMSIG(wait_status);
        char signal_text[32];
        format_signal(signal_text, sizeof signal_text, number);
        std::snprintf(end_text, sizeof end_text, "killed by %s%s", signal_text,
                      WCOREDUMP(wait_status) ? " (core dumped)" : "");
        if (!s.stop.signal_sent || (number != s.options.stop_signal && number != SIGKILL))
            priority = EVENT_ERR;
    }
    log_event(s, priority, "%s[%d] %s%s%s%s", s.options.title, child, end_text, fatal, after, restarting);
}

void log_giving_up(supervisor& s)
{
    if (s.restart.rate_exceeded)
        log_event(s, EVENT_ERR, "giving up: %d starts within %d s", s.options.restart_limit_count,
                  s.options.restart_limit_secs);
    else
        log_event(s, EVENT_ERR, "giving up after %d restart%s", s.options.restart_count,
                  s.options.restart_count == 1 ? "" : "s");
}

void tell_start_failure(supervisor& s, const char* line)
{
    // One line, ended with its newline, as the relay takes event lines.
    char text[EVENT_LINE_MAX];
    std::size_t length = std::strcspn(line, "\n");
    if (length > sizeof text - 1)
        length = sizeof text - 1;
    std::memcpy(text, line, length);
    text[length++] = '\n';
    if (s.options.output_mask & 2)
        relay_event(s, EVENT_ERR, text, length);
    else
        (void)!write(STDERR_FILENO, text, length); // nothing to do if standard error is gone
}

void tell_failure_repeats(supervisor& s, const char* failure, long count)
{
    // The reason, without the "PROGRAM: " the child put in front.
    const std::size_t name_length = std::strlen(program_invocation_short_name);
    const char* reason = failure;
    if (std::strncmp(failure, program_invocation_short_name, name_length) == 0 &&
        std::strncmp(failure + name_length, ": ", 2) == 0)
        reason = failure + name_length + 2;
    char line[EVENT_LINE_MAX];
    std::snprintf(line, sizeof line, "%s: %s failed to start %ld more time%s: %.*s", program_invocation_short_name,
                  s.options.title, count, count == 1 ? "" : "s", static_cast<int>(std::strcspn(reason, "\n")),
                  reason);
    tell_start_failure(s, line);
}
