// Boundary trees: the part of a slab's max-tree that another process needs to
// join its slab to its neighbours', their merge, and the final answers that
// let each process filter its own slab past its borders.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/merge.h"
#include "engine/run_context.h"

// The most nodes a block holds: its indices are 32-bit.
constexpr size_t kMaxBlockNodes = INT32_MAX;

// A set of max-tree nodes held by one process: nodes of its own slab, or of a
// block of consecutive slabs after merges. Node k has the global pixel index
// id[k] of its level root, the grey level level[k] (level16[k] in a run of
// 16-bit levels: exactly one of the two is filled, the one of the run), and
// in tree[k] its area and parent (an index into this block, or NIL). tree
// and the levels have the layout of a run's node and gval (gval16), so that
// the merge runs the engine's own levroot and Connect on them as a TreeView
// (engine/merge.h).
struct BoundaryBlock {
    std::vector<int64_t> id;
    std::vector<MaxNode> tree;
    std::vector<uint8_t> level;
    std::vector<uint16_t> level16;
    // For each pixel of the block's first and of its last plane (size2D
    // entries each), the index of its node in this block. Empty in answers.
    std::vector<int32_t> first_plane;
    std::vector<int32_t> last_plane;
};

// The boundary tree of run's slab after its local phase (flood and thread
// merges): the level roots of the pixels of its first and last plane and all
// their ancestors, numbered globally by adding offset to the local pixel
// index. The run holds MaxNode records (node). Returns false when the tree
// would exceed 2^31 nodes.
bool ExtractBoundaryTree(const RunContext& run, int64_t offset, BoundaryBlock* block);

// What joining two blocks needs of the image: the size of a plane, the
// connectivity and the levels of the run.
struct BoundaryShape {
    uint64_t width = 0, height = 0;
    int32_t connectivity = 4;
    int32_t nlevels = 256;
};

// The shape of run's planes, its connectivity and its levels.
BoundaryShape BoundaryShapeOf(const RunContext& run);

// Joins upper, the block of the slabs that follow lower's, into lower along
// the planes where they touch (lower's last, upper's first), with levroot and
// Connect over the two blocks' nodes: the pairs straight across with the
// pair-skipping rule of Fuse and, under connectivity 8, 18 or 26, the
// diagonal pairs that Fuse joins. Both blocks hold the levels of the run.
// lower keeps every node of both and the maps of its new outer planes. With
// 16-bit levels the pairs are joined at once in the working memory *scratch
// (made at the first such join, kept for the next; FreeJoinScratch frees
// it). Returns false when the merged block would exceed 2^31 nodes or the
// blocks hold levels of different widths.
bool MergeBlocks(const BoundaryShape& shape, BoundaryBlock* lower, const BoundaryBlock& upper, JoinScratch** scratch);

// Points every parent of a merged block at the level root of its own level,
// so that the chains the answers carry are as short as the tree allows.
void CanonicaliseParents(BoundaryBlock* block);

// Indices of the block's nodes grouped by the process that owns them: owner
// r holds the ids from first_id[r] up to, not including, end_id[r].
std::vector<std::vector<int32_t>> NodesByOwner(const BoundaryBlock& block, const std::vector<int64_t>& first_id,
                                               const std::vector<int64_t>& end_id);

// The answer for one owner: its nodes own of the merged block, then every
// other node that they reach through parents, with their final area, level
// and parent (an index into the answer). position must hold block.id.size()
// entries of -1; it is left so.
void AnswerNodes(const BoundaryBlock& merged, const std::vector<int32_t>& own, std::vector<int32_t>* position,
                 BoundaryBlock* answer);

// Applies an answer to run's slab, whose pixel p has global index offset +
// p: its own nodes get their final parent and area, and the others are
// appended after the slab's size pixels as ghost nodes (a ghost's gval, or
// gval16, is its level, its outval -1), so that the area filter can climb
// out of the slab. run.node and the run's levels have room for capacity
// entries; they grow only when the ghosts need more. Returns false, leaving
// the arrays' contents as they were, when there is no memory for the
// ghosts.
bool ApplyBoundaryAnswer(RunContext& run, const BoundaryBlock& answer, int64_t offset, uint64_t capacity);

// The room for ghosts to allocate after a slab's pixels in node and the
// levels, so that applying the answer seldom needs to grow them: as many as
// the pixels of two of run's planes. Untouched room costs address space
// only.
uint64_t GhostRoom(const RunContext& run);
