// Built-in rotation of the output file: --rotate-size, --rotate-keep
// (parsed by the options, options/values.h).
#pragma once

// Shifts the kept copies of name (relative to directory_fd, AT_FDCWD for
// the working directory): name.keep is removed, name.(keep-1) becomes
// name.keep, ..., name becomes name.1; with keep 0 name is removed. Missing
// files are skipped, so gaps and an already moved name are fine; copies
// numbered above keep are left alone. Renames run oldest first, so a
// failure part way loses no copy. 0, or -1 with errno; never prints.
int rotate_files(int directory_fd, const char* name, int keep);
