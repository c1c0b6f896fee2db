// Opening paths that a less privileged user may change under a privileged
// process: a symbolic link is followed only when root or this process's
// effective user owns it.
#pragma once

#include <sys/types.h>

constexpr int GUARDED_LINKS_MAX = 40; // links followed in one lookup, as the kernel allows

// Opens path as openat(directory_fd, path, flags | O_CLOEXEC, mode) would
// (directory_fd may be AT_FDCWD), resolving it one component at a time. A
// symbolic link met anywhere along it, the last component included, is
// followed only when its owner is root or the effective user; any other
// gives EACCES, the kernel's own answer to a link its protected-links rule
// refuses. More than GUARDED_LINKS_MAX links give ELOOP. A link at the last
// component is never followed with O_CREAT | O_EXCL (EEXIST). The file
// opened must be a regular file, a FIFO or a character device: a directory
// gives EISDIR and a socket or block device ENXIO, neither opened for use.
// Retries an open interrupted by a signal. A descriptor, or -1 with errno.
int guarded_open(int directory_fd, const char* path, int flags, mode_t mode);

// The directory that holds path's last component, resolved by the same rule:
// a close-on-exec O_PATH descriptor for the *at calls, and that component
// (never followed itself) copied into name, NAME_MAX + 1 bytes. A path
// whose last component is "." or ".." or that ends in "/" gives EISDIR.
// A descriptor, or -1 with errno.
int guarded_open_directory(int directory_fd, const char* path, char* name);

// renameat(directory_fd, from, directory_fd, to) that never replaces a file
// already at to: EEXIST then, and nothing is renamed. Where the file system
// cannot rename that way, what is at to is looked at first (a file put
// there between the look and the rename is replaced). 0, or -1 with errno.
int rename_without_replacing(int directory_fd, const char* from, const char* to);
