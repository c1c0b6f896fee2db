// Leaving the invoking terminal, and a caller that waits until it may go.
#pragma once

#include <csignal>

// Gives every one of the standard descriptors 0, 1 and 2 that is closed the
// null device, so that nothing opened later takes a standard stream's
// number. 0, or -1 with errno.
int open_standard_streams();

// Forks. The invoking process waits until the detached process has let it
// go, that is until every copy of *caller_fd is closed (close-on-exec, so an
// exec lets it go too), and then exits: with status 0, or with 1 when the
// detached process could not finish detaching. It never returns.
//
// The detached process leads a new session, has changed its directory to /
// unless keep_directory is non-zero and has its standard input, output and
// error on the null device unless keep_stdio is non-zero. It gets 0 and the
// descriptor to close in *caller_fd. When one of those steps fails it gets
// -1 with errno, the caller has been told to exit with 1, and *caller_fd is
// still open: the caller leaves only once the detached process has ended.
//
// -1 with errno in the invoking process when it cannot fork (nothing was
// detached). Writes to a caller that is gone do not raise SIGPIPE.
//
// While it waits, the invoking process has SIGHUP and SIGTERM back at their
// defaults and caller_mask as its signal mask, so whoever started it can
// still end it.
//
// With alive_secs positive (the plain form, where the detached process
// becomes the command), the caller, once let go, waits that long on the
// detached process and exits with 1, the reason on its standard error in
// the words "NAME exited with status N before it was running", when it
// ended meanwhile.
int detach(int keep_directory, int keep_stdio, int* caller_fd, const sigset_t* caller_mask, int alive_secs,
           const char* name);

// The detach of the plain form, where the detached process executes the
// command at once: the detached process shares this process's memory until
// its exec (spawn_sharing_memory), so become must keep to what that allows.
// It leads a new session, changes its directory and puts its streams on the
// null device as detach's does, then runs become(context, report_fd), which
// executes the command or ends the process. report_fd is -1 unless report
// is true: then a failure told through it with report_to_caller makes the
// caller write the message and exit with 1.
//
// The invoking process waits only until that exec, or the detached
// process's end, and exits there: with 0, or with 1 after a report. With
// alive_secs positive it then waits on the command as detach's caller does.
// SIGHUP and SIGTERM are at their defaults for both, and stay blocked until
// the exec: a signal to the caller meanwhile ends it then.
//
// -1 with errno in the invoking process when the detached process could not
// be made, or could not lead a session, change its directory or reach the
// null device (it has ended then, with status 1).
int detach_to_exec(int keep_directory, int keep_stdio, const sigset_t* caller_mask, int alive_secs, const char* name,
                   bool report, void (*become)(void* context, int report_fd), void* context);

// What detach does to the process without leaving the caller: the
// directory changed to / unless keep_directory is non-zero, the standard
// streams on the null device unless keep_stdio is non-zero. 0 or -1.
int stay_attached(int keep_directory, int keep_stdio);

// Tells the waiting caller that the start failed: it exits with status 1
// once let go, after writing message (one line, as it is) on its own
// standard error. 0, or -1 with errno (a caller that is gone is no error).
int report_to_caller(int caller_fd, const char* message);
