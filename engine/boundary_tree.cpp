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
#include <unordered_map>

#include "engine/levels.h"
#include "engine/merge.h"

namespace {

// levroot and Connect work on the process-wide node and gval (gval16). A
// block's tree and levels have the same layout, so for the length of a merge
// (on the main thread, with no worker running) the pointers are turned to
// the block: the merge then is the engine's own code, not a second copy of
// it. The block's own levels say which of gval and gval16 is the run's.
struct SavedTables {
    MaxNode* node;
    uint8_t* gval;
    uint16_t* gval16;
};

SavedTables EnterBlock(BoundaryBlock* block)
{
    const SavedTables saved{node, gval, gval16};
    node = block->tree.data();
    if (!block->level16.empty()) {
        gval = nullptr;
        gval16 = block->level16.data();
    } else {
        gval = block->level.data();
        gval16 = nullptr;
    }
    return saved;
}

void LeaveBlock(const SavedTables& saved)
{
    node = saved.node;
    gval = saved.gval;
    gval16 = saved.gval16;
}

// The boundary scan of Fuse over the facing planes of two blocks in one
// block's arrays: pixel i of the upper plane has node shift + up[i], pixel i
// of the lower plane node down[i]; the same pairs, skipped by the same rules
// within each row, as Fuse takes.
template <typename T, typename Join>
void ForEachFacingPair(const T* level, const int32_t* up, int64_t shift, const int32_t* down, Join join)
{
    const auto upper = [shift, up](int64_t at) { return shift + up[at]; };
    const auto lower = [down](int64_t at) { return static_cast<int64_t>(down[at]); };
    ForEachPairAcross<false>(level, node, width, height, upper, lower, join);
}

// With 16-bit levels the pairs are gathered and joined at once.
template <typename T>
void JoinFacingPlanes(const T* level, const int32_t* up, int64_t shift, const int32_t* down)
{
    if constexpr (sizeof(T) == 1) {
        ForEachFacingPair(level, up, shift, down, [](int64_t a, int64_t b) { Connect(a, b); });
    } else {
        std::vector<int64_t> ends;
        ForEachFacingPair(level, up, shift, down, [&ends](int64_t a, int64_t b) {
            ends.push_back(a);
            ends.push_back(b);
        });
        ConnectPairs(ends.data(), ends.size() / 2);
    }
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
    const bool wide = WideLevels();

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
            if (wide)
                block->level16.push_back(gval16[c]);
            else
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
    if (lower->level16.empty() != upper.level16.empty() || lower->level.empty() != upper.level.empty()) return false;
    lower->id.insert(lower->id.end(), upper.id.begin(), upper.id.end());
    lower->level.insert(lower->level.end(), upper.level.begin(), upper.level.end());
    lower->level16.insert(lower->level16.end(), upper.level16.begin(), upper.level16.end());
    lower->tree.reserve(base + upper.tree.size());
    const int64_t shift = static_cast<int64_t>(base);
    for (const MaxNode& n : upper.tree)
        lower->tree.push_back(MaxNode{n.parent == NIL ? NIL : n.parent + shift, n.area, -1});

    const SavedTables saved = EnterBlock(lower);
    if (gval16 != nullptr)
        JoinFacingPlanes(gval16, upper.first_plane.data(), shift, lower->last_plane.data());
    else
        JoinFacingPlanes(gval, upper.first_plane.data(), shift, lower->last_plane.data());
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

uint64_t GhostRoom() { return 2 * size2D; }

bool ApplyBoundaryAnswer(const BoundaryBlock& answer, int64_t offset, uint64_t capacity)
{
    const int64_t pixels = static_cast<int64_t>(size);
    const size_t n = answer.id.size();
    const bool wide = WideLevels();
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
        MaxNode* grown_node = static_cast<MaxNode*>(std::realloc(node, total * sizeof(MaxNode)));
        if (grown_node == nullptr) return false;
        node = grown_node;
        if (wide) {
            uint16_t* grown = static_cast<uint16_t*>(std::realloc(gval16, total * sizeof(uint16_t)));
            if (grown == nullptr) return false;
            gval16 = grown;
        } else {
            uint8_t* grown = static_cast<uint8_t*>(std::realloc(gval, total));
            if (grown == nullptr) return false;
            gval = grown;
        }
    }
    for (size_t m = 0; m < n; ++m) {
        const int64_t v = local[m];
        const int64_t p = answer.tree[m].parent;
        node[v].parent = p == NIL ? NIL : local[p];
        node[v].area = answer.tree[m].area;
        if (v >= pixels) {
            node[v].outval = -1;
            if (wide)
                gval16[v] = answer.level16[m];
            else
                gval[v] = answer.level[m];
        }
    }
    return true;
}

namespace {

// Blocks travel as variable-length integers (7 bits a byte): node ids as the
// difference to the previous node's, parents as the distance to the node
// itself, map entries as the difference to the previous entry. Nodes are
// numbered in the order in which the boundary planes are scanned, so most of
// these numbers are small and take one or two bytes.
void PutVarint(std::vector<unsigned char>* bytes, uint64_t v)
{
    while (v >= 0x80) {
        bytes->push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    bytes->push_back(static_cast<unsigned char>(v));
}

bool GetVarint(const unsigned char** cursor, const unsigned char* end, uint64_t* v)
{
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (*cursor == end) return false;
        const unsigned char b = *(*cursor)++;
        value |= static_cast<uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) {
            *v = value;
            return true;
        }
    }
    return false;
}

// Signed differences, small in either direction, as small unsigned numbers.
uint64_t ZigZag(uint64_t difference)
{
    const int64_t d = static_cast<int64_t>(difference);
    return (difference << 1) ^ static_cast<uint64_t>(d >> 63);
}

uint64_t UnZigZag(uint64_t u) { return (u >> 1) ^ (0 - (u & 1)); }

void PutMap(std::vector<unsigned char>* bytes, const std::vector<int32_t>& map)
{
    uint64_t prev = 0;
    for (const int32_t e : map) {
        const uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(e));
        PutVarint(bytes, ZigZag(v - prev));
        prev = v;
    }
}

bool GetMap(const unsigned char** cursor, const unsigned char* end, uint64_t nodes, std::vector<int32_t>* map)
{
    uint64_t prev = 0;
    for (int32_t& e : *map) {
        uint64_t code = 0;
        if (!GetVarint(cursor, end, &code)) return false;
        prev += UnZigZag(code);
        if (prev >= nodes) return false;
        e = static_cast<int32_t>(prev);
    }
    return true;
}

}  // namespace

// Layout: the counts of nodes, first-plane and last-plane entries, the bytes
// of a level (1, or 2 for 16-bit levels); per node its id, parent (0 for
// none), area and level (least significant byte first); the two maps.
void PackBlock(const BoundaryBlock& block, std::vector<unsigned char>* bytes)
{
    const size_t n = block.id.size();
    const bool wide = !block.level16.empty();
    bytes->clear();
    bytes->reserve(n * 7 + (block.first_plane.size() + block.last_plane.size()) * 2 + 16);
    PutVarint(bytes, n);
    PutVarint(bytes, block.first_plane.size());
    PutVarint(bytes, block.last_plane.size());
    PutVarint(bytes, wide ? 2 : 1);
    uint64_t prev = 0;
    for (size_t k = 0; k < n; ++k) {
        const uint64_t id = static_cast<uint64_t>(block.id[k]);
        PutVarint(bytes, ZigZag(id - prev));
        prev = id;
        const int64_t parent = block.tree[k].parent;
        PutVarint(bytes, parent == NIL ? 0 : ZigZag(static_cast<uint64_t>(parent) - k));
        PutVarint(bytes, block.tree[k].area);
        if (wide) {
            bytes->push_back(static_cast<unsigned char>(block.level16[k] & 0xFFu));
            bytes->push_back(static_cast<unsigned char>(block.level16[k] >> 8));
        } else {
            bytes->push_back(block.level[k]);
        }
    }
    PutMap(bytes, block.first_plane);
    PutMap(bytes, block.last_plane);
}

bool UnpackBlock(const unsigned char* bytes, size_t count, BoundaryBlock* block)
{
    const unsigned char* cursor = bytes;
    const unsigned char* end = bytes + count;
    uint64_t n = 0, first = 0, last = 0, level_bytes = 0;
    if (!GetVarint(&cursor, end, &n) || !GetVarint(&cursor, end, &first) || !GetVarint(&cursor, end, &last) ||
        !GetVarint(&cursor, end, &level_bytes) || (level_bytes != 1 && level_bytes != 2))
        return false;
    const bool wide = level_bytes == 2;
    // A node takes three bytes and its level at least, and a map entry one:
    // refuse counts that the buffer cannot hold before allocating for them.
    const uint64_t left = static_cast<uint64_t>(end - cursor);
    if (n > kMaxBlockNodes || n > left / (3 + level_bytes) || first > left || last > left) return false;
    *block = BoundaryBlock{};
    block->id.resize(n);
    block->tree.resize(n);
    if (wide)
        block->level16.resize(n);
    else
        block->level.resize(n);
    uint64_t prev = 0;
    for (uint64_t k = 0; k < n; ++k) {
        uint64_t id_code = 0, parent_code = 0, area = 0;
        if (!GetVarint(&cursor, end, &id_code) || !GetVarint(&cursor, end, &parent_code) ||
            !GetVarint(&cursor, end, &area) || static_cast<uint64_t>(end - cursor) < level_bytes)
            return false;
        prev += UnZigZag(id_code);
        block->id[k] = static_cast<int64_t>(prev);
        int64_t parent = NIL;
        if (parent_code != 0) {
            const uint64_t p = k + UnZigZag(parent_code);
            if (p >= n) return false;
            parent = static_cast<int64_t>(p);
        }
        block->tree[k] = MaxNode{parent, area, -1};
        if (wide) {
            block->level16[k] = static_cast<uint16_t>(cursor[0] | (cursor[1] << 8));
            cursor += 2;
        } else {
            block->level[k] = *cursor++;
        }
    }
    block->first_plane.resize(first);
    block->last_plane.resize(last);
    return GetMap(&cursor, end, n, &block->first_plane) && GetMap(&cursor, end, n, &block->last_plane) &&
           cursor == end;
}
