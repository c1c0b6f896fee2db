/*
 * Folds a start failure that repeats into one line and a count kept in s.failures. The count is
 * told while told still holds the text it belongs to, so tell_failure_count runs before told
 * changes.
 */
#include "supervise/failure_tally.h"

#include <cstdio>
#include <cstring>

#include "supervise/events.h"
#include "supervise/record.h"

void tell_or_count_failure(supervisor& s, const char* failure)
{
    if (std::strcmp(failure, s.failures.told) == 0) {
        ++s.failures.repeats;
        return;
    }
    tell_failure_count(s);
    std::snprintf(s.failures.told, sizeof s.failures.told, "%s", failure);
    tell_start_failure(s, failure);
}

void forget_told_failure(supervisor& s)
{
    tell_failure_count(s);
    s.failures.told[0] = '\0';
}

void tell_failure_count(supervisor& s)
{
    if (s.failures.repeats == 0)
        return;
    tell_failure_repeats(s, s.failures.told, s.failures.repeats);
    s.failures.repeats = 0;
}
