// MachineTimes from Linux's /proc/stat: its first line sums every processor's times.
#include "libbass/core/machine_time.h"

#include <stdio.h>
#include <unistd.h>

#include "libbass/posix/proc_file.h"

namespace {

// The line's first eight counts, in clock ticks: user, nice, system, idle, iowait, irq, softirq
// and steal (the guest times that follow are inside user and nice already).
constexpr int FIELDS = 8;
constexpr int IDLE_FIELD = 3;

// No static for the rate: a guarded one would need libstdc++ at start.
int64_t TicksToMs(long long ticks)
{
    long per_second = sysconf(_SC_CLK_TCK);
    return per_second > 0 ? ticks * 1000 / per_second : 0;
}

}  // namespace

ProcessorTimes MachineTimes()
{
    char text[256];
    long long counts[FIELDS] = {};
    if (!ReadProcFile("/proc/stat", text, sizeof text) ||
        sscanf(text, "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &counts[0], &counts[1],
               &counts[2], &counts[3], &counts[4], &counts[5], &counts[6], &counts[7]) < 4)
        return ProcessorTimes{0, 0};
    long long all = 0;
    for (long long count : counts)
        all += count;
    return ProcessorTimes{TicksToMs(all), TicksToMs(counts[IDLE_FIELD])};
}
