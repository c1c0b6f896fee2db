// The values options take, as text to parse and as names to look up. Every
// parser leaves its result alone on failure and prints nothing: the option
// table decides the message and the exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "options/options.h"

// Syslog facility and priority names (-l, -s, --stderr-priority).
struct syslog_name {
    const char* name; // null in the end marker
    int code;         // -1 in the end marker
};
extern const syslog_name syslog_facility_names[];
extern const syslog_name syslog_priority_names[];

// Code of the first row whose name equals name exactly, or -1.
int lookup_syslog_name(const char* name, const syslog_name* table);

// Sizes and counts as options take them: decimal digits with an optional
// k, M or G suffix (either case), each a power of 1024. Parses text into
// *value ("64k" is 65536, "1G" is 1073741824). Returns null on success, else
// "invalid" (not digits plus at most one suffix) or "too large" (beyond max
// after scaling).
const char* parse_size(const char* text, std::uint64_t max, std::uint64_t* value);

// --limit's "RES=SOFT[:HARD]". RES is one of as, core, cpu, data, fsize,
// locks, memlock, msgqueue, nice, nofile, nproc, rss, rtprio, rttime,
// sigpending, stack; each value is "unlimited" (or "infinity") or a size as
// parse_size reads it, for every resource (bytes for sizes, seconds for
// cpu, microseconds for rttime, a count otherwise: nofile=64k is 65536).
// Returns null on success, else "unknown resource", "invalid value", "too
// large" or "soft limit above hard limit".
const char* parse_limit(const char* text, resource_limit& limit);

// --umask's OCTAL, 0 to 0777. Returns null on success, else "invalid" or
// "too large".
const char* parse_umask(const char* text, mode_t* mask);

constexpr int NICE_MIN = -20; // --nice range, an absolute niceness
constexpr int NICE_MAX = 19;

// -M's mode, octal or symbolic as chmod takes it, applied to 0. Returns
// null on success, else "unrecognized" or, for a mode with set-user-ID or
// set-group-ID, "set-user-ID or set-group-ID".
const char* parse_output_file_mode(const char* text, std::uint16_t* mode);

constexpr long long RESTART_LIMIT_SECS_MAX = 31536000; // largest SECS of --restart-limit

// --restart-limit's "N/SECS": N from 1 to RESTART_LIMIT_MAX, SECS from 1 to
// RESTART_LIMIT_SECS_MAX, both in decimal digits alone. False for anything
// else.
bool parse_restart_limit(const char* text, int* count, int* secs);

constexpr std::uint64_t ROTATE_SIZE_MIN = 4096;      // smallest --rotate-size
constexpr std::uint64_t ROTATE_SIZE_MAX = 1ULL << 62; // largest, well inside off_t
constexpr int ROTATE_KEEP_MAX = 1000;                 // largest --rotate-keep

// --rotate-size's SIZE, as parse_size reads it. Returns null on success,
// else "invalid", "too small" (under ROTATE_SIZE_MIN) or "too large".
const char* parse_rotate_size(const char* text, std::uint64_t* size);

constexpr std::size_t TIMESTAMP_FORMAT_MAX = 128; // longest +FORMAT expansion parse_timestamp accepts

// --timestamp's argument: null (a bare --timestamp) means iso; otherwise
// "iso", "utc", "tai64n" or "+FORMAT". False for an unknown word, an empty
// format or one whose expansion now is longer than TIMESTAMP_FORMAT_MAX,
// with *reason set to a short text.
bool parse_timestamp(const char* argument, timestamp_form& form, const char** reason);

// --kill-mode's "process", "group" or "tree"; false for anything else.
bool parse_kill_mode(const char* text, kill_mode* mode);

// --restart-on's "always", "failure" or "abnormal"; false for anything else.
bool parse_restart_rule(const char* text, restart_rule* rule);

constexpr std::size_t STATUS_ITEM_MAX = 32; // an item of a status list, its end byte included

// --ok-status's and --fatal-status's "0,2,64-78,HUP": exit statuses, ranges
// of them, and signal names for deaths by signals 1 to 64. Returns null
// with set filled, else the text naming the first bad item: "(empty)" for
// an empty one, the rest of text from an item too long to be one, or a
// copy of the item in item.
const char* parse_status_list(const char* text, end_status_set& set, char (&item)[STATUS_ITEM_MAX]);

constexpr std::size_t ENV_NAME_MAX = 255; // longest variable name accepted

// Whether c may stand in a variable name: a letter, a digit or _.
bool env_name_byte(char c);

// Whether name's first length bytes form a variable name: a letter or _,
// then letters, digits and _, at most ENV_NAME_MAX bytes.
bool env_name_valid(const char* name, std::size_t length);

// Whether text is NAME=VALUE with a valid NAME (--env's argument).
bool env_assignment_valid(const char* text);
