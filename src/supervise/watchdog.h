// The command's watchdog (--watchdog): once ready, the child proves it lives
// (WATCHDOG=1 on the notify socket, or a newline on the readiness
// descriptor) at least every --watchdog seconds; one that falls silent, or
// asks for it (WATCHDOG=trigger), is stopped as a stop stops it, and the
// restart rules decide as after any failure.
#pragma once

struct supervisor;

// The child said it is ready: the watchdog starts.
void watchdog_ready(supervisor& s);

// A sign of life: the watchdog starts afresh (once it runs).
void watchdog_fed(supervisor& s);

// WATCHDOG=trigger, while the watchdog runs: the event line, and true when
// the child is to be stopped now (it runs, and no stop is under way).
bool watchdog_triggered(supervisor& s);

// WATCHDOG_TIMER: the event line, and true as for watchdog_triggered.
bool watchdog_expired(supervisor& s);

// The run's child is gone: no watchdog outlives its run.
void watchdog_run_ended(supervisor& s);
