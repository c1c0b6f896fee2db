/*
 * Turns what a supervisor publishes about itself into the text of a status report. Data comes in
 * through the reader, which takes the published record, checks it against the pidfile lock and the
 * process table, and converts its absolute end time into an age. The formatters do no lookups of
 * their own: they render a filled view, as a line for people or as JSON, through a shared bounded
 * buffer that appends piece by piece. The reader must therefore run first, and its known flag
 * decides whether the formatters show restarts and the last end at all.
 */
#include "client/status_details.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <sys/wait.h>

#include "host/file_lock.h"
#include "host/process_control.h"
#include "host/signal_name.h"
#include "host/status_record.h"

namespace {

constexpr std::int64_t ns_per_s = 1'000'000'000;

// Text put together piece by piece, cut where the buffer ends.
struct text_buffer {
    char* buffer;
    std::size_t size;
    std::size_t length = 0;

    // The implicit object pointer counts as argument 1, so the format is argument 2 and the values
    // start at 3.
    __attribute__((format(printf, 2, 3))) void add(const char* format, ...)
    {
        // Also keeps size 0 away from the size - 1 below, which would wrap around; in that case
        // nothing is written, not even a terminator.
        if (length + 1 >= size)
            return;
        va_list arguments;
        va_start(arguments, format);
        const int added = std::vsnprintf(buffer + length, size - length, format, arguments);
        va_end(arguments);
        // vsnprintf returns the length the whole piece needed, not what fitted. With size 8 and
        // length 5, a piece of 6 gives min(11, 7) = 7, and later pieces are dropped.
        if (added > 0)
            length = std::min(length + static_cast<std::size_t>(added), size - 1);
    }
};

// Rounds down, and turns a negative age into 0, so a caller that uses -1 for unknown has to test
// for it first.
long long whole_seconds(std::int64_t ns)
{
    return ns > 0 ? static_cast<long long>(ns / ns_per_s) : 0;
}

// "45 s", "12 min", "3 h 12 min", "3 h", "2 d 4 h", "2 d": the two largest
// units, rounded down.
void add_duration(text_buffer& text, std::int64_t ns)
{
    const long long seconds = whole_seconds(ns);
    if (seconds < 60) {
        text.add("%lld s", seconds);
    } else if (seconds < 3600) {
        text.add("%lld min", seconds / 60);
    } else if (seconds < 86400) {
        text.add("%lld h", seconds / 3600);
        // A zero second unit is left out: 11520 s gives "3 h 12 min", but 10840 s gives just "3
        // h".
        if (seconds % 3600 >= 60)
            text.add(" %lld min", seconds % 3600 / 60);
    } else {
        text.add("%lld d", seconds / 86400);
        if (seconds % 86400 >= 3600)
            text.add(" %lld h", seconds % 86400 / 3600);
    }
}

// Takes the raw status from wait, of a child that has ended: anything that is not an exit is read
// as a death by signal. On Linux 768 is exit status 3, and 139 is signal 11 with the core flag.
void add_end(text_buffer& text, int wait_status)
{
    if (WIFEXITED(wait_status)) {
        text.add("exited with status %d", WEXITSTATUS(wait_status));
        return;
    }
    const int number = WTERMSIG(wait_status);
    char name_buffer[16];
    const char* name = signal_abbreviation(number, name_buffer, sizeof name_buffer);
    if (name != nullptr)
        text.add("killed by SIG%s", name);
    else
        text.add("killed by signal %d", number);
    if (WCOREDUMP(wait_status))
        text.add(" (core dumped)");
}

} // namespace

int read_status_details(pid_t supervisor, dev_t device, ino_t inode, status_details& details)
{
    // Cleared first, so each early return leaves known false and nothing from an earlier call.
    details = status_details{};
    status_record record;
    const int found = status_read(supervisor, device, inode, record);
    // A supervisor that is already gone counts as having no record; other errors reach the caller
    // with errno intact.
    if (found == -1)
        return errno == ESRCH ? 0 : -1;
    // A record from a process that got the holder's id after it ended would
    // be about the same pidfile only by chance; the lock rules that out.
    if (found == 0 || file_lock_held_by(supervisor, device, inode) != 1)
        return 0;
    const std::int64_t now = boottime_ns();
    details.known = true;
    details.restarts = record.restarts;
    details.ended_before = record.last_end_ns != 0;
    details.last_wait_status = record.last_wait_status;
    // Both times must be on the boot-time clock. An end that is not in the past gives age 0
    // instead of a negative one.
    details.last_end_age_ns = details.ended_before && now > record.last_end_ns ? now - record.last_end_ns : 0;
    // The record may lag behind a child that ended a moment ago.
    if (record.child_pid > 0 && parent_of(record.child_pid) == supervisor)
        details.child = record.child_pid;
    return 0;
}

std::size_t format_status_line(const status_view& view, char* buffer, std::size_t size)
{
    text_buffer text{buffer, size};
    text.add("running, pid %d", static_cast<int>(view.supervisor));
    if (view.child > 0) {
        text.add(", child pid %d", static_cast<int>(view.child));
        // Age 0 is a known age and prints "up 0 s"; only a negative one drops the part.
        if (view.child_age_ns >= 0) {
            text.add(" up ");
            add_duration(text, view.child_age_ns);
        }
    } else if (view.child_missing != nullptr) {
        text.add(", %s", view.child_missing);
    }
    const status_details& details = view.details;
    if (details.known) {
        text.add(", %u restart%s", details.restarts, details.restarts == 1 ? "" : "s");
        if (details.ended_before) {
            text.add(", last: ");
            add_end(text, details.last_wait_status);
            text.add(" ");
            add_duration(text, details.last_end_age_ns);
            text.add(" ago");
        }
    }
    text.add("\n");
    return text.length;
}

// Cut JSON would not parse, so the buffer has to hold the whole object; the returned length does
// not tell that it was cut.
std::size_t format_status_json(const status_view& view, char* buffer, std::size_t size)
{
    text_buffer text{buffer, size};
    text.add("{\"running\":true,\"pid\":%d,\"child_pid\":", static_cast<int>(view.supervisor));
    if (view.child > 0)
        text.add("%d", static_cast<int>(view.child));
    else
        text.add("null");
    text.add(",\"child_uptime_s\":");
    if (view.child > 0 && view.child_age_ns >= 0)
        text.add("%lld", whole_seconds(view.child_age_ns));
    else
        text.add("null");
    const status_details& details = view.details;
    // Null keeps an unknown count apart from a real 0. This branch closes the object itself.
    if (!details.known) {
        text.add(",\"restarts\":null,\"last_end\":null}\n");
        return text.length;
    }
    text.add(",\"restarts\":%u,\"last_end\":", details.restarts);
    const int status = details.last_wait_status;
    if (!details.ended_before)
        text.add("null");
    else if (WIFEXITED(status))
        text.add("{\"exit_status\":%d,\"ago_s\":%lld}", WEXITSTATUS(status), whole_seconds(details.last_end_age_ns));
    else
        text.add("{\"signal\":%d,\"core_dumped\":%s,\"ago_s\":%lld}", WTERMSIG(status),
                 WCOREDUMP(status) ? "true" : "false", whole_seconds(details.last_end_age_ns));
    // Closes the outer object; the one for last_end is already closed by its own piece.
    text.add("}\n");
    return text.length;
}

std::size_t format_not_running_json(bool stale_pidfile, char* buffer, std::size_t size)
{
    text_buffer text{buffer, size};
    text.add("{\"running\":false,\"stale_pidfile\":%s}\n", stale_pidfile ? "true" : "false");
    return text.length;
}
