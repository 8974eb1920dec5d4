#include "engine/merge.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "common/alloc.h"

#include "engine/image_state.h"
#include "engine/levels.h"

namespace {

template <typename T>
int64_t LevelRoot(const T* level, int64_t x)
{
    if (x == NIL) return NIL;
    const T g = level[x];
    int64_t r = x;
    while (node[r].parent != NIL && level[node[r].parent] == g) r = node[r].parent;
    int64_t p = x;
    while (p != r) {
        const int64_t next = node[p].parent;
        node[p].parent = r;
        p = next;
    }
    return r;
}

template <typename T>
void ConnectLevels(const T* level, int64_t x, int64_t y)
{
    x = LevelRoot(level, x);
    y = LevelRoot(level, y);
    if (level[x] < level[y]) {
        const int64_t tmp = x;
        x = y;
        y = tmp;
    }
    uint64_t carry = 0;
    while (x != y && y != NIL) {
        // The walk keeps the brighter of the two level roots in x.
        assert(level[x] >= level[y]);
        const int64_t z = node[x].parent == NIL ? NIL : LevelRoot(level, node[x].parent);
        // A level root's parent is darker.
        assert(z == NIL || level[z] < level[x]);
        if (z != NIL && level[z] >= level[y]) {
            node[x].area += carry;
            x = z;
        } else {
            const uint64_t h = node[x].area;
            node[x].area = h + carry;
            node[x].parent = y;
            carry = h;
            x = y;
            y = z;
        }
    }
    if (y == NIL) {
        for (;;) {
            node[x].area += carry;
            if (node[x].parent == NIL) break;
            const int64_t z = LevelRoot(level, node[x].parent);
            assert(level[z] < level[x]);
            x = z;
        }
    }
}

// Every pair of the boundary between the group of self and that of
// self + i.
template <bool kRowAbove, typename T, typename Join>
void ForEachBoundaryPair(const T* level, int32_t self, int32_t i, Join join)
{
    const int64_t x = static_cast<int64_t>(lwb(self + i));
    const int64_t plane = static_cast<int64_t>(size2D);
    const auto upper = [x](int64_t at) { return x + at; };
    const auto lower = [x, plane](int64_t at) { return x - plane + at; };
    ForEachPairAcross<kRowAbove>(level, width, height, upper, lower, join);
}

// A boundary joined all at once. The level roots on the root paths of the
// pixels that the boundary's pairs name, in both groups, are the vertices of
// a graph; its edges are the tree edges between them and the pairs across the
// boundary. The max-tree of that graph, built by union-find over the vertices
// in descending level order, is the joined tree on those nodes, and its
// areas are exact: a vertex brings its own area less the areas of the
// vertices right above it. No node off those paths changes its parent or its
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
// walks whole paths. Nothing below a top can change an output: the filter
// stops every climb at the first level root of area >= lambda, and areas
// only grow. What the cut keeps, through every later join:
//   - a level root of area < lambda (small) has the exact area of its
//     component in the joined groups, and its parent is the true one;
//   - a level root of area >= lambda (large) has a component of at least
//     lambda pixels.
// A small vertex has no top below it (a top's area would be part of its
// own), so the part of the graph that reaches it is the part of the whole
// graph that reaches it, and its set in the union-find is its component: its
// area and its parent come out exact. A set that holds a top is large in
// truth, whatever its sum, since it holds the top's component. A top that
// ends as the root of its set keeps its old parent, and the nodes above it
// keep their areas, which are >= lambda already. Each climb of the filter
// therefore passes the true small nodes and stops at the true first large
// one; the tree above it may be left as several chains, none of which a
// climb or a later join reads below a top.
constexpr uint64_t kVertexMark = uint64_t{1} << 63;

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

struct Vertex {
    uint64_t area;  // the node's area before the join
    int32_t node;   // node numbers fit: an image has fewer than 2^31 pixels
    int32_t up;     // the vertex of the level root above it, -1 at a root
};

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

template <typename T>
struct BoundaryGraph {
    const T* level = nullptr;
    // Walks end at a level root whose area is not below cut (an infinite cut
    // walks whole root paths).
    double cut = HUGE_VAL;
    Buffer<Vertex> vertex;
    Buffer<T> level_of;    // each vertex's level, beside it for the sort
    Buffer<int32_t> pair;  // the pairs across the boundary, two vertices each
    PathWalk walk[kWalks];
    int walks = 0;
    bool failed = false;   // a growth failed: the graph is incomplete
};

inline int32_t VertexNumber(int64_t n) { return static_cast<int32_t>(node[n].area & ~kVertexMark); }

// Whether vertex k is a top: its walk goes no further. The test is the
// filter's own, so that a NaN cut behaves as a NaN lambda does there.
template <typename T>
bool IsTop(const BoundaryGraph<T>& g, int32_t k)
{
    return !(g.cut > static_cast<double>(g.vertex.at[k].area));
}

// Makes level root n a vertex; -1 if memory ran out.
template <typename T>
int32_t MakeVertex(BoundaryGraph<T>& g, int64_t n)
{
    const int32_t k = static_cast<int32_t>(g.vertex.size);
    if (!Push(g.vertex, Vertex{node[n].area, static_cast<int32_t>(n), -1}) || !Push(g.level_of, g.level[n])) {
        g.failed = true;
        return -1;
    }
    node[n].area = kVertexMark | static_cast<uint64_t>(k);
    return k;
}

inline void AskFor(const void* level_entry, int64_t n)
{
    __builtin_prefetch(level_entry);
    __builtin_prefetch(&node[n]);
}

// Moves walk w on to cand's parent and asks for that one's parent.
template <typename T>
void StepUp(const BoundaryGraph<T>& g, PathWalk& w)
{
    w.cand = w.p;
    w.p = node[w.cand].parent;
    if (w.p != NIL) AskFor(&g.level[w.p], w.p);
}

// One step of walk w; false when the walk has ended.
template <typename T>
bool StepWalk(BoundaryGraph<T>& g, PathWalk& w)
{
    if (w.p != NIL && g.level[w.p] == g.level[w.cand]) {
        // Not a level root: go on to its parent.
        StepUp(g, w);
        return true;
    }
    if ((node[w.cand].area & kVertexMark) != 0) {
        g.vertex.at[w.below].up = VertexNumber(w.cand);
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
template <typename T>
void StepWalks(BoundaryGraph<T>& g)
{
    int kept = 0;
    for (int i = 0; i < g.walks; ++i)
        if (StepWalk(g, g.walk[i])) g.walk[kept++] = g.walk[i];
    g.walks = kept;
}

// The vertex of level root n. A new vertex starts a walk that makes the
// vertices of the rest of its root path; -1 if memory ran out.
template <typename T>
int32_t VertexOf(BoundaryGraph<T>& g, int64_t n)
{
    if ((node[n].area & kVertexMark) != 0) return VertexNumber(n);
    const int32_t k = MakeVertex(g, n);
    if (k < 0 || node[n].parent == NIL || IsTop(g, k)) return k;
    while (g.walks == kWalks) StepWalks(g);
    PathWalk& w = g.walk[g.walks++];
    w = PathWalk{n, node[n].parent, k};
    StepUp(g, w);
    return k;
}

template <typename T>
void AddPair(BoundaryGraph<T>& g, int64_t a, int64_t b)
{
    if (g.failed) return;
    const int32_t va = VertexOf(g, LevelRoot(g.level, a));
    const int32_t vb = va < 0 ? -1 : VertexOf(g, LevelRoot(g.level, b));
    if (vb < 0 || !Push(g.pair, va) || !Push(g.pair, vb)) g.failed = true;
}

// Ends the walks still going.
template <typename T>
void FinishWalks(BoundaryGraph<T>& g)
{
    while (g.walks > 0 && !g.failed) StepWalks(g);
}

inline int32_t FindSet(int32_t* zpar, int32_t x)
{
    while (zpar[x] != x) {
        const int32_t grand = zpar[zpar[x]];
        zpar[x] = grand;
        x = grand;
    }
    return x;
}

// Builds the max-tree of the graph and writes its parents and areas into
// the vertices' nodes. False, with every node as it was, when the memory for
// it cannot be had.
template <typename T>
bool JoinGraph(BoundaryGraph<T>& g)
{
    Vertex* vx = g.vertex.at;
    const size_t n = g.vertex.size;
    const auto restore = [&g]() {
        for (size_t k = 0; k < g.vertex.size; ++k) node[g.vertex.at[k].node].area = g.vertex.at[k].area;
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
    Buffer<uint64_t> acc;
    Buffer<int32_t> order, place, first, other, zpar;
    Buffer<uint32_t> count;
    // Edge positions are 32-bit; a boundary with more edges (planes of
    // about 2^28 pixels under 26-connectivity) is joined pair by pair.
    if (edges >= static_cast<size_t>(INT32_MAX) || !Reserve(acc, n) || !Reserve(order, n) || !Reserve(place, n) ||
        !Reserve(first, n + 1) || !Reserve(other, edges) || !Reserve(zpar, n) ||
        !Reserve(count, static_cast<size_t>(nlevels) + 1)) {
        restore();
        return false;
    }

    // Descending level order by counting sort; equal levels in vertex order.
    // order[i] is the vertex at place i, place[k] the place of vertex k.
    const T* level = g.level_of.at;
    const auto key = [level](size_t k) { return static_cast<size_t>(nlevels - 1 - level[k]); };
    std::fill(count.at, count.at + nlevels + 1, 0U);
    for (size_t k = 0; k < n; ++k) ++count.at[key(k) + 1];
    for (int32_t l = 1; l <= nlevels; ++l) count.at[l] += count.at[l - 1];
    for (size_t k = 0; k < n; ++k) {
        const uint32_t i = count.at[key(k)]++;
        order.at[i] = static_cast<int32_t>(k);
        place.at[k] = static_cast<int32_t>(i);
    }

    // Own share of each vertex: its area less those of the vertices above it.
    for (size_t k = 0; k < n; ++k) acc.at[place.at[k]] = vx[k].area;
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
            const int32_t r = FindSet(zpar.at, other.at[j]);
            if (r == i) continue;
            zpar.at[r] = i;
            parent[r] = i;
            acc.at[i] += acc.at[r];
        }
    }

    constexpr size_t ahead = 8;
    for (size_t i = 0; i < n; ++i) {
        if (i + ahead < n) __builtin_prefetch(&node[vx[order.at[i + ahead]].node], 1);
        MaxNode& m = node[vx[order.at[i]].node];
        // The root of a set keeps its parent: NIL for the root of a group,
        // the node above the cut for a top.
        if (parent[i] >= 0) m.parent = vx[order.at[parent[i]]].node;
        m.area = acc.at[i];
    }
    return true;
}

// Joins every pair that for_each_pair(join) hands to join, all at once;
// pair by pair if the memory for the graph cannot be had (slower, as exact).
template <typename T, typename ForEachPair>
void JoinPairsAtOnce(const T* level, double cut, ForEachPair for_each_pair)
{
    bool joined;
    {
        BoundaryGraph<T> g;
        g.level = level;
        g.cut = cut;
        for_each_pair([&g](int64_t a, int64_t b) { AddPair(g, a, b); });
        FinishWalks(g);
        joined = JoinGraph(g);
    }
    if (!joined) for_each_pair([level](int64_t a, int64_t b) { ConnectLevels(level, a, b); });
}

template <typename T>
void FuseLevels(int32_t self, int32_t i)
{
    if (height == 0) return;
    const T* level = InputLevels<T>();
    if constexpr (sizeof(T) == 1) {
        const auto join = [level](int64_t a, int64_t b) { ConnectLevels(level, a, b); };
        ForEachBoundaryPair<false>(level, self, i, join);
    } else {
        // Their root paths are long, so every pair skipped counts.
        JoinPairsAtOnce(level, lambda,
                        [level, self, i](auto join) { ForEachBoundaryPair<true>(level, self, i, join); });
    }
}

}  // namespace

int64_t levroot(int64_t x)
{
    if (WideLevels()) return LevelRoot(gval16, x);
    return LevelRoot(gval, x);
}

void Connect(int64_t x, int64_t y)
{
    if (WideLevels())
        ConnectLevels(gval16, x, y);
    else
        ConnectLevels(gval, x, y);
}

void ConnectPairs(const int64_t* ends, size_t pairs)
{
    const auto each = [ends, pairs](auto join) {
        for (size_t k = 0; k < pairs; ++k) join(ends[2 * k], ends[2 * k + 1]);
    };
    if (WideLevels())
        JoinPairsAtOnce(gval16, HUGE_VAL, each);
    else
        each([](int64_t a, int64_t b) { ConnectLevels(gval, a, b); });
}

void Fuse(int32_t self, int32_t i)
{
    if (WideLevels())
        FuseLevels<uint16_t>(self, i);
    else
        FuseLevels<uint8_t>(self, i);
}
