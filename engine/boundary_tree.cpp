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

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "engine/merge.h"

namespace {

// levroot and Connect work on the process-wide node and gval. A block's tree
// and level have the same layout, so for the length of a merge (on the main
// thread, with no worker running) the two pointers are turned to the block:
// the merge then is the engine's own code, not a second copy of it.
struct SavedTables {
    MaxNode* node;
    uint8_t* gval;
};

SavedTables EnterBlock(BoundaryBlock* block)
{
    const SavedTables saved{node, gval};
    node = block->tree.data();
    gval = block->level.data();
    return saved;
}

void LeaveBlock(const SavedTables& saved)
{
    node = saved.node;
    gval = saved.gval;
}

constexpr size_t kMaxBlockNodes = INT32_MAX;

}  // namespace

bool ExtractBoundaryTree(int64_t offset, BoundaryBlock* block)
{
    *block = BoundaryBlock{};
    std::unordered_map<int64_t, int32_t> index;  // local level root -> node of the block
    index.reserve(2 * size2D);
    std::vector<int64_t> chain;
    bool fits = true;

    // The block node of pixel p's level root, adding it and every ancestor
    // not yet in the block.
    auto node_of = [&](int64_t p) -> int32_t {
        int64_t r = levroot(p);
        const auto found = index.find(r);
        if (found != index.end()) return found->second;
        chain.clear();
        int64_t above = NIL;
        for (;;) {
            chain.push_back(r);
            if (node[r].parent == NIL) break;
            r = levroot(node[r].parent);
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
            block->level.push_back(gval[c]);
        }
        return static_cast<int32_t>(first);
    };

    const int64_t plane = static_cast<int64_t>(size2D);
    const int64_t last = static_cast<int64_t>(size) - plane;
    block->first_plane.resize(size2D);
    for (int64_t i = 0; i < plane && fits; ++i) block->first_plane[i] = node_of(i);
    if (last == 0) {
        block->last_plane = block->first_plane;
    } else {
        block->last_plane.resize(size2D);
        for (int64_t i = 0; i < plane && fits; ++i) block->last_plane[i] = node_of(last + i);
    }
    return fits;
}

bool MergeBlocks(BoundaryBlock* lower, const BoundaryBlock& upper)
{
    const size_t base = lower->id.size();
    if (base + upper.id.size() > kMaxBlockNodes) return false;
    lower->id.insert(lower->id.end(), upper.id.begin(), upper.id.end());
    lower->level.insert(lower->level.end(), upper.level.begin(), upper.level.end());
    lower->tree.reserve(base + upper.tree.size());
    const int64_t shift = static_cast<int64_t>(base);
    for (const MaxNode& n : upper.tree)
        lower->tree.push_back(MaxNode{n.parent == NIL ? NIL : n.parent + shift, n.area, -1});

    // The boundary scan of Fuse over the facing planes, the pixel of the
    // upper plane always first: a pair is skipped when its smaller level
    // does not rise above the previous pair's in the same row.
    const SavedTables saved = EnterBlock(lower);
    const int32_t* up = upper.first_plane.data();
    const int32_t* down = lower->last_plane.data();
    size_t i = 0;
    for (uint64_t row = 0; row < height; ++row) {
        int64_t x = shift + up[i];
        int64_t y = down[i];
        Connect(x, y);
        uint8_t prev = gval[x] < gval[y] ? gval[x] : gval[y];
        ++i;
        for (uint64_t col = 1; col < width; ++col, ++i) {
            x = shift + up[i];
            y = down[i];
            const uint8_t cur = gval[x] < gval[y] ? gval[x] : gval[y];
            if (cur > prev) Connect(x, y);
            prev = cur;
        }
    }
    LeaveBlock(saved);

    lower->last_plane.resize(upper.last_plane.size());
    for (size_t k = 0; k < upper.last_plane.size(); ++k)
        lower->last_plane[k] = upper.last_plane[k] + static_cast<int32_t>(base);
    return true;
}

void CanonicaliseParents(BoundaryBlock* block)
{
    const SavedTables saved = EnterBlock(block);
    const size_t n = block->tree.size();
    for (size_t k = 0; k < n; ++k)
        if (node[k].parent != NIL) node[k].parent = levroot(node[k].parent);
    LeaveBlock(saved);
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
    answer->id.resize(members.size());
    answer->level.resize(members.size());
    answer->tree.resize(members.size());
    for (size_t m = 0; m < members.size(); ++m) {
        const int32_t k = members[m];
        const int64_t p = merged.tree[k].parent;
        answer->id[m] = merged.id[k];
        answer->level[m] = merged.level[k];
        answer->tree[m] = MaxNode{p == NIL ? NIL : pos[p], merged.tree[k].area, -1};
    }
    for (const int32_t k : members) pos[k] = -1;
}

bool ApplyBoundaryAnswer(const BoundaryBlock& answer, int64_t offset)
{
    const int64_t pixels = static_cast<int64_t>(size);
    const size_t n = answer.id.size();
    std::vector<int64_t> local(n);
    int64_t ghosts = 0;
    for (size_t m = 0; m < n; ++m) {
        const int64_t p = answer.id[m] - offset;
        local[m] = p >= 0 && p < pixels ? p : pixels + ghosts++;
    }
    if (ghosts > 0) {
        const size_t total = static_cast<size_t>(pixels + ghosts);
        MaxNode* grown_node = static_cast<MaxNode*>(std::realloc(node, total * sizeof(MaxNode)));
        if (grown_node == nullptr) return false;
        node = grown_node;
        uint8_t* grown_gval = static_cast<uint8_t*>(std::realloc(gval, total));
        if (grown_gval == nullptr) return false;
        gval = grown_gval;
    }
    for (size_t m = 0; m < n; ++m) {
        const int64_t v = local[m];
        const int64_t p = answer.tree[m].parent;
        node[v].parent = p == NIL ? NIL : local[p];
        node[v].area = answer.tree[m].area;
        if (v >= pixels) {
            node[v].outval = -1;
            gval[v] = answer.level[m];
        }
    }
    return true;
}

namespace {

template <typename T>
void Append(std::vector<unsigned char>* bytes, const T* data, size_t count)
{
    const size_t at = bytes->size();
    bytes->resize(at + count * sizeof(T));
    if (count > 0) std::memcpy(bytes->data() + at, data, count * sizeof(T));
}

template <typename T>
bool Take(const unsigned char** cursor, const unsigned char* end, T* data, size_t count)
{
    const size_t n = count * sizeof(T);
    if (static_cast<size_t>(end - *cursor) < n) return false;
    if (n > 0) std::memcpy(data, *cursor, n);
    *cursor += n;
    return true;
}

}  // namespace

// Layout: three 64-bit counts (nodes, first-plane and last-plane entries),
// then the ids, parents, areas and levels of the nodes, then the two maps.
void PackBlock(const BoundaryBlock& block, std::vector<unsigned char>* bytes)
{
    const size_t n = block.id.size();
    const uint64_t counts[3] = {n, block.first_plane.size(), block.last_plane.size()};
    bytes->clear();
    bytes->reserve(sizeof counts + n * 25 + (counts[1] + counts[2]) * sizeof(int32_t));
    Append(bytes, counts, 3);
    Append(bytes, block.id.data(), n);
    std::vector<int64_t> field(n);
    for (size_t k = 0; k < n; ++k) field[k] = block.tree[k].parent;
    Append(bytes, field.data(), n);
    for (size_t k = 0; k < n; ++k) field[k] = static_cast<int64_t>(block.tree[k].area);
    Append(bytes, field.data(), n);
    Append(bytes, block.level.data(), n);
    Append(bytes, block.first_plane.data(), block.first_plane.size());
    Append(bytes, block.last_plane.data(), block.last_plane.size());
}

bool UnpackBlock(const unsigned char* bytes, size_t count, BoundaryBlock* block)
{
    const unsigned char* cursor = bytes;
    const unsigned char* end = bytes + count;
    uint64_t counts[3];
    if (!Take(&cursor, end, counts, 3)) return false;
    const uint64_t n = counts[0];
    // Each node takes 25 bytes and each map entry 4: refuse counts that the
    // buffer cannot hold before allocating for them.
    const uint64_t left = static_cast<uint64_t>(end - cursor);
    if (n > kMaxBlockNodes || counts[1] > left / 4 || counts[2] > left / 4 ||
        n * 25 + (counts[1] + counts[2]) * 4 != left)
        return false;
    *block = BoundaryBlock{};
    block->id.resize(n);
    block->tree.resize(n);
    block->level.resize(n);
    block->first_plane.resize(counts[1]);
    block->last_plane.resize(counts[2]);
    std::vector<int64_t> parent(n), area(n);
    bool ok = Take(&cursor, end, block->id.data(), n) && Take(&cursor, end, parent.data(), n) &&
              Take(&cursor, end, area.data(), n) && Take(&cursor, end, block->level.data(), n) &&
              Take(&cursor, end, block->first_plane.data(), counts[1]) &&
              Take(&cursor, end, block->last_plane.data(), counts[2]);
    const int64_t limit = static_cast<int64_t>(n);
    for (uint64_t k = 0; ok && k < n; ++k) {
        ok = parent[k] >= NIL && parent[k] < limit;
        block->tree[k] = MaxNode{parent[k], static_cast<uint64_t>(area[k]), -1};
    }
    for (const int32_t e : block->first_plane) ok = ok && e >= 0 && e < limit;
    for (const int32_t e : block->last_plane) ok = ok && e >= 0 && e < limit;
    return ok;
}
