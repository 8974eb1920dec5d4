// Boundary trees in one process: the slabs of several simulated ranks are
// built one after another with the rank worker, their boundary trees are
// merged (through their byte form) in the ranks' merge order, and each slab
// is filtered with its answer. The image must equal the independent
// reference for every rank and thread count, and the filter must never
// write a node of another rank.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/boundary_tree.h"
#include "engine/hqueue.h"
#include "engine/image_state.h"
#include "engine/rank_worker.h"
#include "tests/harness.h"

namespace {

// The image state of one simulated rank, parked while the others run.
struct Slab {
    uint8_t* gval = nullptr;
    MaxNode* node = nullptr;
    uint16_t* reached = nullptr;
    uint8_t* out = nullptr;
    ThreadData* thdata = nullptr;
    uint64_t planes = 0;
    int32_t threads = 0;
};

void Enter(const Slab& s, const TestImage& img)
{
    SetImageShape(img.w, img.h, s.planes);
    nthreads = s.threads;
    gval = s.gval;
    node = s.node;
    reached = s.reached;
    out = s.out;
}

void Park(Slab* s)
{
    s->gval = gval;
    s->node = node;
    s->reached = reached;
    s->out = out;
    gval = nullptr;
    node = nullptr;
    reached = nullptr;
    out = nullptr;
}

uint64_t FirstPlane(int r, int ranks, uint64_t planes)
{
    return (static_cast<uint64_t>(r) * planes) / static_cast<uint64_t>(ranks);
}

BoundaryBlock ThroughBytes(const BoundaryBlock& block)
{
    std::vector<unsigned char> bytes;
    PackBlock(block, &bytes);
    BoundaryBlock copy;
    EXPECT_TRUE(UnpackBlock(bytes.data(), bytes.size(), &copy));
    return copy;
}

// The whole distributed run in one process. Rank r numbers its pixels from
// its first pixel in the image plus r + 1 times id_step.
// With room, node and gval are allocated with the ghost room after the
// pixels; without, applying the answer has to grow them.
std::vector<uint8_t> RunRanks(const TestImage& img, int ranks, int threads, double lam, int64_t id_step,
                              bool room = true)
{
    lambda = lam;
    const uint64_t plane = img.w * img.h;
    std::vector<Slab> slabs(static_cast<size_t>(ranks));
    std::vector<BoundaryBlock> blocks(static_cast<size_t>(ranks));
    std::vector<int64_t> first_id(static_cast<size_t>(ranks)), end_id(static_cast<size_t>(ranks));
    for (int r = 0; r < ranks; ++r) {
        const uint64_t a = FirstPlane(r, ranks, img.d), b = FirstPlane(r + 1, ranks, img.d);
        first_id[r] = static_cast<int64_t>(a * plane) + (r + 1) * id_step;
        end_id[r] = first_id[r] + static_cast<int64_t>((b - a) * plane);
        Slab& s = slabs[r];
        s.planes = b - a;
        s.threads = static_cast<int32_t>(std::min<uint64_t>(threads, s.planes));
        Enter(s, img);
        const uint64_t capacity = size + (room ? GhostRoom() : 0);
        gval = static_cast<uint8_t*>(std::malloc(capacity));
        std::memcpy(gval, img.px.data() + a * plane, size);
        node = static_cast<MaxNode*>(std::calloc(capacity, sizeof(MaxNode)));
        reached = static_cast<uint16_t*>(std::calloc(size, sizeof(uint16_t)));
        out = static_cast<uint8_t*>(std::malloc(size));
        testing::internal::CaptureStdout();
        s.thdata = MakeThreadData(s.threads);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(RunLocalPhase(s.thdata, s.threads), 0);
        EXPECT_TRUE(ExtractBoundaryTree(first_id[r], &blocks[r]));
        Park(&s);
    }

    // The merges of the ranks' schedule: distance 1, 2, 4, ...
    SetImageShape(img.w, img.h, img.d);
    for (int d = 1; d < ranks; d *= 2)
        for (int r = 0; r + d < ranks; r += 2 * d) EXPECT_TRUE(MergeBlocks(&blocks[r], ThroughBytes(blocks[r + d])));
    CanonicaliseParents(&blocks[0]);
    const std::vector<std::vector<int32_t>> owned = NodesByOwner(blocks[0], first_id, end_id);
    std::vector<int32_t> position(blocks[0].id.size(), -1);

    std::vector<uint8_t> result(img.count());
    for (int r = 0; r < ranks; ++r) {
        BoundaryBlock answer;
        AnswerNodes(blocks[0], owned[r], &position, &answer);
        Slab& s = slabs[r];
        Enter(s, img);
        const uint64_t pixels = size;
        EXPECT_TRUE(ApplyBoundaryAnswer(ThroughBytes(answer), first_id[r], size + (room ? GhostRoom() : 0)));
        EXPECT_EQ(RunFilterPhase(s.thdata, s.threads), 0);
        // Nodes of other ranks are read by the filter, never written.
        const size_t ghosts = answer.id.size() - owned[r].size();
        for (size_t g = 0; g < ghosts; ++g) EXPECT_EQ(node[pixels + g].outval, -1) << "ghost " << g << " rank " << r;
        std::memcpy(result.data() + FirstPlane(r, ranks, img.d) * plane, out, pixels);
        FreeThreadData(s.thdata, s.threads);
        ReleaseImageArrays();
    }
    return result;
}

// A noisy background with a bright tube that runs through every plane, a
// brighter core in its middle third, and a slab-wide bright sheet.
TestImage TubeImage(uint64_t w, uint64_t h, uint64_t d, uint32_t seed)
{
    TestImage img = RandomImage(w, h, d, 60, seed);
    for (uint64_t z = 0; z < d; ++z)
        for (uint64_t y = 0; y < std::min<uint64_t>(h, 2); ++y)
            for (uint64_t x = 1; x < std::min<uint64_t>(w, 3); ++x) {
                uint8_t& p = img.px[x + y * w + z * w * h];
                p = static_cast<uint8_t>(z >= d / 3 && z < 2 * d / 3 ? 220 : 150 + (p % 7));
            }
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) img.px[x + y * w + (d / 2) * w * h] = 100;
    return img;
}

struct Case {
    std::string name;
    TestImage img;
    std::vector<double> lambdas;
};

std::vector<Case> Cases()
{
    return {
        {"random_volume", RandomImage(9, 7, 13, 256, 1), {2, 5, 40}},
        {"few_levels_volume", RandomImage(11, 6, 12, 3, 2), {3, 30, 200}},
        {"blobs_volume", BlobImage(16, 14, 12, 3), {10, 100, 1e9}},
        {"tube_volume", TubeImage(8, 6, 16, 4), {20, 40, 800}},
        {"rows_random", RandomImage(23, 1, 17, 256, 5), {2, 6, 50}},
        {"rows_tube", TubeImage(20, 1, 24, 6), {10, 30, 500}},
        {"one_plane_per_rank", RandomImage(5, 4, 4, 5, 7), {2, 8, 81}},
    };
}

TEST(BoundaryTree, EveryRankAndThreadCountGivesTheReference)
{
    for (const Case& c : Cases()) {
        for (const double lam : c.lambdas) {
            const std::vector<uint8_t> expected = ReferenceAreaOpening(c.img, lam);
            for (int ranks = 1; ranks <= std::min<int>(5, static_cast<int>(c.img.d)); ++ranks)
                for (int threads : {1, 2, 3})
                    for (int64_t step : {int64_t{0}, int64_t{1} << 33})
                        for (bool room : {true, false})
                            ASSERT_EQ(RunRanks(c.img, ranks, threads, lam, step, room), expected)
                                << c.name << " lambda " << lam << " ranks " << ranks << " threads " << threads
                                << " id step " << step << (room ? "" : " without ghost room");
        }
    }
}

TEST(BoundaryTree, EveryPlaneItsOwnRank)
{
    const TestImage img = TubeImage(6, 5, 9, 8);
    for (const double lam : {3.0, 10.0, 60.0})
        EXPECT_EQ(RunRanks(img, 9, 1, lam, int64_t{1} << 40), ReferenceAreaOpening(img, lam)) << "lambda " << lam;
}

TEST(BoundaryTree, ExtractedTreeHoldsBoundaryRootsAndAncestors)
{
    // Two planes of 3 x 1: plane 0 is 1 5 3, plane 1 is 2 4 0.
    const TestImage img{3, 1, 2, {1, 5, 3, 2, 4, 0}};
    SetImageShape(3, 1, 2);
    nthreads = 1;
    gval = static_cast<uint8_t*>(std::malloc(size));
    std::memcpy(gval, img.px.data(), size);
    node = static_cast<MaxNode*>(std::calloc(size, sizeof(MaxNode)));
    reached = static_cast<uint16_t*>(std::calloc(size, sizeof(uint16_t)));
    out = static_cast<uint8_t*>(std::malloc(size));
    testing::internal::CaptureStdout();
    ThreadData* thdata = MakeThreadData(1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(RunLocalPhase(thdata, 1), 0);
    BoundaryBlock block;
    ASSERT_TRUE(ExtractBoundaryTree(1000, &block));
    // Every pixel is on a boundary plane, and every grey level is its own
    // node: six nodes, each id offset by 1000, parents inside the block.
    ASSERT_EQ(block.id.size(), 6u);
    uint64_t root_area = 0;
    for (size_t k = 0; k < block.id.size(); ++k) {
        EXPECT_GE(block.id[k], 1000);
        EXPECT_LT(block.id[k], 1006);
        EXPECT_EQ(block.level[k], img.px[block.id[k] - 1000]);
        if (block.tree[k].parent == NIL)
            root_area = block.tree[k].area;
        else
            EXPECT_LT(block.level[block.tree[k].parent], block.level[k]);
    }
    EXPECT_EQ(root_area, 6u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(block.id[block.first_plane[i]], 1000 + i);
        EXPECT_EQ(block.id[block.last_plane[i]], 1003 + i);
    }
    FreeThreadData(thdata, 1);
    ReleaseImageArrays();
}

TEST(BoundaryTree, ChainsOfNearbyNodesPackInAFewBytesEach)
{
    // A boundary tree's typical shape: nodes numbered in scan order, each the
    // parent of the one before, ids close together, small areas.
    BoundaryBlock block;
    const int n = 1000;
    for (int k = 0; k < n; ++k) {
        block.id.push_back((int64_t{1} << 40) + 3 * k);
        block.tree.push_back(MaxNode{k + 1 < n ? k + 1 : NIL, static_cast<uint64_t>(k + 1), -1});
        block.level.push_back(static_cast<uint8_t>(255 - k / 4));
    }
    block.first_plane.assign(n, 0);
    block.last_plane.assign(n, 0);
    for (int k = 0; k < n; ++k) block.first_plane[k] = block.last_plane[n - 1 - k] = k;
    std::vector<unsigned char> bytes;
    PackBlock(block, &bytes);
    EXPECT_LT(bytes.size(), static_cast<size_t>(n) * 8);
    BoundaryBlock back;
    ASSERT_TRUE(UnpackBlock(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back.id, block.id);
    EXPECT_EQ(back.level, block.level);
    EXPECT_EQ(back.first_plane, block.first_plane);
    EXPECT_EQ(back.last_plane, block.last_plane);
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(back.tree[k].parent, block.tree[k].parent);
        EXPECT_EQ(back.tree[k].area, block.tree[k].area);
    }
}

TEST(BoundaryTree, MalformedBytesAreRefused)
{
    BoundaryBlock block;
    block.id = {10, 11};
    block.tree = {MaxNode{NIL, 2, -1}, MaxNode{0, 1, -1}};
    block.level = {1, 4};
    block.first_plane = {1, 0};
    block.last_plane = {0, 1};
    std::vector<unsigned char> good;
    PackBlock(block, &good);
    BoundaryBlock back;
    ASSERT_TRUE(UnpackBlock(good.data(), good.size(), &back));
    EXPECT_EQ(back.id, block.id);
    EXPECT_EQ(back.tree[1].parent, 0);
    EXPECT_EQ(back.tree[0].area, 2u);
    EXPECT_EQ(back.first_plane, block.first_plane);

    // The bytes: counts 2, 2, 2; node 0 (id 10, no parent, area 2, level 1)
    // at 3 to 6; node 1 (id +1, parent -1, area 1, level 4) at 7 to 10; the
    // maps at 11 to 14.
    ASSERT_EQ(good.size(), 15u);
    struct Damage {
        const char* what;
        size_t at;  // byte to change, or the length to cut to
        bool truncate;
        unsigned char value;
    };
    const Damage damages[] = {
        {"empty", 0, true, 0},
        {"counts cut short", 2, true, 0},
        {"one byte short", good.size() - 1, true, 0},
        {"node count too large", 0, false, 3},
        {"node count past what the bytes can hold", 0, false, 100},
        {"parent past the end", 8, false, 2},
        {"map entry past the end", good.size() - 1, false, 20},
        {"last number unterminated", good.size() - 1, false, 0x81},
    };
    for (const Damage& d : damages) {
        std::vector<unsigned char> bad = good;
        if (d.truncate)
            bad.resize(d.at);
        else
            bad[d.at] = d.value;
        EXPECT_FALSE(UnpackBlock(bad.data(), bad.size(), &back)) << d.what;
    }
    std::vector<unsigned char> longer = good;
    longer.push_back(0);
    EXPECT_FALSE(UnpackBlock(longer.data(), longer.size(), &back)) << "one byte too many";
}

}  // namespace
