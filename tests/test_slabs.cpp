// Slab bounds, the hierarchical queue's partition and the thread records.
#include <gtest/gtest.h>

#include <vector>

#include "engine/hqueue.h"
#include "engine/run_context.h"

namespace {

void SetShape(uint64_t w, uint64_t h, uint64_t d, int threads)
{
    SetImageShape(run, w, h, d);
    run.nthreads = threads;
}

std::vector<uint64_t> Bounds(int threads)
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
    const Case cases[] = {
        {1, 1, 10, 4, {0, 2, 5, 7, 10}},            // planes 0-1, 2-4, 5-6, 7-9
        {64, 1, 10, 4, {0, 128, 320, 448, 640}},    // a 64 x 10 PGM image
        {10, 1, 7, 3, {0, 20, 40, 70}},
        {5, 3, 4, 1, {0, 60}},                      // one thread: the whole image
        {5, 3, 4, 4, {0, 15, 30, 45, 60}},          // one plane each
    };
    for (const Case& c : cases) {
        SetShape(c.w, c.h, c.d, c.threads);
        EXPECT_EQ(Bounds(c.threads), c.bounds) << c.w << "x" << c.h << "x" << c.d << " / " << c.threads;
    }
}

TEST(SlabBounds, LargeDepthTimesThreadIndexDoesNotOverflow)
{
    // t * run.depth is formed in 64 bits; 128 * 2^30 would overflow 32-bit math.
    SetShape(1, 1, uint64_t{1} << 30, 128);
    EXPECT_EQ(lwb(run, 127), (uint64_t{127} << 30) / 128);
    EXPECT_EQ(upb(run, 127), uint64_t{1} << 30);
}

TEST(HQueue, SingleLevelSlabOwnsTheWholeBuffer)
{
    HQueue* hq = QueueCreate(run, 8);
    ASSERT_NE(hq, nullptr);
    std::vector<int64_t> counts(NLEVELS, 0);
    counts[7] = 8;
    FillPixelsInQueue(hq, counts.data());
    int64_t* start = hq->level[0].pixels;
    for (int l = 0; l <= 7; ++l) EXPECT_EQ(hq->level[l].pixels, start) << l;
    for (int l = 8; l < NLEVELS; ++l) ASSERT_EQ(hq->level[l].pixels, start + 8) << l;
    for (int l = 0; l < NLEVELS; ++l) ASSERT_TRUE(QueueEmpty(hq, l));
    QueueDelete(hq);
}

TEST(HQueue, PartsFollowTheCountsAndFifoOrderPerLevel)
{
    const int64_t counts_at[] = {2, 0, 3, 1};  // levels 0..3, capacity 6
    HQueue* hq = QueueCreate(run, 6);
    ASSERT_NE(hq, nullptr);
    std::vector<int64_t> counts(NLEVELS, 0);
    for (int l = 0; l < 4; ++l) counts[l] = counts_at[l];
    FillPixelsInQueue(hq, counts.data());
    int64_t* start = hq->level[0].pixels;
    EXPECT_EQ(hq->level[1].pixels, start + 2);
    EXPECT_EQ(hq->level[2].pixels, start + 2);
    EXPECT_EQ(hq->level[3].pixels, start + 5);
    EXPECT_EQ(hq->level[4].pixels, start + 6);  // the highest level ends at the buffer's end

    // Fill every part to the brim; nothing spills into the next level.
    QueuePush(hq, 2, 20);
    QueuePush(hq, 0, 1);
    QueuePush(hq, 2, 21);
    QueuePush(hq, 3, 30);
    QueuePush(hq, 0, 2);
    QueuePush(hq, 2, 22);
    EXPECT_EQ(start[0], 1);
    EXPECT_EQ(start[1], 2);
    EXPECT_EQ(start[5], 30);
    EXPECT_EQ(QueuePop(hq, 2), 20);
    EXPECT_EQ(QueuePop(hq, 2), 21);
    EXPECT_FALSE(QueueEmpty(hq, 2));
    EXPECT_EQ(QueuePop(hq, 2), 22);
    EXPECT_TRUE(QueueEmpty(hq, 2));
    EXPECT_TRUE(QueueEmpty(hq, 1));
    QueueDelete(hq);
}

TEST(ThreadData, OneRecordAndSlabLinePerThreadInOrder)
{
    SetShape(10, 1, 7, 3);
    testing::internal::CaptureStdout();
    ThreadData* thdata = MakeThreadData(run, 3);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(thdata, nullptr);
    EXPECT_EQ(printed,
              "Thread 0, LWB = 0, UPB = 20\n"
              "Thread 1, LWB = 20, UPB = 40\n"
              "Thread 2, LWB = 40, UPB = 70\n");
    const uint64_t slots[] = {20, 20, 30};
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(thdata[t].thread, t);
        ASSERT_NE(thdata[t].queue, nullptr);
        // A queue sized to its slab: counts adding up to the slab fill it.
        std::vector<int64_t> counts(NLEVELS, 0);
        counts[0] = static_cast<int64_t>(slots[t]);
        FillPixelsInQueue(thdata[t].queue, counts.data());
        EXPECT_EQ(thdata[t].queue->level[1].pixels - thdata[t].queue->level[0].pixels,
                  static_cast<int64_t>(slots[t]));
    }
    FreeThreadData(thdata, 3);
}
