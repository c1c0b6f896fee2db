#include "supervise/status.h"

#include <err.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/pidfile.h"
#include "host/status_record.h"
#include "supervise/record.h"

namespace {

// An old record must not stay published as if it were current.
void withdraw(status_publication& status)
{
    if (status.fd >= 0)
        (void)close(status.fd); // a memory file of our own; its close has nothing to report
    status.fd = -1;
}

} // namespace

void publish_status(supervisor& s)
{
    const pidfh* pidfile = s.held.supervisor_pidfile_handle;
    if (pidfile == nullptr)
        return;
    status_record record;
    struct stat identity;
    bool made = fstat(pidfile_fileno(pidfile), &identity) == 0;
    if (made) {
        record.pidfile_device = static_cast<std::uint64_t>(identity.st_dev);
        record.pidfile_inode = static_cast<std::uint64_t>(identity.st_ino);
        record.child_pid = s.run.phase == RUN_CHILD && s.run.child_pid > 0 ? s.run.child_pid : 0;
        record.restarts = s.run.children > 0 ? s.run.children - 1 : 0;
        record.last_wait_status = s.run.wait_status;
        record.last_end_ns = s.run.ended_ns;
        made = status_publish(&s.status.fd, record) == 0;
    }
    if (made)
        return;
    if (!s.status.failure_told)
        warn("status record");
    s.status.failure_told = true;
    withdraw(s.status);
}
