// WaitForAnswer: short waits on the event, each a look counted by Patience.
#include "libbass/windows/answer_wait.h"

#include "libbass/core/machine_time.h"
#include "libbass/core/patience.h"
#include "libbass/core/starved_time.h"

namespace {

// The thread's processor time so far, in 100 ns units; 0 where the system does not say.
uint64_t WorkDone(HANDLE thread)
{
    FILETIME created, exited, kernel, user;
    // If the times cannot be read, every reading is 0, so no work is ever seen and each look
    // counts toward bound_ms.
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user))
        return 0;
    auto add = [](const FILETIME &time) {
        return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return add(kernel) + add(user);
}

}  // namespace

int64_t MillisecondsSince(DWORD start)
{
    // Subtracting in DWORD wraps modulo 2^32, so a start of 0xFFFFFF00 and a tick count of 0x100
    // give 512 ms.
    return static_cast<int64_t>(static_cast<DWORD>(GetTickCount() - start));
}

Moment MomentSince(DWORD start, Awaiting awaiting)
{
    return Moment{MillisecondsSince(start), StarvedMs(), OthersReady(), MachineTimesFor(awaiting)};
}

bool WaitForAnswer(HANDLE answered, HANDLE worker, DWORD bound_ms, Awaiting awaiting)
{
    DWORD start = GetTickCount();
    Patience patience = StartPatience(MomentSince(start, awaiting), awaiting);
    // The worker's processor time at the start; a later change in it is the answer each look
    // searches for.
    uint64_t work = WorkDone(worker);
    while (WaitForSingleObject(answered, static_cast<DWORD>(LOOK_EVERY_MS)) != WAIT_OBJECT_0) {
        uint64_t now_work = WorkDone(worker);
        // Only a look that finds no new work is counted against the bound.
        if (now_work != work) {
            work = now_work;
            NoteAnswer(&patience, MomentSince(start, awaiting));
        } else if (LookOutOfPatience(&patience, MomentSince(start, awaiting), bound_ms)) {
            // One last poll, so an answer that arrived with the final look still counts.
            return WaitForSingleObject(answered, 0) == WAIT_OBJECT_0;
        }
    }
    return true;
}
