// Boundary trees: the part of a slab's max-tree that another process needs to
// join its slab to its neighbours', their merge and pruning, and the final
// answers that travel back down the merge tree and let each process filter
// its own slab past its borders.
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
// block of consecutive slabs after merges. Node k has the grey level
// level[k] (level16[k] in a run of 16-bit levels: exactly one of the two is
// filled, the one of the run), and in tree[k] its area and parent (an index
// into this block, or NIL). tree and the levels have the layout of a run's
// node and gval (gval16), so that the merge runs the engine's own levroot
// and Connect on them as a TreeView (engine/merge.h).
//
// first_plane and last_plane map each pixel of the block's first and last
// plane (size2D entries each) to its node, but only for a plane that a later
// merge joins: a block whose first plane is the image's first plane has no
// first_plane map, one that ends at the image's last plane no last_plane
// map. Nodes carry no pixel index: a block's nodes are known to its sender
// by their order, and the answers come back in that order.
//
// In a run of ranked values (engine/value_ranks.h) the processes' ranks do
// not compare, their values do: node k then carries instead key[k], the
// order-preserving key of its value (key_bytes 4 or 8, its width), and
// level32[k], the rank of that key among the block's keys, which the joins
// compare and MergeBlocks renews.
struct BoundaryBlock {
    std::vector<MaxNode> tree;
    std::vector<uint8_t> level;
    std::vector<uint16_t> level16;
    std::vector<int32_t> first_plane;
    std::vector<int32_t> last_plane;
    std::vector<uint64_t> key;
    std::vector<uint32_t> level32;
    uint8_t key_bytes = 0;
};

// The boundary tree of run's slab after its local phase (flood and thread
// merges): the level roots of the pixels of its first plane (when
// first_needed) and of its last plane (when last_needed) and their
// ancestors, each path up to its first level root whose area reaches
// run.lambda (a top, which the block holds as a root), with the maps of
// those planes only. ids[k] is the global pixel
// index of node k's level root: offset plus its index in the slab. The run
// holds MaxNode records (node), or is a run of ranked values (gval32,
// cnode), whose block carries keys. Returns false when the tree would exceed
// 2^31 nodes.
bool ExtractBoundaryTree(const RunContext& run, int64_t offset, bool first_needed, bool last_needed,
                         BoundaryBlock* block, std::vector<int64_t>* ids);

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
// lower then holds its own nodes followed by upper's, in their order, and
// upper's last-plane map as its own. With 16-bit levels the pairs are joined
// at once in the working memory *scratch (made at the first such join, kept
// for the next; FreeJoinScratch frees it); blocks of keys likewise, on the
// ranks of the merged block's keys. Returns false, leaving lower as
// it was, when the merged block would exceed 2^31 nodes, the blocks hold
// levels of different widths, or the facing planes' maps are missing or not
// of a plane's size.
bool MergeBlocks(const BoundaryShape& shape, BoundaryBlock* lower, const BoundaryBlock& upper, JoinScratch** scratch);

// What a merge's leader keeps for the answers of one merged block after
// pruning it: for each node of the merged block, in its order, whether it
// was kept (and its index in the pruned block) or pruned (with its final
// parent in the merged block and its final area), and its level. The first
// lower nodes came from the lower block, the others from the upper one.
// The nodes travel as varints in bytes, a few bytes each (see
// engine/boundary_tree.cpp).
struct JoinRound {
    uint32_t lower = 0;  // nodes of the lower block
    uint32_t nodes = 0;  // nodes of the merged block
    uint32_t kept = 0;   // nodes of the pruned block
    bool wide = false;   // 16-bit levels
    uint8_t key_bytes = 0;  // keys of this width instead of levels
    std::vector<unsigned char> bytes;
};

// Prunes a merged block to what later merges need: the level roots on the
// root paths of the pixels of its mapped outer planes, each path up to its
// first level root of at least lambda pixels (a top, whose parent in the
// pruned block is none unless another path keeps it). The other nodes'
// states go into *round, with the index of every kept node: below the
// tops, their components lie inside the block, away from the planes that
// later merges join, so that their areas and parents are final now; above
// a top, their areas reach lambda already, which is all that a climb of the
// filter reads of them (see engine/boundary_tree.cpp). The parents of the
// merged block are made level roots first. The kept nodes are numbered in
// the order in which the planes' pixels reach them, parents of the pruned
// block being indices into it. lower_nodes counts the nodes that came from
// the lower block.
void PruneBlock(BoundaryBlock* block, uint32_t lower_nodes, double lambda, JoinRound* round);

// The final state of the nodes of a block, as its merger answers them.
// Entry k < nodes is node k of the block, in the block's order; the entries
// from nodes on are nodes of other blocks that these reach, each with its
// level in extra_level (extra_level16 in a run of 16-bit levels) at k -
// nodes. parent[k] is an entry of the answer, or -1: the root, or a level
// root whose area reaches lambda, at which every climb of the filter stops
// (what lies beyond it never changes an output, and is left out). area[k]
// is the final area.
// In a run of ranked values the extra entries carry keys (extra_key, of
// key_bytes each) instead of levels.
struct BlockAnswer {
    uint32_t nodes = 0;
    bool wide = false;
    std::vector<int32_t> parent;
    std::vector<uint64_t> area;
    std::vector<uint8_t> extra_level;
    std::vector<uint16_t> extra_level16;
    std::vector<uint64_t> extra_key;
    uint8_t key_bytes = 0;
};

// The answers of a round's two blocks, from the answer for its pruned block
// (above: for the last merge, whose pruned block keeps nothing, an empty
// answer) and what the round kept: *lower for the lower block's nodes and
// *upper for the upper's, each with the nodes they reach up to the first
// level root whose area is at least lambda. *working is set to the bytes
// the answers took while they were made. Returns false when above does not
// answer the round's pruned block (another count of nodes, another level
// width, a parent out of range).
bool AnswerRound(const JoinRound& round, const BlockAnswer& above, double lambda, BlockAnswer* lower,
                 BlockAnswer* upper, uint64_t* working);

// Applies an answer for the boundary tree that ExtractBoundaryTree gave with
// ids to run's slab, whose pixel p has global index offset + p: its own
// nodes get their final parent and area, and the other entries are appended
// after the slab's size pixels as ghost nodes (a ghost's gval, or gval16, is
// its level, its outval -1), so that the area filter can climb out of the
// slab. run.node and the run's levels have room for capacity entries; they
// grow only when the ghosts need more. In a run of ranked values a ghost's
// level is the rank of its key where the slab holds that value, and
// otherwise a rank after the slab's own (one for each such value), whose key
// is appended to the run's table of values; areas are held up to
// MAX_COMPACT_INDEX (engine/index_width.h), the most a compact node takes. Returns false, leaving the arrays'
// contents as they were, when the answer is not one for ids or there is no
// memory for the ghosts.
bool ApplyBoundaryAnswer(RunContext& run, const std::vector<int64_t>& ids, const BlockAnswer& answer, int64_t offset,
                         uint64_t capacity);

// The room for ghosts to allocate after a slab's pixels in node and the
// levels, so that applying the answer seldom needs to grow them: as many as
// the pixels of two of run's planes. Untouched room costs address space
// only.
uint64_t GhostRoom(const RunContext& run);

// The bytes that each record holds (its arrays' capacities), for the
// memory figures of a run.
uint64_t HeldBytes(const BoundaryBlock& block);
uint64_t HeldBytes(const JoinRound& round);
uint64_t HeldBytes(const BlockAnswer& answer);
