// Built-in rotation of the output file: --rotate-size, --rotate-keep.
#pragma once

#include <cstdint>

constexpr std::uint64_t ROTATE_SIZE_MIN = 4096;        // smallest --rotate-size
constexpr std::uint64_t ROTATE_SIZE_MAX = 1ULL << 62;   // largest, well inside off_t
constexpr int ROTATE_KEEP_DEFAULT = 10;                 // --rotate-keep when not given
constexpr int ROTATE_KEEP_MAX = 1000;                   // largest --rotate-keep

// Parses --rotate-size's SIZE (k, M, G suffixes, powers of 1024). Returns
// null on success, else "invalid", "too small" (under ROTATE_SIZE_MIN) or
// "too large", leaving *size alone.
const char* parse_rotate_size(const char* text, std::uint64_t* size);

// Shifts the kept copies of name (relative to directory_fd, AT_FDCWD for
// the working directory): name.keep is removed, name.(keep-1) becomes
// name.keep, ..., name becomes name.1; with keep 0 name is removed. Missing
// files are skipped, so gaps and an already moved name are fine; copies
// numbered above keep are left alone. Renames run oldest first, so a
// failure part way loses no copy. 0, or -1 with errno; never prints.
int rotate_files(int directory_fd, const char* name, int keep);
