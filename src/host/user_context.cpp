#include "host/user_context.h"

#include <cerrno>
#include <grp.h>
#include <unistd.h>

int setusercontext(const void*, const passwd* entry, uid_t uid, unsigned)
{
    const gid_t gid = entry->pw_gid;
    // Groups first: once the user id is given up, they cannot be changed.
    if (initgroups(entry->pw_name, gid) != 0)
        return -1;
    if (setresgid(gid, gid, gid) != 0)
        return -1;
    if (setresuid(uid, uid, uid) != 0)
        return -1;
    uid_t real, effective, saved;
    if (getresuid(&real, &effective, &saved) != 0)
        return -1;
    if (real != uid || effective != uid || saved != uid) {
        errno = EPERM;
        return -1;
    }
    return 0;
}
