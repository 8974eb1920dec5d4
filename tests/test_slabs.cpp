// Slab bounds, the hierarchical queue's partition and the thread records.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/hqueue.h"
#include "engine/levels.h"
#include "engine/run_context.h"

namespace {

// The thread count has to be stored in the run as well as the shape, because lwb and upb are
// passed only the run and a thread index and divide the planes by the count they find there.
void SetShape(RunContext& run, uint64_t w, uint64_t h, uint64_t d, int threads)
{
    SetImageShape(run, w, h, d);
    run.nthreads = threads;
}

// Adjacent slabs share a bound, so the lower bounds of all threads plus the upper bound of the
// last give threads + 1 values. At least one thread is needed, since the last index is threads -
// 1.
std::vector<uint64_t> Bounds(const RunContext& run, int threads)
{
    std::vector<uint64_t> b;
    for (int t = 0; t < threads; ++t) b.push_back(lwb(run, t));
    b.push_back(upb(run, threads - 1));
    return b;
}

}  // namespace

TEST(SlabBounds, SplitWholePlanesByTheIntegerFormula)
{
    struct Case {
        uint64_t w, h, d;
        int threads;
        std::vector<uint64_t> bounds;
    };
    // A bound is t * d / threads rounded down, times the plane size w * h. For 10 x 1 x 7 and 3
    // threads the planes start at 0, 7/3 = 2 and 14/3 = 4, giving 0, 20, 40 and the end 70, so the
    // last slab takes the extra plane.
    const Case cases[] = {
        {1, 1, 10, 4, {0, 2, 5, 7, 10}},            // planes 0-1, 2-4, 5-6, 7-9
        {64, 1, 10, 4, {0, 128, 320, 448, 640}},    // a 64 x 10 PGM image
        {10, 1, 7, 3, {0, 20, 40, 70}},
        {5, 3, 4, 1, {0, 60}},                      // one thread: the whole image
        {5, 3, 4, 4, {0, 15, 30, 45, 60}},          // one plane each
    };
    for (const Case& c : cases) {
        RunContext run;
        SetShape(run, c.w, c.h, c.d, c.threads);
        EXPECT_EQ(Bounds(run, c.threads), c.bounds) << c.w << "x" << c.h << "x" << c.d << " / " << c.threads;
    }
}

TEST(SlabBounds, LargeDepthTimesThreadIndexDoesNotOverflow)
{
    // t * depth is formed in 64 bits; 128 * 2^30 would overflow 32-bit math.
    RunContext run;
    // With one pixel per plane the expected bounds are plain plane numbers, and the last thread
    // index gives the largest product.
    SetShape(run, 1, 1, uint64_t{1} << 30, 128);
    EXPECT_EQ(lwb(run, 127), (uint64_t{127} << 30) / 128);
    EXPECT_EQ(upb(run, 127), uint64_t{1} << 30);
}

// A byte run's queue over slots of type S (run.wide_slots chooses them).
template <typename S>
void ExpectSingleLevelSlabOwnsTheWholeBuffer()
{
    RunContext run;  // byte levels
    // The flag must be set before QueueCreate and agree with S, because it decides which of the
    // two buffers exists and Slots<S> and LevelParts<S> read the one for S.
    run.wide_slots = std::is_same_v<S, int64_t>;
    HQueue* hq = QueueCreate(run, 8);
    ASSERT_NE(hq, nullptr);
    EXPECT_EQ(hq->levels, BYTE_LEVELS);
    EXPECT_EQ(hq->wide, nullptr);
    EXPECT_EQ(hq->wide64, nullptr);
    EXPECT_NE(Slots<S>(hq), nullptr);
    EXPECT_EQ(hq->buffer != nullptr, run.wide_slots) << "one buffer, of the run's slots";
    EXPECT_EQ(hq->slots != nullptr, !run.wide_slots) << "one buffer, of the run's slots";
    EXPECT_NE(hq->levelroots, nullptr);
    std::vector<int64_t> counts(BYTE_LEVELS, 0);
    // All 8 entries belong to level 7 and match the capacity. Levels 0 to 7 have nothing below
    // them and start at the buffer's first slot; every higher level starts 8 slots on, at the
    // buffer's end.
    counts[7] = 8;
    FillPixelsInQueue(hq, counts.data());
    const LevelPart<S>* parts = LevelParts<S>(hq);
    const S* start = parts[0].pixels;
    EXPECT_EQ(start, Slots<S>(hq));
    for (int l = 0; l <= 7; ++l) EXPECT_EQ(parts[l].pixels, start) << l;
    // ASSERT stops at the first wrong level instead of reporting the same fault for each level
    // after it.
    for (int l = 8; l < BYTE_LEVELS; ++l) ASSERT_EQ(parts[l].pixels, start + 8) << l;
    for (int l = 0; l < BYTE_LEVELS; ++l) ASSERT_TRUE(QueueEmpty(hq, l));
    QueueDelete(hq);
}

TEST(HQueue, SingleLevelSlabOwnsTheWholeBuffer)
{
    ExpectSingleLevelSlabOwnsTheWholeBuffer<uint32_t>();
    ExpectSingleLevelSlabOwnsTheWholeBuffer<int64_t>();
}

// Each part starts at the sum of the counts below it: 0, 2, 2, 5 and 6 for levels 0 to 4. An empty
// level shares its start with the next one. The pushes then mix the levels to show that each part
// keeps its own order.
template <typename S>
void ExpectPartsFollowTheCountsAndFifoOrderPerLevel()
{
    const int64_t counts_at[] = {2, 0, 3, 1};  // levels 0..3, capacity 6
    RunContext run;
    run.wide_slots = std::is_same_v<S, int64_t>;
    HQueue* hq = QueueCreate(run, 6);
    ASSERT_NE(hq, nullptr);
    std::vector<int64_t> counts(BYTE_LEVELS, 0);
    for (int l = 0; l < 4; ++l) counts[l] = counts_at[l];
    FillPixelsInQueue(hq, counts.data());
    const LevelPart<S>* parts = LevelParts<S>(hq);
    const S* start = parts[0].pixels;
    EXPECT_EQ(parts[1].pixels, start + 2);
    EXPECT_EQ(parts[2].pixels, start + 2);
    EXPECT_EQ(parts[3].pixels, start + 5);
    EXPECT_EQ(parts[4].pixels, start + 6);  // the highest level ends at the buffer's end

    // Fill every part to the brim; nothing spills into the next level.
    QueuePush(hq, 2, 20);
    QueuePush(hq, 0, 1);
    QueuePush(hq, 2, 21);
    QueuePush(hq, 3, 30);
    QueuePush(hq, 0, 2);
    QueuePush(hq, 2, 22);
    // Level 0 fills slots 0 and 1, and level 3 has the single slot 5. Finding 30 there after level
    // 2 took its three pushes shows that those stayed within slots 2 to 4.
    EXPECT_EQ(start[0], 1);
    EXPECT_EQ(start[1], 2);
    EXPECT_EQ(start[5], 30);
    EXPECT_EQ(QueuePop(hq, 2), 20);
    EXPECT_EQ(QueuePop(hq, 2), 21);
    // Two of the three entries are out, so the level must still report one left; only the third
    // pop empties it.
    EXPECT_FALSE(QueueEmpty(hq, 2));
    EXPECT_EQ(QueuePop(hq, 2), 22);
    EXPECT_TRUE(QueueEmpty(hq, 2));
    // Level 1 was given no slots and no pushes, so it is empty although its neighbours were
    // filled.
    EXPECT_TRUE(QueueEmpty(hq, 1));
    QueueDelete(hq);
}

TEST(HQueue, PartsFollowTheCountsAndFifoOrderPerLevel)
{
    ExpectPartsFollowTheCountsAndFifoOrderPerLevel<uint32_t>();
    ExpectPartsFollowTheCountsAndFifoOrderPerLevel<int64_t>();
}

// Pixel indices of 2^32 and more fit the 64-bit slots whole.
TEST(HQueue, WideSlotsHoldIndicesBeyond32Bits)
{
    RunContext run;
    run.wide_slots = true;
    HQueue* hq = QueueCreate(run, 2);
    ASSERT_NE(hq, nullptr);
    std::vector<int64_t> counts(BYTE_LEVELS, 0);
    counts[5] = 2;
    FillPixelsInQueue(hq, counts.data());
    // Both indices have 7 in their low 32 bits, so slots that dropped the high half would return 7
    // twice and fail both checks.
    const int64_t far = (int64_t{1} << 33) + 7;
    QueuePush(hq, 5, far);
    QueuePush(hq, 5, far + (int64_t{1} << 32));
    EXPECT_EQ(QueuePop(hq, 5), far);
    EXPECT_EQ(QueuePop(hq, 5), far + (int64_t{1} << 32));
    QueueDelete(hq);
}

// A 16-bit run's queue: a table of one part per level of the run, each
// with its open node, over a buffer of the run's slots.
template <typename S>
void ExpectSixteenBitRunHasATableOfItsLevels()
{
    struct Case {
        int32_t nlevels;
        std::vector<int64_t> counts;  // the first levels; the others hold none
    };
    const Case cases[] = {
        {300, {2, 0, 3, 1}},
        {65536, {0, 0, 4}},
        {2, {5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nlevels) + " levels, " + std::to_string(8 * sizeof(S)) + "-bit slots");
        uint16_t level = 0;
        RunContext run;
        // A non-null gval16 makes this a 16-bit run, so the address of one local value is enough;
        // it must live until the queue is created.
        run.gval16 = &level;  // the queue reads the level type and count only
        run.nlevels = c.nlevels;
        run.wide_slots = std::is_same_v<S, int64_t>;
        uint64_t capacity = 0;
        // The capacity is the sum of the counts, 6, 4 and 6 for the three cases, so the parts fill
        // the buffer exactly.
        for (int64_t n : c.counts) capacity += static_cast<uint64_t>(n);
        HQueue* hq = QueueCreate(run, capacity);
        ASSERT_NE(hq, nullptr);
        EXPECT_EQ(hq->levels, c.nlevels);
        ASSERT_NE(WideParts<S>(hq), nullptr);
        EXPECT_NE(Slots<S>(hq), nullptr);
        // At most one table may exist; with the check on WideParts<S> above, it is the one for S.
        EXPECT_EQ(hq->wide != nullptr && hq->wide64 != nullptr, false) << "one table";
        EXPECT_EQ(hq->buffer != nullptr && hq->slots != nullptr, false) << "one buffer";
        // The open node is kept in each part as root, so the separate array that a byte run has is
        // absent here.
        EXPECT_EQ(hq->levelroots, nullptr);
        EXPECT_EQ(hq->capacity, capacity);
        std::vector<int64_t> counts(static_cast<size_t>(c.nlevels), 0);
        for (size_t l = 0; l < c.counts.size(); ++l) counts[l] = c.counts[l];
        FillPixelsInQueue(hq, counts.data());
        // Running sum of the counts. In the first case the parts are [0,2), [2,2), [2,5) and
        // [5,6), and the other 296 levels are empty at [6,6). Before any push, head and tail both
        // stand at the part's start.
        uint64_t start = 0;
        for (int32_t l = 0; l < c.nlevels; ++l) {
            const WidePart<S>& q = WideParts<S>(hq)[l];
            ASSERT_EQ(q.head, start) << l;
            ASSERT_EQ(q.tail, start) << l;
            start += static_cast<uint64_t>(counts[static_cast<size_t>(l)]);
            ASSERT_EQ(q.end, start) << l;
            ASSERT_EQ(q.root, NIL) << l;
        }
        EXPECT_EQ(start, capacity);
        QueueDelete(hq);
    }
}

TEST(HQueue, SixteenBitRunHasATableOfItsLevels)
{
    ExpectSixteenBitRunHasATableOfItsLevels<uint32_t>();
    ExpectSixteenBitRunHasATableOfItsLevels<int64_t>();
}

// The slab lines print slab bounds of 2^31 and more whole.
TEST(ThreadData, SlabLinesOfImagesBeyond32Bits)
{
    char* text = nullptr;
    size_t length = 0;
    FILE* stream = open_memstream(&text, &length);
    ASSERT_NE(stream, nullptr);
    PrintSlabLine(stream, 0, 0, uint64_t{3} << 30);
    PrintSlabLine(stream, 127, uint64_t{5} << 32, (uint64_t{5} << 32) + 12345);
    // Closing the stream flushes it and makes text and length valid; the buffer stays allocated
    // and is the caller's to free.
    std::fclose(stream);
    EXPECT_EQ(std::string(text, length), "Thread 0, LWB = 0, UPB = 3221225472\n"
                                         "Thread 127, LWB = 21474836480, UPB = 21474848825\n");
    std::free(text);
}

TEST(ThreadData, OneRecordAndSlabLinePerThreadInOrder)
{
    // The slab lines go to the stream given, or nowhere.
    for (bool lines : {true, false}) {
        SCOPED_TRACE(lines ? "slab lines" : "no slab lines");
        RunContext run;
        SetShape(run, 10, 1, 7, 3);
        char* text = nullptr;
        size_t length = 0;
        FILE* stream = lines ? open_memstream(&text, &length) : nullptr;
        if (lines) {
            ASSERT_NE(stream, nullptr);
        }
        // Both standard streams are captured around the call, so a slab line sent there instead of
        // to the given stream would be noticed.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ThreadData* thdata = MakeThreadData(run, 3, stream);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        std::string printed;
        if (lines) {
            std::fclose(stream);
            printed.assign(text, length);
            std::free(text);
        }
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        ASSERT_NE(thdata, nullptr);
        EXPECT_EQ(printed, lines ? "Thread 0, LWB = 0, UPB = 20\n"
                                   "Thread 1, LWB = 20, UPB = 40\n"
                                   "Thread 2, LWB = 40, UPB = 70\n"
                                 : "");
        // Seven planes of 10 pixels over 3 threads split 2, 2 and 3, which gives these slab sizes.
        const uint64_t slots[] = {20, 20, 30};
        for (int t = 0; t < 3; ++t) {
            // The record points at the caller's run and holds no copy, so the run must outlive the
            // records.
            EXPECT_EQ(thdata[t].run, &run);
            EXPECT_EQ(thdata[t].thread, t);
            EXPECT_EQ(thdata[t].scratch, nullptr);
            ASSERT_NE(thdata[t].queue, nullptr);
            EXPECT_EQ(thdata[t].queue->capacity, slots[t]);
            // A queue sized to its slab: counts adding up to the slab fill it.
            std::vector<int64_t> counts(BYTE_LEVELS, 0);
            // With the whole slab at level 0, level 1 starts exactly one slab size later. The run
            // keeps its default slots, so the parts are read through level32.
            counts[0] = static_cast<int64_t>(slots[t]);
            FillPixelsInQueue(thdata[t].queue, counts.data());
            EXPECT_EQ(thdata[t].queue->level32[1].pixels - thdata[t].queue->level32[0].pixels,
                      static_cast<int64_t>(slots[t]));
        }
        FreeThreadData(thdata, 3);
    }
}
