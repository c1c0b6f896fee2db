#include "host/spawn.h"

#include <unistd.h>

pid_t spawn_sharing_memory(void (*start)(void* context), void* context)
{
    const pid_t pid = vfork();
    if (pid == 0) {
        // The child runs on the stack below this frame, which the suspended
        // caller returns through: start must not end in a jump that reuses
        // the frame, hence the call and the exit after it.
        start(context);
        _exit(127);
    }
    return pid;
}
