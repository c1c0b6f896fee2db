#include "host/log_socket.h"

#include <syslog.h>

int log_open(const char* tag, int facility)
{
    openlog(tag, LOG_PID | LOG_NDELAY, facility);
    return 0;
}

int log_send(int priority, const char* message, std::size_t length)
{
    syslog(priority, "%.*s", static_cast<int>(length), message);
    return 0;
}

int log_fd()
{
    return -1;
}

void log_close()
{
    closelog();
}
