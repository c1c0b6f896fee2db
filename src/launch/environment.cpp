#include "launch/environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/guarded_open.h"
#include "launch/env_list.h"
#include "options/values.h"

namespace {

// Space, tab and carriage return: what the syntax trims around names and
// values (a file written with CRLF line ends reads as one with LF).
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

bool reserve(env_entries& entries, std::size_t extra)
{
    if (entries.capacity - entries.length >= extra)
        return true;
    std::size_t capacity = entries.capacity == 0 ? 4096 : entries.capacity;
    while (capacity - entries.length < extra)
        capacity *= 2;
    char* grown = static_cast<char*>(std::realloc(entries.text, capacity));
    if (grown == nullptr)
        return false;
    entries.text = grown;
    entries.capacity = capacity;
    return true;
}

bool syntax_error(env_error& error, const char* file, int line, const char* reason)
{
    error = env_error{file, line, reason, 0};
    return false;
}

bool read_error(env_error& error, const char* file, const char* reason, int error_number)
{
    error = env_error{file, 0, reason, error_number};
    return false;
}

// Parses the bytes from entries.length to end in place: every entry is no
// longer than the text it comes from, the final NUL of a last line without
// newline taking the byte reserved after end.
bool parse_in_place(const char* file, env_entries& entries, std::size_t end, env_error& error,
                    env_skip_report skipped)
{
    char* const text = entries.text;
    std::size_t in = entries.length;
    std::size_t out = entries.length;
    int line = 1;

    if (const void* zero = std::memchr(text + in, '\0', end - in)) {
        const char* at = static_cast<const char*>(zero);
        for (const char* c = text + in; c < at; ++c)
            line += *c == '\n';
        return syntax_error(error, file, line, "NUL byte");
    }

    const auto at_line_end = [&] { return in == end || text[in] == '\n'; };
    const auto skip_blanks = [&] {
        while (in < end && is_blank(text[in]))
            ++in;
    };
    const auto skip_rest_of_line = [&] {
        while (!at_line_end())
            ++in;
    };
    const auto next_line = [&] {
        if (in < end) {
            ++in;
            ++line;
        }
    };
    const auto is_export_prefix = [&] {
        if (end - in <= 6 || std::memcmp(text + in, "export", 6) != 0 || !is_blank(text[in + 6]))
            return false;
        // "export =1" names a variable export.
        std::size_t after = in + 6;
        while (after < end && is_blank(text[after]))
            ++after;
        return after < end && text[after] != '=';
    };

    while (in < end) {
        skip_blanks();
        if (at_line_end() || text[in] == '#' || text[in] == ';') {
            skip_rest_of_line();
            next_line();
            continue;
        }
        const void* newline = std::memchr(text + in, '\n', end - in);
        const std::size_t line_end =
            newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - text) : end;
        if (std::memchr(text + in, '=', line_end - in) == nullptr) {
            if (skipped != nullptr)
                skipped(file, line);
            in = line_end;
            next_line();
            continue;
        }
        if (is_export_prefix()) {
            in += 6;
            skip_blanks();
        }

        const std::size_t name = in;
        while (in < end && env_name_byte(text[in]))
            ++in;
        const std::size_t name_length = in - name;
        skip_blanks();
        if (!env_name_valid(text + name, name_length) || text[in] != '=')
            return syntax_error(error, file, line, "invalid variable name");
        ++in;
        std::memmove(text + out, text + name, name_length);
        out += name_length;
        text[out++] = '=';
        skip_blanks();

        const char quote = in < end ? text[in] : '\0';
        if (quote == '\'' || quote == '"') {
            const int opened = line;
            ++in;
            for (;;) {
                if (in == end)
                    return syntax_error(error, file, opened, "unterminated quote");
                const char c = text[in];
                if (c == quote) {
                    ++in;
                    break;
                }
                if (quote == '"' && c == '\\' && in + 1 < end) {
                    const char next = text[in + 1];
                    if (next == '\n') {
                        in += 2;
                        ++line;
                        continue;
                    }
                    if (std::strchr("\"\\$`", next) != nullptr) {
                        text[out++] = next;
                        in += 2;
                        continue;
                    }
                }
                line += c == '\n';
                text[out++] = c;
                ++in;
            }
            skip_blanks();
            if (in < end && text[in] == '#')
                skip_rest_of_line();
            if (!at_line_end())
                return syntax_error(error, file, line, "text after the closing quote");
        } else {
            // As a shell reads unquoted text, except that blanks inside the
            // value and quotes after its first byte stay as they are: a
            // backslash keeps the byte after it, and before a newline joins
            // the next line; blanks at either end go unless escaped.
            const std::size_t value = out;
            std::size_t kept = out;
            while (!at_line_end()) {
                const char c = text[in];
                if (c == '\\') {
                    if (in + 1 == end) {
                        ++in;
                        break;
                    }
                    if (text[in + 1] == '\n') {
                        in += 2;
                        ++line;
                        continue;
                    }
                    text[out++] = text[in + 1];
                    in += 2;
                    kept = out;
                    continue;
                }
                ++in;
                if (is_blank(c) && out == value)
                    continue;
                text[out++] = c;
                if (!is_blank(c))
                    kept = out;
            }
            out = kept;
        }
        text[out++] = '\0';
        next_line();
    }
    entries.length = out;
    return true;
}

bool read_file(const char* file, bool optional, const env_place& place, env_entries& entries, env_error& error)
{
    // Non-blocking, so a FIFO put where the file was expected cannot hang
    // the supervisor in open; it is refused just after.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const int fd = place.guard_links ? guarded_open(place.directory_fd, file, flags, 0)
                                     : openat(place.directory_fd, file, flags);
    if (fd == -1) {
        if (optional && errno == ENOENT)
            return true;
        // The guard refuses a directory before opening it: the same file
        // gets the same words as at the first read.
        if (errno == EISDIR)
            return read_error(error, file, "not a regular file", 0);
        return read_error(error, file, nullptr, errno);
    }
    struct stat status;
    if (fstat(fd, &status) == -1) {
        const int saved = errno;
        (void)close(fd); // read-only: nothing a failed close could lose
        return read_error(error, file, nullptr, saved);
    }
    if (!S_ISREG(status.st_mode)) {
        (void)close(fd);
        return read_error(error, file, "not a regular file", 0);
    }

    const std::size_t start = entries.length;
    std::size_t end = start;
    for (;;) {
        // One byte beyond the file's bytes stays free for the last NUL.
        if (!reserve(entries, 4096 + 1)) {
            (void)close(fd);
            return read_error(error, file, nullptr, ENOMEM);
        }
        const std::size_t room = entries.capacity - end - 1;
        const ssize_t count = read(fd, entries.text + end, room);
        if (count == -1) {
            if (errno == EINTR)
                continue;
            const int saved = errno;
            (void)close(fd);
            return read_error(error, file, nullptr, saved);
        }
        if (count == 0)
            break;
        end += static_cast<std::size_t>(count);
        if (end - start > ENV_FILE_MAX) {
            (void)close(fd);
            return read_error(error, file, "file too large", 0);
        }
        entries.length = end; // so reserve keeps what was read
    }
    (void)close(fd);
    entries.length = start;
    return parse_in_place(file, entries, end, error, place.skipped);
}

}  // namespace

bool env_parse(const char* file, const char* text, std::size_t length, env_entries& entries, env_error& error,
               env_skip_report skipped)
{
    if (!reserve(entries, length + 1))
        return read_error(error, file, nullptr, ENOMEM);
    std::memcpy(entries.text + entries.length, text, length);
    return parse_in_place(file, entries, entries.length + length, error, skipped);
}

bool env_read_files(const char* const* files, std::size_t count, const env_place& place, env_entries& entries,
                    env_error& error)
{
    entries.length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bool optional = files[i][0] == '-';
        if (!read_file(files[i] + (optional ? 1 : 0), optional, place, entries, error))
            return false;
    }
    return true;
}

void env_release(env_entries& entries)
{
    std::free(entries.text);
    entries = env_entries{};
}

int env_begin(bool clear)
{
    if (!clear)
        return 0;
    if (clearenv() != 0)
        return -1;
    return setenv("PATH", ENV_STANDARD_PATH, 1);
}

int env_apply(const env_entries& entries, const char* const* settings, std::size_t setting_count,
              const char* const* unsets, std::size_t unset_count, const char** failed)
{
    // Nothing to change leaves the environment as it is, untouched: the
    // launch may run in a child sharing its parent's memory, where nothing
    // may be allocated.
    *failed = nullptr;
    if (entries.length == 0 && setting_count == 0 && unset_count == 0)
        return 0;
    // One setenv per entry would cost a pass over the whole environment
    // each: minutes for a large file. The list changes each entry at once,
    // and environ takes the result in one assignment, which keeps every
    // later setenv, getenv and the search of execvp working on it.
    env_list list;
    bool set = env_list_start(list, environ) == 0;
    for (std::size_t at = 0; set && at < entries.length; at += std::strlen(entries.text + at) + 1)
        set = env_list_set(list, entries.text + at) == 0;
    for (std::size_t i = 0; set && i < setting_count; ++i)
        set = env_list_set(list, settings[i]) == 0;
    if (!set) {
        const int failure = errno;
        *failed = failure == ENOMEM ? "malloc" : "setenv";
        env_list_release(list);
        errno = failure;
        return -1;
    }
    for (std::size_t i = 0; i < unset_count; ++i)
        env_list_remove(list, unsets[i]);
    // The list's array becomes the environment and lives as long as the
    // process: it is never released.
    environ = env_list_finish(list);
    *failed = nullptr;
    return 0;
}

namespace {

void warn_skipped(const char* file, int line)
{
    warnx("%s:%d: line without =, skipped", file, line);
}

} // namespace

bool read_env_files(const sentrel_options& options, int start_dir_fd, bool again, env_entries& entries)
{
    if (options.env_file_count == 0)
        return true;
    // A later read is the supervisor's alone, while the command may have
    // changed what its user can write on the way to a file.
    env_place place;
    place.directory_fd = again && start_dir_fd >= 0 ? start_dir_fd : AT_FDCWD;
    place.guard_links = again;
    place.skipped = warn_skipped;
    env_error error;
    if (env_read_files(options.env_files, options.env_file_count, place, entries, error))
        return true;
    if (error.line > 0)
        warnx("%s:%d: %s", error.file, error.line, error.reason);
    else
        warnx("%s: %s", error.file, error.reason != nullptr ? error.reason : std::strerror(error.error_number));
    return false;
}
