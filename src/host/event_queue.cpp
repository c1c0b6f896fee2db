// The queue on Linux: an epoll instance watching one signalfd for all
// watched signals, one timerfd set to the earliest of the armed timers, and
// each watched descriptor.
#include "host/event_queue.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

enum source_kind : std::uint32_t {
    SOURCE_SIGNALS = 1,
    SOURCE_TIMER = 2,
    SOURCE_READ = 3,
    SOURCE_WRITE = 4,
    SOURCE_PROCESS = 5,
    SOURCE_DATAGRAMS = 6, // a read watch on a datagram socket
    SOURCE_READABLE = 7,  // a read watch without the count (NOTE_NO_COUNT)
};

struct timer_slot {
    bool armed;
    std::uintptr_t ident;
    std::int64_t deadline_ns; // monotonic clock
};

struct queue_state {
    int epoll_fd = -1;
    int signal_fd = -1;
    int timer_fd = -1;
    sigset_t watched_signals{};
    sigset_t mask_before{}; // the process's mask before the queue blocked anything
    bool mask_saved = false;
    // Signals read from the signalfd and not yet handed out. One read takes
    // all that are pending: the kernel hands out the lowest number first, so
    // reading one at a time would let a SIGHUP sent again and again hold a
    // SIGTERM back for ever.
    signalfd_siginfo signals_read[8] = {};
    int signals_read_count = 0;
    int signals_handed_out = 0;
    timer_slot timers[KQUEUE_TIMERS] = {};
};

// One queue per process: the supervisor needs no more, and a forked child
// must be able to undo what it did to the signal mask. Initialised
// constantly, so that it lies in the data section with no constructor to
// run: on its page, which every process has, rather than a page of its own.
constinit queue_state queue;

std::uint64_t tag(source_kind kind, int fd)
{
    return (static_cast<std::uint64_t>(kind) << 32) | static_cast<std::uint32_t>(fd);
}

int watch_in_epoll(int fd, std::uint64_t data, std::uint32_t events)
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
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    if (change.flags & EV_DELETE) {
        if (!sigismember(&queue.watched_signals, signal_number)) {
            errno = ENOENT;
            return -1;
        }
        sigdelset(&queue.watched_signals, signal_number);
        if (signalfd(queue.signal_fd, &queue.watched_signals, 0) == -1)
            return -1;
        if (!sigismember(&queue.mask_before, signal_number))
            return sigprocmask(SIG_UNBLOCK, &one, nullptr);
        return 0;
    }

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
    if (queue.signal_fd == -1) {
        queue.signal_fd = signalfd(-1, &queue.watched_signals, SFD_NONBLOCK | SFD_CLOEXEC);
        if (queue.signal_fd == -1)
            return -1;
        return watch_in_epoll(queue.signal_fd, tag(SOURCE_SIGNALS, 0), EPOLLIN);
    }
    return signalfd(queue.signal_fd, &queue.watched_signals, 0) == -1 ? -1 : 0;
}

// Whether fd is a datagram socket (a pipe is no socket at all).
bool is_datagram_socket(int fd)
{
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

// Level-triggered reads: bytes a read left are reported again. Write
// watches are one-shot, so a destination with room wakes one wait only.
int change_descriptor(const event_record& change, source_kind kind)
{
    const int fd = static_cast<int>(change.ident);
    if (change.flags & EV_DELETE)
        return epoll_ctl(queue.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    if (kind == SOURCE_READ && is_datagram_socket(fd))
        kind = SOURCE_DATAGRAMS;
    else if (kind == SOURCE_READ && (change.fflags & NOTE_NO_COUNT))
        kind = SOURCE_READABLE;
    // A process handle reads as ready for ever once its process has ended:
    // one report is all it has to give.
    const std::uint32_t events =
        kind == SOURCE_READ || kind == SOURCE_DATAGRAMS || kind == SOURCE_READABLE ? EPOLLIN
        : kind == SOURCE_WRITE                                                    ? EPOLLOUT | EPOLLONESHOT
                                                                                  : EPOLLIN | EPOLLONESHOT;
    return watch_in_epoll(fd, tag(kind, fd), events);
}

std::int64_t now_ns()
{
    timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now); // cannot fail for this clock
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Sets the timerfd to the earliest armed timer, or disarms it.
int arm_timer_fd()
{
    const timer_slot* earliest = nullptr;
    for (const auto& slot : queue.timers)
        if (slot.armed && (earliest == nullptr || slot.deadline_ns < earliest->deadline_ns))
            earliest = &slot;
    itimerspec when{};
    if (earliest != nullptr) {
        // A deadline already passed still fires: zero would disarm.
        const std::int64_t at = earliest->deadline_ns > 0 ? earliest->deadline_ns : 1;
        when.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
    }
    return timerfd_settime(queue.timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
}

int change_timer(const event_record& change)
{
    timer_slot* slot = nullptr;
    for (auto& candidate : queue.timers)
        if (candidate.armed && candidate.ident == change.ident)
            slot = &candidate;
    if (change.flags & EV_DELETE) {
        if (slot == nullptr) {
            errno = ENOENT;
            return -1;
        }
        slot->armed = false;
        return arm_timer_fd();
    }
    if (change.data < 0 || !(change.flags & EV_ONESHOT)) {
        errno = EINVAL;
        return -1;
    }
    for (auto& candidate : queue.timers)
        if (slot == nullptr && !candidate.armed)
            slot = &candidate;
    if (slot == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const std::int64_t delay_ns =
        (change.fflags & NOTE_SECONDS) ? change.data * 1'000'000'000 : change.data * 1'000'000;
    *slot = timer_slot{true, change.ident, now_ns() + delay_ns};
    return arm_timer_fd();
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
        return change_descriptor(change, SOURCE_READ);
    case EVFILT_WRITE:
        return change_descriptor(change, SOURCE_WRITE);
    case EVFILT_TIMER:
        return change_timer(change);
    case EVFILT_PROCDESC:
        return change_descriptor(change, SOURCE_PROCESS);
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
    return true;
}

// The earliest timer whose deadline has passed; timers due together come
// out one per wait, since the timerfd is set again to the next of them.
bool hand_out_timer(event_record& event)
{
    std::uint64_t expirations;
    // Nothing to read when a change re-armed it meanwhile; the slots decide.
    (void)!read(queue.timer_fd, &expirations, sizeof expirations);
    const std::int64_t now = now_ns();
    timer_slot* due = nullptr;
    for (auto& slot : queue.timers)
        if (slot.armed && slot.deadline_ns <= now && (due == nullptr || slot.deadline_ns < due->deadline_ns))
            due = &slot;
    if (due != nullptr) {
        due->armed = false;
        event.ident = due->ident;
        event.filter = EVFILT_TIMER;
        event.data = 1;
    }
    // Should it fail, the next timer fires late rather than never: the
    // queue's only other choice would be to fail the wait.
    (void)arm_timer_fd();
    return due != nullptr;
}

// Turns one epoll report into an event record; false when there is nothing
// to report after all (a signal or timer already read).
bool translate(const epoll_event& ready, event_record& event)
{
    const auto kind = static_cast<source_kind>(ready.data.u64 >> 32);
    const int fd = static_cast<int>(ready.data.u64 & 0xffffffffu);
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
    case SOURCE_TIMER:
        return hand_out_timer(event);
    case SOURCE_READ:
    case SOURCE_DATAGRAMS:
    case SOURCE_READABLE: {
        // Without the count wanted it is asked for after a hang-up alone
        // (is anything left?): a pipe is readable only with bytes in it,
        // and a busy pipe's reads go without the call. On a datagram socket
        // the count is the size of the next datagram only, 0 for an empty
        // one: readiness itself says that one waits.
        int readable = 1;
        if ((kind != SOURCE_READABLE || (ready.events & (EPOLLHUP | EPOLLERR))) &&
            ioctl(fd, FIONREAD, &readable) == -1)
            readable = 0;
        event.ident = static_cast<std::uintptr_t>(fd);
        event.filter = EVFILT_READ;
        event.data = readable;
        if (ready.events & (EPOLLHUP | EPOLLERR)) {
            event.flags |= EV_EOF;
            // epoll reports a hang-up for as long as it lasts; with nothing
            // left to read, once is enough.
            if (readable == 0)
                (void)epoll_ctl(queue.epoll_fd, EPOLL_CTL_DEL, fd, nullptr); // the watch is gone either way
        } else if (readable == 0 && kind == SOURCE_READ) {
            return false;
        }
        return true;
    }
    case SOURCE_WRITE:
        // Fired and disarmed; removed so the caller may close the descriptor
        // or watch it again without a trace of this one.
        (void)epoll_ctl(queue.epoll_fd, EPOLL_CTL_DEL, fd, nullptr); // disarmed already: it cannot fire again
        event.ident = static_cast<std::uintptr_t>(fd);
        event.filter = EVFILT_WRITE;
        if (ready.events & (EPOLLHUP | EPOLLERR))
            event.flags |= EV_EOF;
        return true;
    case SOURCE_PROCESS:
        // Likewise fired once and disarmed.
        (void)epoll_ctl(queue.epoll_fd, EPOLL_CTL_DEL, fd, nullptr); // disarmed already: it cannot fire again
        event.ident = static_cast<std::uintptr_t>(fd);
        event.filter = EVFILT_PROCDESC;
        event.fflags = NOTE_EXIT;
        return true;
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
    // The timers' descriptor comes with the queue: a supervisor that runs
    // short of descriptors later must still be able to wait a delay.
    queue.timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (queue.timer_fd == -1 || watch_in_epoll(queue.timer_fd, tag(SOURCE_TIMER, 0), EPOLLIN) == -1) {
        const int failure = errno;
        if (queue.timer_fd != -1)
            (void)close(queue.timer_fd);
        (void)close(queue.epoll_fd);
        queue = queue_state{};
        errno = failure;
        return -1;
    }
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
