// A start failure that every restart brings again (a -u, --limit or exec
// failure under -r) is told once: the same text again is only counted, and
// the count is told before another failure, once a start gets through, and
// at the supervisor's end.
#pragma once

struct supervisor;

// A run's start failed with this report: told now (tell_start_failure)
// unless it is the failure last told, which is only counted.
void tell_or_count_failure(supervisor& s, const char* failure);

// A run's start got through: the count so far is told, and the next
// failure is told whatever it says.
void forget_told_failure(supervisor& s);

// The count of repeats not told yet, told now (tell_failure_repeats) and
// counted afresh.
void tell_failure_count(supervisor& s);
