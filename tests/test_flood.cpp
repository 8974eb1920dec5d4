// Local max-tree flooding of one slab.
#include <gtest/gtest.h>

#include <vector>

#include "engine/flood.h"
#include "engine/hqueue.h"
#include "engine/levels.h"
#include "engine/run_context.h"
#include "tests/harness.h"

namespace {

bool IsLevelRoot(const RunContext& run, int64_t p)
{
    const int64_t parent = NodeParent(run, p);
    return parent == NIL || run.gval[parent] != run.gval[p];
}

// A random image of w x h x d pixels of levels grey values, flooded by
// threads workers.
struct SlabCase {
    uint64_t w, h, d;
    int levels, threads;
};

// Floods the image of each case (seeds from first_seed on, one a case) in
// its slabs, each on a run of its own, once with each node record, and calls
// check(run, img, t, lo, hi) for the pixels [lo, hi) of each slab t, then
// frees the run.
template <typename Check>
void ForEachFloodedSlab(const std::vector<SlabCase>& cases, uint32_t first_seed, Check check)
{
    uint32_t seed = first_seed;
    for (const SlabCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " x " + std::to_string(c.d) + ", " +
                     std::to_string(c.threads) + " threads");
        const TestImage img = RandomImage(c.w, c.h, c.d, c.levels, seed++);
        for (NodeRecords records : kBothRecords) {
            SCOPED_TRACE(RecordsName(records));
            RunContext run;
            ThreadData* thdata = FloodAllSlabs(run, img, c.threads, records);
            ASSERT_NE(thdata, nullptr);
            for (int t = 0; t < c.threads; ++t)
                check(run, img, t, static_cast<int64_t>(lwb(run, t)), static_cast<int64_t>(upb(run, t)));
            ReleaseRun(run, thdata);
        }
    }
}

}  // namespace

TEST(Flood, WorkedExampleRow)
{
    const TestImage img{6, 1, 1, {2, 5, 3, 5, 1, 1}};
    for (NodeRecords records : kBothRecords) {
        SCOPED_TRACE(RecordsName(records));
        RunContext run;
        ThreadData* thdata = FloodAllSlabs(run, img, 1, records);
        const int64_t parents[] = {4, 2, 0, 2, NIL, 4};
        const uint64_t areas[] = {4, 1, 3, 1, 6, 0};
        for (int p = 0; p < 6; ++p) {
            EXPECT_EQ(NodeParent(run, p), parents[p]) << p;
            EXPECT_EQ(NodeArea(run, p), areas[p]) << p;
            EXPECT_EQ(NodeOutval(run, p), -1) << p;
            EXPECT_EQ(run.reached[p], 1) << p;
        }
        ReleaseRun(run, thdata);
    }
}

TEST(Flood, OutermostFloodReturnsMinusOneWithTheSlabArea)
{
    const TestImage img{6, 1, 1, {2, 5, 3, 5, 1, 1}};
    for (NodeRecords records : kBothRecords) {
        SCOPED_TRACE(RecordsName(records));
        RunContext run;
        LoadImage(run, img, 1, records);
        HQueue* hq = QueueCreate(run, 6);
        std::vector<int64_t> counts(BYTE_LEVELS, 0), levelroots(BYTE_LEVELS, NIL);
        for (uint8_t v : img.px) ++counts[v];
        FillPixelsInQueue(hq, counts.data());
        for (int p = 0; p < 6; ++p) SetNodeParent(run, p, NIL);
        run.reached[4] = 1;
        QueuePush(hq, 1, 4);
        levelroots[1] = 4;
        uint64_t slabarea = 0;
        EXPECT_EQ(LocalTreeFlood(run, 0, hq, levelroots.data(), 1, &slabarea), -1);
        EXPECT_EQ(slabarea, 6u);
        for (int l = 0; l < BYTE_LEVELS; ++l) ASSERT_EQ(levelroots[l], NIL);
        QueueDelete(hq);
        ReleaseImageArrays(run);
    }
}

TEST(Flood, FlatSlabChainAndFirstDarkestSeed)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> grey;
        std::vector<int64_t> parent;
        std::vector<uint64_t> area;  // checked at level roots only
    };
    const Case cases[] = {
        {"flat", {7, 7, 7, 7}, {NIL, 0, 0, 0}, {4, 0, 0, 0}},
        {"chain", {0, 1, 2, 3, 4}, {NIL, 0, 1, 2, 3}, {5, 4, 3, 2, 1}},
        {"two darkest", {3, 1, 4, 1, 5}, {1, NIL, 1, 1, 1}, {1, 5, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        const TestImage img{c.grey.size(), 1, 1, c.grey};
        for (NodeRecords records : kBothRecords) {
            SCOPED_TRACE(RecordsName(records));
            RunContext run;
            ThreadData* thdata = FloodAllSlabs(run, img, 1, records);
            for (size_t p = 0; p < c.grey.size(); ++p) {
                const int64_t at = static_cast<int64_t>(p);
                EXPECT_EQ(NodeParent(run, at), c.parent[p]) << c.what << " pixel " << p;
                if (IsLevelRoot(run, at)) {
                    EXPECT_EQ(NodeArea(run, at), c.area[p]) << c.what << " pixel " << p;
                }
            }
            ReleaseRun(run, thdata);
        }
    }
}

TEST(Flood, NeighbourOrderAndSlabCut)
{
    // 3 x 2 x 4 volume in two slabs of two planes: pixel 6 (x 0, y 0, z 1)
    // lies in the last plane of slab 0 and does not see plane 2.
    RunContext run;
    SetImageShape(run, 3, 2, 4);
    run.nthreads = 2;
    int64_t nb[6];
    const uint64_t first = lwb(run, 0) / run.size2D, end = upb(run, 0) / run.size2D;
    ASSERT_EQ(GetNeighbors(run, 6, first, end, nb), 3);
    EXPECT_EQ(std::vector<int64_t>(nb, nb + 3), (std::vector<int64_t>{7, 9, 0}));
    // Pixel 16 (x 1, y 1, z 2) is in the first plane of slab 1.
    const uint64_t first1 = lwb(run, 1) / run.size2D, end1 = upb(run, 1) / run.size2D;
    ASSERT_EQ(GetNeighbors(run, 16, first1, end1, nb), 4);
    EXPECT_EQ(std::vector<int64_t>(nb, nb + 4), (std::vector<int64_t>{17, 13, 15, 22}));
    // A PGM image is width x 1 x rows: right, left, previous row, next row.
    SetImageShape(run, 3, 1, 3);
    run.nthreads = 1;
    ASSERT_EQ(GetNeighbors(run, 4, 0, 3, nb), 4);
    EXPECT_EQ(std::vector<int64_t>(nb, nb + 4), (std::vector<int64_t>{5, 3, 1, 7}));
}

TEST(Flood, RandomSlabsHaveExactAreasAndCanonicalParents)
{
    const std::vector<SlabCase> cases = {{17, 1, 13, 4, 3}, {9, 7, 6, 3, 4}, {8, 8, 8, 256, 5}, {5, 4, 9, 2, 9},
                                         {31, 1, 1, 8, 1}};
    ForEachFloodedSlab(cases, 1, [](const RunContext& run, const TestImage& img, int t, int64_t lo, int64_t hi) {
        int roots = 0;
        for (int64_t p = lo; p < hi; ++p) {
            ASSERT_EQ(run.reached[p], 1);
            const int64_t par = NodeParent(run, p);
            if (par == NIL) {
                ++roots;
                EXPECT_EQ(NodeArea(run, p), static_cast<uint64_t>(hi - lo));
                continue;
            }
            ASSERT_GE(par, lo) << "parent leaves the slab";
            ASSERT_LT(par, hi) << "parent leaves the slab";
            ASSERT_LE(run.gval[par], run.gval[p]);
            if (run.gval[par] == run.gval[p]) {
                ASSERT_TRUE(IsLevelRoot(run, par)) << "non-root pixel must point at its canonical pixel";
            }
        }
        EXPECT_EQ(roots, 1) << "slab " << t;
        for (int64_t p = lo; p < hi; ++p) {
            if (!IsLevelRoot(run, p)) continue;
            ASSERT_EQ(NodeArea(run, p),
                      ComponentSize(img, static_cast<uint64_t>(p), lo / run.size2D, hi / run.size2D))
                << "pixel " << p << " of slab " << t;
        }
    });
}

namespace {

// The flood of a slab of run written as plainly as possible on top of
// GetNeighbors, with its own tables: each popped pixel's neighbour list is
// made first and then visited in order, and the next open level is found by
// scanning down.
struct PlainFlood {
    const RunContext& run;
    std::vector<std::vector<int64_t>> levels;  // FIFO per grey level
    std::vector<size_t> head;
    std::vector<int64_t> levelroots;
    std::vector<int64_t> parent;
    std::vector<uint64_t> area;
    std::vector<bool> reached;
    uint64_t first_plane, end_plane;
};

int32_t PlainFloodLevel(PlainFlood& f, int32_t L, uint64_t* acc)
{
    uint64_t a = *acc;
    while (f.head[L] < f.levels[L].size()) {
        const int64_t p = f.levels[L][f.head[L]++];
        ++a;
        int64_t nb[6];
        const int n = GetNeighbors(f.run, p, f.first_plane, f.end_plane, nb);
        for (int i = 0; i < n; ++i) {
            const int64_t q = nb[i];
            if (f.reached[q]) continue;
            int32_t m = f.run.gval[q];
            f.reached[q] = true;
            if (f.levelroots[m] == NIL)
                f.levelroots[m] = q;
            else
                f.parent[q] = f.levelroots[m];
            f.levels[m].push_back(q);
            if (m > L) {
                uint64_t c = 0;
                do {
                    m = PlainFloodLevel(f, m, &c);
                } while (m != L);
                a += c;
            }
        }
    }
    int32_t m = L - 1;
    while (m >= 0 && f.levelroots[m] == NIL) --m;
    if (m >= 0) f.parent[f.levelroots[L]] = f.levelroots[m];
    f.area[f.levelroots[L]] = a;
    f.levelroots[L] = NIL;
    *acc = a;
    return m;
}

}  // namespace

TEST(Flood, SameLinksAsAPlainFloodOverGetNeighbors)
{
    // Canonical pixels depend on the order in which a level's pixels are
    // reached, so this pins the neighbour order and the slab cut of the flood.
    const std::vector<SlabCase> cases = {{6, 5, 7, 3, 3}, {9, 4, 5, 256, 2}, {1, 7, 6, 4, 3},
                                         {7, 1, 9, 5, 4},  {5, 5, 1, 3, 1},   {23, 1, 1, 6, 1}};
    ForEachFloodedSlab(cases, 40, [](const RunContext& run, const TestImage&, int t, int64_t lo, int64_t hi) {
        PlainFlood f{run, {}, {}, {}, {}, {}, {}, 0, 0};
        f.levels.assign(256, {});
        f.head.assign(256, 0);
        f.levelroots.assign(256, NIL);
        f.parent.assign(run.size, NIL);
        f.area.assign(run.size, 0);
        f.reached.assign(run.size, false);
        f.first_plane = static_cast<uint64_t>(lo) / run.size2D;
        f.end_plane = static_cast<uint64_t>(hi) / run.size2D;
        int64_t seed_pixel = lo;
        for (int64_t x = lo; x < hi; ++x)
            if (run.gval[x] < run.gval[seed_pixel]) seed_pixel = x;
        f.reached[seed_pixel] = true;
        f.levels[run.gval[seed_pixel]].push_back(seed_pixel);
        f.levelroots[run.gval[seed_pixel]] = seed_pixel;
        uint64_t total = 0;
        ASSERT_EQ(PlainFloodLevel(f, run.gval[seed_pixel], &total), -1);
        for (int64_t p = lo; p < hi; ++p) {
            ASSERT_EQ(NodeParent(run, p), f.parent[p]) << "pixel " << p << ", slab " << t;
            ASSERT_EQ(NodeArea(run, p), f.area[p]) << "pixel " << p << ", slab " << t;
        }
    });
}
