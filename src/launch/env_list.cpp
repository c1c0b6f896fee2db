#include "launch/env_list.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "options/values.h"

namespace {

constexpr std::size_t removed_mark = SIZE_MAX; // a names slot whose entry was removed: probes go past it
constexpr std::size_t first_capacity = 64;

// The length of the name in front of the = of entry; false for an entry
// without one, which no name ever matches.
bool name_of(const char* entry, std::size_t* length)
{
    const char* equals = std::strchr(entry, '=');
    if (equals == nullptr)
        return false;
    *length = static_cast<std::size_t>(equals - entry);
    return true;
}

std::size_t hash_of(const char* name, std::size_t length)
{
    std::uint64_t hash = 14695981039346656037ULL; // FNV-1a
    for (std::size_t i = 0; i < length; ++i)
        hash = (hash ^ static_cast<unsigned char>(name[i])) * 1099511628211ULL;
    return static_cast<std::size_t>(hash);
}

bool entry_is(const char* entry, const char* name, std::size_t length)
{
    return entry != nullptr && std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// The names slot of name: the one that holds its entry, else the free one
// where it would go.
std::size_t names_slot(const env_list& list, const char* name, std::size_t length)
{
    const std::size_t mask = list.names_size - 1;
    for (std::size_t at = hash_of(name, length) & mask;; at = (at + 1) & mask) {
        const std::size_t held = list.names[at];
        if (held == 0 || (held != removed_mark && entry_is(list.entries[held - 1], name, length)))
            return at;
    }
}

// Enters the entry in slot into the table of names unless its name is
// there already (then the entry repeats an earlier one).
void index_entry(env_list& list, std::size_t slot)
{
    std::size_t length;
    if (!name_of(list.entries[slot], &length))
        return;
    const std::size_t at = names_slot(list, list.entries[slot], length);
    if (list.names[at] == 0)
        list.names[at] = slot + 1;
    else
        list.repeated_names = true;
}

// Room for one more entry; the table of names is built anew around the
// larger list, dropping the marks of removed entries.
bool make_room(env_list& list)
{
    if (list.count < list.capacity)
        return true;
    const std::size_t capacity = list.capacity == 0 ? first_capacity : list.capacity * 2;
    std::size_t names_size = 1;
    while (names_size <= capacity * 2)
        names_size *= 2;
    auto* names = static_cast<std::size_t*>(std::calloc(names_size, sizeof(std::size_t)));
    if (names == nullptr)
        return false;
    auto* entries = static_cast<const char**>(std::realloc(list.entries, (capacity + 1) * sizeof *list.entries));
    if (entries == nullptr) {
        std::free(names);
        return false;
    }
    list.entries = entries;
    list.capacity = capacity;
    std::free(list.names);
    list.names = names;
    list.names_size = names_size;
    for (std::size_t slot = 0; slot < list.count; ++slot)
        if (list.entries[slot] != nullptr)
            index_entry(list, slot);
    return true;
}

bool append(env_list& list, const char* entry)
{
    if (!make_room(list)) {
        errno = ENOMEM;
        return false;
    }
    list.entries[list.count] = entry;
    index_entry(list, list.count);
    ++list.count;
    return true;
}

} // namespace

int env_list_start(env_list& list, char* const* environment)
{
    list = env_list{};
    if (!make_room(list)) {
        errno = ENOMEM;
        return -1;
    }
    for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry)
        if (!append(list, *entry))
            return -1;
    return 0;
}

int env_list_set(env_list& list, const char* assignment)
{
    std::size_t length;
    if (!name_of(assignment, &length) || !env_name_valid(assignment, length)) {
        errno = EINVAL;
        return -1;
    }
    const std::size_t held = list.names[names_slot(list, assignment, length)];
    if (held != 0) {
        list.entries[held - 1] = assignment;
        return 0;
    }
    return append(list, assignment) ? 0 : -1;
}

void env_list_remove(env_list& list, const char* name)
{
    const std::size_t length = std::strlen(name);
    const std::size_t at = names_slot(list, name, length);
    if (list.names[at] != 0) {
        list.entries[list.names[at] - 1] = nullptr;
        list.names[at] = removed_mark;
    }
    if (list.repeated_names)
        for (std::size_t slot = 0; slot < list.count; ++slot)
            if (entry_is(list.entries[slot], name, length))
                list.entries[slot] = nullptr;
}

char** env_list_finish(env_list& list)
{
    std::size_t kept = 0;
    for (std::size_t slot = 0; slot < list.count; ++slot)
        if (list.entries[slot] != nullptr)
            list.entries[kept++] = list.entries[slot];
    list.entries[kept] = nullptr;
    list.count = kept;
    // The strings are not ours to change; the array's type is what exec wants.
    return const_cast<char**>(list.entries);
}

void env_list_release(env_list& list)
{
    std::free(list.entries);
    std::free(list.names);
    list = env_list{};
}
