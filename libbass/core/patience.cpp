// The look-by-look count of a wait on the audio system.
#include "libbass/core/patience.h"

Patience StartPatience(Moment now, Awaiting awaiting)
{
    return Patience{0, now.clock_ms, awaiting, now};
}

void NoteAnswer(Patience *patience, Moment now)
{
    *patience = StartPatience(now, patience->awaiting);
}

namespace {

// A count that went back (a clock or a wrapped tick count; a thread gone, taking its starved
// time with it) counts as none.
int64_t Growth(int64_t before, int64_t after)
{
    return after > before ? after - before : 0;
}

// Of `counted`, the share of the `passed` ms between two looks in which the machine had a
// processor to spare: one processor's worth, less what its processors were busy for; all of it
// where the system gives no processor times, or none passed between the looks (their counts
// are coarse). A system that keeps even one processor at work (its start, on one thread) is
// taken to be working for us; one with a processor left idle could have answered.
int64_t SpareShare(int64_t counted, int64_t passed, ProcessorTimes before, ProcessorTimes now)
{
    int64_t all = Growth(before.all_ms, now.all_ms);
    int64_t idle = Growth(before.idle_ms, now.idle_ms);
    if (all == 0 || passed == 0)
        return counted;
    int64_t busy = all - (idle < all ? idle : all);
    return busy >= passed ? 0 : counted * (passed - busy) / passed;
}

// The time since the look before, no more than the cap, for a first answer in the share the
// machine had to spare; none while our own work is pending.
int64_t SinceLastLook(Awaiting awaiting, Moment before, Moment now)
{
    if (now.others_ready)
        return 0;
    int64_t since = Growth(before.clock_ms, now.clock_ms);
    int64_t counted = since < LOOK_CAP_MS ? since : LOOK_CAP_MS;
    if (awaiting == NEXT_ANSWER)
        return counted;
    return SpareShare(counted, since, before.machine, now.machine);
}

}  // namespace

bool LookOutOfPatience(Patience *patience, Moment now, int64_t bound_ms)
{
    int64_t since = SinceLastLook(patience->awaiting, patience->last_look, now);
    int64_t starved = Growth(patience->last_look.starved_ms, now.starved_ms);
    if (since > starved)
        patience->waited_ms += since - starved;
    patience->last_look = now;
    return patience->waited_ms >= bound_ms ||
           Growth(patience->silent_since_ms, now.clock_ms) >= bound_ms + BUSY_ALLOWANCE_MS;
}
