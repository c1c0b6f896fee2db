/*
 * Turns the text of option values into numbers, masks, codes and small records. Sizes go through
 * parse_size, which the limit and rotation parsers wrap with bounds of their own, while words are
 * looked up in constant tables. Results are written only after the last check, so a refused value
 * leaves the caller's result as it was; reasons and the status list's item buffer are separate
 * outputs. No state is kept between calls.
 */
#include "options/values.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "host/mode.h"
#include "host/numbers.h"
#include "host/signal_name.h"

// Each code is the facility number times 8, which leaves the low three bits free for a priority:
// daemon is 3 * 8 = 24. The null row ends the table, and its -1 is the answer for an unknown name.
const syslog_name syslog_facility_names[] = {
    {"auth", 32},   {"authpriv", 80}, {"console", 112}, {"cron", 72},
    {"daemon", 24}, {"ftp", 88},      {"kern", 0},      {"lpr", 48},
    {"mail", 16},   {"mark", 192},    {"news", 56},     {"ntp", 96},
    {"security", 104}, {"syslog", 40}, {"user", 8},     {"uucp", 64},
    {"local0", 128}, {"local1", 136}, {"local2", 144},  {"local3", 152},
    {"local4", 160}, {"local5", 168}, {"local6", 176},  {"local7", 184},
    {nullptr, -1},
};

// Some codes have two names, such as err and error. "none" is 16, outside the 0 to 7 of the other
// names.
const syslog_name syslog_priority_names[] = {
    {"alert", 1}, {"crit", 2},  {"debug", 7},  {"emerg", 0},
    {"err", 3},   {"error", 3}, {"info", 6},   {"none", 16},
    {"notice", 5}, {"panic", 0}, {"warn", 4},  {"warning", 4},
    {nullptr, -1},
};

namespace {

// The scale of a suffix letter; 0 for anything else.
std::uint64_t suffix_scale(char letter)
{
    // Either case is taken and the steps are powers of 1024, so 2k is 2048.
    switch (letter) {
    case 'k': case 'K': return 1ULL << 10;
    case 'm': case 'M': return 1ULL << 20;
    case 'g': case 'G': return 1ULL << 30;
    default: return 0;
    }
}

struct resource_name {
    const char* name;
    int resource;
};

// parse_limit stores a pointer to the name found here, not to the user's text, so it stays valid
// for the life of the program.
constexpr resource_name resources[] = {
    {"as", RLIMIT_AS},
    {"core", RLIMIT_CORE},
    {"cpu", RLIMIT_CPU},
    {"data", RLIMIT_DATA},
    {"fsize", RLIMIT_FSIZE},
    {"locks", RLIMIT_LOCKS},
    {"memlock", RLIMIT_MEMLOCK},
    {"msgqueue", RLIMIT_MSGQUEUE},
    {"nice", RLIMIT_NICE},
    {"nofile", RLIMIT_NOFILE},
    {"nproc", RLIMIT_NPROC},
    {"rss", RLIMIT_RSS},
    {"rtprio", RLIMIT_RTPRIO},
    {"rttime", RLIMIT_RTTIME},
    {"sigpending", RLIMIT_SIGPENDING},
    {"stack", RLIMIT_STACK},
};

// One limit's value from text up to end: "unlimited", "infinity" or a size.
const char* parse_limit_value(const char* text, const char* end, rlim_t* value)
{
    // The value may end at a colon instead of a terminator, so the words are compared by length
    // and a number is copied out before it is parsed.
    const std::size_t length = static_cast<std::size_t>(end - text);
    if ((length == 9 && std::memcmp(text, "unlimited", 9) == 0) ||
        (length == 8 && std::memcmp(text, "infinity", 8) == 0)) {
        *value = RLIM_INFINITY;
        return nullptr;
    }
    char copy[32];
    // Up to 31 characters fit with the terminator. Longer text counts as too large even if it is
    // mostly leading zeros.
    if (length == 0 || length >= sizeof copy)
        return length == 0 ? "invalid value" : "too large";
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    std::uint64_t number = 0;
    // Below RLIM_INFINITY, which would otherwise be a number meaning unlimited.
    if (const char* error = parse_size(copy, static_cast<std::uint64_t>(RLIM_INFINITY) - 1, &number))
        return std::strcmp(error, "invalid") == 0 ? "invalid value" : error;
    *value = static_cast<rlim_t>(number);
    return nullptr;
}

// Whether format expands, at the current time, to 1 to TIMESTAMP_FORMAT_MAX
// bytes. A leading byte tells an empty expansion from one that does not fit.
bool format_fits(const char* format)
{
    const std::size_t format_length = std::strlen(format);
    if (format_length > TIMESTAMP_FORMAT_MAX)
        return false;
    // Two extra bytes hold the marker and the terminator, so a format of exactly
    // TIMESTAMP_FORMAT_MAX bytes still fits.
    char marked[TIMESTAMP_FORMAT_MAX + 2];
    marked[0] = 'x';
    std::memcpy(marked + 1, format, format_length + 1);
    timespec now;
    std::tm fields;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || localtime_r(&now.tv_sec, &fields) == nullptr)
        return false;
    char expansion[TIMESTAMP_FORMAT_MAX + 2];
    // strftime returns 0 when the result does not fit, and 1 here means the marker alone, so both
    // fail the test below. "%Y" gives 5: the marker and four digits.
    const std::size_t length = std::strftime(expansion, sizeof expansion, marked, &fields);
    return length > 1;
}

// Words an option takes, each for one value.
template <typename Value>
struct named {
    const char* name;
    Value value;
};

constexpr named<kill_mode> kill_modes[] = {{"process", KILL_PROCESS}, {"group", KILL_GROUP}, {"tree", KILL_TREE}};
constexpr named<restart_rule> restart_rules[] = {
    {"always", RESTART_ALWAYS}, {"failure", RESTART_FAILURE}, {"abnormal", RESTART_ABNORMAL}};

// The array's size is deduced, so a new row needs no change here. Words match whole and in lower
// case only, and value is left alone when none does.
template <typename Value, std::size_t count>
bool find_named(const named<Value> (&rows)[count], const char* text, Value* value)
{
    for (const named<Value>& row : rows) {
        if (std::strcmp(row.name, text) == 0) {
            *value = row.value;
            return true;
        }
    }
    return false;
}

// Plain ASCII ranges, so the answer does not depend on the locale as isalpha's would.
bool is_name_start(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

}  // namespace

// Runs until the row with a null name, so each table must end in one. A miss returns that row's
// code. Since kern is 0, only a negative result means unknown.
int lookup_syslog_name(const char* name, const syslog_name* table)
{
    for (; table->name != nullptr; ++table) {
        if (std::strcmp(table->name, name) == 0)
            return table->code;
    }
    return table->code;
}

// Takes digits and at most one suffix letter, and max applies to the scaled value. No step can
// overflow, so max may be the largest 64-bit number.
const char* parse_size(const char* text, std::uint64_t max, std::uint64_t* value)
{
    // Signs, blanks and bases are refused outright rather than left to
    // strtoull, which would take "-1" as the largest value.
    const char* cursor = text;
    std::uint64_t number = 0;
    // A flag instead of an early return lets the scan reach the end, so a huge number followed by
    // a bad letter is reported as invalid, not as too large.
    bool too_large = false;
    for (; *cursor >= '0' && *cursor <= '9'; ++cursor) {
        const unsigned digit = static_cast<unsigned>(*cursor - '0');
        // Tests number * 10 + digit against max without computing it, as the product could wrap.
        // With max 255 and number 25, digit 5 passes because 250 / 10 is 25, and digit 6 fails
        // because 249 / 10 is 24. The first test keeps max - digit from wrapping.
        if (digit > max || number > (max - digit) / 10)
            too_large = true;
        else
            number = number * 10 + digit;
    }
    if (cursor == text)
        return "invalid";
    std::uint64_t scale = 1;
    if (*cursor != '\0') {
        scale = suffix_scale(*cursor);
        if (scale == 0 || cursor[1] != '\0')
            return "invalid";
    }
    // Dividing max avoids an overflowing product. With max 4096, 4k passes and 5k fails, since
    // 4096 / 1024 is 4.
    if (too_large || number > max / scale)
        return "too large";
    *value = number * scale;
    return nullptr;
}

const char* parse_limit(const char* text, resource_limit& limit)
{
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr)
        return "unknown resource";
    const resource_name* found = nullptr;
    const std::size_t name_length = static_cast<std::size_t>(equals - text);
    // The name in text ends at '=', not at a terminator. Comparing the lengths first keeps "no"
    // from matching "nofile".
    for (const resource_name& entry : resources)
        if (std::strlen(entry.name) == name_length && std::memcmp(entry.name, text, name_length) == 0)
            found = &entry;
    if (found == nullptr)
        return "unknown resource";

    resource_limit parsed;
    parsed.resource = found->resource;
    parsed.name = found->name;
    const char* values = equals + 1;
    const char* colon = std::strchr(values, ':');
    const char* soft_end = colon != nullptr ? colon : values + std::strlen(values);
    if (colon == nullptr) {
        if (const char* error = parse_limit_value(values, soft_end, &parsed.soft))
            return error;
        parsed.hard = parsed.soft;
        parsed.set_soft = parsed.set_hard = true;
    } else {
        const char* hard = colon + 1;
        // The hard part runs to the end of the text, so a second colon stays in it: in "1:2:3" it
        // is "2:3", which is refused as invalid.
        const char* hard_end = hard + std::strlen(hard);
        // An empty side leaves its flag false and its number at 0. That 0 is no limit value, so
        // readers must look at the flag first.
        parsed.set_soft = soft_end != values;
        parsed.set_hard = hard_end != hard;
        if (!parsed.set_soft && !parsed.set_hard)
            return "invalid value";
        if (parsed.set_soft)
            if (const char* error = parse_limit_value(values, soft_end, &parsed.soft))
                return error;
        if (parsed.set_hard)
            if (const char* error = parse_limit_value(hard, hard_end, &parsed.hard))
                return error;
        // RLIM_INFINITY is the largest rlim_t, so this ordering holds for it too.
        if (parsed.set_soft && parsed.set_hard && parsed.soft > parsed.hard)
            return "soft limit above hard limit";
    }
    limit = parsed;
    return nullptr;
}

const char* parse_umask(const char* text, mode_t* mask)
{
    if (text[0] == '\0')
        return "invalid";
    unsigned value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '7')
            return "invalid";
        value = value * 8 + static_cast<unsigned>(*c - '0');
        // Checking after each digit keeps value at 511 * 8 + 7 = 4095 at most, so text of any
        // length cannot overflow it.
        if (value > 0777)
            return "too large";
    }
    *mask = static_cast<mode_t>(value);
    return nullptr;
}

const char* parse_output_file_mode(const char* text, std::uint16_t* mode)
{
    void* compiled = setmode(text);
    if (compiled == nullptr)
        return "unrecognized";
    // The mode is applied to 0, so a symbolic one describes the whole result: u=rw,g=r gives 0640.
    const mode_t applied = getmode(compiled, 0);
    // Freed before the check below, so that its early return does not leak the compiled mode.
    std::free(compiled);
    // A log file created set-id by a typo would hand out its owner's rights.
    if (applied & (S_ISUID | S_ISGID))
        return "set-user-ID or set-group-ID";
    *mode = static_cast<std::uint16_t>(applied & 0xffff);
    return nullptr;
}

const char* parse_rotate_size(const char* text, std::uint64_t* size)
{
    std::uint64_t value = 0;
    // parse_size enforces the upper bound. The lower one is tested on the scaled value, so a
    // suffix counts towards it.
    if (const char* error = parse_size(text, ROTATE_SIZE_MAX, &value))
        return error;
    if (value < ROTATE_SIZE_MIN)
        return "too small";
    *size = value;
    return nullptr;
}

// A null argument is the bare option and means iso. For a custom format the form keeps a pointer
// into argument, which must therefore outlive it.
bool parse_timestamp(const char* argument, timestamp_form& form, const char** reason)
{
    timestamp_form parsed;
    if (argument == nullptr || std::strcmp(argument, "iso") == 0) {
        parsed.kind = TIMESTAMP_ISO;
    } else if (std::strcmp(argument, "utc") == 0) {
        parsed.kind = TIMESTAMP_UTC;
    } else if (std::strcmp(argument, "tai64n") == 0) {
        parsed.kind = TIMESTAMP_TAI64N;
    } else if (argument[0] == '+') {
        // format_fits would refuse an empty format as well; testing it first gives the more exact
        // reason.
        if (argument[1] == '\0') {
            *reason = "empty format";
            return false;
        }
        if (!format_fits(argument + 1)) {
            *reason = "format too long or expands to nothing";
            return false;
        }
        parsed.kind = TIMESTAMP_FORMAT;
        parsed.format = argument + 1;
    } else {
        *reason = "unknown form";
        return false;
    }
    form = parsed;
    return true;
}

bool parse_restart_limit(const char* text, int* count, int* secs)
{
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr)
        return false;
    const std::size_t count_length = static_cast<std::size_t>(slash - text);
    // strtonum reads to the terminator and would reject the slash, so the count is copied out.
    // Seven digits fit, more than RESTART_LIMIT_MAX needs. "5/60" gives count 5 and secs 60, while
    // "5/60/2" fails because the second slash is not a digit.
    char count_text[8];
    // Digits only: strtonum alone would take a sign or leading spaces.
    if (count_length == 0 || count_length >= sizeof count_text || std::strspn(text, "0123456789") != count_length ||
        slash[1] == '\0' || std::strspn(slash + 1, "0123456789") != std::strlen(slash + 1))
        return false;
    std::memcpy(count_text, text, count_length);
    count_text[count_length] = '\0';
    const char* error_text = nullptr;
    const long long parsed_count = strtonum(count_text, 1, RESTART_LIMIT_MAX, &error_text);
    if (error_text != nullptr)
        return false;
    const long long parsed_secs = strtonum(slash + 1, 1, RESTART_LIMIT_SECS_MAX, &error_text);
    if (error_text != nullptr)
        return false;
    *count = static_cast<int>(parsed_count);
    *secs = static_cast<int>(parsed_secs);
    return true;
}

bool parse_kill_mode(const char* text, kill_mode* mode)
{
    return find_named(kill_modes, text, mode);
}

bool parse_restart_rule(const char* text, restart_rule* rule)
{
    return find_named(restart_rules, text, rule);
}

// Null means success; anything else is the text to blame. That is "(empty)", the caller's item
// buffer, or, for an item too long for the buffer, a pointer into text that runs on to the end of
// the whole list.
const char* parse_status_list(const char* text, end_status_set& set, char (&item)[STATUS_ITEM_MAX])
{
    end_status_set parsed;
    const char* next = text;
    for (;;) {
        const char* end = std::strchr(next, ',');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - next) : std::strlen(next);
        if (length == 0)
            return "(empty)";
        if (length >= sizeof item)
            return next;
        std::memcpy(item, next, length);
        item[length] = '\0';
        // The first character decides the kind: a digit means an exit status or a range of them,
        // so 9 is exit status 9 and a signal has to be given by name.
        if (item[0] >= '0' && item[0] <= '9') {
            char* dash = std::strchr(item, '-');
            // Cuts the item in two so that strtonum sees the low end alone. The dash is put back
            // before an error returns, so the message shows the item as it was given.
            if (dash != nullptr)
                *dash = '\0';
            const char* error_text = nullptr;
            const long long low = strtonum(item, 0, 255, &error_text);
            long long high = low;
            // Using low as the minimum refuses a reversed range such as 9-3.
            if (error_text == nullptr && dash != nullptr)
                high = strtonum(dash + 1, low, 255, &error_text);
            if (dash != nullptr)
                *dash = '-';
            if (error_text != nullptr)
                return item;
            // Status 200 sets bit 8 of exits[3], as 200 is 3 * 64 + 8. A single status has high
            // equal to low and takes one round; repeated or overlapping items set the same bits
            // again.
            for (long long status = low; status <= high; ++status)
                parsed.exits[status / 64] |= std::uint64_t{1} << (status % 64);
        } else {
            const int number = signal_from_name(item);
            // Refuses the negative result of an unknown name and keeps the shift below within 0 to
            // 63. Signal 9 sets bit 8.
            if (number < 1 || number > 64)
                return item;
            parsed.signals |= std::uint64_t{1} << (number - 1);
        }
        if (end == nullptr)
            break;
        next = end + 1;
    }
    set = parsed;
    return nullptr;
}

bool env_name_byte(char c)
{
    return is_name_start(c) || (c >= '0' && c <= '9');
}

// Takes a length so that it can check the front of NAME=VALUE in place. The zero test comes before
// name[0] is looked at. "_9" passes and "9_" does not.
bool env_name_valid(const char* name, std::size_t length)
{
    if (length == 0 || length > ENV_NAME_MAX || !is_name_start(name[0]))
        return false;
    for (std::size_t i = 1; i < length; ++i)
        if (!env_name_byte(name[i]))
            return false;
    return true;
}

// The first '=' ends the name, so the value may be empty or hold more of them: A= and A=b=c pass,
// =b does not.
bool env_assignment_valid(const char* text)
{
    const char* equals = std::strchr(text, '=');
    return equals != nullptr && env_name_valid(text, static_cast<std::size_t>(equals - text));
}
