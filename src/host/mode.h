// File mode strings: octal ("0640", "640") or chmod's symbolic clauses
// ("u=rw,g+r", "a-x", "go=u", "+X").
#pragma once

#include <sys/types.h>

// Compiles a mode string; returns a heap block to pass to getmode and then
// to free(), or null (errno EINVAL) when the string is not a mode. Clauses
// without a who letter honour the process's umask, as chmod does.
void* setmode(const char* mode_text);

// Applies a compiled mode to start_mode and returns the result.
mode_t getmode(const void* compiled, mode_t start_mode);
