// Locked pidfiles.
#pragma once

#include <sys/types.h>

struct pidfh; // one open, locked pidfile

// Creates or opens path with mode and takes its exclusive lock without
// waiting. The lock lasts while any descriptor of the open file lives (a
// forked child shares it); the descriptor is close-on-exec. When another
// process holds the lock: null with errno EEXIST and *holder_pid set to the
// id in the file, or -1 when none appears within a short wait. The last part
// of path must be a regular file or nothing yet: a symbolic link there is
// never followed (ELOOP), a directory gives EISDIR, a FIFO, socket or device
// EINVAL, none of them opened for use. A link on the way is followed only
// when root or the effective user owns it (guarded_open_directory; EACCES
// otherwise). When the name keeps passing to other files between our open
// and our lock, a few tries and then EAGAIN. Other failures: null with the
// failing call's errno.
pidfh* pidfile_open(const char* path, mode_t mode, pid_t* holder_pid);

// Replaces the contents with the caller's pid and a newline. 0 or -1.
// A null handle changes nothing.
int pidfile_write(pidfh* handle);

// Deletes the file that was opened (not whatever stands at its path now),
// closes it and releases the handle. 0 or -1. A null handle changes nothing.
int pidfile_remove(pidfh* handle);

// The open file's descriptor, or -1 for a null handle.
int pidfile_fileno(const pidfh* handle);
