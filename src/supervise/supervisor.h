// Supervision: the loop over every event until the supervisor ends.
#pragma once

#include "options/options.h"
#include "supervise/hand_over.h"

// Supervises the command of options with what start-up acquired: the event
// queue and its signal watches, then one run after another, until the
// supervisor ends. The record lives in static storage: its buffers are too
// large for a small stack, and pages of them never touched cost nothing.
[[noreturn]] void supervise(const sentrel_options& options, const hand_over& held);
