// Rotation of the output file by the supervisor itself (--rotate-size,
// --rotate-keep, parsed by the options, options/values.h), and opening it
// anew (SIGHUP with -H: reopen_output_file in relay.h).
#pragma once

struct destination;
struct supervisor;

// Shifts the kept copies of name (relative to directory_fd, AT_FDCWD for
// the working directory): name.keep is removed, name.(keep-1) becomes
// name.keep, ..., name becomes name.1; with keep 0 name is removed. Missing
// files are skipped, so gaps and an already moved name are fine; copies
// numbered above keep are left alone. Renames run oldest first, so a
// failure part way loses no copy. 0, or -1 with errno; never prints.
int rotate_files(int directory_fd, const char* name, int keep);

// The same where no copy above name.highest can be there (highest keep or
// more: any may): only those at or below it are looked for. The number of
// the highest copy there afterwards (0 with keep 0), or -1 with errno.
int shift_copies(int directory_fd, const char* name, int keep, int highest);

// At the supervisor's start: rotation applies to a regular file only; any
// other gets a warning, once, and is never rotated.
void prepare_rotation(supervisor& state, destination& file);

// Between lines, when the next would take the file past its size: the kept
// copies are shifted and a new file is opened (a file moved away already,
// as by an outside rotation, is only opened anew). A failure warns and
// keeps writing to the file already open, until it has grown by the size
// again.
void rotate_output_file(supervisor& state, destination& file);
