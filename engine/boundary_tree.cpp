// Boundary trees for filtering an image split over processes that share no
// memory. The scheme follows the distributed max-tree of Kazemier, Ouzounis
// and Wilkinson (ISMM 2017) and the distributed component trees of Götz,
// Cavallaro, Géraud, Book and Riedel (IEEE TPDS 2018): each process floods
// its own slab, extracts the boundary tree of its slab (the nodes of the
// pixels of its first and last plane with all their ancestors), and the
// boundary trees are merged pairwise, in the order in which the threads of
// one process merge their slabs, with the same levroot and Connect; then each
// process learns the final parent and area of its boundary nodes and the
// remote ancestors it may climb to, and filters its own slab. It differs from
// both papers in two points:
// - the leader of a merged block keeps every node it received, rather than
//   pruning the merged tree to the nodes of the block's outer boundaries, so
//   the last leader ends with every boundary node of the image;
// - the final answers are computed by that last leader and sent back to each
//   process, rather than propagated back down the merge tree.
//
// Within a block, parents are indices into the block, not global pixel
// indices: a block is always sent whole, so the receiver appends it and
// shifts its indices, and no global-index look-up is needed while merging.
#include "engine/boundary_tree.h"

#include <cstdlib>
#include <unordered_map>

#include "common/alloc.h"
#include "engine/levels.h"
#include "engine/merge.h"
#include "engine/neighbourhood.h"

namespace {

// A block's tree and levels as the engine's levroot and Connect take them.
// The block's own levels say which of gval and gval16 is the run's.
TreeView ViewOf(BoundaryBlock* block, int32_t nlevels)
{
    const bool wide = !block->level16.empty();
    return TreeView{block->tree.data(), wide ? nullptr : block->level.data(), wide ? block->level16.data() : nullptr,
                    block->tree.size(), nlevels};
}

// The boundary scan of Fuse over the facing planes of two blocks in one
// block's arrays: pixel i of the upper plane has node shift + up[i], pixel i
// of the lower plane node down[i]; the same pairs, skipped by the same rules
// within each row, as Fuse takes.
template <typename T, typename Join>
void ForEachFacingPair(const BoundaryShape& shape, const T* level, const MaxNode* nodes, const int32_t* up,
                       int64_t shift, const int32_t* down, Join join)
{
    const auto upper = [shift, up](int64_t at) { return shift + up[at]; };
    const auto lower = [down](int64_t at) { return static_cast<int64_t>(down[at]); };
    ForEachPairAcross<false>(level, nodes, shape.width, shape.height, NeighbourReach(shape.connectivity), upper, lower,
                             join);
}

// With 16-bit levels the pairs are gathered and joined at once.
template <typename T>
void JoinFacingPlanes(const BoundaryShape& shape, const TreeView& tree, const T* level, const int32_t* up,
                      int64_t shift, const int32_t* down, JoinScratch** scratch)
{
    if constexpr (sizeof(T) == 1) {
        ForEachFacingPair(shape, level, tree.node, up, shift, down,
                          [&tree](int64_t a, int64_t b) { Connect(tree, a, b); });
    } else {
        std::vector<int64_t> ends;
        ForEachFacingPair(shape, level, tree.node, up, shift, down, [&ends](int64_t a, int64_t b) {
            ends.push_back(a);
            ends.push_back(b);
        });
        ConnectPairs(tree, ends.data(), ends.size() / 2, scratch);
    }
}

}  // namespace

bool ExtractBoundaryTree(const RunContext& run, int64_t offset, BoundaryBlock* block)
{
    *block = BoundaryBlock{};
    std::unordered_map<int64_t, int32_t> index;  // local level root -> node of the block
    index.reserve(2 * run.size2D);
    std::vector<int64_t> chain;
    bool fits = true;
    const bool wide = WideLevels(run);
    const MaxNode* const node = run.node;

    // The block node of pixel p's level root, adding it and every ancestor
    // not yet in the block.
    auto node_of = [&](int64_t p) -> int32_t {
        int64_t r = levroot(run, p);
        const auto found = index.find(r);
        if (found != index.end()) return found->second;
        chain.clear();
        int64_t above = NIL;
        for (;;) {
            chain.push_back(r);
            if (node[r].parent == NIL) break;
            r = levroot(run, node[r].parent);
            const auto known = index.find(r);
            if (known != index.end()) {
                above = known->second;
                break;
            }
        }
        const size_t first = block->id.size();
        if (first + chain.size() > kMaxBlockNodes) {
            fits = false;
            return 0;
        }
        for (size_t k = 0; k < chain.size(); ++k) {
            const int64_t c = chain[k];
            index.emplace(c, static_cast<int32_t>(first + k));
            block->id.push_back(c + offset);
            const int64_t parent = k + 1 < chain.size() ? static_cast<int64_t>(first + k + 1) : above;
            block->tree.push_back(MaxNode{parent, node[c].area, -1});
            if (wide)
                block->level16.push_back(run.gval16[c]);
            else
                block->level.push_back(run.gval[c]);
        }
        return static_cast<int32_t>(first);
    };

    const int64_t plane = static_cast<int64_t>(run.size2D);
    const int64_t last = static_cast<int64_t>(run.size) - plane;
    block->first_plane.resize(run.size2D);
    for (int64_t i = 0; i < plane && fits; ++i) block->first_plane[i] = node_of(i);
    if (last == 0) {
        block->last_plane = block->first_plane;
    } else {
        block->last_plane.resize(run.size2D);
        for (int64_t i = 0; i < plane && fits; ++i) block->last_plane[i] = node_of(last + i);
    }
    return fits;
}

BoundaryShape BoundaryShapeOf(const RunContext& run)
{
    return BoundaryShape{run.width, run.height, run.connectivity, run.nlevels};
}

bool MergeBlocks(const BoundaryShape& shape, BoundaryBlock* lower, const BoundaryBlock& upper, JoinScratch** scratch)
{
    const size_t base = lower->id.size();
    if (base + upper.id.size() > kMaxBlockNodes) return false;
    if (lower->level16.empty() != upper.level16.empty() || lower->level.empty() != upper.level.empty()) return false;
    lower->id.insert(lower->id.end(), upper.id.begin(), upper.id.end());
    lower->level.insert(lower->level.end(), upper.level.begin(), upper.level.end());
    lower->level16.insert(lower->level16.end(), upper.level16.begin(), upper.level16.end());
    lower->tree.reserve(base + upper.tree.size());
    const int64_t shift = static_cast<int64_t>(base);
    for (const MaxNode& n : upper.tree)
        lower->tree.push_back(MaxNode{n.parent == NIL ? NIL : n.parent + shift, n.area, -1});

    const TreeView tree = ViewOf(lower, shape.nlevels);
    if (tree.gval16 != nullptr)
        JoinFacingPlanes(shape, tree, tree.gval16, upper.first_plane.data(), shift, lower->last_plane.data(), scratch);
    else
        JoinFacingPlanes(shape, tree, tree.gval, upper.first_plane.data(), shift, lower->last_plane.data(), scratch);

    lower->last_plane.resize(upper.last_plane.size());
    for (size_t k = 0; k < upper.last_plane.size(); ++k)
        lower->last_plane[k] = upper.last_plane[k] + static_cast<int32_t>(base);
    return true;
}

void CanonicaliseParents(BoundaryBlock* block)
{
    // levroot reads no level count.
    const TreeView tree = ViewOf(block, 0);
    const size_t n = block->tree.size();
    for (size_t k = 0; k < n; ++k)
        if (tree.node[k].parent != NIL) tree.node[k].parent = levroot(tree, tree.node[k].parent);
}

std::vector<std::vector<int32_t>> NodesByOwner(const BoundaryBlock& block, const std::vector<int64_t>& first_id,
                                               const std::vector<int64_t>& end_id)
{
    std::vector<std::vector<int32_t>> owned(first_id.size());
    for (size_t k = 0; k < block.id.size(); ++k) {
        const int64_t id = block.id[k];
        // The last owner whose range starts at or before id.
        size_t lo = 0, hi = first_id.size();
        while (hi - lo > 1) {
            const size_t mid = (lo + hi) / 2;
            if (first_id[mid] <= id)
                lo = mid;
            else
                hi = mid;
        }
        if (id >= first_id[lo] && id < end_id[lo]) owned[lo].push_back(static_cast<int32_t>(k));
    }
    return owned;
}

void AnswerNodes(const BoundaryBlock& merged, const std::vector<int32_t>& own, std::vector<int32_t>* position,
                 BoundaryBlock* answer)
{
    std::vector<int32_t> members;
    members.reserve(own.size());
    int32_t* pos = position->data();
    for (const int32_t k : own) {
        if (pos[k] != -1) continue;
        pos[k] = static_cast<int32_t>(members.size());
        members.push_back(k);
    }
    // Every parent of a member is a member: own nodes first, then the nodes
    // of other owners in the order in which the climbs reach them.
    for (size_t m = 0; m < members.size(); ++m) {
        const int64_t p = merged.tree[members[m]].parent;
        if (p == NIL || pos[p] != -1) continue;
        pos[p] = static_cast<int32_t>(members.size());
        members.push_back(static_cast<int32_t>(p));
    }

    *answer = BoundaryBlock{};
    const bool wide = !merged.level16.empty();
    answer->id.resize(members.size());
    if (wide)
        answer->level16.resize(members.size());
    else
        answer->level.resize(members.size());
    answer->tree.resize(members.size());
    for (size_t m = 0; m < members.size(); ++m) {
        const int32_t k = members[m];
        const int64_t p = merged.tree[k].parent;
        answer->id[m] = merged.id[k];
        if (wide)
            answer->level16[m] = merged.level16[k];
        else
            answer->level[m] = merged.level[k];
        answer->tree[m] = MaxNode{p == NIL ? NIL : pos[p], merged.tree[k].area, -1};
    }
    for (const int32_t k : members) pos[k] = -1;
}

uint64_t GhostRoom(const RunContext& run) { return 2 * run.size2D; }

bool ApplyBoundaryAnswer(RunContext& run, const BoundaryBlock& answer, int64_t offset, uint64_t capacity)
{
    const int64_t pixels = static_cast<int64_t>(run.size);
    const size_t n = answer.id.size();
    const bool wide = WideLevels(run);
    if ((wide ? answer.level16.size() : answer.level.size()) != n) return false;
    std::vector<int64_t> local(n);
    int64_t ghosts = 0;
    for (size_t m = 0; m < n; ++m) {
        const int64_t p = answer.id[m] - offset;
        local[m] = p >= 0 && p < pixels ? p : pixels + ghosts++;
    }
    // Growing the node table moves it when its pages are huge ones, which
    // costs as much as copying it: hence the room allocated with it.
    if (static_cast<uint64_t>(pixels + ghosts) > capacity) {
        const size_t total = static_cast<size_t>(pixels + ghosts);
        MaxNode* grown_node = static_cast<MaxNode*>(xrealloc(run.node, total * sizeof(MaxNode)));
        if (grown_node == nullptr) return false;
        run.node = grown_node;
        if (wide) {
            uint16_t* grown = static_cast<uint16_t*>(xrealloc(run.gval16, total * sizeof(uint16_t)));
            if (grown == nullptr) return false;
            run.gval16 = grown;
        } else {
            uint8_t* grown = static_cast<uint8_t*>(xrealloc(run.gval, total));
            if (grown == nullptr) return false;
            run.gval = grown;
        }
    }
    MaxNode* const node = run.node;
    for (size_t m = 0; m < n; ++m) {
        const int64_t v = local[m];
        const int64_t p = answer.tree[m].parent;
        node[v].parent = p == NIL ? NIL : local[p];
        node[v].area = answer.tree[m].area;
        if (v >= pixels) {
            node[v].outval = -1;
            if (wide)
                run.gval16[v] = answer.level16[m];
            else
                run.gval[v] = answer.level[m];
        }
    }
    return true;
}
