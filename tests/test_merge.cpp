// Joining slab trees along their boundary planes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/area_filter.h"
#include "engine/flood.h"
#include "engine/hqueue.h"
#include "engine/levels.h"
#include "engine/merge.h"
#include "engine/neighbourhood.h"
#include "engine/run_context.h"
#include "engine/worker.h"
#include "tests/harness.h"

namespace {

// The merges of run at distances below limit, on this thread alone and
// with one working memory for all of them, in an order the worker schedule
// allows: a group is merged only after its own merges are done.
void MergeInScheduleOrder(const RunContext& run, int threads, int32_t limit)
{
    JoinScratch* scratch = nullptr;
    for (int32_t i = 1; i < threads && i < limit; i *= 2)
        for (int32_t self = 0; self + i < threads; self += 2 * i) Fuse(run, self, i, &scratch);
    FreeJoinScratch(scratch);
}

// Every merge of the run.
void MergeInScheduleOrder(const RunContext& run, int threads) { MergeInScheduleOrder(run, threads, threads); }

bool IsLevelRoot(const RunContext& run, int64_t p)
{
    const int64_t parent = NodeParent(run, p);
    return parent == NIL || run.gval[parent] != run.gval[p];
}

// The merged tree is one max-tree of the whole image with exact areas.
void ExpectWholeImageTree(const RunContext& run, const TestImage& img, const char* what)
{
    int roots = 0;
    for (uint64_t p = 0; p < run.size; ++p) {
        const int64_t par = NodeParent(run, static_cast<int64_t>(p));
        if (par == NIL) {
            ++roots;
            EXPECT_EQ(NodeArea(run, static_cast<int64_t>(p)), run.size) << what;
        } else if (IsLevelRoot(run, static_cast<int64_t>(p))) {
            ASSERT_LT(run.gval[par], run.gval[p]) << what << ": level root " << p;
        }
        if (IsLevelRoot(run, static_cast<int64_t>(p))) {
            ASSERT_EQ(NodeArea(run, static_cast<int64_t>(p)), ComponentSize(img, p, 0, img.d)) << what << ": pixel " << p;
        }
    }
    EXPECT_EQ(roots, 1) << what;
}

}  // namespace

TEST(Merge, WorkedExampleTwoRows)
{
    const TestImage img{3, 1, 2, {1, 5, 3, 2, 4, 0}};
    for (NodeRecords records : kBothRecords) {
        SCOPED_TRACE(RecordsName(records));
        RunContext run;
        ThreadData* thdata = FloodAllSlabs(run, img, 2, records);
        const int64_t flooded_parent[] = {NIL, 2, 0, 5, 3, NIL};
        const uint64_t flooded_area[] = {3, 1, 2, 2, 1, 3};
        for (int p = 0; p < 6; ++p) {
            ASSERT_EQ(NodeParent(run, p), flooded_parent[p]) << p;
            ASSERT_EQ(NodeArea(run, p), flooded_area[p]) << p;
        }

        // The two boundary pairs in turn, and the whole tree after each.
        struct Step {
            int64_t x, y;
            int64_t parent[6];
            uint64_t area[6];
        };
        const Step steps[] = {
            {3, 0, {5, 2, 0, 0, 3, NIL}, {5, 1, 2, 2, 1, 6}},
            {4, 1, {5, 4, 3, 0, 2, NIL}, {5, 1, 3, 4, 2, 6}},
        };
        for (const Step& step : steps) {
            Connect(run, step.x, step.y);
            for (int p = 0; p < 6; ++p) {
                const std::string where =
                    "after Connect(" + std::to_string(step.x) + ", " + std::to_string(step.y) + "), pixel ";
                EXPECT_EQ(NodeParent(run, p), step.parent[p]) << where << p;
                EXPECT_EQ(NodeArea(run, p), step.area[p]) << where << p;
            }
        }
        ReleaseRun(run, thdata);
    }
}

TEST(Merge, FuseOfTheWorkedExampleSkipsTheFallingColumn)
{
    const TestImage img{3, 1, 2, {1, 5, 3, 2, 4, 0}};
    for (NodeRecords records : kBothRecords) {
        SCOPED_TRACE(RecordsName(records));
        RunContext run;
        ThreadData* thdata = FloodAllSlabs(run, img, 2, records);
        JoinScratch* scratch = nullptr;
        Fuse(run, 0, 1, &scratch);
        FreeJoinScratch(scratch);
        // The merged path 1, 4, 2, 3, 0, 5 with areas 1 to 6.
        const int64_t path[] = {1, 4, 2, 3, 0, 5};
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(NodeArea(run, path[k]), static_cast<uint64_t>(k + 1)) << path[k];
            EXPECT_EQ(NodeParent(run, path[k]), k < 5 ? path[k + 1] : NIL) << path[k];
        }
        ReleaseRun(run, thdata);
    }
}

TEST(Merge, LevrootCompressesChainsOnlyWithinALevel)
{
    const TestImage img{5, 1, 1, {2, 2, 2, 2, 1}};
    for (NodeRecords records : kBothRecords) {
        SCOPED_TRACE(RecordsName(records));
        RunContext run;
        LoadImage(run, img, 1, records);
        // 3 -> 2 -> 1 -> 0 (all grey 2) -> 4 (grey 1).
        const int64_t parents[] = {4, 0, 1, 2, NIL};
        for (int p = 0; p < 5; ++p) SetNodeParent(run, p, parents[p]);
        EXPECT_EQ(levroot(run, NIL), NIL);
        EXPECT_EQ(levroot(run, 0), 0);
        EXPECT_EQ(NodeParent(run, 0), 4) << "a level root keeps its parent";
        EXPECT_EQ(levroot(run, 3), 0);
        for (int p = 1; p <= 3; ++p) EXPECT_EQ(NodeParent(run, p), 0) << p;
        EXPECT_EQ(levroot(run, 4), 4);
        ReleaseImageArrays(run);
    }
}

TEST(Merge, ConnectOfJoinedOrEqualLevelPixels)
{
    for (NodeRecords records : kBothRecords) {
        SCOPED_TRACE(RecordsName(records));
        // Two single-pixel trees of equal grey value: the first argument's
        // level root is hung below the second's, which gains its area.
        {
            const TestImage img{1, 1, 2, {4, 4}};
            RunContext run;
            ThreadData* thdata = FloodAllSlabs(run, img, 2, records);
            Connect(run, 1, 0);
            EXPECT_EQ(NodeParent(run, 1), 0);
            EXPECT_EQ(NodeParent(run, 0), NIL);
            EXPECT_EQ(NodeArea(run, 0), 2u);
            // Already joined: a second call changes nothing.
            Connect(run, 1, 0);
            Connect(run, 0, 1);
            EXPECT_EQ(NodeParent(run, 1), 0);
            EXPECT_EQ(NodeArea(run, 0), 2u);
            ReleaseRun(run, thdata);
        }
        // Connect of two pixels of one tree leaves areas and links alone.
        {
            const TestImage img{4, 1, 1, {1, 3, 3, 2}};
            RunContext run;
            ThreadData* thdata = FloodAllSlabs(run, img, 1, records);
            std::vector<uint64_t> areas_before;
            std::vector<int64_t> roots_before;
            for (int p = 0; p < 4; ++p) {
                areas_before.push_back(NodeArea(run, p));
                roots_before.push_back(levroot(run, p));
            }
            Connect(run, 1, 2);
            Connect(run, 3, 0);
            for (int p = 0; p < 4; ++p) {
                EXPECT_EQ(NodeArea(run, p), areas_before[p]) << p;
                EXPECT_EQ(levroot(run, p), roots_before[p]) << p;
            }
            EXPECT_EQ(NodeArea(run, 0), 4u);
            ReleaseRun(run, thdata);
        }
    }
}

TEST(Merge, RandomVolumesMergeIntoTheWholeImageTree)
{
    struct Case {
        uint64_t w, h, d;
        int levels, threads;
    };
    const Case cases[] = {
        {7, 1, 16, 3, 2},  {7, 1, 16, 5, 5},  {6, 5, 8, 4, 8},     {4, 4, 9, 256, 3},
        {1, 1, 12, 3, 12}, {9, 3, 7, 2, 7},   {12, 1, 33, 6, 16},  {5, 6, 11, 3, 6},
    };
    uint32_t seed = 100;
    for (const Case& c : cases) {
        const TestImage img = RandomImage(c.w, c.h, c.d, c.levels, seed++);
        for (NodeRecords records : kBothRecords) {
            RunContext run;
            ThreadData* thdata = FloodAllSlabs(run, img, c.threads, records);
            MergeInScheduleOrder(run, c.threads);
            ExpectWholeImageTree(run, img,
                                 (std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.d) +
                                  " threads " + std::to_string(c.threads) + ", " + RecordsName(records))
                                     .c_str());
            ReleaseRun(run, thdata);
        }
    }
}

TEST(Merge, StructuredVolumeWithPlateausAcrossBoundaries)
{
    const TestImage img = BlobImage(10, 9, 12, 7);
    for (int threads : {2, 3, 4, 12})
        for (NodeRecords records : kBothRecords) {
            RunContext run;
            ThreadData* thdata = FloodAllSlabs(run, img, threads, records);
            MergeInScheduleOrder(run, threads);
            ExpectWholeImageTree(run, img,
                                 ("blobs, threads " + std::to_string(threads) + ", " + RecordsName(records)).c_str());
            ReleaseRun(run, thdata);
        }
}

// Images for the 16-bit joins: every connectivity, plateaus of equal levels
// meeting across the boundaries, and rows as planes.
struct Join16Case {
    const char* what;
    uint64_t w, h, d;
    int32_t levels;  // 0: fine noise on blobs
    int conn;
    std::vector<int> threads;
};

const Join16Case kJoin16Cases[] = {
    {"fine noise, 6", 9, 8, 12, 65536, 6, {2, 3, 5, 12}},
    {"few levels, 6", 9, 8, 12, 3, 6, {2, 4, 7}},
    {"few levels, 18", 7, 6, 10, 4, 18, {3, 10}},
    {"few levels, 26", 7, 6, 10, 4, 26, {2, 5}},
    {"blobs, 26", 10, 9, 12, 0, 26, {3, 4, 12}},
    {"rows as planes, 4", 24, 1, 20, 65536, 4, {2, 6, 20}},
    {"rows as planes, few levels, 8", 24, 1, 20, 3, 8, {3, 7}},
};

TestImage16 Join16Image(const Join16Case& c, uint32_t seed)
{
    return c.levels == 0 ? BlobImage16(c.w, c.h, c.d, seed) : RandomImage16(c.w, c.h, c.d, c.levels, seed);
}

// The merged tree of a 16-bit run is one max-tree of the whole image, every
// level root with the exact area of its component.
void ExpectWholeImageTree16(const RunContext& run, const TestImage16& img, int conn)
{
    int roots = 0;
    for (uint64_t p = 0; p < run.size; ++p) {
        const int64_t par = NodeParent(run, static_cast<int64_t>(p));
        if (par == NIL) ++roots;
        if (par != NIL && run.gval16[par] == run.gval16[p]) continue;  // not a level root
        if (par != NIL) {
            ASSERT_LT(run.gval16[par], run.gval16[p]) << "level root " << p;
        }
        ASSERT_EQ(NodeArea(run, static_cast<int64_t>(p)), ComponentOf(img, p, conn).size) << "level root " << p;
    }
    EXPECT_EQ(roots, 1);
}

// Every pair of neighbours under reach across the boundary above plane z of
// run, as (pixel of plane z, pixel of plane z - 1) in ends.
std::vector<int64_t> PairsAcross(const RunContext& run, int64_t z, int reach)
{
    std::vector<int64_t> ends;
    const int64_t w = static_cast<int64_t>(run.width), h = static_cast<int64_t>(run.height);
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dx = -1; dx <= 1; ++dx) {
                    if (x + dx < 0 || x + dx >= w || y + dy < 0 || y + dy >= h) continue;
                    if ((dx != 0) + (dy != 0) + 1 > reach) continue;
                    ends.push_back(x + y * w + z * w * h);
                    ends.push_back(x + dx + (y + dy) * w + (z - 1) * w * h);
                }
    return ends;
}

// 16-bit runs join each boundary at once rather than pair by pair. Without
// a cut (an infinite lambda) the merged tree must be one max-tree of the
// whole image, every level root with the exact area of its component.
TEST(Merge, SixteenBitBoundariesJoinIntoTheWholeImageTree)
{
    uint32_t seed = 300;
    for (const Join16Case& c : kJoin16Cases) {
        const TestImage16 img = Join16Image(c, seed++);
        for (int threads : c.threads)
            for (NodeRecords records : kBothRecords) {
                SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads) + ", " +
                             RecordsName(records));
                RunContext run;
                run.lambda = HUGE_VAL;
                ThreadData* thdata = FloodAllSlabs(run, img, threads, c.conn, records);
                MergeInScheduleOrder(run, threads);
                ExpectWholeImageTree16(run, img, c.conn);
                ReleaseRun(run, thdata);
            }
    }
}

// The thread merges stop each root path at its first level root of area >=
// lambda. Every level root below lambda must still have its exact area and
// its true parent's level, every other one a component of at least lambda
// pixels, and the filter the reference output.
TEST(Merge, SixteenBitJoinsCutAtLambdaKeepSmallNodesExact)
{
    uint32_t seed = 300;
    CaseSampler sample;
    for (const Join16Case& c : kJoin16Cases) {
        const TestImage16 img = Join16Image(c, seed++);
        for (double lam : {1.0, 3.0, 10.0, 40.0, 300.0}) {
            const std::vector<uint16_t> expected = ReferenceAreaOpening(img, lam, c.conn);
            for (int threads : c.threads)
            for (NodeRecords records : kBothRecords) {
                if (!sample.Take()) continue;
                SCOPED_TRACE(std::string(c.what) + ", lambda " + std::to_string(lam) + ", threads " +
                             std::to_string(threads) + ", " + RecordsName(records));
                RunContext run;
                run.lambda = lam;
                ThreadData* thdata = FloodAllSlabs(run, img, threads, c.conn, records);
                MergeInScheduleOrder(run, threads);
                for (uint64_t p = 0; p < run.size; ++p) {
                    const int64_t at = static_cast<int64_t>(p);
                    const int64_t par = NodeParent(run, at);
                    const uint64_t area = NodeArea(run, at);
                    if (par != NIL && run.gval16[par] == run.gval16[p]) continue;  // not a level root
                    const Component16 truth = ComponentOf(img, p, c.conn);
                    ASSERT_LE(area, run.size) << "level root " << p;
                    if (static_cast<double>(area) >= lam) {
                        ASSERT_GE(static_cast<double>(truth.size), lam) << "level root " << p;
                        continue;
                    }
                    ASSERT_EQ(area, truth.size) << "level root " << p;
                    ASSERT_EQ(par == NIL ? -1 : run.gval16[par], truth.parent_level) << "level root " << p;
                }
                for (int t = 0; t < threads; ++t) MaxTreeAreaFilter(run, t, lam);
                ASSERT_EQ(std::vector<uint16_t>(run.out16, run.out16 + run.size), expected);
                ReleaseRun(run, thdata);
            }
        }
    }
}

// A join that cannot get the memory for its graph zips the root paths pair
// by pair instead, on trees that earlier joins have cut at lambda. Here the
// last join of the schedule is done that way, with every pair of neighbours
// across its boundary.
TEST(Merge, SixteenBitPairByPairJoinAfterCutJoinsGivesTheReferenceOutput)
{
    uint32_t seed = 300;
    for (const Join16Case& c : kJoin16Cases) {
        const TestImage16 img = Join16Image(c, seed++);
        for (double lam : {3.0, 40.0}) {
            const std::vector<uint16_t> expected = ReferenceAreaOpening(img, lam, c.conn);
            for (int threads : c.threads)
            for (NodeRecords records : kBothRecords) {
                if (threads < 3) continue;  // one join only: nothing cut before it
                SCOPED_TRACE(std::string(c.what) + ", lambda " + std::to_string(lam) + ", threads " +
                             std::to_string(threads) + ", " + RecordsName(records));
                RunContext run;
                run.lambda = lam;
                ThreadData* thdata = FloodAllSlabs(run, img, threads, c.conn, records);
                const int reach = NeighbourReach(run.connectivity);
                int32_t last = 1;
                while (2 * last < threads) last *= 2;
                MergeInScheduleOrder(run, threads, last);
                for (int32_t self = 0; self + last < threads; self += 2 * last) {
                    const int64_t z = static_cast<int64_t>(lwb(run, self + last) / run.size2D);
                    const std::vector<int64_t> ends = PairsAcross(run, z, reach);
                    for (size_t k = 0; k + 1 < ends.size(); k += 2) Connect(run, ends[k], ends[k + 1]);
                }
                for (int t = 0; t < threads; ++t) MaxTreeAreaFilter(run, t, lam);
                ASSERT_EQ(std::vector<uint16_t>(run.out16, run.out16 + run.size), expected);
                ReleaseRun(run, thdata);
            }
        }
    }
}

// ConnectPairs joins a list of pairs as Connect would one by one; with
// 16-bit levels all at once, along whole root paths, its working memory kept
// from one call to the next. Every boundary of the run joined that way, one
// call a boundary, gives one max-tree of the whole image, and after floods
// that gave the large nodes their outputs, the reference output.
TEST(Merge, SixteenBitConnectPairsOfEveryBoundaryGiveTheWholeImageTree)
{
    uint32_t seed = 300;
    for (const Join16Case& c : kJoin16Cases) {
        const TestImage16 img = Join16Image(c, seed++);
        for (double lam : {HUGE_VAL, 3.0, 40.0}) {
            const std::vector<uint16_t> expected = ReferenceAreaOpening(img, lam, c.conn);
            for (int threads : c.threads)
            for (NodeRecords records : kBothRecords) {
                SCOPED_TRACE(std::string(c.what) + ", lambda " + std::to_string(lam) + ", threads " +
                             std::to_string(threads) + ", " + RecordsName(records));
                RunContext run;
                run.lambda = lam;
                ThreadData* thdata = FloodAllSlabs(run, img, threads, c.conn, records);
                const int reach = NeighbourReach(run.connectivity);
                JoinScratch* scratch = nullptr;
                for (int32_t t = 1; t < threads; ++t) {
                    const std::vector<int64_t> ends =
                        PairsAcross(run, static_cast<int64_t>(lwb(run, t) / run.size2D), reach);
                    ConnectPairs(run, ends.data(), ends.size() / 2, &scratch);
                }
                FreeJoinScratch(scratch);
                if (std::isinf(lam)) {
                    ExpectWholeImageTree16(run, img, c.conn);
                } else {
                    for (int t = 0; t < threads; ++t) MaxTreeAreaFilter(run, t, lam);
                    ASSERT_EQ(std::vector<uint16_t>(run.out16, run.out16 + run.size), expected);
                }
                ReleaseRun(run, thdata);
            }
        }
    }
}
