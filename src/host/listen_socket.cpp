#include "host/listen_socket.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/guarded_open.h"

namespace {

void close_keeping_errno(int fd)
{
    const int failure = errno;
    (void)close(fd); // given up on; its close has nothing to report
    errno = failure;
}

// A close-on-exec socket of family and type bound at address, or -1.
int bound_socket(int family, int type, const sockaddr* address, socklen_t length, bool v6_only)
{
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    const int on = 1;
    const int v6_only_value = v6_only ? 1 : 0;
    // A restarted supervisor binds again at once, whatever connections of
    // the last one still linger.
    if ((type == SOCK_STREAM && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) ||
        (family == AF_INET6 &&
         setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only_value, sizeof v6_only_value) == -1) ||
        bind(fd, address, length) == -1) {
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

int open_ip_socket(const listen_endpoint& endpoint)
{
    const int type = endpoint.kind == LISTEN_UDP ? SOCK_DGRAM : SOCK_STREAM;
    int fd = bound_socket(endpoint.address.ss_family, type, reinterpret_cast<const sockaddr*>(&endpoint.address),
                          endpoint.address_length, !endpoint.every_address);
    if (fd == -1 && endpoint.every_address && errno == EAFNOSUPPORT) {
        // A kernel without IPv6: every IPv4 address, on the same port.
        sockaddr_in6 wildcard;
        std::memcpy(&wildcard, &endpoint.address, sizeof wildcard);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = wildcard.sin6_port;
        fd = bound_socket(AF_INET, type, reinterpret_cast<const sockaddr*>(&any), sizeof any, false);
    }
    if (fd != -1 && type == SOCK_STREAM && listen(fd, SOMAXCONN) == -1) {
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

// bind creates the file with the bits the umask leaves: for a moment the
// umask leaves exactly mode, so the file never exists with other bits.
int bind_with_mode(int fd, const char* name, mode_t mode)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name);
    const mode_t saved_mask = umask(~mode & 0777);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address),
                           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(name) + 1));
    const int failure = errno;
    (void)umask(saved_mask); // umask cannot fail
    errno = failure;
    return bound;
}

int connect_unix(int fd, const char* path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    int connected;
    do {
        connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected == -1 && errno == EINTR);
    return connected;
}

// Whether a process listens on the socket file opened as file (O_PATH), at
// name in the working directory: 1 yes, 0 no (a connection is refused), -1
// with errno. The connection goes through the opened file, not the name,
// so a name swapped meanwhile can send it nowhere else; only without /proc
// through the name.
int listened_on(int file, const char* name)
{
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe == -1)
        return -1;
    char through_file[32];
    std::snprintf(through_file, sizeof through_file, "/proc/self/fd/%d", file);
    int connected = connect_unix(probe, through_file);
    if (connected == -1 && errno == ENOENT)
        connected = connect_unix(probe, name);
    const int failure = errno;
    (void)close(probe); // a probe; its close has nothing to report
    if (connected == 0 || failure == EAGAIN || failure == EPROTOTYPE)
        return 1; // accepted, a full backlog, or a live socket of another type
    if (failure == ECONNREFUSED)
        return 0;
    errno = failure;
    return -1;
}

// Makes room at made's name for a new socket: a stale socket file of an
// earlier run goes; anything else is left as it is. 0 once the name is
// free (or was freed meanwhile), -1 with errno EADDRINUSE (listened on),
// EEXIST (not ours to replace) or that of a failed call.
int remove_stale_socket(const listen_socket& made, const listen_file_access& access)
{
    // O_NOFOLLOW with O_PATH opens a symbolic link itself, never its target.
    const int file = openat(made.directory_fd, made.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file == -1)
        return errno == ENOENT ? 0 : -1;
    struct stat found;
    int result = fstat(file, &found);
    if (result == 0 && (!S_ISSOCK(found.st_mode) || (found.st_uid != geteuid() && found.st_uid != access.owner))) {
        errno = EEXIST;
        result = -1;
    }
    if (result == 0) {
        const int live = listened_on(file, made.name);
        if (live != 0) {
            if (live == 1)
                errno = EADDRINUSE;
            result = -1;
        }
    }
    if (result == 0) {
        // Only the file looked at goes: a name that passed to another
        // file since then keeps it.
        struct stat named;
        if (fstatat(made.directory_fd, made.name, &named, AT_SYMLINK_NOFOLLOW) == -1) {
            result = errno == ENOENT ? 0 : -1;
        } else if (named.st_dev != found.st_dev || named.st_ino != found.st_ino) {
            errno = EEXIST;
            result = -1;
        } else if (unlinkat(made.directory_fd, made.name, 0) == -1 && errno != ENOENT) {
            result = -1;
        }
    }
    close_keeping_errno(file);
    return result;
}

// Notes which file the bind made and gives it its owner. The name is
// taken as it stands now: a file others swapped in is refused unless it
// is a socket of ours with no other name, so an owner is never given to
// anything but the socket just made.
int claim_socket_file(listen_socket& made, const listen_file_access& access)
{
    const int file = openat(made.directory_fd, made.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file == -1)
        return -1;
    struct stat info;
    int result = fstat(file, &info);
    if (result == 0 && (!S_ISSOCK(info.st_mode) || info.st_uid != geteuid() || info.st_nlink != 1)) {
        errno = EEXIST;
        result = -1;
    }
    if (result == 0) {
        made.device = info.st_dev;
        made.inode = info.st_ino;
        if ((access.owner != static_cast<uid_t>(-1) || access.group != static_cast<gid_t>(-1)) &&
            fchownat(file, "", access.owner, access.group, AT_EMPTY_PATH) == -1)
            result = -1;
    }
    close_keeping_errno(file);
    return result;
}

// Removes made's file if its name still names it.
int remove_made_file(const listen_socket& made)
{
    struct stat named;
    if (fstatat(made.directory_fd, made.name, &named, AT_SYMLINK_NOFOLLOW) == -1)
        return errno == ENOENT ? 0 : -1;
    if (named.st_dev != made.device || named.st_ino != made.inode)
        return 0;
    return unlinkat(made.directory_fd, made.name, 0) == -1 && errno != ENOENT ? -1 : 0;
}

// The socket at made's name (bound as address: that name, or a path that
// leads to it), the working directory being its directory.
int bind_and_listen(listen_socket& made, const listen_file_access& access, const char* address)
{
    int bound = bind_with_mode(made.fd, address, access.mode);
    if (bound == -1 && errno == EADDRINUSE) {
        // One try: a name that is taken again at once is someone's.
        if (remove_stale_socket(made, access) == -1)
            return -1;
        bound = bind_with_mode(made.fd, address, access.mode);
    }
    if (bound == -1)
        return -1;
    if (claim_socket_file(made, access) == -1 || listen(made.fd, SOMAXCONN) == -1) {
        const int failure = errno;
        // Only a file known to be the one made goes; a left one is only untidy.
        if (made.inode != 0)
            (void)remove_made_file(made);
        errno = failure;
        return -1;
    }
    return 0;
}

// Whether nobody but root and this process's user can change where the
// absolute path's directory part leads: from / down, every directory on it
// is one (no link), owned by root or us, and writable by nobody else
// unless sticky (there others cannot move our entries); and it leads to
// directory_fd's directory.
bool beyond_others(const char* path, int directory_fd)
{
    if (path[0] != '/')
        return false;
    const char* last_slash = std::strrchr(path, '/');
    int current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool fixed = current != -1;
    struct stat info;
    for (const char* next = path; fixed;) {
        fixed = fstat(current, &info) == 0 && (info.st_uid == 0 || info.st_uid == geteuid()) &&
                ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0);
        while (*next == '/')
            ++next;
        if (!fixed || next > last_slash)
            break;
        const std::size_t length = std::strcspn(next, "/");
        char component[NAME_MAX + 1];
        if (length > NAME_MAX) {
            fixed = false;
            break;
        }
        std::memcpy(component, next, length);
        component[length] = '\0';
        next += length;
        const int inner = openat(current, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close_keeping_errno(current);
        current = inner;
        fixed = current != -1;
    }
    struct stat directory;
    fixed = fixed && fstat(directory_fd, &directory) == 0 && directory.st_dev == info.st_dev &&
            directory.st_ino == info.st_ino;
    if (current != -1)
        close_keeping_errno(current);
    return fixed;
}

int open_unix_socket(const listen_endpoint& endpoint, const listen_file_access& access, listen_socket& made)
{
    // The directory is found as guarded opens find one: through no link a
    // less privileged user could have put on the way.
    char name[NAME_MAX + 1];
    const char* path = reinterpret_cast<const sockaddr_un*>(&endpoint.address)->sun_path;
    made.directory_fd = guarded_open_directory(AT_FDCWD, path, name);
    if (made.directory_fd == -1)
        return -1;
    // Never longer than the path it ends, which fits an address.
    const std::size_t length = std::strlen(name);
    if (length > LISTEN_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(made.name, name, length + 1);
    made.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (made.fd == -1)
        return -1;
    // bind takes a path, never a directory descriptor: the name is bound
    // with that directory as the working directory for the moment, so the
    // file is made in it whatever becomes of the path meanwhile. Where
    // nobody else can change the path, the whole path is bound, so the
    // command's servers find it as their socket's address.
    const int start_directory = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (start_directory == -1)
        return -1;
    const char* bound_as = beyond_others(path, made.directory_fd) ? path : made.name;
    int result = fchdir(made.directory_fd);
    if (result == 0)
        result = bind_and_listen(made, access, bound_as);
    int failure = errno;
    if (fchdir(start_directory) == -1) {
        failure = errno;
        if (result == 0 && made.inode != 0)
            (void)remove_made_file(made);
        result = -1;
    }
    close_keeping_errno(start_directory);
    errno = failure;
    return result;
}

void release(listen_socket& made)
{
    if (made.fd >= 0)
        close_keeping_errno(made.fd);
    if (made.directory_fd >= 0)
        close_keeping_errno(made.directory_fd);
    made = listen_socket{};
}

} // namespace

int listen_socket_open(const listen_endpoint& endpoint, const listen_file_access& access, listen_socket& made)
{
    made = listen_socket{};
    if (endpoint.kind != LISTEN_UNIX) {
        made.fd = open_ip_socket(endpoint);
        return made.fd == -1 ? -1 : 0;
    }
    if (open_unix_socket(endpoint, access, made) == -1) {
        release(made);
        return -1;
    }
    return 0;
}

int listen_socket_close(listen_socket& made)
{
    const int removed = made.directory_fd >= 0 && made.inode != 0 ? remove_made_file(made) : 0;
    release(made);
    return removed;
}
