// The queue on Linux: an epoll instance watching one signalfd for all
// watched signals, one timerfd for the timer, and each watched descriptor.
#include "host/event_queue.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

enum source_kind : std::uint32_t { SOURCE_SIGNALS = 1, SOURCE_TIMER = 2, SOURCE_READ = 3 };

constexpr int max_read_watches = 8;

struct read_watch {
    bool used;
    int fd;
    std::uint32_t generation; // tells this watch from an older one of the same number
    dev_t device;             // identity of the watched file, to find
    ino_t inode;              // watches whose descriptor was closed
    void* udata;
    bool armed;               // its one-shot epoll watch may still fire
};

struct queue_state {
    int epoll_fd = -1;
    int signal_fd = -1;
    int timer_fd = -1;
    sigset_t watched_signals;
    sigset_t mask_before; // the process's mask before the queue blocked anything
    bool mask_saved = false;
    void* signal_udata[NSIG] = {};
    // Signals read from the signalfd and not yet handed out. One read takes
    // all that are pending: the kernel hands out the lowest number first, so
    // reading one at a time would let a SIGHUP sent again and again hold a
    // SIGTERM back for ever.
    signalfd_siginfo signals_read[8] = {};
    int signals_read_count = 0;
    int signals_handed_out = 0;
    bool timer_armed = false;
    bool timer_oneshot = false;
    std::uintptr_t timer_ident = 0;
    void* timer_udata = nullptr;
    read_watch reads[max_read_watches] = {};
    std::uint32_t next_generation = 1;
};

// One queue per process: the supervisor needs no more, and a forked child
// must be able to undo what it did to the signal mask.
queue_state queue;

std::uint64_t tag(source_kind kind, std::uint32_t generation, std::uint32_t slot)
{
    return (static_cast<std::uint64_t>(generation) << 32) | (static_cast<std::uint64_t>(kind) << 16) | slot;
}

int watch_in_epoll(int fd, std::uint64_t data, std::uint32_t events = EPOLLIN)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = data;
    if (epoll_ctl(queue.epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0)
        return 0;
    if (errno != EEXIST)
        return -1;
    return epoll_ctl(queue.epoll_fd, EPOLL_CTL_MOD, fd, &event);
}

int change_signal(const event_record& change)
{
    const int signal_number = static_cast<int>(change.ident);
    if (signal_number <= 0 || signal_number >= NSIG || signal_number == SIGKILL || signal_number == SIGSTOP) {
        errno = EINVAL;
        return -1;
    }
    if (change.flags & EV_DELETE) {
        if (!sigismember(&queue.watched_signals, signal_number)) {
            errno = ENOENT;
            return -1;
        }
        sigdelset(&queue.watched_signals, signal_number);
        if (signalfd(queue.signal_fd, &queue.watched_signals, 0) == -1)
            return -1;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal_number);
        if (!sigismember(&queue.mask_before, signal_number))
            return sigprocmask(SIG_UNBLOCK, &one, nullptr);
        return 0;
    }

    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    // A signalfd sees only blocked signals; blocked, even an ignored signal
    // stays pending until it is read.
    sigset_t before;
    if (sigprocmask(SIG_BLOCK, &one, &before) == -1)
        return -1;
    if (!queue.mask_saved) {
        queue.mask_before = before;
        queue.mask_saved = true;
    }
    sigaddset(&queue.watched_signals, signal_number);
    queue.signal_udata[signal_number] = change.udata;
    if (queue.signal_fd == -1) {
        queue.signal_fd = signalfd(-1, &queue.watched_signals, SFD_NONBLOCK | SFD_CLOEXEC);
        if (queue.signal_fd == -1)
            return -1;
        return watch_in_epoll(queue.signal_fd, tag(SOURCE_SIGNALS, 0, 0));
    }
    return signalfd(queue.signal_fd, &queue.watched_signals, 0) == -1 ? -1 : 0;
}

constexpr std::uint32_t read_events = EPOLLIN | EPOLLONESHOT;

std::uint64_t read_tag(const read_watch& watch)
{
    return tag(SOURCE_READ, watch.generation, static_cast<std::uint32_t>(&watch - queue.reads));
}

bool watch_is_stale(const read_watch& watch)
{
    struct stat now;
    return fstat(watch.fd, &now) == -1 || now.st_dev != watch.device || now.st_ino != watch.inode;
}

int change_read(const event_record& change)
{
    const int fd = static_cast<int>(change.ident);
    struct stat watched;
    if (fstat(fd, &watched) == -1)
        return -1;

    read_watch* slot = nullptr;
    for (auto& watch : queue.reads) {
        if (watch.used && watch.fd == fd) {
            slot = &watch;
            break;
        }
    }
    if (change.flags & EV_DELETE) {
        if (slot == nullptr) {
            errno = ENOENT;
            return -1;
        }
        slot->used = false;
        return epoll_ctl(queue.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    }
    // Descriptors are closed with plain close(), which ends their epoll watch
    // only once no duplicate of the file is left (a forked child may hold
    // one); the slot is found stale and reused here.
    for (auto& watch : queue.reads) {
        if (slot != nullptr)
            break;
        if (!watch.used || watch_is_stale(watch))
            slot = &watch;
    }
    if (slot == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    *slot = read_watch{true, fd, queue.next_generation++, watched.st_dev, watched.st_ino, change.udata, true};
    return watch_in_epoll(fd, read_tag(*slot), read_events);
}

// Read watches are one-shot in epoll and armed again before each wait: a
// watch that outlived its descriptor in a duplicate then fires at most once
// instead of waking every wait, and bytes a read left are reported again.
void rearm_reads()
{
    for (auto& watch : queue.reads) {
        if (!watch.used || watch.armed)
            continue;
        // The number may have been closed and given to another file since,
        // even to one of the queue's own; that must not be re-armed.
        if (watch_is_stale(watch)) {
            watch.used = false;
            continue;
        }
        epoll_event event{};
        event.events = read_events;
        event.data.u64 = read_tag(watch);
        if (epoll_ctl(queue.epoll_fd, EPOLL_CTL_MOD, watch.fd, &event) == 0)
            watch.armed = true;
        else
            watch.used = false;
    }
}

int change_timer(const event_record& change)
{
    if (change.flags & EV_DELETE) {
        if (!queue.timer_armed) {
            errno = ENOENT;
            return -1;
        }
        queue.timer_armed = false;
        const itimerspec off{};
        return timerfd_settime(queue.timer_fd, 0, &off, nullptr);
    }
    if (change.data < 0) {
        errno = EINVAL;
        return -1;
    }
    if (queue.timer_fd == -1) {
        queue.timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (queue.timer_fd == -1)
            return -1;
        if (watch_in_epoll(queue.timer_fd, tag(SOURCE_TIMER, 0, 0)) == -1)
            return -1;
    }
    itimerspec when{};
    if (change.fflags & NOTE_SECONDS) {
        when.it_value.tv_sec = static_cast<time_t>(change.data);
    } else {
        when.it_value.tv_sec = static_cast<time_t>(change.data / 1000);
        when.it_value.tv_nsec = static_cast<long>(change.data % 1000) * 1'000'000;
    }
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
        when.it_value.tv_nsec = 1; // zero would disarm it
    if (!(change.flags & EV_ONESHOT))
        when.it_interval = when.it_value;
    if (timerfd_settime(queue.timer_fd, 0, &when, nullptr) == -1)
        return -1;
    queue.timer_armed = true;
    queue.timer_oneshot = (change.flags & EV_ONESHOT) != 0;
    queue.timer_ident = change.ident;
    queue.timer_udata = change.udata;
    return 0;
}

int apply_change(const event_record& change)
{
    if (!(change.flags & (EV_ADD | EV_DELETE))) {
        errno = EINVAL;
        return -1;
    }
    switch (change.filter) {
    case EVFILT_SIGNAL:
        return change_signal(change);
    case EVFILT_READ:
        return change_read(change);
    case EVFILT_TIMER:
        return change_timer(change);
    default:
        errno = EINVAL;
        return -1;
    }
}

int timeout_ms(const timespec* timeout)
{
    if (timeout == nullptr)
        return -1;
    const long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_nsec + 999'999) / 1'000'000;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// The next signal already read, if any.
bool hand_out_signal(event_record& event)
{
    if (queue.signals_handed_out >= queue.signals_read_count)
        return false;
    const std::uint32_t signal_number = queue.signals_read[queue.signals_handed_out++].ssi_signo;
    event = event_record{};
    event.ident = signal_number;
    event.filter = EVFILT_SIGNAL;
    event.data = 1;
    event.udata = signal_number < NSIG ? queue.signal_udata[signal_number] : nullptr;
    return true;
}

// Turns one epoll report into an event record; false when there is nothing
// to report after all (a signal or timer already read, a stale watch).
bool translate(const epoll_event& ready, event_record& event)
{
    const auto kind = static_cast<source_kind>((ready.data.u64 >> 16) & 0xffff);
    const auto generation = static_cast<std::uint32_t>(ready.data.u64 >> 32);
    const auto slot = static_cast<std::uint32_t>(ready.data.u64 & 0xffff);
    event = event_record{};

    switch (kind) {
    case SOURCE_SIGNALS: {
        const ssize_t length = read(queue.signal_fd, queue.signals_read, sizeof queue.signals_read);
        if (length < static_cast<ssize_t>(sizeof(signalfd_siginfo)))
            return false;
        queue.signals_read_count = static_cast<int>(static_cast<std::size_t>(length) / sizeof(signalfd_siginfo));
        queue.signals_handed_out = 0;
        return hand_out_signal(event);
    }
    case SOURCE_TIMER: {
        std::uint64_t expirations;
        if (read(queue.timer_fd, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations))
            return false;
        if (queue.timer_oneshot)
            queue.timer_armed = false;
        event.ident = queue.timer_ident;
        event.filter = EVFILT_TIMER;
        event.data = static_cast<std::int64_t>(expirations);
        event.udata = queue.timer_udata;
        return true;
    }
    case SOURCE_READ: {
        if (slot >= max_read_watches)
            return false;
        read_watch& watch = queue.reads[slot];
        if (!watch.used || watch.generation != generation)
            return false;
        watch.armed = false;
        int readable = 0;
        if (ioctl(watch.fd, FIONREAD, &readable) == -1)
            readable = 0;
        event.ident = static_cast<std::uintptr_t>(watch.fd);
        event.filter = EVFILT_READ;
        event.data = readable;
        event.udata = watch.udata;
        if (ready.events & (EPOLLHUP | EPOLLERR)) {
            event.flags |= EV_EOF;
            // epoll reports a hang-up for as long as it lasts; with nothing
            // left to read, once is enough.
            if (readable == 0) {
                watch.used = false;
                (void)epoll_ctl(queue.epoll_fd, EPOLL_CTL_DEL, watch.fd, nullptr);
            }
        } else if (readable == 0) {
            return false;
        }
        return true;
    }
    }
    return false;
}

} // namespace

int kqueuex(unsigned flags)
{
    if (queue.epoll_fd != -1) {
        errno = EMFILE;
        return -1;
    }
    queue.epoll_fd = epoll_create1((flags & KQUEUE_CLOEXEC) ? EPOLL_CLOEXEC : 0);
    if (queue.epoll_fd == -1)
        return -1;
    sigemptyset(&queue.watched_signals);
    return queue.epoll_fd;
}

int kevent(int kq, const event_record* changes, int nchanges, event_record* events, int nevents,
           const timespec* timeout)
{
    if (kq != queue.epoll_fd || kq == -1) {
        errno = EBADF;
        return -1;
    }
    for (int i = 0; i < nchanges; ++i) {
        if (apply_change(changes[i]) == 0)
            continue;
        if (nevents <= 0)
            return -1;
        events[0] = changes[i];
        events[0].flags = EV_ERROR;
        events[0].data = errno;
        return 1;
    }
    if (nevents <= 0)
        return 0;

    if (hand_out_signal(events[0]))
        return 1;
    int wait_ms = timeout_ms(timeout);
    const auto deadline = timeout != nullptr ? std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms)
                                             : std::chrono::steady_clock::time_point{};
    for (;;) {
        rearm_reads();
        epoll_event ready;
        const int count = epoll_wait(queue.epoll_fd, &ready, 1, wait_ms);
        if (count <= 0)
            return count;
        if (translate(ready, events[0]))
            return 1;
        // Nothing after all: wait on for what is left of the timeout.
        if (timeout != nullptr) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return 0;
            wait_ms = static_cast<int>(left.count());
        }
    }
}

int kqueue_close(int kq)
{
    if (kq != queue.epoll_fd || kq == -1) {
        errno = EBADF;
        return -1;
    }
    if (queue.timer_fd != -1)
        (void)close(queue.timer_fd);
    if (queue.signal_fd != -1)
        (void)close(queue.signal_fd);
    const int result = close(queue.epoll_fd);
    const int failure = errno;
    if (queue.mask_saved)
        (void)sigprocmask(SIG_SETMASK, &queue.mask_before, nullptr);
    queue = queue_state{};
    errno = failure;
    return result;
}
