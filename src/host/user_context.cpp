#include "host/user_context.h"

#include <cerrno>
#include <grp.h>
#include <unistd.h>

namespace {

// entry's supplementary groups, then group and uid for every id of each.
int switch_ids(const passwd* entry, gid_t group, uid_t uid)
{
    // Groups first: once the user id is given up, they cannot be changed.
    if (initgroups(entry->pw_name, entry->pw_gid) != 0)
        return -1;
    if (setresgid(group, group, group) != 0)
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

} // namespace

int setusercontext(const void*, const passwd* entry, uid_t uid, unsigned)
{
    return switch_ids(entry, entry->pw_gid, uid);
}

int set_user_with_group(const passwd* entry, gid_t group)
{
    return switch_ids(entry, group, entry->pw_uid);
}
