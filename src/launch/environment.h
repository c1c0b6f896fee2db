// The command's environment: --env, --unset-env, --env-file, --clear-env.
//
// The supervisor reads the files at each start, with its own privileges,
// into one buffer the forked child inherits; the child then applies, in
// this order: env_begin (inherited or cleared), the user's USER, HOME and
// SHELL (launch_command), env_apply (files, --env, --unset-env).
//
// Env file syntax, that of the service environment files of systemd
// (EnvironmentFile=), one NAME=VALUE per line; blanks are space, tab and
// carriage return:
//   - blank lines and lines whose first non-blank byte is # or ; are
//     comments; a line without = is skipped, and env_skip_report is told;
//   - blanks around NAME and the = are allowed; "export" and blanks in
//     front of NAME are ignored (our own leniency: systemd sets nothing for
//     such a line);
//   - NAME follows shell identifier rules (env_name_valid);
//   - VALUE unquoted: the rest of the line as a shell reads unquoted text,
//     except that blanks inside it and quotes after its first byte stay: a
//     backslash keeps the byte after it (\\ is one backslash, "\ " a blank
//     that stays) and before a newline joins the next line; blanks at
//     either end go; # is a byte like any other;
//   - VALUE in '...': literal up to the next ', newlines included;
//   - VALUE in "...": literal, newlines included, except that a backslash
//     before " \ $ ` gives that byte and before a newline joins the lines
//     (as a POSIX shell reads it); any other backslash stays;
//   - after a closing quote only blanks and a # comment may follow;
//   - nothing is ever expanded: $NAME stays as written;
//   - a later assignment of the same NAME wins.
#pragma once

#include <cstddef>
#include <fcntl.h>

#include "options/options.h"

constexpr std::size_t ENV_FILE_MAX = 1 << 20;      // largest env file read
constexpr const char* ENV_STANDARD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Parsed env files: "NAME=VALUE\0" entries one after another. The buffer is
// kept and reused from start to start; env_release frees it.
struct env_entries {
    char* text = nullptr;     // the entries (heap)
    std::size_t length = 0;   // bytes of entries in text
    std::size_t capacity = 0; // bytes allocated
};

// Why a file could not be used, for the caller to print as
// "FILE:LINE: REASON" or, with line 0, "FILE" and the error text.
struct env_error {
    const char* file = nullptr;   // the file's path, without the optional leading -
    int line = 0;                 // line of a syntax error; 0 when the file could not be read
    const char* reason = nullptr; // what is wrong on that line, or "not a regular file", "file too large"; null: see error_number
    int error_number = 0;         // errno of the failed open or read when reason is null
};

// Told of a line skipped for having no =: the file and the line's number.
using env_skip_report = void (*)(const char* file, int line);

// Parses length bytes of env file text (named file in errors) and appends
// its entries. False with error filled on the first bad line. skipped, if
// not null, is told of each line without =.
bool env_parse(const char* file, const char* text, std::size_t length, env_entries& entries, env_error& error,
               env_skip_report skipped = nullptr);

// Where env files are opened, and how.
struct env_place {
    int directory_fd = AT_FDCWD;       // relative paths start here (AT_FDCWD: the working directory)
    bool guard_links = false;          // follow only links of root's or our own (guarded_open)
    env_skip_report skipped = nullptr; // told of each line without =; null: nobody
};

// Empties entries and reads the files in order, each "FILE" or "-FILE"; a
// -FILE that does not exist is skipped, every other failure is an error.
// Only regular files of at most ENV_FILE_MAX bytes are read.
bool env_read_files(const char* const* files, std::size_t count, const env_place& place, env_entries& entries,
                    env_error& error);

// Reads the --env-file files of options, in order and with this process's
// rights, into entries. The first read opens them as given; a read again
// (before a restart) resolves relative paths against start_dir_fd (-1: the
// working directory) and follows only links owned by root or by this
// process's user. False when one cannot be used, after a warning that names
// it: "FILE:LINE: REASON" for a bad line, else the file and why. A line
// without = gets the warning "FILE:LINE: line without =, skipped".
bool read_env_files(const sentrel_options& options, int start_dir_fd, bool again, env_entries& entries);

// Frees the buffer; entries is empty afterwards.
void env_release(env_entries& entries);

// In the child: with clear, empties the environment and sets PATH to
// ENV_STANDARD_PATH; otherwise keeps the inherited one. 0, or -1 with errno.
int env_begin(bool clear);

// In the child: sets the files' entries, then the NAME=VALUE settings,
// then removes the unsets names, each list in its order, as setenv and
// unsetenv would, but in one pass: environ is replaced once, by an array
// that lives on until the exec (the strings of entries and settings in
// it). 0, or -1 with errno and *failed naming what failed ("malloc",
// "setenv" for an entry without a valid name); environ is unchanged then.
// With nothing to set or remove, nothing is touched or allocated.
int env_apply(const env_entries& entries, const char* const* settings, std::size_t setting_count,
              const char* const* unsets, std::size_t unset_count, const char** failed);
