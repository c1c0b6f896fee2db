/*
 * Passes short text messages over unix datagram sockets and tells the receiver which user sent
 * each one. Opening and sending both build their address with address_of, so a leading '@' means
 * an abstract name on either side. Receiving takes the descriptor that notify_socket_open returned
 * and relies on the credentials option set there. Nothing is shared between calls, and none of the
 * sockets blocks.
 */
#include "host/notify.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The address of path; false when it does not fit.
bool address_of(const char* path, sockaddr_un& address, socklen_t& length)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::size_t path_length = std::strlen(path);
    // The >= keeps one byte of sun_path for the terminating zero.
    if (path_length == 0 || path_length >= sizeof address.sun_path) {
        errno = path_length == 0 ? EINVAL : ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path, path_length);
    // An abstract name starts with a zero byte and is not terminated.
    if (path[0] == '@')
        address.sun_path[0] = '\0';
    // The length decides where an abstract name ends, so a counted zero would become part of it:
    // "/run/n" gives 2 + 6 + 1 = 9, "@abc" gives 2 + 4 = 6.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_length + (path[0] == '@' ? 0 : 1));
    return true;
}

} // namespace

int notify_socket_open(const char* path)
{
    sockaddr_un address;
    socklen_t length;
    if (!address_of(path, address, length))
        return -1;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return -1;
    const int on = 1;
    // Credentials are turned on before bind, so no datagram can be queued without them. The chmod
    // undoes the umask that bind applied to the file.
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == -1 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == -1 || chmod(path, 0666) == -1) {
        const int failure = errno;
        (void)close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

ssize_t notify_receive(int fd, char* buffer, std::size_t size, uid_t* sender_uid)
{
    *sender_uid = static_cast<uid_t>(-1);
    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    // One byte is held back for the zero written after the text; a longer datagram is cut to size
    // - 1.
    iovec part{buffer, size - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length;
    do {
        // Close-on-exec is set as the descriptors arrive, so a program started before the loop
        // below closes them cannot inherit them.
        length = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (length == -1 && errno == EINTR);
    if (length == -1)
        return -1;
    buffer[length] = '\0';
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET)
            continue;
        if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            *sender_uid = credentials.uid;
        } else if (header->cmsg_type == SCM_RIGHTS) {
            // Descriptors nobody asked for would stay open in the supervisor.
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            // With a 16-byte header, a cmsg_len of 24 means two descriptors.
            for (std::size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
                (void)close(passed);
            }
        }
    }
    return length;
}

int notify_send(const char* path, const char* message)
{
    sockaddr_un address;
    socklen_t length;
    if (!address_of(path, address, length))
        return -1;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return -1;
    ssize_t sent;
    // A receiver whose queue is full would hold the sender up until it reads.
    do {
        sent = sendto(fd, message, std::strlen(message), MSG_NOSIGNAL | MSG_DONTWAIT,
                      reinterpret_cast<const sockaddr*>(&address), length);
    } while (sent == -1 && errno == EINTR);
    // Saved first because close may overwrite errno.
    const int failure = errno;
    (void)close(fd); // sent or not, the socket served once
    errno = failure;
    return sent == -1 ? -1 : 0;
}
