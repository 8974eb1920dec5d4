// Boundary trees for filtering an image split over processes that share no
// memory. The scheme follows the distributed max-tree of Kazemier, Ouzounis
// and Wilkinson (ISMM 2017) and the distributed component trees of Götz,
// Cavallaro, Géraud, Book and Riedel (IEEE TPDS 2018): each process floods
// its own slab and extracts the boundary tree of its slab (the nodes of the
// pixels of its first and last plane with their ancestors up to the first
// top, below, for the planes that face another slab), and the boundary
// trees are merged
// pairwise, in the order in which the threads of one process merge their
// slabs, with the same levroot and Connect.
//
// After each merge the leader prunes the merged block to the level roots on
// the root paths of the block's outer planes (up to their tops, below), the
// only nodes that later merges walk or change (a later merge joins pairs of
// those planes' pixels, and Connect moves only along the root paths of the
// pixels it joins). Every other node below a top has a component that
// reaches no outer plane; as the block's outer planes are its only contact
// with the rest of the image, that component, its area and the level of its
// parent are final. The leader keeps, for each node of the merged block,
// either that final state (its parent an index into the merged block) or
// the node's index in the pruned block, whose final state the answer from
// the next merge's leader brings.
// The final states then travel back down the merge tree: each leader, from
// the answer for its pruned block and what it kept of the merge, answers the
// two blocks it joined, the rank it merged and itself for its previous
// merge. A leader thus holds, for each of its merges, the nodes of the two
// blocks it joined, each at most the root paths of two planes.
//
// A pruned node's parent is a node of its merged block, pruned or kept: a
// kept node's component reaches an outer plane, and it contains the pruned
// child's. Conversely a kept node's final ancestors are never nodes pruned
// in that merge, whose components reach no outer plane: so the answers of a
// merge refer to the nodes of its merged block and to nodes that come with
// the answer from above.
//
// Every path of a block also ends at its first level root whose area
// reaches lambda, a top, as the 16-bit thread merges stop theirs (see
// engine/merge.cpp): the area filter's climbs stop at the first such node
// and read nothing beyond, and areas only grow. So a block holds no node
// above a top, and a top whose parent is not otherwise kept is a root of
// the block. What this keeps exact: a level root of fewer than lambda pixels
// (small) has a component that holds no top (it would hold the top's
// pixels), so every join that reaches it walks the same nodes as along the
// whole paths, and its area and parent come out exact. A node above a top,
// left out of a block, keeps the state it had: its area reached lambda
// already, so the filter's climbs that reach it (from below, through small
// nodes only, whose parents are exact) stop at it with its level, as they
// would stop at it, or at its level's root, in the whole tree. Likewise an
// answer stops each path at its first top: that node's parent goes as none,
// and the nodes above it do not travel.
//
// Within a block, parents are indices into the block, not global pixel
// indices, and no node carries its pixel index: a block is always sent
// whole, its nodes are known to their sender by their order, and the answers
// list them in that order.
#include "engine/boundary_tree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <unordered_map>

#include "common/alloc.h"
#include "engine/block_codec.h"
#include "engine/index_width.h"
#include "engine/levels.h"
#include "engine/merge.h"
#include "engine/neighbourhood.h"
#include "engine/value_ranks.h"

namespace {

// A block's tree and levels as the engine's levroot and Connect take them.
// The block's own levels say which of gval and gval16 is the run's; a block
// of keys joins on the keys' ranks.
TreeView ViewOf(BoundaryBlock* block, int32_t nlevels)
{
    if (block->key_bytes != 0)
        return TreeView{block->tree.data(), nullptr, nullptr, block->tree.size(), nlevels, block->level32.data()};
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
namespace {

template <typename V>
uint64_t CapacityBytes(const std::vector<V>& v)
{
    return static_cast<uint64_t>(v.capacity()) * sizeof(V);
}

// A merge record's nodes, one after another: a varint code, then for a
// pruned node with a parent its area, then its level (one byte, or two,
// least significant first; a key as the zigzagged difference to the
// previous node's key, the first node's to 0). The code is 2 x + 1 for a kept node, x the
// zigzagged difference of its index in the pruned block to one more than
// the previous kept node's; 2 x for a pruned node, x 0 for one without a
// parent and else the zigzagged distance from the node to its parent (never
// 0). The parent is most often the next node, and a kept node the one after
// the previous: one byte each.
constexpr uint64_t kKeptCode = 1;

// A record's node as the answers read it.
struct RoundNode {
    bool kept;
    int64_t at;  // kept: the index in the pruned block; pruned: the parent (NIL for none)
    uint64_t area;
    uint64_t level;  // a level, or a key
};

// Reads the record's nodes in order, handing each to each(m, node).
// Returns false when the bytes do not hold the record's nodes.
template <typename Each>
bool ReadRound(const JoinRound& round, Each each)
{
    WireReader reader = ReaderOver(round.bytes.data(), round.bytes.size());
    int64_t next_kept = 0;
    uint64_t previous_key = 0;
    for (uint64_t m = 0; m < round.nodes && !reader.failed; ++m) {
        const uint64_t code = ReadVarint(reader);
        RoundNode node{(code & kKeptCode) != 0, NIL, 0, 0};
        if (node.kept) {
            node.at = next_kept + static_cast<int64_t>(UnZigZag(code >> 1));
            next_kept = node.at + 1;
            if (node.at < 0 || node.at >= static_cast<int64_t>(round.kept)) Refuse(reader);
        } else {
            if ((code >> 1) != 0) {
                node.at = static_cast<int64_t>(m + UnZigZag(code >> 1));
                if (node.at < 0 || node.at >= static_cast<int64_t>(round.nodes)) Refuse(reader);
            }
            node.area = ReadVarint(reader);
        }
        if (round.key_bytes != 0) {
            previous_key += UnZigZag(ReadVarint(reader));
            node.level = previous_key;
        } else {
            node.level = ReadByte(reader);
            if (round.wide) node.level |= static_cast<uint64_t>(ReadByte(reader)) << 8;
        }
        if (!reader.failed) each(m, node);
    }
    return !reader.failed && reader.at == reader.end;
}

}  // namespace

bool ExtractBoundaryTree(const RunContext& run, int64_t offset, bool first_needed, bool last_needed,
                         BoundaryBlock* block, std::vector<int64_t>* ids)
{
    *block = BoundaryBlock{};
    ids->clear();
    std::unordered_map<int64_t, int32_t> index;  // local level root -> node of the block
    index.reserve((first_needed ? run.size2D : 0) + (last_needed ? run.size2D : 0));
    std::vector<int64_t> chain;
    bool fits = true;
    const bool ranked = run.gval32 != nullptr;
    const bool wide = WideLevels(run);
    if (ranked) block->key_bytes = static_cast<uint8_t>(KeyBytes(run));
    const auto parent_of = [&run, ranked](int64_t r) -> int64_t {
        return ranked ? static_cast<int64_t>(run.cnode[r].parent) : run.node[r].parent;
    };
    const auto area_of = [&run, ranked](int64_t r) -> uint64_t {
        return ranked ? static_cast<uint64_t>(run.cnode[r].area) : run.node[r].area;
    };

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
            // A top: every climb stops here.
            if (parent_of(r) == NIL || !(run.lambda > static_cast<double>(area_of(r)))) break;
            r = levroot(run, parent_of(r));
            const auto known = index.find(r);
            if (known != index.end()) {
                above = known->second;
                break;
            }
        }
        const size_t first = block->tree.size();
        if (first + chain.size() > kMaxBlockNodes) {
            fits = false;
            return 0;
        }
        for (size_t k = 0; k < chain.size(); ++k) {
            const int64_t c = chain[k];
            index.emplace(c, static_cast<int32_t>(first + k));
            ids->push_back(c + offset);
            const int64_t parent = k + 1 < chain.size() ? static_cast<int64_t>(first + k + 1) : above;
            block->tree.push_back(MaxNode{parent, area_of(c), -1});
            if (ranked) {
                block->key.push_back(RankKey(run, run.gval32[c]));
                block->level32.push_back(run.gval32[c]);
            } else if (wide)
                block->level16.push_back(run.gval16[c]);
            else
                block->level.push_back(run.gval[c]);
        }
        return static_cast<int32_t>(first);
    };

    const int64_t plane = static_cast<int64_t>(run.size2D);
    const int64_t last = static_cast<int64_t>(run.size) - plane;
    if (first_needed) {
        block->first_plane.resize(run.size2D);
        for (int64_t i = 0; i < plane && fits; ++i) block->first_plane[i] = node_of(i);
    }
    if (last_needed) {
        if (last == 0 && first_needed) {
            block->last_plane = block->first_plane;
        } else {
            block->last_plane.resize(run.size2D);
            for (int64_t i = 0; i < plane && fits; ++i) block->last_plane[i] = node_of(last + i);
        }
    }
    return fits;
}

BoundaryShape BoundaryShapeOf(const RunContext& run)
{
    return BoundaryShape{run.width, run.height, run.connectivity, run.nlevels};
}

bool MergeBlocks(const BoundaryShape& shape, BoundaryBlock* lower, const BoundaryBlock& upper, JoinScratch** scratch)
{
    const size_t base = lower->tree.size();
    if (base + upper.tree.size() > kMaxBlockNodes) return false;
    if (lower->key_bytes != upper.key_bytes) return false;
    if (lower->key_bytes == 0 &&
        (lower->level16.empty() != upper.level16.empty() || lower->level.empty() != upper.level.empty()))
        return false;
    const uint64_t plane = shape.width * shape.height;
    if (lower->last_plane.size() != plane || upper.first_plane.size() != plane) return false;
    if (!upper.last_plane.empty() && upper.last_plane.size() != plane) return false;
    lower->level.insert(lower->level.end(), upper.level.begin(), upper.level.end());
    lower->level16.insert(lower->level16.end(), upper.level16.begin(), upper.level16.end());
    if (lower->key_bytes != 0) {
        // The ranks of the merged block's keys, which the join compares.
        lower->key.insert(lower->key.end(), upper.key.begin(), upper.key.end());
        std::vector<uint64_t> sorted = lower->key;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        lower->level32.resize(lower->key.size());
        for (size_t k = 0; k < lower->key.size(); ++k)
            lower->level32[k] =
                static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), lower->key[k]) - sorted.begin());
    }
    lower->tree.reserve(base + upper.tree.size());
    const int64_t shift = static_cast<int64_t>(base);
    for (const MaxNode& n : upper.tree)
        lower->tree.push_back(MaxNode{n.parent == NIL ? NIL : n.parent + shift, n.area, -1});

    const TreeView tree = ViewOf(lower, shape.nlevels);
    if (tree.gval32 != nullptr)
        JoinFacingPlanes(shape, tree, tree.gval32, upper.first_plane.data(), shift, lower->last_plane.data(), scratch);
    else if (tree.gval16 != nullptr)
        JoinFacingPlanes(shape, tree, tree.gval16, upper.first_plane.data(), shift, lower->last_plane.data(), scratch);
    else
        JoinFacingPlanes(shape, tree, tree.gval, upper.first_plane.data(), shift, lower->last_plane.data(), scratch);

    lower->last_plane.resize(upper.last_plane.size());
    for (size_t k = 0; k < upper.last_plane.size(); ++k)
        lower->last_plane[k] = upper.last_plane[k] + static_cast<int32_t>(base);
    if (upper.last_plane.empty()) lower->last_plane.shrink_to_fit();
    return true;
}

void PruneBlock(BoundaryBlock* block, uint32_t lower_nodes, double lambda, JoinRound* round)
{
    // levroot reads no level count.
    const TreeView tree = ViewOf(block, 0);
    const size_t n = block->tree.size();
    MaxNode* const node = tree.node;
    for (size_t k = 0; k < n; ++k)
        if (node[k].parent != NIL) node[k].parent = levroot(tree, node[k].parent);
    for (int32_t& e : block->first_plane) e = static_cast<int32_t>(levroot(tree, e));
    for (int32_t& e : block->last_plane) e = static_cast<int32_t>(levroot(tree, e));

    // The kept nodes in the order in which the planes' pixels reach them;
    // every parent of a kept node is kept.
    std::vector<int32_t> kept_index(n, -1);
    std::vector<int32_t> order;
    for (const std::vector<int32_t>* map : {&block->first_plane, &block->last_plane})
        for (const int32_t e : *map)
            for (int64_t x = e; x != NIL && kept_index[x] == -1; x = node[x].parent) {
                kept_index[x] = static_cast<int32_t>(order.size());
                order.push_back(static_cast<int32_t>(x));
                if (!(lambda > static_cast<double>(node[x].area))) break;
            }

    const bool wide = !block->level16.empty();
    const uint8_t key_bytes = block->key_bytes;
    *round = JoinRound{lower_nodes, static_cast<uint32_t>(n), static_cast<uint32_t>(order.size()), wide, key_bytes, {}};
    round->bytes.reserve(n * 3 + 16);
    int64_t next_kept = 0;
    uint64_t previous_key = 0;
    for (size_t m = 0; m < n; ++m) {
        const int64_t b = kept_index[m];
        if (b >= 0) {
            PutVarint(&round->bytes, (ZigZag(static_cast<uint64_t>(b - next_kept)) << 1) | kKeptCode);
            next_kept = b + 1;
        } else {
            const int64_t p = node[m].parent;
            PutVarint(&round->bytes, p == NIL ? 0 : ZigZag(static_cast<uint64_t>(p) - m) << 1);
            PutVarint(&round->bytes, node[m].area);
        }
        if (key_bytes != 0) {
            PutVarint(&round->bytes, ZigZag(block->key[m] - previous_key));
            previous_key = block->key[m];
            continue;
        }
        const uint16_t level = wide ? block->level16[m] : block->level[m];
        round->bytes.push_back(static_cast<unsigned char>(level & 0xFFu));
        if (wide) round->bytes.push_back(static_cast<unsigned char>(level >> 8));
    }
    round->bytes.shrink_to_fit();

    BoundaryBlock kept;
    kept.tree.resize(order.size());
    kept.key_bytes = key_bytes;
    if (key_bytes != 0) {
        kept.key.resize(order.size());
        kept.level32.resize(order.size());
    } else if (wide)
        kept.level16.resize(order.size());
    else
        kept.level.resize(order.size());
    for (size_t j = 0; j < order.size(); ++j) {
        const int32_t m = order[j];
        const int64_t p = node[m].parent;
        kept.tree[j] = MaxNode{p == NIL || kept_index[p] < 0 ? NIL : static_cast<int64_t>(kept_index[p]), node[m].area, -1};
        if (key_bytes != 0) {
            kept.key[j] = block->key[m];
            kept.level32[j] = block->level32[m];
        } else if (wide) {
            kept.level16[j] = block->level16[m];
        } else {
            kept.level[j] = block->level[m];
        }
    }
    for (const int32_t e : block->first_plane) kept.first_plane.push_back(kept_index[e]);
    for (const int32_t e : block->last_plane) kept.last_plane.push_back(kept_index[e]);
    *block = std::move(kept);
}

namespace {

// The final state of every node that a round's answers may name: the
// merged block's nodes at their index, then the extra entries of the answer
// from above. L: a level (uint16_t), or a key (uint64_t).
template <typename L>
struct FinalStates {
    std::vector<int64_t> parent;
    std::vector<uint64_t> area;
    std::vector<L> level;
};

// The answer for the nodes from..to of the merged block: those in order,
// then what they reach, up to the first level root of each path whose area
// is at least lambda. position has an entry of -1 for every state, and is
// left so.
template <typename L>
void AnswerBlockNodes(const FinalStates<L>& s, uint64_t from, uint64_t to, double lambda, bool wide,
                      uint8_t key_bytes, std::vector<int64_t>* position, BlockAnswer* answer)
{
    int64_t* const pos = position->data();
    std::vector<int64_t> members;
    members.reserve(to - from);
    for (uint64_t m = from; m < to; ++m) {
        pos[m] = static_cast<int64_t>(members.size());
        members.push_back(static_cast<int64_t>(m));
    }
    const auto stops = [&s, lambda](int64_t u) {
        const int64_t p = s.parent[u];
        return p == NIL || (s.level[p] != s.level[u] && !(lambda > static_cast<double>(s.area[u])));
    };
    for (size_t i = 0; i < members.size(); ++i) {
        const int64_t u = members[i];
        if (stops(u)) continue;
        const int64_t p = s.parent[u];
        if (pos[p] != -1) continue;
        pos[p] = static_cast<int64_t>(members.size());
        members.push_back(p);
    }
    *answer = BlockAnswer{};
    answer->nodes = static_cast<uint32_t>(to - from);
    answer->wide = wide;
    answer->key_bytes = key_bytes;
    answer->parent.resize(members.size());
    answer->area.resize(members.size());
    const size_t extras = members.size() - answer->nodes;
    if (key_bytes != 0)
        answer->extra_key.resize(extras);
    else if (wide)
        answer->extra_level16.resize(extras);
    else
        answer->extra_level.resize(extras);
    for (size_t i = 0; i < members.size(); ++i) {
        const int64_t u = members[i];
        answer->parent[i] = stops(u) ? -1 : static_cast<int32_t>(pos[s.parent[u]]);
        answer->area[i] = s.area[u];
        if (i >= answer->nodes) {
            if (key_bytes != 0)
                answer->extra_key[i - answer->nodes] = s.level[u];
            else if (wide)
                answer->extra_level16[i - answer->nodes] = static_cast<uint16_t>(s.level[u]);
            else
                answer->extra_level[i - answer->nodes] = static_cast<uint8_t>(s.level[u]);
        }
    }
    for (const int64_t u : members) pos[u] = -1;
}

// The level of extra entry e of an answer, as a state holds it.
template <typename L>
L ExtraLevel(const BlockAnswer& answer, size_t e)
{
    if (answer.key_bytes != 0) return static_cast<L>(answer.extra_key[e]);
    return answer.wide ? answer.extra_level16[e] : answer.extra_level[e];
}

size_t ExtraCount(const BlockAnswer& answer)
{
    return answer.key_bytes != 0 ? answer.extra_key.size()
           : answer.wide         ? answer.extra_level16.size()
                                 : answer.extra_level.size();
}

template <typename L>
bool AnswerRoundOf(const JoinRound& round, const BlockAnswer& above, double lambda, BlockAnswer* lower,
                   BlockAnswer* upper, uint64_t* working)
{
    const size_t entries = above.parent.size();
    const size_t n = round.nodes;
    const size_t total = n + (entries - above.nodes);
    FinalStates<L> s;
    s.parent.resize(total);
    s.area.resize(total);
    s.level.resize(total);
    std::vector<int32_t> kept_at(round.kept, -1);
    const bool read = ReadRound(round, [&](uint64_t m, const RoundNode& node) {
        s.level[m] = static_cast<L>(node.level);
        if (node.kept) {
            kept_at[node.at] = static_cast<int32_t>(m);
        } else {
            s.parent[m] = node.at;
            s.area[m] = node.area;
        }
    });
    if (!read) return false;
    for (const int32_t m : kept_at)
        if (m < 0) return false;
    // An entry of the answer from above as a state: a kept node of the
    // merged block, or an extra entry after them.
    const auto state_of = [&](int32_t q) -> int64_t {
        if (q < 0) return NIL;
        return static_cast<uint32_t>(q) < above.nodes ? kept_at[q] : static_cast<int64_t>(n + (q - above.nodes));
    };
    for (size_t q = 0; q < entries; ++q) {
        if (above.parent[q] < -1 || above.parent[q] >= static_cast<int64_t>(entries)) return false;
        const int64_t u = q < above.nodes ? kept_at[q] : static_cast<int64_t>(n + (q - above.nodes));
        s.parent[u] = state_of(above.parent[q]);
        s.area[u] = above.area[q];
        if (q >= above.nodes) s.level[u] = ExtraLevel<L>(above, q - above.nodes);
    }
    std::vector<int64_t> position(total, -1);
    AnswerBlockNodes(s, round.lower, n, lambda, round.wide, round.key_bytes, &position, upper);
    AnswerBlockNodes(s, 0, round.lower, lambda, round.wide, round.key_bytes, &position, lower);
    *working = CapacityBytes(s.parent) + CapacityBytes(s.area) + CapacityBytes(s.level) + CapacityBytes(kept_at) +
               CapacityBytes(position) + HeldBytes(*lower) + HeldBytes(*upper) +
               // the members list of the larger answer
               static_cast<uint64_t>(upper->parent.size() > lower->parent.size() ? upper->parent.size()
                                                                                  : lower->parent.size()) *
                   sizeof(int64_t);
    return true;
}

}  // namespace

bool AnswerRound(const JoinRound& round, const BlockAnswer& above, double lambda, BlockAnswer* lower,
                 BlockAnswer* upper, uint64_t* working)
{
    const size_t entries = above.parent.size();
    if (above.nodes != round.kept || above.area.size() != entries || entries < above.nodes ||
        entries - above.nodes != ExtraCount(above) ||
        (entries > above.nodes && (above.wide != round.wide || above.key_bytes != round.key_bytes)) ||
        round.lower > round.nodes)
        return false;
    if (round.key_bytes != 0) return AnswerRoundOf<uint64_t>(round, above, lambda, lower, upper, working);
    return AnswerRoundOf<uint16_t>(round, above, lambda, lower, upper, working);
}

uint64_t GhostRoom(const RunContext& run) { return 2 * run.size2D; }

namespace {

// Whether an answer fits the slab's boundary nodes ids: one entry for each
// and the ghosts' after them, every id a pixel of the slab and every parent
// an entry of the answer.
bool AnswerFitsSlab(const std::vector<int64_t>& ids, const BlockAnswer& answer, int64_t offset, int64_t pixels)
{
    const size_t n = answer.parent.size();
    if (answer.nodes != ids.size() || answer.area.size() != n || n < answer.nodes) return false;
    for (const int64_t id : ids)
        if (id - offset < 0 || id - offset >= pixels) return false;
    for (size_t m = 0; m < n; ++m)
        if (answer.parent[m] < -1 || answer.parent[m] >= static_cast<int64_t>(n)) return false;
    return true;
}

// Writes the answer's parents and areas into the slab's nodes: entry m is
// an own node at its pixel, or a ghost after the pixels, whose output is
// unset and whose level set_ghost_level(v, g) gives for ghost g. Node is
// MaxNode or CompactNode (parents -1 at the root, areas clamped to 32 bits).
template <typename Node, typename SetGhostLevel>
void WriteAnswer(Node* node, const std::vector<int64_t>& ids, const BlockAnswer& answer, int64_t offset,
                 int64_t pixels, SetGhostLevel set_ghost_level)
{
    const auto local = [&](int64_t m) {
        return m < static_cast<int64_t>(answer.nodes) ? ids[m] - offset : pixels + (m - answer.nodes);
    };
    for (size_t m = 0; m < answer.parent.size(); ++m) {
        const int64_t v = local(static_cast<int64_t>(m));
        const int64_t p = answer.parent[m];
        if constexpr (std::is_same_v<Node, CompactNode>) {
            node[v].parent = p < 0 ? -1 : static_cast<int32_t>(local(p));
            node[v].area = static_cast<uint32_t>(answer.area[m] < MAX_COMPACT_INDEX ? answer.area[m] : MAX_COMPACT_INDEX);
        } else {
            node[v].parent = p < 0 ? NIL : local(p);
            node[v].area = answer.area[m];
        }
        if (m >= answer.nodes) {
            node[v].outval = -1;
            set_ghost_level(v, m - answer.nodes);
        }
    }
}

// ApplyBoundaryAnswer in a run of ranked values: compact nodes, 32-bit
// ranks, ghosts' keys taken to ranks of the run's table.
bool ApplyRankedAnswer(RunContext& run, const std::vector<int64_t>& ids, const BlockAnswer& answer, int64_t offset,
                       uint64_t capacity)
{
    const int64_t pixels = static_cast<int64_t>(run.size);
    const size_t n = answer.parent.size();
    if (!AnswerFitsSlab(ids, answer, offset, pixels) || answer.extra_key.size() != n - answer.nodes ||
        (n > answer.nodes && answer.key_bytes != KeyBytes(run)))
        return false;
    const int64_t ghosts = static_cast<int64_t>(n - answer.nodes);
    const uint64_t total = static_cast<uint64_t>(pixels + ghosts);
    if (total > MAX_COMPACT_INDEX) return false;
    // The ghosts' levels: the rank of a value the slab holds, else a rank
    // after the slab's own for each value it does not.
    const uint64_t distinct = DistinctValues(run);
    std::vector<uint32_t> level(static_cast<size_t>(ghosts));
    std::vector<uint64_t> added;
    std::unordered_map<uint64_t, uint32_t> added_rank;
    for (int64_t g = 0; g < ghosts; ++g) {
        const uint64_t key = answer.extra_key[static_cast<size_t>(g)];
        uint32_t rank = 0;
        if (!RankOfKey(run, key, &rank)) {
            const auto found = added_rank.emplace(key, static_cast<uint32_t>(distinct + added.size()));
            if (found.second) added.push_back(key);
            rank = found.first->second;
        }
        level[static_cast<size_t>(g)] = rank;
    }
    if (distinct + added.size() > MAX_COMPACT_INDEX) return false;
    if (total > capacity) {
        if (run.out32_in_nodes) {
            // out32 follows the nodes in one block: it moves to an array of
            // its own before the block grows as the nodes.
            uint32_t* out32 = static_cast<uint32_t*>(xmalloc(run.size * sizeof(uint32_t)));
            if (out32 == nullptr) return false;
            std::memcpy(out32, run.out32, run.size * sizeof(uint32_t));
            run.out32 = out32;
            run.out32_in_nodes = false;
        }
        CompactNode* grown = static_cast<CompactNode*>(xrealloc(run.cnode, total * sizeof(CompactNode)));
        if (grown == nullptr) return false;
        run.cnode = grown;
    }
    uint32_t* grown_levels = static_cast<uint32_t*>(xrealloc(run.gval32, total * sizeof(uint32_t)));
    if (grown_levels == nullptr) return false;
    run.gval32 = grown_levels;
    if (!AppendRankKeys(run, added.data(), added.size())) return false;
    WriteAnswer(run.cnode, ids, answer, offset, pixels, [&](int64_t v, size_t g) { run.gval32[v] = level[g]; });
    return true;
}

}  // namespace

bool ApplyBoundaryAnswer(RunContext& run, const std::vector<int64_t>& ids, const BlockAnswer& answer, int64_t offset,
                         uint64_t capacity)
{
    if (run.gval32 != nullptr) return ApplyRankedAnswer(run, ids, answer, offset, capacity);
    const int64_t pixels = static_cast<int64_t>(run.size);
    const size_t n = answer.parent.size();
    const bool wide = WideLevels(run);
    if (answer.key_bytes != 0 && n > answer.nodes) return false;
    if (!AnswerFitsSlab(ids, answer, offset, pixels) ||
        (wide ? answer.extra_level16.size() : answer.extra_level.size()) != n - answer.nodes)
        return false;
    const int64_t ghosts = static_cast<int64_t>(n - answer.nodes);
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
    if (wide)
        WriteAnswer(run.node, ids, answer, offset, pixels,
                    [&](int64_t v, size_t g) { run.gval16[v] = answer.extra_level16[g]; });
    else
        WriteAnswer(run.node, ids, answer, offset, pixels,
                    [&](int64_t v, size_t g) { run.gval[v] = answer.extra_level[g]; });
    return true;
}

uint64_t HeldBytes(const BoundaryBlock& block)
{
    return CapacityBytes(block.tree) + CapacityBytes(block.level) + CapacityBytes(block.level16) +
           CapacityBytes(block.first_plane) + CapacityBytes(block.last_plane) + CapacityBytes(block.key) +
           CapacityBytes(block.level32);
}

uint64_t HeldBytes(const JoinRound& round) { return CapacityBytes(round.bytes); }

uint64_t HeldBytes(const BlockAnswer& answer)
{
    return CapacityBytes(answer.parent) + CapacityBytes(answer.area) + CapacityBytes(answer.extra_level) +
           CapacityBytes(answer.extra_level16) + CapacityBytes(answer.extra_key);
}
