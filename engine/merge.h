// Joining the max-trees of two adjacent groups of slabs along their boundary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/hqueue.h"
#include "engine/levels.h"
#include "engine/neighbourhood.h"
#include "engine/run_context.h"

// The merges' working memory of one thread: made by the first join at once
// that needs it, through the scratch pointer the join is handed, and kept
// for the next. FreeJoinScratch accepts null.
void FreeJoinScratch(JoinScratch* scratch);

// Level root of x in run's tree (NIL for NIL); compresses the chain it
// walked.
int64_t levroot(const RunContext& run, int64_t x);
// Merges the root paths of neighbouring pixels x and y, keeping areas exact.
void Connect(const RunContext& run, int64_t x, int64_t y);
// The same for every pair of pixels (ends[2k], ends[2k + 1]), k < pairs, as if
// Connect ran on each in turn. With 16-bit levels the pairs are joined all at
// once, much faster where the root paths are long.
void ConnectPairs(const RunContext& run, const int64_t* ends, size_t pairs, JoinScratch** scratch);
// Joins the group led by thread self with the group starting at slab self + i:
// every pair of pixels of the two boundary planes that are neighbours under
// the run's connectivity ends up joined.
void Fuse(const RunContext& run, int32_t self, int32_t i, JoinScratch** scratch);

// A max-tree held outside a run's arrays, such as a boundary block of
// areaopen-mpi: size nodes (fewer than 2^31) with their levels in gval,
// gval16 or gval32 (exactly one is set), of a run of nlevels levels (32-bit
// levels need no count).
struct TreeView {
    MaxNode* node;
    const uint8_t* gval;
    const uint16_t* gval16;
    uint64_t size;
    int32_t nlevels;
    const uint32_t* gval32 = nullptr;
};

// levroot, Connect and ConnectPairs on such a tree.
int64_t levroot(const TreeView& tree, int64_t x);
void Connect(const TreeView& tree, int64_t x, int64_t y);
void ConnectPairs(const TreeView& tree, const int64_t* ends, size_t pairs, JoinScratch** scratch);

// The pairs across a boundary that are not straight across: a in the upper
// plane, b in the lower plane one in-plane step (dx, dy) away, with
// |dx| + |dy| below kReach (2: edges, 3: edges and corners). upper(at) and
// lower(at) give the nodes of in-plane position at in the upper and lower
// planes of width x height positions. a and b are already joined at the
// smaller of their levels, c, when the pixel above b or the pixel below a
// reaches c: a and the pixel above b are in-plane neighbours of one group,
// that pixel and b a straight pair, and likewise the other way round. Only
// the other pairs, contacts through the edge or the corner alone, are
// handed to join(a, b).
template <int kReach, typename T, typename Upper, typename LowerPlane, typename Join>
void JoinDiagonalPairs(const T* level, uint64_t width, uint64_t height, Upper upper, LowerPlane lower, Join join)
{
    constexpr int kCount = InPlaneStepsWithin(kReach);
    const int64_t w = static_cast<int64_t>(width);
    for (uint64_t y = 0; y < height; ++y) {
        for (uint64_t x = 0; x < width; ++x) {
            const int64_t at = static_cast<int64_t>(y * width + x);
            const int64_t a = upper(at);
            const int64_t below_a = lower(at);
            const T la = level[a];
            // Nothing of the lower plane joins a at a level above the pixel
            // below it unless a itself is brighter than that pixel.
            if (level[below_a] >= la) continue;
            for (int k = 0; k < kCount; ++k) {
                const Offset st = InPlaneStep(k);
                if (st.dx > 0 && x + 1 >= width) continue;
                if (st.dx < 0 && x == 0) continue;
                if (st.dy > 0 && y + 1 >= height) continue;
                if (st.dy < 0 && y == 0) continue;
                const int64_t j = at + st.dx + st.dy * w;
                const int64_t b = lower(j);
                const T c = level[b] < la ? level[b] : la;
                if (level[upper(j)] >= c || level[below_a] >= c) continue;
                join(a, b);
            }
        }
    }
}

// Every pair of neighbours across a boundary that the skip rules keep,
// handed to join(a, b), a in the upper plane and b in the lower one; upper
// and lower as for JoinDiagonalPairs, nodes the run's node records, reach
// the reach of the run's connectivity.
//
// First the pairs straight across. A pair is skipped when its smaller level
// does not rise above the pair before it in the row: the two upper pixels
// are joined up to that level within the upper plane, the two lower ones
// within the lower one, and the pair before joins the two planes. With
// kRowAbove, a pair is also skipped when its smaller level does not rise
// above the pair in the row before, by the same argument across the rows.
// Then, under a reach of 2 or 3, the pairs one in-plane step apart.
template <bool kRowAbove, typename T, typename N, typename Upper, typename LowerPlane, typename Join>
void ForEachPairAcross(const T* level, const N* nodes, uint64_t width, uint64_t height, int reach, Upper upper,
                       LowerPlane lower, Join join)
{
    constexpr uint64_t ahead = 8;
    const auto lower_of = [](T a, T b) { return a < b ? a : b; };
    for (uint64_t row = 0; row < height; ++row) {
        const int64_t start = static_cast<int64_t>(row * width);
        T prev = 0;
        for (uint64_t col = 0; col < width; ++col) {
            const int64_t at = start + static_cast<int64_t>(col);
            // A join starts by climbing from both pixels to their level
            // roots' parents, which lie anywhere in the two groups: ask for
            // those records a few columns ahead.
            if (col + ahead < width) {
                const int64_t px = nodes[upper(at + static_cast<int64_t>(ahead))].parent;
                const int64_t py = nodes[lower(at + static_cast<int64_t>(ahead))].parent;
                if (px != NIL) __builtin_prefetch(&nodes[px]);
                if (py != NIL) __builtin_prefetch(&nodes[py]);
            }
            const int64_t x = upper(at);
            const int64_t y = lower(at);
            const T cur = lower_of(level[x], level[y]);
            const bool joined_above = kRowAbove && row > 0 &&
                                      cur <= lower_of(level[upper(at - static_cast<int64_t>(width))],
                                                      level[lower(at - static_cast<int64_t>(width))]);
            if (col == 0 || (cur > prev && !joined_above)) join(x, y);
            prev = cur;
        }
    }
    if (reach >= 3)
        JoinDiagonalPairs<3>(level, width, height, upper, lower, join);
    else if (reach == 2)
        JoinDiagonalPairs<2>(level, width, height, upper, lower, join);
}
