// An environment being put together, in one pass whatever its size: a
// NAME=VALUE list with a table of its names, so that each change costs the
// same however many entries there are. Changes mean what setenv and
// unsetenv mean: a name already there is replaced where it stands, a new
// one goes to the end, and a removal takes every entry of the name. The
// strings are kept, not copied: each must live as long as the list.
#pragma once

#include <cstddef>

struct env_list {
    const char** entries = nullptr; // in order, null where one was removed; room for a last null
    std::size_t count = 0;          // slots in use, removed ones included
    std::size_t capacity = 0;       // slots allocated, besides the last null
    std::size_t* names = nullptr;   // open-addressing table: slot + 1 of each name's first entry, 0 free
    std::size_t names_size = 0;     // slots in names, a power of two above twice capacity
    bool repeated_names = false;    // the start held a name twice: a removal then looks at every entry
};

// Starts list with the entries of environment (null-terminated, as environ;
// null for none), kept as they are, repeated names and all. 0, or -1 with
// errno ENOMEM.
int env_list_start(env_list& list, char* const* environment);

// Sets "NAME=VALUE" (NAME a valid variable name, or errno EINVAL). 0, or
// -1 with errno.
int env_list_set(env_list& list, const char* assignment);

// Removes every entry of name.
void env_list_remove(env_list& list, const char* name);

// The entries in order, removed ones left out, ending in a null: an array
// to execute with or to make environ. It lives as long as the list, which
// must not be changed any more.
char** env_list_finish(env_list& list);

// Frees what the list holds, the array from env_list_finish too; the
// strings are the caller's.
void env_list_release(env_list& list);
