#include "host/log_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char* receiver_path = "/dev/log";

constexpr int priority_mask = 0x07; // the level
constexpr int facility_mask = 0x3f8; // the facility, shifted left by 3
constexpr int default_facility = 8;  // user

// "<1023>Mmm dd hh:mm:ss " and "[2147483647]: " with room to spare.
constexpr std::size_t stamp_size = 32;
constexpr std::size_t pid_part_size = 24;

// One connection per process, as the log service is one per host.
struct log_connection {
    int fd = -1;            // connected datagram socket, or -1
    const char* tag = "";   // the caller's string, kept until log_close
    int facility = default_facility; // added to priorities without facility bits
    unsigned number = 0;    // counts the descriptors closed, see log_connection
};

log_connection connection;

constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void disconnect()
{
    if (connection.fd >= 0) {
        // Nothing was left unsent in a datagram socket; a failed close
        // changes nothing for the next connection.
        (void)close(connection.fd);
        connection.fd = -1;
        ++connection.number;
    }
}

int new_socket()
{
    return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// Connects fd to the receiver and keeps it as the connection; false when
// none is listening. A socket that failed to connect is closed: the next
// attempt starts from a new one.
bool connect_socket(int fd)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, receiver_path);
    int result;
    do
        result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (result == -1 && errno == EINTR);
    if (result == -1) {
        (void)close(fd); // never connected: nothing to lose
        return false;
    }
    connection.fd = fd;
    return true;
}

bool connect_receiver()
{
    disconnect();
    const int fd = new_socket();
    return fd != -1 && connect_socket(fd);
}

// Local time in the traditional form, month names in English whatever the
// locale, the day padded with a space: "<29>Dec  1 09:05:03 ".
void format_stamp(char (&stamp)[stamp_size], int priority)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        local = std::tm{};
    const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
    // Sized for the longest stamp: nothing is cut.
    (void)std::snprintf(stamp, sizeof stamp, "<%d>%s %2d %02d:%02d:%02d ", priority, month_names[month],
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// One datagram from the parts, without copying the message; the send's
// result.
ssize_t send_parts(const iovec (&parts)[4])
{
    msghdr header{};
    header.msg_iov = const_cast<iovec*>(parts);
    header.msg_iovlen = 4;
    ssize_t sent;
    do
        sent = sendmsg(connection.fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent == -1 && errno == EINTR);
    return sent;
}

} // namespace

int log_open(const char* tag, int facility)
{
    connection.tag = tag != nullptr ? tag : "";
    // A facility with stray bits is ignored and the default kept.
    connection.facility = (facility & ~facility_mask) == 0 ? facility : default_facility;
    // The time zone is loaded now, so no message waits on reading it.
    tzset();
    disconnect();
    const int fd = new_socket();
    if (fd == -1)
        return -1;
    // No receiver yet is not an error: every send tries again.
    (void)connect_socket(fd);
    return 0;
}

int log_send(int priority, const char* message, std::size_t length)
{
    priority &= priority_mask | facility_mask;
    if ((priority & facility_mask) == 0)
        priority |= connection.facility;

    if (const void* zero = std::memchr(message, '\0', length); zero != nullptr)
        length = static_cast<std::size_t>(static_cast<const char*>(zero) - message);

    char stamp[stamp_size];
    format_stamp(stamp, priority);
    // The sending process's own id: the connection may have been opened
    // before a fork.
    char pid_part[pid_part_size];
    // Sized for the longest id: nothing is cut.
    (void)std::snprintf(pid_part, sizeof pid_part, "[%d]: ", static_cast<int>(getpid()));
    const iovec parts[4] = {
        {stamp, std::strlen(stamp)},
        {const_cast<char*>(connection.tag), std::strlen(connection.tag)},
        {pid_part, std::strlen(pid_part)},
        {const_cast<char*>(message), length},
    };

    if (connection.fd == -1 && !connect_receiver())
        return 0; // no receiver: dropped
    if (send_parts(parts) >= 0)
        return 0;
    if (errno == EAGAIN)
        return -1;
    // The receiver went away or was restarted (or the message cannot be
    // sent at all): once more over a new connection, then dropped.
    if (!connect_receiver())
        return 0;
    if (send_parts(parts) >= 0)
        return 0;
    if (errno == EAGAIN)
        return -1;
    disconnect();
    return 0;
}

int log_fd()
{
    return connection.fd;
}

unsigned log_connection()
{
    return connection.number;
}

void log_close()
{
    disconnect();
}
