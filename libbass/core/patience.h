// How long the audio system has kept us waiting, counted by our own looks at it.
//
// A bound on the system's answer must fire only when the system has not answered, never because
// the machine was busy or our own thread was late to look (a starved player, a slow machine, a
// system still starting). So the time is counted look by look: each look adds the time since the
// one before, but no more than LOOK_CAP_MS, so a look that comes late counts as one that came on
// time; time our own threads spent ready to run but kept off the processor (the output's threads
// inside the player, starved) does not count, nor does a look that finds one of them still
// waiting for it; whatever the system does (an answer, a block played, a period taken) starts
// the count again; and the waiter decides only after the look, once it has taken in what arrived
// before it.
//
// A system that has not yet shown that it plays (connected, opened a device, asked for or played
// its first sound) is either starting or hung, and only the machine tells which: while it waits
// for that FIRST_ANSWER, a look counts only the share in which the machine had a processor to
// spare, since a machine at work may be working for us (a system starting its audio, its session,
// its drivers: seen under emulation for seconds at four fifths of two processors), while one with
// a processor left idle could have answered and did not. Once it has played, its silence is a
// hang's, however busy the machine (its own playback keeps an emulated one half busy). A machine
// that is never idle would never run out of patience: so the clock bounds every wait too,
// BUSY_ALLOWANCE_MS beyond its bound.
#pragma once

#include <stdint.h>

#include "libbass/core/machine_time.h"

// How long the system may go without answering, counted so, while something of ours waits on
// it: long enough for a cold start, short enough that a hung system still lets a run end soon
// after a healthy one would.
constexpr int64_t ANSWER_BOUND_MS = 1500;
// What a busy machine may add to that by the clock: under software emulation a cold Wine
// session's first answer took 3 to 4 s (its first sound came 7 to 13 s after the launch), and a
// hung system on a machine busy with other work still ends.
constexpr int64_t BUSY_ALLOWANCE_MS = 10500;
// How often a waiter looks, and the most one look can count.
constexpr int64_t LOOK_EVERY_MS = 50;
constexpr int64_t LOOK_CAP_MS = 2 * LOOK_EVERY_MS;

// What a look reads: the clock, the process's starved time so far (StarvedMs), whether another
// of its threads is ready to run (OthersReady), and the machine's processor times (MachineTimes).
struct Moment {
    int64_t clock_ms;
    int64_t starved_ms;
    bool others_ready;
    ProcessorTimes machine;
};

// What a wait is for: the system's first answer (see above), or one after it has played.
enum Awaiting { FIRST_ANSWER, NEXT_ANSWER };

// The machine's times a look for `awaiting` reads: only a first answer's looks count with them,
// and the read is not free (a file under /proc on Linux).
inline ProcessorTimes MachineTimesFor(Awaiting awaiting)
{
    return awaiting == FIRST_ANSWER ? MachineTimes() : ProcessorTimes{0, 0};
}

struct Patience {
    int64_t waited_ms;
    int64_t silent_since_ms;  // the clock at the start, or at the last answer
    Awaiting awaiting;
    Moment last_look;
};

// A count for `awaiting` that starts at `now`, as does one after an answer.
Patience StartPatience(Moment now, Awaiting awaiting);
void NoteAnswer(Patience *patience, Moment now);

// One look at `now`: counts it, and says whether the system has now kept us waiting for
// `bound_ms` in all since it last answered, as counted, or for `bound_ms` + BUSY_ALLOWANCE_MS
// by the clock.
bool LookOutOfPatience(Patience *patience, Moment now, int64_t bound_ms);
