// Boundary trees in one process: the slabs of several simulated ranks are
// built one after another with the rank worker, each in a run context of its
// own, their boundary trees are merged and pruned (through their byte form)
// in the ranks' merge order, the answers travel back down the merge tree
// (through their byte form too), and each slab is filtered with its answer.
// The image must equal the independent reference for every rank and thread
// count, and the filter must never write a node of another rank. Images of
// values of any type (each rank ranking its own slab's values, the blocks
// and answers carrying the values' keys) must also give areaopen's engine's
// samples bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/block_codec.h"
#include "engine/boundary_tree.h"
#include "engine/hqueue.h"
#include "engine/levels.h"
#include "engine/merge.h"
#include "engine/rank_worker.h"
#include "engine/run_context.h"
#include "engine/value_ranks.h"
#include "tests/harness.h"
#include "tests/support/value_images.h"

namespace {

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

BlockAnswer ThroughBytes(const BlockAnswer& answer)
{
    std::vector<unsigned char> bytes;
    PackAnswer(answer, &bytes);
    BlockAnswer copy;
    EXPECT_TRUE(UnpackAnswer(bytes.data(), bytes.size(), &copy));
    return copy;
}

// The levels of a slab, planes from first on, in an array with room for
// capacity entries, as the distributed tool allocates them.
void LoadLevels(RunContext& run, const TestImage& img, uint64_t first, uint64_t capacity)
{
    run.gval = static_cast<uint8_t*>(std::malloc(capacity));
    std::memcpy(run.gval, img.px.data() + first, run.size);
    run.nlevels = 256;
}

void LoadLevels(RunContext& run, const TestImage16& img, uint64_t first, uint64_t capacity)
{
    run.gval16 = static_cast<uint16_t*>(std::malloc(capacity * sizeof(uint16_t)));
    std::memcpy(run.gval16, img.px.data() + first, run.size * sizeof(uint16_t));
    run.nlevels = img.levels;
}

int32_t LevelsOf(const TestImage&) { return 256; }
int32_t LevelsOf(const TestImage16& img) { return img.levels; }
template <typename V>
int32_t LevelsOf(const ValueImage<V>&)
{
    return 0;
}

template <typename Img>
constexpr bool kValues = false;
template <typename V>
constexpr bool kValues<ValueImage<V>> = true;

// One simulated rank: its run over its slab and its threads' records, its
// boundary tree's pixel indices, the block it holds and what it kept of each
// of its merges, and the merges' ranks.
struct Rank {
    RunContext run;
    ThreadData* thdata = nullptr;
    uint64_t capacity = 0;  // node and level entries allocated
    std::vector<int64_t> ids;
    BoundaryBlock block;
    std::vector<JoinRound> rounds;
    std::vector<int> partners;
    BlockAnswer answer;
    uint64_t merged_most = 0;  // the most nodes of a merged block before pruning
    std::vector<unsigned char> samples;  // an image of values: the slab's samples, and its output after the filter
};

// The down pass from rank r, which has the answer above for its last block:
// each of its merges, last first, answers the rank it merged (which goes on
// from there) and its own block before that merge.
void AnswerDown(std::vector<Rank>& ranks, int r, BlockAnswer above, double lambda)
{
    Rank& s = ranks[r];
    for (size_t k = s.rounds.size(); k-- > 0;) {
        BlockAnswer lower, upper;
        uint64_t working = 0;
        ASSERT_TRUE(AnswerRound(s.rounds[k], above, lambda, &lower, &upper, &working)) << "rank " << r;
        s.rounds[k] = JoinRound{};
        AnswerDown(ranks, s.partners[k], ThroughBytes(upper), lambda);
        above = ThroughBytes(lower);
    }
    s.answer = std::move(above);
}

// The whole distributed run in one process, one run context per rank, under
// a connectivity, with the image's levels (bytes, or 16-bit levels). Rank r
// numbers its pixels from its first pixel in the image plus r + 1 times
// id_step. With room, node and the levels are allocated with the ghost room
// after the pixels; without, applying the answer has to grow them. merged,
// if given, receives for each rank the most nodes of a block it merged,
// before pruning it. An image of values is ranked slab by slab (32-bit
// ranks whatever the distinct count, as areaopen-mpi ranks them; a closing
// in reversed order), and the output ranks are mapped back to values.
template <typename Img>
auto RunRanks(const Img& img, int ranks, int threads, double lam, int64_t id_step, bool room = true, int conn = 0,
              std::vector<uint64_t>* merged = nullptr, bool closing = false)
{
    using Level = typename decltype(img.px)::value_type;
    const int32_t connectivity = conn != 0 ? conn : (img.h == 1 ? 4 : 6);
    const uint64_t plane = img.w * img.h;
    std::vector<Rank> slabs(static_cast<size_t>(ranks));
    std::vector<int64_t> first_id(static_cast<size_t>(ranks));
    for (int r = 0; r < ranks; ++r) {
        const uint64_t a = FirstPlane(r, ranks, img.d), b = FirstPlane(r + 1, ranks, img.d);
        first_id[r] = static_cast<int64_t>(a * plane) + (r + 1) * id_step;
        Rank& s = slabs[r];
        RunContext& run = s.run;
        SetImageShape(run, img.w, img.h, b - a);
        run.nthreads = static_cast<int32_t>(std::min<uint64_t>(threads, b - a));
        run.lambda = lam;
        run.connectivity = connectivity;
        s.capacity = run.size + (room ? GhostRoom(run) : 0);
        if constexpr (kValues<Img>) {
            const auto* from = reinterpret_cast<const unsigned char*>(img.px.data() + a * plane);
            s.samples.assign(from, from + run.size * sizeof(Level));
            EXPECT_EQ(RankSamples(run, s.samples.data(), KindOf<Level>(), closing, RankBuild::kHybrid).status,
                      RankStatus::kOk);
        } else {
            LoadLevels(run, img, a * plane, s.capacity);
        }
        EXPECT_EQ(AllocateImageArrays(run, s.capacity, NodeRecords::kMax), ArrayFailure::kNone);
        EXPECT_EQ(run.cnode == nullptr, !kValues<Img>);
        s.thdata = MakeThreadData(run, run.nthreads, nullptr);
        WorkerStartFailure failure;
        EXPECT_EQ(RunLocalPhase(run, s.thdata, run.nthreads, &failure), 0);
        EXPECT_TRUE(ExtractBoundaryTree(run, first_id[r], r > 0, r + 1 < ranks, &s.block, &s.ids));
        // Only the planes that face another rank are mapped.
        EXPECT_EQ(s.block.first_plane.size(), r > 0 ? plane : 0) << "rank " << r;
        EXPECT_EQ(s.block.last_plane.size(), r + 1 < ranks ? plane : 0) << "rank " << r;
        EXPECT_EQ(s.ids.size(), s.block.tree.size());
    }

    // The merges of the ranks' schedule: distance 1, 2, 4, ...; each leader
    // prunes the merged block at once.
    const BoundaryShape shape{img.w, img.h, connectivity, LevelsOf(img)};
    JoinScratch* scratch = nullptr;
    for (int d = 1; d < ranks; d *= 2)
        for (int r = 0; r + d < ranks; r += 2 * d) {
            Rank& s = slabs[r];
            const uint32_t lower = static_cast<uint32_t>(s.block.tree.size());
            EXPECT_TRUE(MergeBlocks(shape, &s.block, ThroughBytes(slabs[r + d].block), &scratch));
            slabs[r + d].block = BoundaryBlock{};
            s.merged_most = std::max<uint64_t>(s.merged_most, s.block.tree.size());
            s.rounds.emplace_back();
            s.partners.push_back(r + d);
            PruneBlock(&s.block, lower, lam, &s.rounds.back());
            // The pruned block keeps its outer planes' maps only.
            EXPECT_EQ(s.block.first_plane.size(), r > 0 ? plane : 0);
            EXPECT_EQ(s.block.last_plane.size(), r + 2 * d < ranks ? plane : 0);
        }
    FreeJoinScratch(scratch);
    // The last block faces no other: nothing is kept of it.
    EXPECT_TRUE(slabs[0].block.tree.empty());
    AnswerDown(slabs, 0, BlockAnswer{}, lam);

    std::vector<Level> result(img.count());
    for (int r = 0; r < ranks; ++r) {
        Rank& s = slabs[r];
        RunContext& run = s.run;
        const uint64_t pixels = run.size;
        EXPECT_TRUE(ApplyBoundaryAnswer(run, s.ids, s.answer, first_id[r], s.capacity));
        WorkerStartFailure failure;
        EXPECT_EQ(RunFilterPhase(run, s.thdata, run.nthreads, &failure), 0);
        // Nodes of other ranks are read by the filter, never written.
        const size_t ghosts = s.answer.parent.size() - s.answer.nodes;
        for (size_t g = 0; g < ghosts; ++g)
            EXPECT_EQ(run.cnode != nullptr ? run.cnode[pixels + g].outval : run.node[pixels + g].outval, -1)
                << "ghost " << g << " rank " << r;
        const void* output = nullptr;
        if constexpr (kValues<Img>) {
            EXPECT_EQ(MapSlabRanksToValues(run, s.samples.data(), s.samples.data(), img.count()).status,
                      RankStatus::kOk);
            output = s.samples.data();
        } else {
            output = OutputLevels<Level>(run);
        }
        std::memcpy(result.data() + FirstPlane(r, ranks, img.d) * plane, output, pixels * sizeof(Level));
        FreeThreadData(s.thdata, run.nthreads);
        ReleaseValueRanks(run);
        ReleaseImageArrays(run);
        if (merged != nullptr) merged->push_back(s.merged_most);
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
    CaseSampler sample;
    for (const Case& c : Cases()) {
        for (const double lam : c.lambdas) {
            const std::vector<uint8_t> expected = ReferenceAreaOpening(c.img, lam);
            for (int ranks = 1; ranks <= std::min<int>(8, static_cast<int>(c.img.d)); ++ranks)
                for (int threads : {1, 2, 3})
                    for (int64_t step : {int64_t{0}, int64_t{1} << 33})
                        for (bool room : {true, false})
                            if (sample.Take()) {
                                ASSERT_EQ(RunRanks(c.img, ranks, threads, lam, step, room), expected)
                                    << c.name << " lambda " << lam << " ranks " << ranks << " threads " << threads
                                    << " id step " << step << (room ? "" : " without ghost room");
                            }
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
            for (int ranks = 1; ranks <= 8; ++ranks)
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
    CaseSampler sample;
    for (const WideCase& c : cases)
        for (const double lam : c.lambdas) {
            const std::vector<uint16_t> expected = ReferenceAreaOpening(c.img, lam, c.conn);
            for (int ranks = 1; ranks <= 8; ++ranks)
                for (int threads : {1, 2})
                    for (int64_t step : {int64_t{0}, int64_t{1} << 33})
                        for (bool room : {true, false})
                            if (sample.Take()) {
                                ASSERT_EQ(RunRanks(c.img, ranks, threads, lam, step, room, c.conn), expected)
                                    << c.name << " lambda " << lam << " ranks " << ranks << " threads " << threads
                                    << " id step " << step << (room ? "" : " without ghost room");
                            }
        }
}

TEST(BoundaryTree, BlocksOfTwoLevelWidthsAreNeverMerged)
{
    BoundaryBlock wide;
    wide.tree = {MaxNode{NIL, 2, -1}, MaxNode{0, 1, -1}};
    wide.level16 = {0, 40000};
    wide.first_plane = {1};
    wide.last_plane = {0};
    BoundaryBlock narrow;
    narrow.tree = {MaxNode{NIL, 1, -1}};
    narrow.level = {5};
    narrow.first_plane = {0};
    narrow.last_plane = {0};
    const BoundaryShape shape{1, 1, 4, 65536};
    JoinScratch* scratch = nullptr;
    EXPECT_FALSE(MergeBlocks(shape, &narrow, wide, &scratch));
    EXPECT_FALSE(MergeBlocks(shape, &wide, narrow, &scratch));
    EXPECT_EQ(narrow.tree.size(), 1u);
    EXPECT_EQ(wide.tree.size(), 2u);
    FreeJoinScratch(scratch);
}

TEST(BoundaryTree, EveryPlaneItsOwnRank)
{
    const TestImage img = TubeImage(6, 5, 9, 8);
    for (const double lam : {3.0, 10.0, 60.0})
        EXPECT_EQ(RunRanks(img, 9, 1, lam, int64_t{1} << 40), ReferenceAreaOpening(img, lam)) << "lambda " << lam;
}

TEST(BoundaryTree, PrunedBlocksDoNotGrowWithTheRanks)
{
    // Rank 0 merges one block a round. Pruned, each merge joins blocks of at
    // most two planes' root paths, whatever the number of ranks; kept whole,
    // the last merge would hold every rank's boundary tree.
    struct SizeCase {
        const char* name;
        TestImage img;
        int conn;
        double lambda;
    };
    const SizeCase cases[] = {
        {"random_volume", RandomImage(14, 12, 64, 256, 41), 6, 10},
        {"few_levels_26", RandomImage(12, 12, 64, 4, 42), 26, 30},
        {"blobs_volume", BlobImage(16, 16, 64, 43), 6, 100},
    };
    for (const SizeCase& c : cases) {
        std::vector<uint64_t> two, eight;
        const std::vector<uint8_t> expected = ReferenceAreaOpening(c.img, c.lambda, c.conn);
        ASSERT_EQ(RunRanks(c.img, 2, 1, c.lambda, 0, true, c.conn, &two), expected) << c.name;
        ASSERT_EQ(RunRanks(c.img, 8, 1, c.lambda, 0, true, c.conn, &eight), expected) << c.name;
        ASSERT_GT(two[0], 0u) << c.name;
        EXPECT_LE(eight[0], 2 * two[0]) << c.name << ": rank 0 merged " << eight[0] << " nodes at 8 ranks, "
                                        << two[0] << " at 2";
        for (int r = 0; r < 8; ++r) EXPECT_LE(eight[r], 2 * two[0]) << c.name << " rank " << r;
    }
}

TEST(BoundaryTree, AnswersStopAtTheFirstLargeLevelRootAndKeepTheBlocksOrder)
{
    // Planes of one pixel. The lower block: A (5, area 1) -> B (2, area 3)
    // -> C (0, area 4); the upper: D (5, area 1) -> E (1, area 2) -> F (0,
    // area 3). A and D face each other; nothing is kept after the merge.
    BoundaryBlock lower;
    lower.tree = {MaxNode{1, 1, -1}, MaxNode{2, 3, -1}, MaxNode{NIL, 4, -1}};
    lower.level = {5, 2, 0};
    lower.last_plane = {0};
    BoundaryBlock upper;
    upper.tree = {MaxNode{1, 1, -1}, MaxNode{2, 2, -1}, MaxNode{NIL, 3, -1}};
    upper.level = {5, 1, 0};
    upper.first_plane = {0};
    const BoundaryShape shape{1, 1, 6, 256};
    JoinScratch* scratch = nullptr;
    ASSERT_TRUE(MergeBlocks(shape, &lower, ThroughBytes(upper), &scratch));
    FreeJoinScratch(scratch);
    JoinRound round;
    PruneBlock(&lower, 3, 4, &round);
    EXPECT_TRUE(lower.tree.empty());
    EXPECT_EQ(round.nodes, 6u);
    EXPECT_EQ(round.kept, 0u);
    // The joined tree: A and D one node of level 5 and area 2, then B (4),
    // E (5), and C and F one root of area 7. At lambda 4 every climb stops at
    // B.
    BlockAnswer down, up;
    uint64_t working = 0;
    ASSERT_TRUE(AnswerRound(round, BlockAnswer{}, 4, &down, &up, &working));
    EXPECT_GT(working, 0u);
    // The lower block's nodes in its order; B stops, so nothing beyond it
    // but C's own same-level node, where C is not the root.
    ASSERT_EQ(down.nodes, 3u);
    const auto level_of = [](const BlockAnswer& a, int32_t k, const std::vector<uint8_t>& own) {
        return static_cast<uint32_t>(k) < a.nodes ? own[k] : a.extra_level[k - a.nodes];
    };
    const std::vector<uint8_t> down_levels{5, 2, 0}, up_levels{5, 1, 0};
    EXPECT_EQ(down.parent[1], -1);
    EXPECT_EQ(down.area[1], 4u);
    for (size_t k = 0; k < down.parent.size(); ++k)
        EXPECT_NE(level_of(down, static_cast<int32_t>(k), down_levels), 1u) << "E travels to the lower block";
    // A is the level root of A and D, or points at D's.
    if (down.parent[0] == 1) {
        EXPECT_EQ(down.area[0], 2u);
    } else {
        ASSERT_GE(down.parent[0], 3);
        EXPECT_EQ(level_of(down, down.parent[0], down_levels), 5u);
    }
    // The upper block: D reaches B through A, or is A's level root; E (area
    // 5) and F stop or end.
    ASSERT_EQ(up.nodes, 3u);
    EXPECT_EQ(up.parent[1], -1);
    EXPECT_EQ(up.area[1], 5u);
    int32_t d = 0;
    for (int steps = 0; steps < 3 && !(level_of(up, d, up_levels) == 2); ++steps) {
        ASSERT_GE(up.parent[d], 0) << "D's climb ends before B";
        d = up.parent[d];
    }
    EXPECT_EQ(level_of(up, d, up_levels), 2u);
    EXPECT_EQ(up.parent[d], -1);
    EXPECT_EQ(up.area[d], 4u);
    // An answer from above that does not fit the round is refused.
    BlockAnswer stray;
    stray.nodes = 1;
    stray.parent = {-1};
    stray.area = {1};
    EXPECT_FALSE(AnswerRound(round, stray, 4, &down, &up, &working));
}

TEST(BoundaryTree, ExtractedTreeHoldsBoundaryRootsAndAncestors)
{
    // Two planes of 3 x 1: plane 0 is 1 5 3, plane 1 is 2 4 0.
    const TestImage img{3, 1, 2, {1, 5, 3, 2, 4, 0}};
    RunContext run;
    SetImageShape(run, 3, 1, 2);
    run.nthreads = 1;
    run.lambda = 100;  // above the slab's pixels: every path goes to the root
    LoadLevels(run, img, 0, run.size);
    ASSERT_EQ(AllocateImageArrays(run, run.size, NodeRecords::kMax), ArrayFailure::kNone);
    ThreadData* thdata = MakeThreadData(run, 1, nullptr);
    WorkerStartFailure failure;
    ASSERT_EQ(RunLocalPhase(run, thdata, 1, &failure), 0);
    BoundaryBlock block;
    std::vector<int64_t> id;
    ASSERT_TRUE(ExtractBoundaryTree(run, 1000, true, true, &block, &id));
    // Every pixel is on a boundary plane, and every grey level is its own
    // node: six nodes, each id offset by 1000, parents inside the block.
    ASSERT_EQ(id.size(), 6u);
    ASSERT_EQ(block.tree.size(), 6u);
    uint64_t root_area = 0;
    for (size_t k = 0; k < id.size(); ++k) {
        EXPECT_GE(id[k], 1000);
        EXPECT_LT(id[k], 1006);
        EXPECT_EQ(block.level[k], img.px[id[k] - 1000]);
        if (block.tree[k].parent == NIL)
            root_area = block.tree[k].area;
        else
            EXPECT_LT(block.level[block.tree[k].parent], block.level[k]);
    }
    EXPECT_EQ(root_area, 6u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(id[block.first_plane[i]], 1000 + i);
        EXPECT_EQ(id[block.last_plane[i]], 1003 + i);
    }
    // Only the first plane's paths: each pixel's level root, then the
    // ancestors that it is the first to reach (1 -> 0; 5 -> 4 -> 3 -> 2).
    ASSERT_TRUE(ExtractBoundaryTree(run, 1000, true, false, &block, &id));
    EXPECT_TRUE(block.last_plane.empty());
    EXPECT_EQ(block.first_plane.size(), 3u);
    EXPECT_EQ(id, (std::vector<int64_t>{1000, 1005, 1001, 1004, 1002, 1003}));
    // Only the last plane's: the pixel of level 5, which lies in the first
    // plane alone, is left out (2 -> 1 -> 0; 4 -> 3).
    ASSERT_TRUE(ExtractBoundaryTree(run, 1000, false, true, &block, &id));
    EXPECT_TRUE(block.first_plane.empty());
    EXPECT_EQ(block.last_plane.size(), 3u);
    EXPECT_EQ(id, (std::vector<int64_t>{1003, 1000, 1005, 1004, 1002}));
    // At lambda 3 each path ends at its first level root of 3 pixels or
    // more, where every climb stops: the level-1 node (5 pixels) at once,
    // the level-5 pixel's path at 3 (5 -> 4 -> 3); those two become roots.
    run.lambda = 3;
    ASSERT_TRUE(ExtractBoundaryTree(run, 1000, true, false, &block, &id));
    EXPECT_EQ(id, (std::vector<int64_t>{1000, 1001, 1004, 1002}));
    ASSERT_EQ(block.tree.size(), 4u);
    EXPECT_EQ(block.tree[0].parent, NIL);
    EXPECT_EQ(block.tree[1].parent, 2);
    EXPECT_EQ(block.tree[2].parent, 3);
    EXPECT_EQ(block.tree[3].parent, NIL);
    run.lambda = 100;
    // Neither plane: nothing.
    ASSERT_TRUE(ExtractBoundaryTree(run, 1000, false, false, &block, &id));
    EXPECT_TRUE(block.tree.empty());
    EXPECT_TRUE(id.empty());
    FreeThreadData(thdata, 1);
    ReleaseImageArrays(run);
}

template <typename V>
void ExpectValueRanks(const char* name, const ValueImage<V>& img, int conn, const std::vector<double>& lambdas,
                      int most_ranks = 6)
{
    CaseSampler sample;
    for (const bool closing : {false, true})
        for (const double lam : lambdas) {
            const std::string where = std::string(name) + (closing ? " closing" : "") + " lambda " + std::to_string(lam);
            const std::vector<V> expected = ReferenceValueFilter(img, lam, conn, closing);
            const ValueRun<V> threaded = RunValueEngine(img, 2, lam, conn, closing);
            ASSERT_EQ(threaded.status, RankStatus::kOk) << where;
            ASSERT_TRUE(threaded.out == expected) << where;
            for (int ranks = 1; ranks <= std::min<int>(most_ranks, static_cast<int>(img.d)); ++ranks)
                for (int threads : {1, 2})
                    // Ids past 2^32 with the ghosts' arrays grown, and small
                    // ids with the room kept for them.
                    for (const auto& [step, room] : {std::pair{int64_t{0}, true}, std::pair{int64_t{1} << 33, false}}) {
                        if (!sample.Take()) continue;
                        const std::vector<V> got = RunRanks(img, ranks, threads, lam, step, room, conn, nullptr, closing);
                        // Bit for bit: a kept pixel keeps its own zero.
                        ASSERT_EQ(std::memcmp(got.data(), threaded.out.data(), got.size() * sizeof(V)), 0)
                            << where << " ranks " << ranks << " threads " << threads << " id step " << step
                            << (room ? "" : " without ghost room");
                    }
        }
}

TEST(BoundaryTree, ValuesOfEveryKindCarryTheirKeysAcrossRanks)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float fmax = std::numeric_limits<float>::max();
    ExpectValueRanks("float32_noise_volume",
                     NoiseValues<float>(7, 6, 11, 1, {inf, -inf, -0.0f, 0.0f, -0.0f, fmax, -fmax, 1e-42f}), 6,
                     {2, 5, 40});
    ExpectValueRanks("float32_noise_26", NoiseValues<float>(6, 5, 9, 2, {inf, -0.0f, -inf}), 26, {3, 30});
    // Both zeros in components that cross the ranks: a pixel left as it was
    // keeps its own zero, whichever rank holds its component's level root.
    ExpectValueRanks("float32_few_zeros", FewValues<float>(6, 5, 12, 8, {-0.0f, 2.5f, 1.0f, -inf, 0.0f, 3.0f, 4.0f, 5.0f}),
                     6, {4, 8, 16});
    ExpectValueRanks("int32_few_extremes", FewValues<int32_t>(8, 7, 10, 3, {INT32_MIN, -1, 0, INT32_MAX}), 18,
                     {3, 25, 300});
    ExpectValueRanks("uint32_noise", NoiseValues<uint32_t>(9, 1, 17, 4, {0, UINT32_MAX, UINT32_MAX}), 8, {2, 7});
    ExpectValueRanks("uint64_noise", NoiseValues<uint64_t>(6, 5, 8, 5, {0, UINT64_MAX, uint64_t{1} << 63}), 6,
                     {2, 9});
    ExpectValueRanks("int64_few_extremes", FewValues<int64_t>(7, 5, 9, 6, {INT64_MIN, 0, 1, INT64_MAX}), 26, {4, 40});
    ExpectValueRanks("float64_rows", NoiseValues<double>(13, 1, 15, 7, {-0.0, std::numeric_limits<double>::infinity()}),
                     4, {2, 6, 500});
}

TEST(BoundaryTree, ValueLinesThatCrossRanksOnlyDiagonallyAreOneStructure)
{
    struct LineCase {
        const char* name;
        ValueImage<double> img;
        int conn;
    };
    const LineCase cases[] = {
        {"rows_diagonal_8", Valued<double>(DiagonalImage(9, 1, 16, false, 51), 1), 8},
        {"edge_diagonal_18", Valued<double>(DiagonalImage(6, 5, 14, false, 52), 2), 18},
        {"corner_diagonal_26", Valued<double>(DiagonalImage(5, 5, 13, true, 53), 3), 26},
    };
    for (const LineCase& c : cases) {
        // lambda 9: a line's pixels are single structures under 4 or 6, one
        // long one under the larger connectivity.
        const int plain = c.img.h == 1 ? 4 : 6;
        EXPECT_FALSE(ReferenceValueFilter(c.img, 9, c.conn, false) == ReferenceValueFilter(c.img, 9, plain, false))
            << c.name;
        ExpectValueRanks(c.name, c.img, c.conn, {3, 9}, 8);
    }
}

}  // namespace
