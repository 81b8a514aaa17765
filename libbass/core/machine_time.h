// What each system supplies to tell a machine at work from an idle one.
#pragma once

#include <stdint.h>

// The machine's processor time so far, summed over its processors, in milliseconds: all of it,
// and the part in which the processors were idle (a wait for a disk is work, not idleness).
struct ProcessorTimes {
    int64_t all_ms;
    int64_t idle_ms;
};

// {0, 0} where the system does not say.
ProcessorTimes MachineTimes();
