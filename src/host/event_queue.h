// Kernel event queue: one queue per process watching signals, descriptors
// for reading or for room to write, and a few one-shot timers, one event per
// wait.
#pragma once

#include <cstdint>
#include <ctime>

constexpr unsigned KQUEUE_CLOEXEC = 0x1; // queue descriptor is close-on-exec
constexpr int KQUEUE_TIMERS = 16;        // timers (distinct identifiers) armed at once, at most

// filters
constexpr std::int16_t EVFILT_READ = -1;   // ident: descriptor; data: bytes readable (datagrams: the next one's)
constexpr std::int16_t EVFILT_WRITE = -2;  // ident: descriptor; one-shot: fires once there is room
constexpr std::int16_t EVFILT_SIGNAL = -6; // ident: signal number; data: times delivered
constexpr std::int16_t EVFILT_TIMER = -7;  // ident: timer id; data: delay (NOTE_SECONDS: seconds, else ms)
constexpr std::int16_t EVFILT_PROCDESC = -8; // ident: process handle (pidfd_of); one-shot: fires once it has ended

// flags
constexpr std::uint16_t EV_ADD = 0x0001;     // add or modify a watch
constexpr std::uint16_t EV_DELETE = 0x0002;  // remove a watch
constexpr std::uint16_t EV_ONESHOT = 0x0010; // drop the watch once it fired (timers need it)
constexpr std::uint16_t EV_CLEAR = 0x0020;   // accepted; data left unread is reported again all the same
constexpr std::uint16_t EV_ERROR = 0x4000;   // in a result: data holds the errno of a failed change
constexpr std::uint16_t EV_EOF = 0x8000;     // in a read result: no writer is left

// filter flags
constexpr std::uint32_t NOTE_SECONDS = 0x00000001; // timer data counts seconds
constexpr std::uint32_t NOTE_NO_COUNT = 0x00000002; // read watch on a pipe: data 1 while readable, the bytes left only after a hang-up
constexpr std::uint32_t NOTE_EXIT = 0x80000000;    // in a process handle's result: the process has ended

struct event_record {
    std::uintptr_t ident = 0; // descriptor, signal number or timer id
    std::int16_t filter = 0;  // EVFILT_*
    std::uint16_t flags = 0;  // EV_*
    std::uint32_t fflags = 0; // NOTE_*
    std::int64_t data = 0;    // filter-specific, see the filters
};

// Creates the queue. Signals it is asked to watch are blocked for the
// process while it lives, so they stay pending (even when ignored) until
// the queue reports them. Returns the queue descriptor or -1.
int kqueuex(unsigned flags);

// Applies up to nchanges change records, then, when nevents > 0, waits for
// one event (timeout null: without limit) and stores it in events[0].
// Returns the number of events stored (0 or 1), or -1 with errno (EINTR when
// interrupted). A change that fails makes the call return -1 with its errno
// when no event slot was given, or an EV_ERROR record otherwise.
// A descriptor is watched for reading or for writing, not both, and its
// watch must be deleted (EV_DELETE) before it is closed. A hung-up pipe with
// nothing left to read is reported once, with EV_EOF and data 0, and its
// watch is dropped then. A datagram socket is reported while a datagram
// waits, an empty one (data 0) too. Write watches and timers are one-shot:
// gone once they fired. A process handle is watched for its end, once
// (EV_ONESHOT is implied); the watch is dropped when it fires, and the
// handle stays the caller's to close.
int kevent(int kq, const event_record* changes, int nchanges, event_record* events, int nevents,
           const timespec* timeout);

// Closes the queue and everything it made, and gives the process back the
// signal mask it had before the queue blocked anything (so a forked child
// calls this before it executes a command). 0 or -1.
int kqueue_close(int kq);
