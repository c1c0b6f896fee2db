// A child that borrows the parent's memory until it executes a program.
#pragma once

#include <sys/types.h>

// Starts a child that shares this process's memory, as vfork does, and runs
// start(context) in it. The caller is suspended until the child has executed
// a program or ended, and goes on then: there is no copy of the address
// space to make, and the exec throws none away. start must end in an exec or
// _exit and may do only what is safe in a signal handler: every store it
// makes lands in the caller's memory, and the caller's heap, environment
// and standard I/O buffers are the child's too (no allocation, no setenv,
// no user lookup, no stdio). The child has a copy of the caller's
// descriptors, signal dispositions and mask. The child's id, or -1 with
// errno.
pid_t spawn_sharing_memory(void (*start)(void* context), void* context);
