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
    uint16_t* gval16 = nullptr;
    MaxNode* node = nullptr;
    uint16_t* reached = nullptr;
    uint8_t* out = nullptr;
    uint16_t* out16 = nullptr;
    ThreadData* thdata = nullptr;
    uint64_t planes = 0;
    int32_t threads = 0;
};

template <typename Img>
void Enter(const Slab& s, const Img& img)
{
    SetImageShape(img.w, img.h, s.planes);
    nthreads = s.threads;
    gval = s.gval;
    gval16 = s.gval16;
    node = s.node;
    reached = s.reached;
    out = s.out;
    out16 = s.out16;
}

void Park(Slab* s)
{
    s->gval = gval;
    s->gval16 = gval16;
    s->node = node;
    s->reached = reached;
    s->out = out;
    s->out16 = out16;
    gval = nullptr;
    gval16 = nullptr;
    node = nullptr;
    reached = nullptr;
    out = nullptr;
    out16 = nullptr;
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

// The level arrays of a slab for the image's sample type.
void AllocateLevels(const TestImage& img, uint64_t first, uint64_t capacity)
{
    gval = static_cast<uint8_t*>(std::malloc(capacity));
    std::memcpy(gval, img.px.data() + first, size);
    out = static_cast<uint8_t*>(std::malloc(size));
}

void AllocateLevels(const TestImage16& img, uint64_t first, uint64_t capacity)
{
    gval16 = static_cast<uint16_t*>(std::malloc(capacity * sizeof(uint16_t)));
    std::memcpy(gval16, img.px.data() + first, size * sizeof(uint16_t));
    out16 = static_cast<uint16_t*>(std::malloc(size * sizeof(uint16_t)));
}

int32_t LevelsOf(const TestImage&) { return 256; }
int32_t LevelsOf(const TestImage16& img) { return img.levels; }

template <typename T>
const T* OutputOf();
template <>
const uint8_t* OutputOf<uint8_t>() { return out; }
template <>
const uint16_t* OutputOf<uint16_t>() { return out16; }

// The whole distributed run in one process, under a connectivity, with the
// image's levels (bytes, or 16-bit levels). Rank r numbers its pixels from
// its first pixel in the image plus r + 1 times id_step.
// With room, node and the levels are allocated with the ghost room after the
// pixels; without, applying the answer has to grow them.
template <typename Img>
auto RunRanks(const Img& img, int ranks, int threads, double lam, int64_t id_step, bool room = true,
              int conn = 0)
{
    using Level = typename decltype(img.px)::value_type;
    lambda = lam;
    nlevels = LevelsOf(img);
    connectivity = conn != 0 ? conn : (img.h == 1 ? 4 : 6);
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
        AllocateLevels(img, a * plane, capacity);
        node = static_cast<MaxNode*>(std::calloc(capacity, sizeof(MaxNode)));
        reached = static_cast<uint16_t*>(std::calloc(size, sizeof(uint16_t)));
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

    std::vector<Level> result(img.count());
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
        std::memcpy(result.data() + FirstPlane(r, ranks, img.d) * plane, OutputOf<Level>(), pixels * sizeof(Level));
        FreeThreadData(s.thdata, s.threads);
        ReleaseImageArrays();
    }
    nlevels = 256;
    connectivity = 4;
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

// A low noisy background crossed by bright lines that step one pixel
// sideways from each plane to the next: along x only (their pixels touch
// across planes through an edge, 8- or 18-connected), or along x and y
// (through a corner only, 26-connected). Under 4 or 6 every pixel of a line
// is a structure of its own.
TestImage DiagonalImage(uint64_t w, uint64_t h, uint64_t d, bool corners, uint32_t seed)
{
    TestImage img = RandomImage(w, h, d, 30, seed);
    auto bounce = [](uint64_t z, uint64_t n) { return n < 2 ? 0 : (z % (2 * n - 2) < n ? z % (2 * n - 2) : 2 * n - 2 - z % (2 * n - 2)); };
    for (uint64_t z = 0; z < d; ++z) {
        const uint64_t x = bounce(z, w);
        const uint64_t y = corners ? bounce(z, h) : h / 2;
        img.px[x + y * w + z * w * h] = static_cast<uint8_t>(200 + z % 3);
        // A second, dimmer line one step behind the first where it fits.
        if (x + 2 < w) img.px[x + 2 + y * w + z * w * h] = 120;
    }
    return img;
}

// The image's levels times 257: the same structure at 16-bit depth.
TestImage16 Widened(const TestImage& img)
{
    TestImage16 wide{img.w, img.h, img.d, {}, 65536};
    for (const uint8_t v : img.px) wide.px.push_back(static_cast<uint16_t>(v * 257));
    return wide;
}

TEST(BoundaryTree, LargerConnectivitiesJoinDiagonalContactsAcrossRanks)
{
    struct ConnCase {
        const char* name;
        TestImage img;
        int conn;
        bool only_diagonal;  // the lines cross the rank boundaries only diagonally
        std::vector<double> lambdas;
    };
    const ConnCase cases[] = {
        {"rows_diagonal_8", DiagonalImage(9, 1, 16, false, 21), 8, true, {3, 8, 17}},
        {"rows_random_8", RandomImage(17, 1, 13, 8, 22), 8, false, {3, 12, 60}},
        {"edge_diagonal_18", DiagonalImage(6, 5, 14, false, 23), 18, true, {3, 10, 15}},
        {"corner_diagonal_26", DiagonalImage(5, 5, 13, true, 24), 26, true, {3, 9, 14}},
        {"corner_diagonal_18", DiagonalImage(5, 5, 13, true, 24), 18, false, {3, 9, 14}},
        {"random_volume_18", RandomImage(7, 6, 11, 6, 25), 18, false, {3, 20, 120}},
        {"random_volume_26", RandomImage(7, 6, 11, 6, 26), 26, false, {3, 20, 120}},
    };
    for (const ConnCase& c : cases) {
        bool differs = false;
        for (const double lam : c.lambdas) {
            const std::vector<uint8_t> expected = ReferenceAreaOpening(c.img, lam, c.conn);
            differs = differs || expected != ReferenceAreaOpening(c.img, lam, c.img.h == 1 ? 4 : 6);
            for (int ranks = 1; ranks <= 4; ++ranks)
                for (int threads : {1, 2})
                    for (int64_t step : {int64_t{0}, int64_t{1} << 33})
                        ASSERT_EQ(RunRanks(c.img, ranks, threads, lam, step, true, c.conn), expected)
                            << c.name << " lambda " << lam << " ranks " << ranks << " threads " << threads
                            << " id step " << step;
        }
        // The diagonal lines are one structure each only under the larger
        // connectivity, which the lambdas must show.
        if (c.only_diagonal) {
            EXPECT_TRUE(differs) << c.name;
        }
    }
}

TEST(BoundaryTree, SixteenBitLevels)
{
    struct WideCase {
        const char* name;
        TestImage16 img;
        int conn;
        std::vector<double> lambdas;
    };
    const WideCase cases[] = {
        {"blobs_volume", BlobImage16(12, 10, 9, 31), 6, {5, 60, 1e9}},
        {"random_volume_all_levels", RandomImage16(8, 7, 9, 65536, 32), 6, {2, 4}},
        {"rows_maxval_300", RandomImage16(21, 1, 15, 301, 33), 4, {2, 7, 40}},
        {"corner_diagonal_26", Widened(DiagonalImage(5, 5, 13, true, 34)), 26, {3, 9, 14}},
        {"rows_diagonal_8", Widened(DiagonalImage(9, 1, 16, false, 35)), 8, {3, 8, 17}},
    };
    for (const WideCase& c : cases)
        for (const double lam : c.lambdas) {
            const std::vector<uint16_t> expected = ReferenceAreaOpening(c.img, lam, c.conn);
            for (int ranks = 1; ranks <= 4; ++ranks)
                for (int threads : {1, 2})
                    for (int64_t step : {int64_t{0}, int64_t{1} << 33})
                        for (bool room : {true, false})
                            ASSERT_EQ(RunRanks(c.img, ranks, threads, lam, step, room, c.conn), expected)
                                << c.name << " lambda " << lam << " ranks " << ranks << " threads " << threads
                                << " id step " << step << (room ? "" : " without ghost room");
        }
}

TEST(BoundaryTree, SixteenBitBlocksTravelWithTwoByteLevels)
{
    BoundaryBlock block;
    block.id = {7, 9, 12};
    block.tree = {MaxNode{NIL, 3, -1}, MaxNode{0, 2, -1}, MaxNode{1, 1, -1}};
    block.level16 = {0, 40000, 65535};
    block.first_plane = {2, 1};
    block.last_plane = {0, 2};
    std::vector<unsigned char> bytes;
    PackBlock(block, &bytes);
    BoundaryBlock back;
    ASSERT_TRUE(UnpackBlock(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back.level16, block.level16);
    EXPECT_TRUE(back.level.empty());
    EXPECT_EQ(back.id, block.id);
    EXPECT_EQ(back.last_plane, block.last_plane);
    bytes.pop_back();
    EXPECT_FALSE(UnpackBlock(bytes.data(), bytes.size(), &back));
    // Blocks of the two level widths are never merged.
    BoundaryBlock bytes_block;
    bytes_block.id = {1};
    bytes_block.tree = {MaxNode{NIL, 1, -1}};
    bytes_block.level = {5};
    EXPECT_FALSE(MergeBlocks(&bytes_block, block));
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

    // The bytes: counts 2, 2, 2 and one byte a level; node 0 (id 10, no
    // parent, area 2, level 1) at 4 to 7; node 1 (id +1, parent -1, area 1,
    // level 4) at 8 to 11; the maps at 12 to 15.
    ASSERT_EQ(good.size(), 16u);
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
        {"parent past the end", 9, false, 2},
        {"three bytes a level", 3, false, 3},
        {"no bytes a level", 3, false, 0},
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
