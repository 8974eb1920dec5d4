#include "engine/merge.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "common/alloc.h"
#include "engine/disjoint_sets.h"
#include "engine/index_width.h"
#include "engine/levels.h"
#include "engine/radix_sort.h"

namespace {

template <typename T, typename N>
int64_t LevelRoot(N* nodes, const T* level, int64_t x)
{
    if (x == NIL) return NIL;
    const T g = level[x];
    int64_t r = x;
    while (nodes[r].parent != NIL && level[nodes[r].parent] == g) r = nodes[r].parent;
    int64_t p = x;
    while (p != r) {
        const int64_t next = nodes[p].parent;
        nodes[p].parent = r;
        p = next;
    }
    return r;
}

// a + b for an area of record N. The 32-bit areas of a compact run stay
// below the vertex mark: the joins that cut at lambda leave areas of large
// nodes that are only known to reach lambda, and sums of those can pass the
// image's size. An exact area of a compact run never reaches
// MAX_COMPACT_INDEX.
template <typename N>
uint64_t AddArea(uint64_t a, uint64_t b)
{
    if constexpr (sizeof(decltype(N::area)) < sizeof(uint64_t))
        return a + b < MAX_COMPACT_INDEX ? a + b : MAX_COMPACT_INDEX;
    return a + b;
}

template <typename T, typename N>
void ConnectLevels(N* nodes, const T* level, int64_t x, int64_t y)
{
    x = LevelRoot(nodes, level, x);
    y = LevelRoot(nodes, level, y);
    if (level[x] < level[y]) {
        const int64_t tmp = x;
        x = y;
        y = tmp;
    }
    uint64_t carry = 0;
    while (x != y && y != NIL) {
        // The walk keeps the brighter of the two level roots in x.
        assert(level[x] >= level[y]);
        const int64_t z = nodes[x].parent == NIL ? NIL : LevelRoot(nodes, level, nodes[x].parent);
        // A level root's parent is darker.
        assert(z == NIL || level[z] < level[x]);
        if (z != NIL && level[z] >= level[y]) {
            nodes[x].area = AddArea<N>(nodes[x].area, carry);
            x = z;
        } else {
            const uint64_t h = nodes[x].area;
            nodes[x].area = AddArea<N>(h, carry);
            nodes[x].parent = y;
            carry = h;
            x = y;
            y = z;
        }
    }
    if (y == NIL) {
        for (;;) {
            nodes[x].area = AddArea<N>(nodes[x].area, carry);
            if (nodes[x].parent == NIL) break;
            const int64_t z = LevelRoot(nodes, level, nodes[x].parent);
            assert(level[z] < level[x]);
            x = z;
        }
    }
}

// Every pair of the boundary between the group of self and that of
// self + i.
template <bool kRowAbove, typename T, typename N, typename Join>
void ForEachBoundaryPair(const RunContext& run, const N* nodes, const T* level, int32_t self, int32_t i, Join join)
{
    const int64_t x = static_cast<int64_t>(lwb(run, self + i));
    const int64_t plane = static_cast<int64_t>(run.size2D);
    const auto upper = [x](int64_t at) { return x + at; };
    const auto lower = [x, plane](int64_t at) { return x - plane + at; };
    ForEachPairAcross<kRowAbove>(level, nodes, run.width, run.height, NeighbourReach(run.connectivity), upper, lower,
                                 join);
}

// A boundary joined all at once. The level roots on the root paths of the
// pixels that the boundary's pairs name, in both groups, are the vertices of
// a graph; its edges are the tree edges between them and the pairs across the
// boundary. The max-tree of that graph, built by union-find over the vertices
// in descending level order, is the joined tree on those nodes, and its
// areas are exact: a vertex brings its own area less the areas of the
// vertices whose parent it is. No node off those paths changes its parent or its
// area, since its component lies within one group.
//
// Joining pair by pair instead zips both root paths down to where they meet
// and walks the same parts of them again for the next pair. With 16-bit
// levels nearly every pixel has a level of its own and the paths are long;
// here every vertex is visited a bounded number of times.
//
// While the graph is built, a node that is a vertex holds kVertexMark plus
// its vertex number in its area; the true area is kept in the graph. No other
// merge touches these nodes: they belong to the two groups of this one.
//
// The thread merges stop each root path at its first level root whose area
// already reaches the run's lambda (a top); the rank join of areaopen-mpi
// walks whole paths. The filter stops every climb at the first level root of
// area >= lambda, and areas only grow, so no output depends on the tree
// beyond a top. What the cut keeps, through every later join:
//   - a level root of area < lambda (small) has the exact area of its
//     component in the joined groups, and its parent is the true one;
//   - a level root of area >= lambda (large) has a component of at least
//     lambda pixels.
// No top is a descendant of a small vertex (the top's component would be
// part of the vertex's), so each set of the union-find without a top is
// found as on the whole root paths: its area and its parent come out exact.
// A set with a top is large in truth, since it holds the top's component,
// and is written as large. A top that ends as the root of its set keeps its
// old parent, whose area is not updated but was >= lambda already. So each
// climb of the filter passes the true small nodes and stops at the true
// first large one; beyond it the tree may be left as several chains, which
// neither a climb nor a later join reads.
template <typename N>
using AreaOf = decltype(N::area);
template <typename N>
constexpr AreaOf<N> kVertexMark = AreaOf<N>{1} << (8 * sizeof(AreaOf<N>) - 1);

// A growable array on malloc; a growth that fails reports it and leaves the
// contents as they were.
template <typename V>
struct Buffer {
    V* at = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { std::free(at); }
};

template <typename V>
bool Reserve(Buffer<V>& b, size_t n)
{
    if (n <= b.capacity) return true;
    void* grown = xrealloc(b.at, n * sizeof(V));
    if (grown == nullptr) return false;
    b.at = static_cast<V*>(grown);
    b.capacity = n;
    return true;
}

template <typename V>
bool Push(Buffer<V>& b, V v)
{
    if (b.size == b.capacity && !Reserve(b, b.capacity < 1024 ? 1024 : 2 * b.capacity)) return false;
    b.at[b.size++] = v;
    return true;
}

// Vertex numbers, places and edge positions are 32-bit: a boundary whose
// graph would need more is joined pair by pair. Node numbers are of type I:
// int32_t where the tree's nodes fit in 32-bit indices, int64_t otherwise.
template <typename I>
struct Vertex {
    uint64_t area;  // the node's area before the join
    I node;         // the level root's node
    int32_t up;     // the vertex of the level root above it, -1 at a root
};

// The most vertices of a graph: vertex numbers are int32_t.
constexpr size_t kMaxVertices = INT32_MAX;

// The walk up the root path of a new vertex, below, to the next vertex or
// the root. cand is the next node to look at and p its parent, both asked for
// from memory a step earlier; cand is a level root unless p has its level.
struct PathWalk {
    int64_t cand;
    int64_t p;
    int32_t below;
};

// Several walks go on at once, one step each in turn, so that the memory
// loads of their steps overlap instead of waiting one after another.
constexpr int kWalks = 8;

template <typename T, typename N, typename I>
struct BoundaryGraph {
    N* nodes = nullptr;
    const T* level = nullptr;
    // Walks end at a level root whose area is not below cut (an infinite cut
    // walks whole root paths).
    double cut = HUGE_VAL;
    int32_t nlevels = 0;      // the run's levels
    uint64_t large_area = 0;  // the area written for a set that holds a top: the image's size
    Buffer<Vertex<I>> vertex;
    Buffer<T> level_of;    // each vertex's level, beside it for the sort
    Buffer<int32_t> pair;  // the pairs across the boundary, two vertices each
    PathWalk walk[kWalks];
    int walks = 0;
    bool failed = false;   // a growth failed: the graph is incomplete
    // The join's arrays (see JoinGraph), kept with the graph.
    Buffer<uint64_t> acc;
    Buffer<I> node_at;
    Buffer<int32_t> place, first, other, zpar;
    Buffer<uint32_t> count;
    Buffer<uint64_t> sorted, sorted_tmp;  // 32-bit levels: the sort's keys, level and vertex, and its room
    Buffer<uint8_t> large;  // the set holds a top
};

template <typename T, typename N, typename I>
int32_t VertexNumber(const BoundaryGraph<T, N, I>& g, int64_t n)
{
    return static_cast<int32_t>(g.nodes[n].area & ~kVertexMark<N>);
}

// Whether vertex k is a top: its walk goes no further. The test is the
// filter's own, so that a NaN cut behaves as a NaN lambda does there.
template <typename T, typename N, typename I>
bool IsTop(const BoundaryGraph<T, N, I>& g, int32_t k)
{
    return !(g.cut > static_cast<double>(g.vertex.at[k].area));
}

// Makes level root n a vertex; -1 if memory ran out.
template <typename T, typename N, typename I>
int32_t MakeVertex(BoundaryGraph<T, N, I>& g, int64_t n)
{
    const int32_t k = static_cast<int32_t>(g.vertex.size);
    if (g.vertex.size >= kMaxVertices || !Push(g.vertex, Vertex<I>{g.nodes[n].area, static_cast<I>(n), -1}) ||
        !Push(g.level_of, g.level[n])) {
        g.failed = true;
        return -1;
    }
    g.nodes[n].area = kVertexMark<N> | static_cast<AreaOf<N>>(k);
    return k;
}

inline void AskFor(const void* level_entry, const void* node_entry)
{
    __builtin_prefetch(level_entry);
    __builtin_prefetch(node_entry);
}

// Moves walk w on to cand's parent and asks for that one's parent.
template <typename T, typename N, typename I>
void StepUp(const BoundaryGraph<T, N, I>& g, PathWalk& w)
{
    w.cand = w.p;
    w.p = g.nodes[w.cand].parent;
    if (w.p != NIL) AskFor(&g.level[w.p], &g.nodes[w.p]);
}

// One step of walk w; false when the walk has ended.
template <typename T, typename N, typename I>
bool StepWalk(BoundaryGraph<T, N, I>& g, PathWalk& w)
{
    if (w.p != NIL && g.level[w.p] == g.level[w.cand]) {
        // Not a level root: go on to its parent.
        StepUp(g, w);
        return true;
    }
    if ((g.nodes[w.cand].area & kVertexMark<N>) != 0) {
        g.vertex.at[w.below].up = VertexNumber(g, w.cand);
        return false;
    }
    const int32_t k = MakeVertex(g, w.cand);
    if (k < 0) return false;
    g.vertex.at[w.below].up = k;
    if (w.p == NIL || IsTop(g, k)) return false;
    w.below = k;
    StepUp(g, w);
    return true;
}

// Steps every walk once, dropping those that end.
template <typename T, typename N, typename I>
void StepWalks(BoundaryGraph<T, N, I>& g)
{
    int kept = 0;
    for (int i = 0; i < g.walks; ++i)
        if (StepWalk(g, g.walk[i])) g.walk[kept++] = g.walk[i];
    g.walks = kept;
}

// The vertex of level root n. A new vertex starts a walk that makes the
// vertices of the rest of its root path; -1 if memory ran out.
template <typename T, typename N, typename I>
int32_t VertexOf(BoundaryGraph<T, N, I>& g, int64_t n)
{
    if ((g.nodes[n].area & kVertexMark<N>) != 0) return VertexNumber(g, n);
    const int32_t k = MakeVertex(g, n);
    if (k < 0 || g.nodes[n].parent == NIL || IsTop(g, k)) return k;
    while (g.walks == kWalks) StepWalks(g);
    PathWalk& w = g.walk[g.walks++];
    w = PathWalk{n, g.nodes[n].parent, k};
    StepUp(g, w);
    return k;
}

template <typename T, typename N, typename I>
void AddPair(BoundaryGraph<T, N, I>& g, int64_t a, int64_t b)
{
    if (g.failed) return;
    const int32_t va = VertexOf(g, LevelRoot(g.nodes, g.level, a));
    const int32_t vb = va < 0 ? -1 : VertexOf(g, LevelRoot(g.nodes, g.level, b));
    if (vb < 0 || !Push(g.pair, va) || !Push(g.pair, vb)) g.failed = true;
}

// Ends the walks still going.
template <typename T, typename N, typename I>
void FinishWalks(BoundaryGraph<T, N, I>& g)
{
    while (g.walks > 0 && !g.failed) StepWalks(g);
}

// Builds the max-tree of the graph and writes its parents and areas into
// the vertices' nodes. False, with every node as it was, when the memory for
// it cannot be had.
template <typename T, typename N, typename I>
bool JoinGraph(BoundaryGraph<T, N, I>& g)
{
    Vertex<I>* vx = g.vertex.at;
    const size_t n = g.vertex.size;
    const auto restore = [&g]() {
        for (size_t k = 0; k < g.vertex.size; ++k) g.nodes[g.vertex.at[k].node].area = g.vertex.at[k].area;
    };
    if (g.failed) {
        restore();
        return false;
    }
    if (n == 0) return true;

    const size_t pairs = g.pair.size / 2;
    const size_t edges = n + pairs;
    // The join works on places in descending level order rather than on
    // vertex numbers, so that its sweep reads and writes its arrays in order.
    Buffer<uint64_t>& acc = g.acc;
    Buffer<I>& node_at = g.node_at;
    Buffer<int32_t>&place = g.place, &first = g.first, &other = g.other, &zpar = g.zpar;
    Buffer<uint32_t>& count = g.count;
    Buffer<uint8_t>& large = g.large;
    // Edge positions are 32-bit; a boundary with more edges (planes of
    // about 2^28 pixels under 26-connectivity) is joined pair by pair.
    // Levels of 16 bits are sorted by counting, over the run's levels; wider
    // ones (32-bit ranks, up to 2^31 levels) by comparison.
    constexpr bool kCounting = sizeof(T) <= 2;
    const bool sort_room = kCounting ? Reserve(count, static_cast<size_t>(g.nlevels) + 1)
                                     : Reserve(g.sorted, n) && Reserve(g.sorted_tmp, n);
    if (edges >= static_cast<size_t>(INT32_MAX) || !Reserve(acc, n) || !Reserve(node_at, n) || !Reserve(place, n) ||
        !Reserve(first, n + 1) || !Reserve(other, edges) || !Reserve(zpar, n) || !sort_room || !Reserve(large, n)) {
        restore();
        return false;
    }

    // Descending level order; equal levels in vertex order. node_at[i] is
    // the node of the vertex at place i, place[k] the place of vertex k.
    const T* level = g.level_of.at;
    if constexpr (kCounting) {
        const int32_t nlevels = g.nlevels;
        const auto key = [level, nlevels](size_t k) { return static_cast<size_t>(nlevels - 1 - level[k]); };
        std::fill(count.at, count.at + nlevels + 1, 0U);
        for (size_t k = 0; k < n; ++k) ++count.at[key(k) + 1];
        for (int32_t l = 1; l <= nlevels; ++l) count.at[l] += count.at[l - 1];
        for (size_t k = 0; k < n; ++k) {
            const uint32_t i = count.at[key(k)]++;
            node_at.at[i] = vx[k].node;
            place.at[k] = static_cast<int32_t>(i);
        }
    } else {
        // The complement of the level above the vertex number: ascending
        // keys are descending levels, ties in vertex order (the sort of the
        // high halves is stable).
        uint64_t* keys = g.sorted.at;
        for (size_t k = 0; k < n; ++k)
            keys[k] = (static_cast<uint64_t>(UINT32_MAX - static_cast<uint32_t>(level[k])) << 32) | k;
        RadixSort<uint64_t, uint32_t>(keys, g.sorted_tmp.at, n,
                                      [](uint64_t key) { return static_cast<uint32_t>(key >> 32); });
        for (size_t i = 0; i < n; ++i) {
            const size_t k = static_cast<size_t>(keys[i] & UINT32_MAX);
            node_at.at[i] = vx[k].node;
            place.at[k] = static_cast<int32_t>(i);
        }
    }

    // Own share of each vertex: its area less those of the vertices whose
    // parent it is. Only the sums of sets without a top are used: a top's
    // area may fall short of its children's (a join that cut at a child of
    // it did not update it) or exceed its component (a set holding two tops
    // of one group, one an ancestor of the other, counts a part twice).
    for (size_t k = 0; k < n; ++k) {
        acc.at[place.at[k]] = vx[k].area;
        large.at[place.at[k]] = IsTop(g, static_cast<int32_t>(k));
    }
    for (size_t k = 0; k < n; ++k)
        if (vx[k].up >= 0) acc.at[place.at[vx[k].up]] -= vx[k].area;

    // Each edge belongs to its later place; there the earlier one is already
    // in its set. first[i] is the start of place i's edges, and after the
    // fill the end of them.
    std::fill(first.at, first.at + n + 1, 0);
    const auto count_edge = [&](int32_t a, int32_t b) {
        const int32_t pa = place.at[a], pb = place.at[b];
        ++first.at[(pa > pb ? pa : pb) + 1];
    };
    const auto add_edge = [&](int32_t a, int32_t b) {
        const int32_t pa = place.at[a], pb = place.at[b];
        if (pa > pb)
            other.at[first.at[pa]++] = pb;
        else
            other.at[first.at[pb]++] = pa;
    };
    const auto each_edge = [&](auto edge) {
        for (size_t k = 0; k < n; ++k)
            if (vx[k].up >= 0) edge(static_cast<int32_t>(k), vx[k].up);
        for (size_t e = 0; e < pairs; ++e) edge(g.pair.at[2 * e], g.pair.at[2 * e + 1]);
    };
    each_edge(count_edge);
    for (size_t i = 1; i <= n; ++i) first.at[i] += first.at[i - 1];
    each_edge(add_edge);

    // The union-find, place by place: the set of a place is its component at
    // the level of the last place joined to it, and that place names the
    // set. The new parents, as places, reuse the array place.
    int32_t* parent = place.at;
    for (size_t i = 0; i < n; ++i) parent[i] = -1;
    for (int32_t i = 0; i < static_cast<int32_t>(n); ++i) {
        zpar.at[i] = i;
        const int32_t begin = i == 0 ? 0 : first.at[i - 1];
        for (int32_t j = begin; j < first.at[i]; ++j) {
            const int32_t r = FindRoot(zpar.at, other.at[j]);
            if (r == i) continue;
            zpar.at[r] = i;
            parent[r] = i;
            acc.at[i] += acc.at[r];
            large.at[i] |= large.at[r];
        }
    }

    constexpr size_t ahead = 8;
    for (size_t i = 0; i < n; ++i) {
        if (i + ahead < n) __builtin_prefetch(&g.nodes[node_at.at[i + ahead]], 1);
        N& m = g.nodes[node_at.at[i]];
        // The root of a set keeps its parent: NIL for the root of a group,
        // the node above the cut for a top.
        if (parent[i] >= 0) m.parent = node_at.at[parent[i]];
        // A set with a top is large in truth: it gets the image's size,
        // which is at least the top's area and so at least the cut.
        m.area = large.at[i] ? g.large_area : acc.at[i];
    }
    return true;
}

}  // namespace

// The graphs of both node records for 16-bit levels (and of MaxNode trees
// with node numbers beyond 32 bits), and the graph of 32-bit ranks; a run
// uses one of them.
struct JoinScratch {
    BoundaryGraph<uint16_t, MaxNode, int32_t> max;
    BoundaryGraph<uint16_t, MaxNode, int64_t> max64;
    BoundaryGraph<uint16_t, CompactNode, int32_t> compact;
    BoundaryGraph<uint32_t, CompactNode, int32_t> ranks;
    BoundaryGraph<uint32_t, MaxNode, int32_t> max_ranks;  // 32-bit levels of a TreeView
    BoundaryGraph<uint32_t, MaxNode, int64_t> max64_ranks;
};

void FreeJoinScratch(JoinScratch* scratch) { delete scratch; }

namespace {

template <typename T, typename N, typename I>
BoundaryGraph<T, N, I>& GraphOf(JoinScratch& scratch)
{
    if constexpr (std::is_same_v<T, uint32_t> && std::is_same_v<N, MaxNode> && std::is_same_v<I, int64_t>)
        return scratch.max64_ranks;
    else if constexpr (std::is_same_v<T, uint32_t> && std::is_same_v<N, MaxNode>)
        return scratch.max_ranks;
    else if constexpr (std::is_same_v<T, uint32_t>)
        return scratch.ranks;
    else if constexpr (std::is_same_v<N, CompactNode>)
        return scratch.compact;
    else if constexpr (std::is_same_v<I, int64_t>)
        return scratch.max64;
    else
        return scratch.max;
}

// What a join at once needs of its tree besides nodes and levels.
struct TreeLimits {
    double cut;        // walks stop at a level root of this area or more
    int32_t nlevels;   // the levels of the tree
    uint64_t size;     // the image's pixels: the area of a set that holds a top
    // The graph numbers nodes in 64 bits: in a run of 64-bit queue slots (an
    // image of 2^31 pixels or more, or one given that path on purpose);
    // otherwise node numbers fit in 32.
    bool wide_numbers;
};

// Joins every pair that for_each_pair(join) hands to join, all at once;
// pair by pair if the memory for the graph cannot be had (slower, as exact).
// The graph's memory stays in *scratch from one join to the next, so that
// later joins find their pages mapped: a fresh graph's first touches cost
// about as much as its join.
template <typename I, typename T, typename N, typename ForEachPair>
bool JoinGraphAtOnce(JoinScratch& scratch, N* nodes, const T* level, const TreeLimits& limits,
                     ForEachPair for_each_pair)
{
    BoundaryGraph<T, N, I>& g = GraphOf<T, N, I>(scratch);
    g.nodes = nodes;
    g.level = level;
    g.cut = limits.cut;
    g.nlevels = limits.nlevels;
    g.large_area = limits.size;
    g.vertex.size = g.level_of.size = g.pair.size = 0;
    g.walks = 0;
    g.failed = false;
    for_each_pair([&g](int64_t a, int64_t b) { AddPair(g, a, b); });
    FinishWalks(g);
    return JoinGraph(g);
}

template <typename T, typename N, typename ForEachPair>
void JoinPairsAtOnce(JoinScratch** scratch, N* nodes, const T* level, const TreeLimits& limits,
                     ForEachPair for_each_pair)
{
    if (*scratch == nullptr) *scratch = new (std::nothrow) JoinScratch;
    bool joined = false;
    if (*scratch != nullptr) {
        // Node numbers of 32 bits where they fit (always in a compact run).
        if (std::is_same_v<N, CompactNode> || !limits.wide_numbers)
            joined = JoinGraphAtOnce<int32_t>(**scratch, nodes, level, limits, for_each_pair);
        else if constexpr (!std::is_same_v<N, CompactNode>)
            joined = JoinGraphAtOnce<int64_t>(**scratch, nodes, level, limits, for_each_pair);
    }
    if (!joined) for_each_pair([nodes, level](int64_t a, int64_t b) { ConnectLevels(nodes, level, a, b); });
}

template <typename T, typename N>
void FuseLevels(const RunContext& run, int32_t self, int32_t i, JoinScratch** scratch)
{
    if (run.height == 0) return;
    const T* level = InputLevels<T>(run);
    N* const nodes = Nodes<N>(run);
    if constexpr (!LevelTraits<T>::kJoinAtOnce) {
        const auto join = [nodes, level](int64_t a, int64_t b) { ConnectLevels(nodes, level, a, b); };
        ForEachBoundaryPair<false>(run, nodes, level, self, i, join);
    } else {
        // Their root paths are long, so every pair skipped counts.
        const TreeLimits limits{run.lambda, run.nlevels, run.size, run.wide_slots};
        JoinPairsAtOnce(scratch, nodes, level, limits, [&run, nodes, level, self, i](auto join) {
            ForEachBoundaryPair<true>(run, nodes, level, self, i, join);
        });
    }
}

// Pairs joined one by one with byte levels, all at once along whole root
// paths with 16-bit levels.
template <typename T, typename N, typename Each>
void ConnectEach(N* nodes, const T* level, int32_t nlevels, uint64_t size, bool wide_numbers, JoinScratch** scratch,
                 Each each)
{
    if constexpr (!LevelTraits<T>::kJoinAtOnce)
        each([nodes, level](int64_t a, int64_t b) { ConnectLevels(nodes, level, a, b); });
    else
        JoinPairsAtOnce(scratch, nodes, level, TreeLimits{HUGE_VAL, nlevels, size, wide_numbers}, each);
}

}  // namespace

int64_t levroot(const RunContext& run, int64_t x)
{
    return WithRunTypes(run, [&run, x]<typename T, typename N>() {
        return LevelRoot(Nodes<N>(run), InputLevels<T>(run), x);
    });
}

void Connect(const RunContext& run, int64_t x, int64_t y)
{
    WithRunTypes(run, [&run, x, y]<typename T, typename N>() {
        ConnectLevels(Nodes<N>(run), InputLevels<T>(run), x, y);
    });
}

void ConnectPairs(const RunContext& run, const int64_t* ends, size_t pairs, JoinScratch** scratch)
{
    const auto each = [ends, pairs](auto join) {
        for (size_t k = 0; k < pairs; ++k) join(ends[2 * k], ends[2 * k + 1]);
    };
    WithRunTypes(run, [&]<typename T, typename N>() {
        ConnectEach(Nodes<N>(run), InputLevels<T>(run), run.nlevels, run.size, run.wide_slots, scratch, each);
    });
}

void Fuse(const RunContext& run, int32_t self, int32_t i, JoinScratch** scratch)
{
    WithRunTypes(run, [&]<typename T, typename N>() { FuseLevels<T, N>(run, self, i, scratch); });
}

int64_t levroot(const TreeView& tree, int64_t x)
{
    if (tree.gval32 != nullptr) return LevelRoot(tree.node, tree.gval32, x);
    if (tree.gval16 != nullptr) return LevelRoot(tree.node, tree.gval16, x);
    return LevelRoot(tree.node, tree.gval, x);
}

void ConnectPairs(const TreeView& tree, const int64_t* ends, size_t pairs, JoinScratch** scratch)
{
    const auto each = [ends, pairs](auto join) {
        for (size_t k = 0; k < pairs; ++k) join(ends[2 * k], ends[2 * k + 1]);
    };
    if (tree.gval32 != nullptr)
        ConnectEach(tree.node, tree.gval32, tree.nlevels, tree.size, false, scratch, each);
    else if (tree.gval16 != nullptr)
        ConnectEach(tree.node, tree.gval16, tree.nlevels, tree.size, false, scratch, each);
    else
        ConnectEach(tree.node, tree.gval, tree.nlevels, tree.size, false, scratch, each);
}

void Connect(const TreeView& tree, int64_t x, int64_t y)
{
    if (tree.gval32 != nullptr)
        ConnectLevels(tree.node, tree.gval32, x, y);
    else if (tree.gval16 != nullptr)
        ConnectLevels(tree.node, tree.gval16, x, y);
    else
        ConnectLevels(tree.node, tree.gval, x, y);
}
