// Who holds a whole-file lock (flock), found without taking one: the
// kernel's lock table, and the lock records of a process's descriptors.
#pragma once

#include <sys/types.h>

// A file as the kernel's lock records name it: the device of the file
// system it lies on and its inode number. On an overlay or a subvolume the
// device that stat gives is another one, so this identity is taken from an
// open descriptor of the file, never from stat.
struct lock_identity {
    unsigned major_number; // of the file system's device
    unsigned minor_number;
    unsigned long inode;   // the inode the locks are on
};

// The lock identity of the file open on fd, read from the descriptor's own
// fdinfo and the mount it names in the mount table. 0, or -1 (errno).
int lock_identity_of(int fd, lock_identity* identity);

// Whether the lock table shows a granted whole-file lock on file: 1 yes,
// 0 no, -1 on failure (errno). Needs no right on the file or its holder.
// Only as complete as lock_table_complete says.
int file_lock_held(const lock_identity& file);

// Whether the lock table shows every lock: 1 in the initial PID namespace.
// 0 in any other: there the table leaves out each lock whose taker has no
// id in the namespace (it ended, or lives outside), however long the
// processes that inherited its descriptor hold it. -1 (errno) when it
// cannot be told, which callers take as 0.
int lock_table_complete();

// Whether process pid holds the whole-file lock on the file (device, inode
// as stat gives them) through a descriptor of its own: 1 yes, 0 no (also
// when pid is gone), -1 on failure (errno; EACCES when its descriptors are
// not ours to inspect, also when /proc hides a process that exists).
int file_lock_held_by(pid_t pid, dev_t device, ino_t inode);
