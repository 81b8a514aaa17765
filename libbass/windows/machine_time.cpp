// MachineTimes on Windows: GetSystemTimes, whose kernel time holds the idle time (so does Wine's,
// read from Linux's /proc/stat).
#include "libbass/core/machine_time.h"

#include "libbass/windows/win32.h"

namespace {

int64_t HundredNsToMs(const FILETIME &time)
{
    uint64_t units = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<int64_t>(units / 10000);
}

}  // namespace

ProcessorTimes MachineTimes()
{
    FILETIME idle, kernel, user;
    if (!GetSystemTimes(&idle, &kernel, &user))
        return ProcessorTimes{0, 0};
    return ProcessorTimes{HundredNsToMs(kernel) + HundredNsToMs(user), HundredNsToMs(idle)};
}
