// Tests of the small parts: byte and time arithmetic, the gain stage, the stream table and the
// look-by-look count of a wait on the audio system and what the system tells it of our threads.
#include <gtest/gtest.h>

#include <math.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "libbass/core/machine_time.h"
#include "libbass/core/patience.h"
#include "libbass/core/pcm_format.h"
#include "libbass/core/starved_time.h"
#include "libbass/core/stream_table.h"
#include "libbass/core/volume.h"

namespace {

TEST(PcmFormatTest, LengthsAndDurations)
{
    struct Case {
        const char *name;
        PcmFormat format;
        int64_t frames;
        uint64_t bytes;
        double seconds;
    } cases[] = {
        {"CD stereo, one second", {44100, 2}, 44100, 176400, 1.0},
        {"mono 8 kHz, one frame", {8000, 1}, 1, 2, 1.0 / 8000},
        {"5.1 at 48 kHz", {48000, 6}, 48000 * 3, 48000 * 3 * 12, 3.0},
        {"a day of stereo, past 32 bits",
         {44100, 2},
         44100LL * 86400,
         44100ULL * 86400 * 4,
         86400.0},
        {"empty", {22050, 2}, 0, 0, 0.0},
    };
    for (const Case &c : cases) {
        uint64_t bytes = FramesToBytes(c.format, c.frames);
        EXPECT_EQ(bytes, c.bytes) << c.name;
        EXPECT_DOUBLE_EQ(BytesToSeconds(c.format, bytes), c.seconds) << c.name;
    }
}

// A wait's looks, as a waiting thread makes them: each `every_ms` after the one before (late by
// `late_ms`), the process's other threads kept off the processor for `starved_ms` of it, an
// answer of the system at the looks listed, another thread of ours ready to run at each look up
// to `ready_through`, the machine's two processors busy for `busy_percent` of one processor's
// time (-1: the system gives no processor times), `looks` in all; the time of the look that
// gives up.
struct LookSeries {
    const char *name;
    int64_t every_ms;
    int64_t late_ms;
    int64_t starved_ms;
    std::set<int> answered_at;  // look numbers, from 1
    int64_t gives_up_at_ms;     // -1: never, in the looks made
    int ready_through = 0;
    int busy_percent = 0;
    int looks = 120;
};

constexpr int64_t PROCESSORS = 2;

int64_t GivesUpAt(const LookSeries &series, Awaiting awaiting = NEXT_ANSWER)
{
    Moment now = {1000, 7, false, {PROCESSORS * 5000, PROCESSORS * 4000}};
    if (series.busy_percent < 0)
        now.machine = ProcessorTimes{0, 0};
    Patience patience = StartPatience(now, awaiting);
    for (int look = 1; look <= series.looks; look++) {
        int64_t passed = series.every_ms + series.late_ms;
        now.clock_ms += passed;
        now.starved_ms += series.starved_ms;
        now.others_ready = look <= series.ready_through;
        if (series.busy_percent >= 0) {
            now.machine.all_ms += PROCESSORS * passed;
            now.machine.idle_ms += PROCESSORS * passed - passed * series.busy_percent / 100;
        }
        if (series.answered_at.count(look) != 0)
            NoteAnswer(&patience, now);
        else if (LookOutOfPatience(&patience, now, ANSWER_BOUND_MS))
            return now.clock_ms - 1000;
    }
    return -1;
}

TEST(PatienceTest, CountsTheSystemsSilenceNotOurLateness)
{
    const LookSeries cases[] = {
        {"looks on time: the bound, to the look", LOOK_EVERY_MS, 0, 0, {}, ANSWER_BOUND_MS},
        {"looks a little late count in full",
         LOOK_EVERY_MS,
         40,
         0,
         {},
         (ANSWER_BOUND_MS + 89) / 90 * 90},
        {"a starved thread's looks, a second apart, count as on time, up to the clock's bound",
         1000,
         0,
         0,
         {},
         std::min(1000 * (ANSWER_BOUND_MS / LOOK_CAP_MS), ANSWER_BOUND_MS + BUSY_ALLOWANCE_MS)},
        {"time our other threads waited for the processor is not the system's",
         LOOK_EVERY_MS,
         0,
         LOOK_EVERY_MS / 2,
         {},
         2 * ANSWER_BOUND_MS},
        {"a look is not counted below nothing when several threads waited through it",
         LOOK_EVERY_MS,
         0,
         3 * LOOK_EVERY_MS,
         {},
         -1},
        {"starved late looks count what the cap leaves beyond the waiting, up to the clock's bound",
         1000,
         0,
         LOOK_CAP_MS / 2,
         {},
         std::min(1000 * (2 * ANSWER_BOUND_MS / LOOK_CAP_MS), ANSWER_BOUND_MS + BUSY_ALLOWANCE_MS)},
        {"an answer starts the count again",
         LOOK_EVERY_MS,
         0,
         0,
         {20},
         20 * LOOK_EVERY_MS + ANSWER_BOUND_MS},
        {"a system that keeps answering is waited for",
         LOOK_EVERY_MS,
         0,
         0,
         {10, 30, 50, 70, 90, 110},
         -1},
        {"looks while our other threads wait for the processor count nothing",
         LOOK_EVERY_MS,
         0,
         0,
         {},
         30 * LOOK_EVERY_MS + ANSWER_BOUND_MS,
         30},
        {"a thread of ours that never stops working is never the system's silence",
         LOOK_EVERY_MS,
         0,
         0,
         {},
         -1,
         120},
    };
    for (const LookSeries &series : cases)
        EXPECT_EQ(GivesUpAt(series), series.gives_up_at_ms) << series.name;
}

// `ms`, rounded up to the look that sees it.
constexpr int64_t ToTheLook(int64_t ms)
{
    return (ms + LOOK_EVERY_MS - 1) / LOOK_EVERY_MS * LOOK_EVERY_MS;
}

// A system that has not yet answered while the machine was at work may be the work (its audio
// service, its session, its drivers starting, under emulation for seconds): that time is the
// system's to take, up to the clock's bound; a spare processor's silence is the system's own.
// Once it has answered, the machine's work changes nothing.
TEST(PatienceTest, AFirstAnswerCountsOnlyTheTimeAProcessorWasSpare)
{
    constexpr int64_t BY_THE_CLOCK = ANSWER_BOUND_MS + BUSY_ALLOWANCE_MS;
    const struct {
        const char *name;
        int busy_percent;  // of one processor's time, on two; -1: the system gives none
        int64_t every_ms;
        std::set<int> answered_at;
        int64_t gives_up_at_ms;
    } cases[] = {
        {"an idle machine: the bound, to the look", 0, LOOK_EVERY_MS, {}, ANSWER_BOUND_MS},
        {"both processors at work: the clock's bound", 200, LOOK_EVERY_MS, {}, BY_THE_CLOCK},
        {"one at work, as a start on one thread", 100, LOOK_EVERY_MS, {}, BY_THE_CLOCK},
        {"a fifth of one at work: four fifths of each look",
         20,
         LOOK_EVERY_MS,
         {},
         ToTheLook(ANSWER_BOUND_MS * 5 / 4)},
        {"half of one at work: half of each look", 50, LOOK_EVERY_MS, {}, 2 * ANSWER_BOUND_MS},
        {"no processor times: every look in full", -1, LOOK_EVERY_MS, {}, ANSWER_BOUND_MS},
        {"an answer starts the clock's bound again",
         200,
         LOOK_EVERY_MS,
         {100},
         100 * LOOK_EVERY_MS + BY_THE_CLOCK},
        {"a starved waiter's looks, a second apart", 200, 1000, {}, BY_THE_CLOCK},
        {"a busy machine that keeps answering", 200, LOOK_EVERY_MS, {50, 150, 250, 350}, -1},
    };
    for (const auto &c : cases) {
        LookSeries series = {c.name, c.every_ms, 0, 0, c.answered_at, c.gives_up_at_ms};
        series.busy_percent = c.busy_percent;
        series.looks = 400;  // 20 s of looks at the least: past every row's clock bound
        EXPECT_EQ(GivesUpAt(series, FIRST_ANSWER), c.gives_up_at_ms) << c.name;
        LookSeries idle = series;
        idle.busy_percent = 0;
        EXPECT_EQ(GivesUpAt(series, NEXT_ANSWER), GivesUpAt(idle, NEXT_ANSWER))
            << c.name << ", after the first answer";
    }
}

// OthersReady as the system reports it: a thread of ours that computes is ready, one blocked on
// a pipe is not, and the caller itself never counts.
TEST(StarvedTimeTest, OthersReadyTellsWorkingThreadsFromWaitingOnes)
{
    EXPECT_FALSE(OthersReady()) << "the test's lone thread";
    const struct {
        const char *name;
        bool computes;
    } cases[] = {{"a thread that computes", true}, {"a thread blocked on a pipe", false}};
    for (const auto &c : cases) {
        int wake[2];
        ASSERT_EQ(pipe(wake), 0);
        std::atomic<bool> stop{false};
        std::atomic<bool> started{false};
        std::thread other([&] {
            started = true;
            char byte;
            if (!c.computes) {
                EXPECT_EQ(read(wake[0], &byte, 1), 1);
            }
            while (c.computes && !stop) {
            }
        });
        while (!started) {
        }
        // The blocked one may take a moment to reach its read; the one that computes never
        // leaves the run queue.
        bool ready = OthersReady();
        for (int look = 0; look < 1000 && ready != c.computes; look++) {
            usleep(1000);
            ready = OthersReady();
        }
        EXPECT_EQ(ready, c.computes) << c.name;
        stop = true;
        EXPECT_EQ(write(wake[1], "x", 1), 1);
        other.join();
        close(wake[0]);
        close(wake[1]);
    }
}

// The machine's processor times as the system reports them: all of them grow by the processors'
// count times the clock, and a thread of ours that computes shows as work, not idleness.
TEST(MachineTimesTest, AThreadThatComputesIsWork)
{
    const int64_t processors = sysconf(_SC_NPROCESSORS_ONLN);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
        }
    });
    usleep(50000);
    ProcessorTimes before = MachineTimes();
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    usleep(500000);
    ProcessorTimes after = MachineTimes();
    clock_gettime(CLOCK_MONOTONIC, &end);
    stop = true;
    busy.join();
    int64_t elapsed_ms =
        (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
    int64_t all_ms = after.all_ms - before.all_ms;
    int64_t work_ms = all_ms - (after.idle_ms - before.idle_ms);
    EXPECT_GE(all_ms, processors * elapsed_ms / 2) << "all of the processors' time";
    EXPECT_LE(all_ms, processors * elapsed_ms * 3 / 2) << "all of the processors' time";
    EXPECT_GE(work_ms, elapsed_ms / 2) << "a processor's worth of work, or more on a busy machine";
}

// A count that goes back, on either reading, counts nothing for that look.
TEST(PatienceTest, ACountThatGoesBackCountsNothing)
{
    const struct {
        const char *name;
        Moment second_look;
        int64_t counted_ms;
    } cases[] = {
        {"the clock went back", {1000, 0, false, {}}, 0},
        {"a starved thread ended, taking its count with it", {5010, -500, false, {}}, 10},
        {"the machine's processor times went back", {5010, 0, false, {-40, -40}}, 10},
    };
    for (const auto &c : cases) {
        Patience patience = StartPatience(Moment{5000, 0, false, {}}, FIRST_ANSWER);
        int64_t bound_ms = c.counted_ms + 1;
        EXPECT_FALSE(LookOutOfPatience(&patience, c.second_look, bound_ms)) << c.name;
        EXPECT_EQ(patience.waited_ms, c.counted_ms) << c.name;
        Moment third = {c.second_look.clock_ms + 1, c.second_look.starved_ms, false,
                        c.second_look.machine};
        EXPECT_TRUE(LookOutOfPatience(&patience, third, bound_ms)) << c.name;
    }
}

TEST(VolumeTest, ClampsRequests)
{
    struct Case {
        float requested;
        bool accepted;
        float gain;
    } cases[] = {
        {1.0f, true, 1.0f}, {0.25f, true, 0.25f},   {0.0f, true, 0.0f}, {-3.0f, true, 0.0f},
        {7.0f, true, 1.0f}, {INFINITY, true, 1.0f}, {NAN, false, 0.5f},
    };
    for (const Case &c : cases) {
        float gain = 0.5f;
        EXPECT_EQ(ClampVolume(c.requested, &gain), c.accepted) << "volume " << c.requested;
        EXPECT_EQ(gain, c.gain) << "volume " << c.requested;
    }
}

TEST(VolumeTest, ScalesSamples)
{
    struct Case {
        const char *name;
        float gain;
        int16_t in[4];
        int16_t out[4];
    } cases[] = {
        {"unity is bit-exact", 1.0f, {32767, -32768, 1, -1}, {32767, -32768, 1, -1}},
        {"half rounds to nearest even", 0.5f, {32767, -32768, 3, -3}, {16384, -16384, 2, -2}},
        {"silence", 0.0f, {32767, -32768, 1, -1}, {0, 0, 0, 0}},
        {"quarter", 0.25f, {1000, -1000, 4000, 2}, {250, -250, 1000, 0}},
    };
    for (const Case &c : cases) {
        int16_t samples[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
        ApplyVolume(samples, 4, c.gain);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(samples[i], c.out[i]) << c.name << ", sample " << i << " from " << c.in[i];
    }
}

TEST(StreamTableTest, HandlesAreUniqueNonzeroAndForgotten)
{
    int objects[70];
    std::set<uint32_t> handles;
    for (int &object : objects) {
        uint32_t handle = AddStream(reinterpret_cast<struct Stream *>(&object));
        if (handle == 0)
            break;
        EXPECT_TRUE(handles.insert(handle).second) << "handle " << handle << " given twice";
    }
    EXPECT_EQ(handles.size(), 64u) << "slots before the table reports full";
    EXPECT_EQ(FindStream(0), nullptr);
    uint32_t first = *handles.begin();
    EXPECT_EQ(FindStream(first), reinterpret_cast<struct Stream *>(&objects[0]));
    EXPECT_EQ(RemoveStream(first), reinterpret_cast<struct Stream *>(&objects[0]));
    EXPECT_EQ(FindStream(first), nullptr) << "a freed handle still finds its stream";
    EXPECT_EQ(RemoveStream(first), nullptr);
    uint32_t reused_slot = AddStream(reinterpret_cast<struct Stream *>(&objects[69]));
    EXPECT_NE(reused_slot, 0u);
    EXPECT_EQ(handles.count(reused_slot), 0u) << "a freed handle was given out again at once";
    int left = 0;
    while (RemoveAnyStream() != nullptr)
        left++;
    EXPECT_EQ(left, 64);
}

}  // namespace
