/*
 * Reads the value of --forward-signals and later works out which signals it stands for.
 * parse_signal_list records only the form and the named signals; forwarded_signals makes the final
 * mask once the caller knows which signals other options claim. Both use passable_signals, so what
 * a list may name and what "all" covers stay the same set.
 */
#include "options/signal_list.h"

#include <csignal>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "host/signal_name.h"

namespace {

constexpr std::size_t SIGNAL_ITEM_MAX = 32; // longer than any signal name or number

// Signals an item may name.
signal_mask passable_signals()
{
    return catchable_signals() & ~fault_signals() & ~supervisor_signals();
}

// An item ends at a comma, not at a terminator, so the lengths must agree first. Otherwise "al"
// would match "all" over its 2 bytes.
bool is_word(const char* item, std::size_t length, const char* word)
{
    return length == std::strlen(word) && strncasecmp(item, word, length) == 0;
}

// The signal an item of length bytes names, as --stop-signal reads a
// name; -1 for none.
int signal_of_item(const char* item, std::size_t length)
{
    char name[SIGNAL_ITEM_MAX];
    if (length >= sizeof name)
        return -1;
    std::memcpy(name, item, length);
    name[length] = '\0';
    return signal_from_name(name);
}

// Returns false so that callers can set error and fail in one statement. A kept item has no
// terminator of its own and must be printed with its length.
bool refuse(signal_list_error& error, const char* reason, const char* item, std::size_t length)
{
    error.reason = reason;
    error.item = length == 0 ? "(empty)" : item;
    error.length = length == 0 ? static_cast<int>(std::strlen(error.item)) : static_cast<int>(length);
    return false;
}

} // namespace

signal_mask default_forwarded_signals()
{
    signal_mask defaults = 0;
    for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH, SIGALRM, SIGPWR, SIGCONT})
        defaults |= signal_bit(number);
    return defaults;
}

signal_mask supervisor_signals()
{
    return signal_bit(SIGCHLD) | signal_bit(SIGTERM);
}

bool parse_signal_list(const char* text, signal_list& list, signal_list_error& error)
{
    if (text == nullptr) {
        list = signal_list{FORWARD_DEFAULT, 0};
        return true;
    }
    signal_list parsed;
    const char* item = text;
    for (;;) {
        const char* comma = std::strchr(item, ',');
        const std::size_t length = comma != nullptr ? static_cast<std::size_t>(comma - item) : std::strlen(item);
        // True only for a first item with no comma after it, which refuses both "all,HUP" and
        // "HUP,none".
        const bool alone = item == text && comma == nullptr;
        if (is_word(item, length, "all") || is_word(item, length, "none")) {
            if (!alone)
                return refuse(error, "invalid signal list", item, length);
            // "none" becomes the named form with an empty mask, so it needs no form of its own.
            parsed.form = is_word(item, length, "all") ? FORWARD_ALL : FORWARD_NAMED;
        } else {
            if (length == 0)
                return refuse(error, "invalid signal list", item, length);
            const int number = signal_of_item(item, length);
            if (number == -1)
                return refuse(error, "unrecognized signal", item, length);
            if (!(passable_signals() & signal_bit(number)))
                return refuse(error, "signal cannot be passed on", item, length);
            parsed.named |= signal_bit(number);
        }
        if (comma == nullptr)
            break;
        // After a trailing comma this points at the terminator. The next round then finds length 0
        // and refuses "HUP,".
        item = comma + 1;
    }
    list = parsed;
    return true;
}

// kept is removed in every form, so even a signal the list names is dropped when another option
// claims it.
signal_mask forwarded_signals(const signal_list& list, signal_mask kept)
{
    switch (list.form) {
    case FORWARD_NAMED:
        return list.named & ~kept;
    case FORWARD_DEFAULT:
        return default_forwarded_signals() & ~kept;
    case FORWARD_ALL:
        return passable_signals() & ~kept;
    }
    return 0;
}
