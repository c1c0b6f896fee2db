// Running as another user.
#pragma once

#include <pwd.h>
#include <sys/types.h>

constexpr unsigned LOGIN_SETALL = 0x7ff; // every part of a user's context

// Gives the process entry's supplementary groups, group id and user id, in
// that order, checking each; afterwards the old ids cannot be taken back.
// login_class is unused and must be null. 0 on success, -1 otherwise.
int setusercontext(const void* login_class, const passwd* entry, uid_t uid, unsigned flags);

// As setusercontext, with group for the group id in place of entry's own
// (the supplementary groups stay entry's). 0 on success, -1 otherwise.
int set_user_with_group(const passwd* entry, gid_t group);
