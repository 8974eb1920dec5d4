#include "engine/flood.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "engine/divisor.h"
#include "engine/levels.h"
#include "engine/neighbourhood.h"
#include "engine/open_levels.h"
#include "engine/radix_sort.h"
#include "engine/union_find.h"
#include "engine/union_find_steps.h"
#include "engine/value_ranks.h"

namespace {

// Where a pixel lies in its slab: whether it has a neighbour on each side.
struct Sides {
    bool right, up, left, down, prev, next;
};

// Whether the neighbour at o exists for a pixel with these sides.
constexpr bool Has(const Offset& o, const Sides& s)
{
    return (o.dx > 0 ? s.right : o.dx < 0 ? s.left : true) && (o.dy > 0 ? s.down : o.dy < 0 ? s.up : true) &&
           (o.dz > 0 ? s.next : o.dz < 0 ? s.prev : true);
}

// Whether offset o is a neighbour offset of a flood of the given reach in an
// image with or without rows and planes.
constexpr bool Used(const Offset& o, int reach, bool rows, bool planes)
{
    return Reach(o) <= reach && (o.dy == 0 || rows) && (o.dz == 0 || planes);
}

// A flood of coarse levels that refines each node it closes into the exact
// max-tree of its pixels (a run of 32-bit ranks, after Moschini, Meijster
// and Wilkinson's hybrid of flooding and union-find): the flood's
// hierarchical queue works on the coarse levels, ranks shifted right, and
// when a coarse node closes its pixels (all popped from its level's queue,
// while they are still in the cache) are sorted by their exact rank and
// processed by union-find, brightest first. Its descendants are already
// processed, and the other nodes of its coarse level are not connected to
// it above that level, so the order is one of descending rank as far as
// the union-find can tell.
struct Refine {
    UnionFindSlab uf;
    const uint32_t* exact;  // gval32
    uint32_t* closed_at;    // per coarse level: the queue slot where its next node's pixels begin
    int shift;              // the coarse level of rank r is r >> shift
    // Levels that are keys (CoarseSortBits): per coarse level, the low bits
    // of its levels that differ between its pixels; null for ranks, whose
    // pixels differ in their shift low bits.
    const uint8_t* bits;
    double lambda;
    struct SortRoom* room;
};

// Room for SortByRankDescendingPacked, grown as nodes ask (null and 0
// until then, and where it could not be had: the in-place sort then).
struct SortRoom {
    uint64_t* at = nullptr;
    uint32_t capacity = 0;
    ~SortRoom() { std::free(at); }
};

// Sorts the n pixels at slots of a coarse node whose ranks differ in their
// low bits bits, by descending rank: out of place where they are more than
// a few and there is room, else in place (by insertion for a few).
inline void SortNode(const Refine& r, uint32_t* slots, uint32_t n, int bits)
{
    constexpr uint32_t kFew = 32;
    if (bits > 0 && bits <= 16 && n > kFew) {
        SortRoom& room = *r.room;
        // Not the run's counted allocations: without the room the sort is
        // only slower.
        if (n > room.capacity) {
            void* grown = std::realloc(room.at, 2 * sizeof(uint64_t) * n);
            if (grown != nullptr) {
                room.at = static_cast<uint64_t*>(grown);
                room.capacity = n;
            }
        }
        if (n <= room.capacity) {
            SortByRankDescendingPacked(slots, n, r.exact, bits, room.at);
            return;
        }
    }
    SortByRankDescending(slots, n, r.exact, bits);
}

// The geometry a flood needs per pixel, computed once per slab.
template <typename T, typename N>
struct Slab {
    const T* level;      // gval or gval16
    N* nodes;            // node or cnode
    uint16_t* reached;
    Divisor row;         // width
    Divisor plane;       // size2D
    uint64_t width, height, depth, size2D;
    uint64_t first_plane, end_plane;
    double lambda;
    Refine* refine;      // a coarse flood of 32-bit ranks, else null
    const uint32_t* exact;  // refine->exact, held here for the flood's loop; else null
    const int32_t* zpar;    // refine->uf.zpar, the same
};

template <typename T, typename N>
Slab<T, N> MakeSlab(const RunContext& run, int32_t t)
{
    Slab<T, N> s;
    s.refine = nullptr;
    s.exact = nullptr;
    s.zpar = nullptr;
    s.level = InputLevels<T>(run);
    s.nodes = Nodes<N>(run);
    s.reached = run.reached;
    // The dividends: in-plane positions for the row, pixel indices for the
    // plane.
    s.row = MakeDivisor(run.width, run.size2D);
    s.plane = MakeDivisor(run.size2D, run.size);
    s.width = run.width;
    s.height = run.height;
    s.depth = run.depth;
    s.size2D = run.size2D;
    s.first_plane = lwb(run, t) / run.size2D;
    s.end_plane = upb(run, t) / run.size2D;
    s.lambda = run.lambda;
    return s;
}

// The queue, the table of open nodes and the open-level bitmap of each
// sample type over queue slots S (uint32_t or int64_t). The flood passes two
// pointers down its recursion: a byte run's queue and its levelroots; a
// 16-bit run's level table (queue parts and open nodes) and its buffer.
template <typename T, typename S>
struct FloodTypes;

template <typename S>
struct FloodTypes<uint8_t, S> {
    using Open = OpenLevels;
    using Queue = HQueue;
    using Side = int64_t;
    static constexpr int32_t kLevels = BYTE_LEVELS;
    static int64_t Root(const Queue*, const Side* levelroots, int32_t l) { return levelroots[l]; }
    static void SetRoot(Queue*, Side* levelroots, int32_t l, int64_t p) { levelroots[l] = p; }
    static void Push(Queue* hq, Side*, int32_t l, int64_t p) { QueuePushPart<S>(hq, l, p); }
    static int64_t Pop(Queue* hq, Side*, int32_t l) { return QueuePopPart<S>(hq, l); }
    static bool Empty(const Queue* hq, const Side*, int32_t l) { return QueueEmptyPart<S>(hq, l); }
    // Which pixel the next pop of a non-empty level l gives.
    static int64_t Next(const Queue* hq, const Side*, int32_t l)
    {
        const LevelPart<S>& q = LevelParts<S>(hq)[l];
        return static_cast<int64_t>(q.pixels[q.head]);
    }
};

template <typename S>
struct FloodTypes<uint16_t, S> {
    using Open = WideOpenLevels;
    using Queue = WidePart<S>;
    using Side = S;
    using RootType = decltype(Queue::root);
    static constexpr int32_t kLevels = 65536;
    static int64_t Root(const Queue* level, const Side*, int32_t l) { return level[l].root; }
    static void SetRoot(Queue* level, Side*, int32_t l, int64_t p) { level[l].root = static_cast<RootType>(p); }
    static void Push(Queue* level, Side* slots, int32_t l, int64_t p)
    {
        Queue& q = level[l];
        assert(q.tail < q.end);
        slots[q.tail++] = static_cast<S>(p);
    }
    static int64_t Pop(Queue* level, Side* slots, int32_t l)
    {
        Queue& q = level[l];
        assert(q.head < q.tail);
        return static_cast<int64_t>(slots[q.head++]);
    }
    static bool Empty(const Queue* level, const Side*, int32_t l) { return level[l].head == level[l].tail; }
    static int64_t Next(const Queue* level, const Side* slots, int32_t l)
    {
        return static_cast<int64_t>(slots[level[l].head]);
    }
};

template <typename T, typename S>
using QueueOf = typename FloodTypes<T, S>::Queue;
template <typename T, typename S>
using SideOf = typename FloodTypes<T, S>::Side;
template <typename T, typename S>
using Open = typename FloodTypes<T, S>::Open;

// The flood is compiled for each sample type, each reach of the neighbourhood
// and four shapes of image: with or without rows (height > 1) and with or
// without planes (depth > 1). A PGM image is a stack of one-row planes, so
// its flood needs neither the row tests nor the division by the width.
// The one combination of types whose flood may be a coarse one, refined:
// 16-bit (coarse) levels, compact nodes, 32-bit queue slots.
template <typename T, typename N, typename S>
constexpr bool kCoarseFlood = std::is_same_v<T, uint16_t> && std::is_same_v<N, CompactNode> && std::is_same_v<S, uint32_t>;

template <typename T, typename N, typename S, int kReach, bool kRows, bool kPlanes, bool kRefine>
int32_t Flood(const Slab<T, N>& s, QueueOf<T, S>* queue, SideOf<T, S>* side, Open<T, S>* open, int32_t L, uint64_t* acc);

// 16-bit levels: floods the level L that pixel q has just opened, starting
// with q itself, which is not in L's queue.
template <typename T, typename N, typename S, int kReach, bool kRows, bool kPlanes, bool kRefine>
int32_t FloodFrom(const Slab<T, N>& s, QueueOf<T, S>* queue, SideOf<T, S>* side, Open<T, S>* open, int32_t L, uint64_t* acc,
                  int64_t q);

// Pixel q of level m joins its level, whose open node is root: it opens the
// level when root is NIL, else becomes root's child; then it is queued.
template <typename T, typename N, typename S>
[[gnu::always_inline]] inline void EnterLevel(const Slab<T, N>& s, QueueOf<T, S>* queue, SideOf<T, S>* side, Open<T, S>* open,
                                              int32_t m, int64_t q, int64_t root)
{
    using Q = FloodTypes<T, S>;
    if (root == NIL) {
        Q::SetRoot(queue, side, m, q);
        MarkOpen(open, m);
    } else
        s.nodes[q].parent = root;
    Q::Push(queue, side, m, q);
}

// Step 2.2 of the flood for one neighbour q of a pixel of level L: mark,
// attach, push and, for a brighter pixel, flood the nodes it opens. Adds the
// areas of the closed child nodes to area.
template <typename T, typename N, typename S, int kReach, bool kRows, bool kPlanes, bool kRefine>
inline void Visit(const Slab<T, N>& s, QueueOf<T, S>* queue, SideOf<T, S>* side, Open<T, S>* open, int32_t L,
                  uint64_t* area, int64_t q)
{
    if (s.reached[q]) return;
    int32_t m = s.level[q];
    s.reached[q] = 1;
    EnterLevel<T, N, S>(s, queue, side, open, m, q, FloodTypes<T, S>::Root(queue, side, m));
    if (m > L) {
        uint64_t child = 0;
        do {
            m = Flood<T, N, S, kReach, kRows, kPlanes, kRefine>(s, queue, side, open, m, &child);
        } while (m != L);
        *area += child;
    }
}

// Visit for 16-bit levels, where a brighter neighbour always opens a level
// of its own: every level above L is closed. Its flood starts from q rather
// than from a slot of the queue.
template <typename N, typename S, int kReach, bool kRows, bool kPlanes, bool kRefine>
[[gnu::always_inline]] inline void VisitWide(const Slab<uint16_t, N>& s, WidePart<S>* queue, S* side,
                                             WideOpenLevels* open, int32_t L, uint64_t* area, int64_t q)
{
    if (s.reached[q]) return;
    int32_t m = s.level[q];
    s.reached[q] = 1;
    using Q = FloodTypes<uint16_t, S>;
    const int64_t root = Q::Root(queue, side, m);
    if (m > L) {
        assert(root == NIL);
        Q::SetRoot(queue, side, m, q);
        MarkOpen(open, m);
        uint64_t child = 0;
        m = FloodFrom<uint16_t, N, S, kReach, kRows, kPlanes, kRefine>(s, queue, side, open, m, &child, q);
        while (m != L) m = Flood<uint16_t, N, S, kReach, kRows, kPlanes, kRefine>(s, queue, side, open, m, &child);
        *area += child;
        return;
    }
    EnterLevel<uint16_t, N, S>(s, queue, side, open, m, q, root);
}

// Visits the neighbour at offset I of pixel p, when the flood uses that
// offset and p has that neighbour.
template <typename T, typename N, typename S, int kReach, bool kRows, bool kPlanes, bool kRefine, size_t I>
[[gnu::always_inline]] inline void VisitOffset(const Slab<T, N>& s, QueueOf<T, S>* queue, SideOf<T, S>* side, Open<T, S>* open,
                                               int32_t L, uint64_t* area, int64_t p, uint64_t x, uint64_t y,
                                               uint64_t z)
{
    constexpr Offset o = kOffsets[I];
    if constexpr (Used(o, kReach, kRows, kPlanes)) {
        // Tested just before the visit, from p's coordinates alone.
        const bool has = (o.dx > 0 ? x + 1 < s.width : o.dx < 0 ? x > 0 : true) &&
                         (o.dy > 0 ? y + 1 < s.height : o.dy < 0 ? y > 0 : true) &&
                         (o.dz > 0 ? z + 1 < s.end_plane : o.dz < 0 ? z > s.first_plane : true);
        if (has) {
            const int64_t q = p + o.dx + o.dy * static_cast<int64_t>(s.width) + o.dz * static_cast<int64_t>(s.size2D);
            if constexpr (LevelTraits<T>::kEachPixelOwnLevel)
                VisitWide<N, S, kReach, kRows, kPlanes, kRefine>(s, queue, side, open, L, area, q);
            else
                Visit<T, N, S, kReach, kRows, kPlanes, kRefine>(s, queue, side, open, L, area, q);
        }
    }
}

// All neighbours of p, in the order of kOffsets, expanded at compile time.
template <typename T, typename N, typename S, int kReach, bool kRows, bool kPlanes, bool kRefine, size_t... I>
[[gnu::always_inline]] inline void VisitAll(std::index_sequence<I...>, const Slab<T, N>& s, QueueOf<T, S>* queue,
                                            SideOf<T, S>* side, Open<T, S>* open, int32_t L, uint64_t* area, int64_t p,
                                            uint64_t x, uint64_t y, uint64_t z)
{
    (VisitOffset<T, N, S, kReach, kRows, kPlanes, kRefine, I>(s, queue, side, open, L, area, p, x, y, z), ...);
}

// The refinement of a coarse node that is its root alone: no other pixel
// joined the root, whether it opened the level without being queued or
// came through the queue. Most nodes of fine noise are such (a pixel above
// its neighbours' coarse levels, or above all but its children's), so they
// skip RefineNode's sort and passes. The pixel is a level root whatever its
// children are.
template <int kReach, bool kRows, bool kPlanes>
[[gnu::always_inline]] inline void RefineLoneRoot(const Refine& r, int64_t root)
{
    CompactNode* const nodes = r.uf.nodes;
    const int32_t p = static_cast<int32_t>(root);
    nodes[p] = CompactNode{static_cast<int32_t>(NIL), 1, -1};
    ProcessPixel<true, kReach, kRows, kPlanes>(r.uf, p);
    if (static_cast<double>(nodes[p].area) >= r.lambda) nodes[p].outval = static_cast<int32_t>(r.exact[p]);
}

// The refinement of the coarse node of level L that has just closed, with
// its first pixel root: its pixels are the slots its level's queue gave out
// since the level's last node closed, and root, when it opened the level
// without passing through the queue (RefineLoneRoot, when no other pixel
// joined it).
template <int kReach, bool kRows, bool kPlanes>
[[gnu::noinline]] void RefineNode(const Refine& r, WideLevelQueue* queue, uint32_t* slots, int32_t L, int64_t root)
{
    const uint32_t start = r.closed_at[L];
    const uint32_t end = queue[L].head;
    r.closed_at[L] = end;
    const uint32_t* exact = r.exact;
    CompactNode* const nodes = r.uf.nodes;
    const bool root_apart = start == end || slots[start] != static_cast<uint32_t>(root);
    SortNode(r, slots + start, end - start, r.bits != nullptr ? r.bits[L] : r.shift);
    // Where root falls among the sorted pixels.
    uint32_t root_at = end;
    if (root_apart)
        root_at = static_cast<uint32_t>(
            std::partition_point(slots + start, slots + end,
                                 [exact, root](uint32_t a) { return exact[a] > exact[root]; }) -
            slots);
    int32_t* const zpar = r.uf.zpar;
    const uint16_t* const flags = r.uf.rank;
    const int64_t w = static_cast<int64_t>(r.uf.width);
    const int64_t plane = static_cast<int64_t>(r.uf.size2D);
    // The pixels come in the order of their ranks, anywhere in the node:
    // ask for the sets of a pixel ahead and of its face neighbours (the
    // union-find's own parents, which the flood has not touched). The
    // addresses need not be pixels of the slab: a prefetch does not fault.
    constexpr uint32_t kAhead = 16;
    const auto ask = [&](uint32_t i) {
        if (i >= end) return;
        const int64_t n = slots[i];
        __builtin_prefetch(&nodes[n], 1);
        __builtin_prefetch(&zpar[n], 1);
        __builtin_prefetch(&zpar[n - 1]);
        __builtin_prefetch(&zpar[n + 1]);
        if (kRows) {
            __builtin_prefetch(&zpar[n - w]);
            __builtin_prefetch(&zpar[n + w]);
            __builtin_prefetch(&flags[n - w]);
            __builtin_prefetch(&flags[n + w]);
        }
        if (kPlanes) {
            __builtin_prefetch(&zpar[n - plane]);
            __builtin_prefetch(&zpar[n + plane]);
            __builtin_prefetch(&flags[n - plane]);
            __builtin_prefetch(&flags[n + plane]);
        }
    };
    for (uint32_t i = start; i < start + kAhead; ++i) ask(i);
    // Compiled into each of its three calls: out of line it costs a call,
    // and the registers it saves, for every pixel.
    const auto process = [&](int32_t p) __attribute__((always_inline)) {
        nodes[p] = CompactNode{static_cast<int32_t>(NIL), 1, -1};
        ProcessPixel<true, kReach, kRows, kPlanes>(r.uf, p);
    };
    for (uint32_t i = start; i < root_at; ++i) {
        ask(i + kAhead);
        process(static_cast<int32_t>(slots[i]));
    }
    if (root_apart) process(static_cast<int32_t>(root));
    for (uint32_t i = root_at; i < end; ++i) {
        ask(i + kAhead);
        process(static_cast<int32_t>(slots[i]));
    }
    // In reverse: canonical parents, and outval: -1, or the own level of a
    // level root that already holds lambda pixels. The areas of the node's
    // level roots are final within the slab; the node's top pixel, whose
    // parent is still NIL, is a level root whatever parent it gets later
    // (a pixel of a lower coarse level).
    const double lambda = r.lambda;
    const auto finish = [&](int32_t p) {
        Canonical(nodes, exact, p);
        CompactNode& node = nodes[p];
        const bool level_root = node.parent == static_cast<int32_t>(NIL) || exact[node.parent] != exact[p];
        node.outval = level_root && static_cast<double>(node.area) >= lambda ? static_cast<int32_t>(exact[p]) : -1;
    };
    for (uint32_t i = end; i > root_at;) {
        --i;
        if (i >= start + kAhead) {
            const int32_t q = nodes[slots[i - kAhead]].parent;
            if (q != static_cast<int32_t>(NIL)) __builtin_prefetch(&nodes[q]);
        }
        finish(static_cast<int32_t>(slots[i]));
    }
    if (root_apart) finish(static_cast<int32_t>(root));
    for (uint32_t i = root_at; i > start;) {
        --i;
        if (i >= start + kAhead) {
            const int32_t q = nodes[slots[i - kAhead]].parent;
            if (q != static_cast<int32_t>(NIL)) __builtin_prefetch(&nodes[q]);
        }
        finish(static_cast<int32_t>(slots[i]));
    }
}

template <typename T, typename N, typename S, int kReach, bool kRows, bool kPlanes, bool kRefine>
int32_t Flood(const Slab<T, N>& s, QueueOf<T, S>* queue, SideOf<T, S>* side, Open<T, S>* open, int32_t L, uint64_t* acc)
{
    using Q = FloodTypes<T, S>;
    uint64_t area = *acc;
    const int64_t w = static_cast<int64_t>(s.width);
    const int64_t plane = static_cast<int64_t>(s.size2D);

    while (!Q::Empty(queue, side, L)) {
        const int64_t p = Q::Pop(queue, side, L);
        ++area;
        {
            // The next pixel of this level is known: start loading the flags
            // and grey values around it, in its own row and in the adjacent
            // rows and planes.
            if (!Q::Empty(queue, side, L)) {
                const int64_t n = Q::Next(queue, side, L);
                __builtin_prefetch(&s.reached[n]);
                __builtin_prefetch(&s.level[n]);
                // A refined pixel's exact level is first read when its
                // node closes and is sorted, most often soon after; then
                // the union-find writes its node afresh and asks for its
                // own set parent and its processed neighbours' (those of
                // its row on the same line, those of the adjacent rows and
                // planes apart), which the flood never reads.
                if constexpr (kRefine) {
                    __builtin_prefetch(&s.exact[n]);
                    __builtin_prefetch(&s.nodes[n], 1);
                    __builtin_prefetch(&s.zpar[n]);
                    if (kRows) {
                        __builtin_prefetch(&s.zpar[n - w]);
                        __builtin_prefetch(&s.zpar[n + w]);
                    }
                    if (kPlanes) {
                        __builtin_prefetch(&s.zpar[n - plane]);
                        __builtin_prefetch(&s.zpar[n + plane]);
                    }
                }
                if (kRows) {
                    __builtin_prefetch(&s.reached[n - w]);
                    __builtin_prefetch(&s.reached[n + w]);
                    __builtin_prefetch(&s.level[n - w]);
                    __builtin_prefetch(&s.level[n + w]);
                }
                if (kPlanes) {
                    __builtin_prefetch(&s.reached[n - plane]);
                    __builtin_prefetch(&s.reached[n + plane]);
                    __builtin_prefetch(&s.level[n - plane]);
                    __builtin_prefetch(&s.level[n + plane]);
                }
            }
        }
        // The neighbours of GetNeighbors, in its order; each test depends on
        // p alone, so testing it just before the visit gives the same list.
        const uint64_t up = static_cast<uint64_t>(p);
        const uint64_t z = kPlanes ? Quotient(up, s.plane) : 0;
        const uint64_t in_plane = up - z * s.size2D;
        const uint64_t y = kRows ? Quotient(in_plane, s.row) : 0;
        const uint64_t x = in_plane - y * s.width;
        VisitAll<T, N, S, kReach, kRows, kPlanes, kRefine>(std::make_index_sequence<MAX_NEIGHBORS>{}, s, queue, side, open, L,
                                            &area, p, x, y, z);
    }

    // Every level above L has been flooded and closed: L is the highest open
    // level. A 16-bit flood closes it and finds the next one in one step.
    int32_t m;
    if constexpr (LevelTraits<T>::kEachPixelOwnLevel)
        m = CloseHighest(open, L);
    else
        m = OpenBelow(open, L);
    assert(m < L);
    const int64_t root = Q::Root(queue, side, L);
    if (m >= 0) {
        s.nodes[root].parent = Q::Root(queue, side, m);
        // 16-bit levels: the flood goes on at level m, whose next queued
        // pixel was mostly pushed long ago: start loading its slot.
        if constexpr (LevelTraits<T>::kEachPixelOwnLevel) __builtin_prefetch(&side[queue[m].head]);
    }
    s.nodes[root].area = area;
    // 16-bit levels: a level root that already holds lambda pixels keeps its
    // own level as its output. The merges only add area to it, and should it
    // stop being a level root it joins one of the same level that is at
    // least as large; the filter then stops here at once.
    if constexpr (LevelTraits<T>::kOutputAtFlood)
        if (!kRefine && static_cast<double>(area) >= s.lambda) s.nodes[root].outval = L;
    Q::SetRoot(queue, side, L, NIL);
    if constexpr (!LevelTraits<T>::kEachPixelOwnLevel) MarkClosed(open, L);
    if constexpr (kRefine) {
        // A node of its root alone is a lone root also where the root came
        // through the queue, as the one pixel queued since the level's
        // last node closed (most nodes of fine noise do). The lone root is
        // compiled in here, the call costing more than its few steps;
        // RefineNode stays out of line, the flood's own loop being tighter
        // without it.
        uint32_t& closed_at = s.refine->closed_at[L];
        const uint32_t head = queue[L].head;
        if (closed_at == head || (head - closed_at == 1 && side[closed_at] == static_cast<uint32_t>(root))) {
            closed_at = head;
            RefineLoneRoot<kReach, kRows, kPlanes>(*s.refine, root);
        } else {
            RefineNode<kReach, kRows, kPlanes>(*s.refine, queue, side, L, root);
        }
    }
    *acc = area;
    return m;
}

template <typename T, typename N, typename S, int kReach, bool kRows, bool kPlanes, bool kRefine>
int32_t FloodFrom(const Slab<T, N>& s, QueueOf<T, S>* queue, SideOf<T, S>* side, Open<T, S>* open, int32_t L, uint64_t* acc,
                  int64_t q)
{
    uint64_t area = *acc + 1;
    const uint64_t up = static_cast<uint64_t>(q);
    const uint64_t z = kPlanes ? Quotient(up, s.plane) : 0;
    const uint64_t in_plane = up - z * s.size2D;
    const uint64_t y = kRows ? Quotient(in_plane, s.row) : 0;
    const uint64_t x = in_plane - y * s.width;
    VisitAll<T, N, S, kReach, kRows, kPlanes, kRefine>(std::make_index_sequence<MAX_NEIGHBORS>{}, s, queue, side, open, L, &area, q,
                                        x, y, z);
    // The rest of the level: the pixels of L that q's neighbours queued.
    *acc = area;
    return Flood<T, N, S, kReach, kRows, kPlanes, kRefine>(s, queue, side, open, L, acc);
}

// Runs the flood of level L for the image's shape, the reach of the run and
// sample type T; kRefine: a coarse flood whose nodes are refined.
template <typename T, typename N, typename S, int kReach, bool kRefine>
int32_t FloodShape(const Slab<T, N>& s, QueueOf<T, S>* queue, SideOf<T, S>* side, Open<T, S>* open, int32_t L, uint64_t* acc)
{
    // With fewer axes than the reach, the reach is the number of axes.
    const bool rows = s.height > 1, planes = s.depth > 1;
    if (rows && planes) return Flood<T, N, S, kReach, true, true, kRefine>(s, queue, side, open, L, acc);
    if (rows) return Flood<T, N, S, (kReach > 2 ? 2 : kReach), true, false, kRefine>(s, queue, side, open, L, acc);
    if (planes) return Flood<T, N, S, (kReach > 2 ? 2 : kReach), false, true, kRefine>(s, queue, side, open, L, acc);
    return Flood<T, N, S, 1, false, false, kRefine>(s, queue, side, open, L, acc);
}

template <typename T, typename N, typename S, bool kRefine>
int32_t FloodReach(const RunContext& run, const Slab<T, N>& s, QueueOf<T, S>* queue, SideOf<T, S>* side, Open<T, S>* open,
                   int32_t L, uint64_t* acc)
{
    switch (NeighbourReach(run.connectivity)) {
        case 3:
            return FloodShape<T, N, S, 3, kRefine>(s, queue, side, open, L, acc);
        case 2:
            return FloodShape<T, N, S, 2, kRefine>(s, queue, side, open, L, acc);
        default:
            return FloodShape<T, N, S, 1, kRefine>(s, queue, side, open, L, acc);
    }
}

template <typename T, typename N, typename S>
int32_t FloodLevels(const RunContext& run, int32_t t, QueueOf<T, S>* queue, SideOf<T, S>* side, int32_t levels, int32_t L,
                    uint64_t* acc, Refine* refine = nullptr)
{
    Open<T, S> open = {};
    if (levels > FloodTypes<T, S>::kLevels) levels = FloodTypes<T, S>::kLevels;
    for (int32_t l = 0; l < levels; ++l)
        if (FloodTypes<T, S>::Root(queue, side, l) != NIL) MarkOpen(&open, l);
    Slab<T, N> s = MakeSlab<T, N>(run, t);
    // Only the flood of 16-bit levels, compact nodes and 32-bit slots is
    // ever a coarse one, and it is compiled apart from the plain flood of
    // the same types.
    if constexpr (kCoarseFlood<T, N, S>)
        if (refine != nullptr) {
            s.refine = refine;
            s.exact = refine->exact;
            s.zpar = refine->uf.zpar;
            return FloodReach<T, N, S, true>(run, s, queue, side, &open, L, acc);
        }
    assert(refine == nullptr);
    return FloodReach<T, N, S, false>(run, s, queue, side, &open, L, acc);
}

template <typename T, typename N, typename S>
void BuildSlabTree(const RunContext& run, int32_t t, HQueue* hq)
{
    N* const nodes = Nodes<N>(run);
    uint16_t* const reached = run.reached;
    assert(Slots<S>(hq) != nullptr);  // the queue was made for the run's slots
    // The per-level pixel counts that partition the queue are kept first
    // where the open nodes are kept afterwards: in levelroots in a byte run,
    // in the end fields of the level table in a 16-bit run.
    constexpr bool kWide = LevelTraits<T>::kEachPixelOwnLevel;
    QueueOf<T, S>* queue;
    SideOf<T, S>* side;
    if constexpr (kWide) {
        queue = WideParts<S>(hq);
        side = Slots<S>(hq);
        for (int32_t l = 0; l < hq->levels; ++l) queue[l].end = 0;
    } else {
        queue = hq;
        side = hq->levelroots;
        for (int32_t l = 0; l < hq->levels; ++l) side[l] = 0;
    }
    uint64_t slabarea = 0;

    const T* level = InputLevels<T>(run);
    const int64_t lo = static_cast<int64_t>(lwb(run, t));
    const int64_t hi = static_cast<int64_t>(upb(run, t));
    int64_t seed = lo;
    for (int64_t x = lo; x < hi; ++x) {
        nodes[x].outval = -1;
        nodes[x].parent = NIL;
        // Writing the flag here, rather than first reading it in the flood,
        // maps each fresh page of the zero-filled array with a single fault.
        reached[x] = 0;
    assert(level[x] < hq->levels);
        if constexpr (kWide)
            ++queue[level[x]].end;
        else
            ++side[level[x]];
        if (level[x] < level[seed]) seed = x;
    }

    if constexpr (kWide) {
        FillWidePartsFromCounts<S>(hq);
    } else {
        FillLevelParts<S>(hq, side);
        for (int32_t l = 0; l < hq->levels; ++l) side[l] = NIL;
    }
    Refine refine;
    Refine* refining = nullptr;
    SortRoom room;
    if constexpr (kCoarseFlood<T, N, S>) {
        if (run.gval32 != nullptr) {
            // Coarse levels of 32-bit ranks: every pixel is refined, and
            // gets its outval there; the union-find keeps its sets in out32
            // and its ranks, which tell the processed pixels, in the
            // flood's flags.
            refine.uf = MakeUnionFindSlab(run, t);
            refine.uf.rank = reached;
            refine.exact = run.gval32;
            refine.closed_at = hq->closed_at;
            refine.lambda = run.lambda;
            // As the ranking chose it.
            refine.shift = CoarseShift(static_cast<uint64_t>(run.nlevels));
            refine.bits = CoarseSortBits(run);
            refine.room = &room;
            for (int32_t l = 0; l < hq->levels; ++l) refine.closed_at[l] = static_cast<uint32_t>(queue[l].head);
            refining = &refine;
        }
    }
    reached[seed] = 1;
    FloodTypes<T, S>::Push(queue, side, level[seed], seed);
    FloodTypes<T, S>::SetRoot(queue, side, level[seed], seed);
    FloodLevels<T, N, S>(run, t, queue, side, hq->levels, level[seed], &slabarea, refining);
}

}  // namespace

int GetNeighbors(const RunContext& run, int64_t p, uint64_t first_plane, uint64_t end_plane, int64_t* neighbors)
{
    const uint64_t width = run.width, height = run.height, depth = run.depth, size2D = run.size2D;
    const uint64_t up = static_cast<uint64_t>(p);
    const uint64_t x = up % width;
    const uint64_t y = (up % size2D) / width;
    const uint64_t z = up / size2D;
    const int64_t w = static_cast<int64_t>(width);
    const int64_t plane = static_cast<int64_t>(size2D);
    const bool planes = depth > 1;
    const Sides sides = {x + 1 < width, y > 0, x > 0, y + 1 < height, planes && z > first_plane,
                         planes && z + 1 < end_plane};
    const int reach = NeighbourReach(run.connectivity);
    int n = 0;
    for (const Offset& o : kOffsets)
        if (Reach(o) <= reach && Has(o, sides))
            neighbors[n++] = p + o.dx + o.dy * w + o.dz * plane;
    return n;
}

// Stack per nesting of the flood, measured on a staircase of 65536 levels
// nested in one another: 144 bytes in the optimised build, 236 under
// ThreadSanitizer, 1216 under AddressSanitizer, 2288 unoptimised and 3008
// unoptimised under AddressSanitizer. The allowance is at least 2.5 times
// that. A 16-bit nesting is one frame of FloodFrom or Flood (at most 224
// bytes optimised, from the frame sizes of the instances); unoptimised, where
// FloodFrom's tail call to Flood stays a call, it may be one of each, which
// the allowance still covers as long as Flood's unoptimised frame stays
// within the size measured above.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define AREAOPEN_SANITIZED_FRAMES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AREAOPEN_SANITIZED_FRAMES 1
#endif
#if !defined(__OPTIMIZE__)
constexpr size_t kFloodFrameBytes = 8192;
#elif defined(AREAOPEN_SANITIZED_FRAMES)
constexpr size_t kFloodFrameBytes = 4096;
#else
constexpr size_t kFloodFrameBytes = 1024;
#endif

size_t FloodStackBytes(int32_t levels) { return static_cast<size_t>(levels) * kFloodFrameBytes; }

int32_t LocalTreeFlood(const RunContext& run, int32_t t, HQueue* hq, int64_t* levelroots, int32_t L, uint64_t* acc)
{
    return WithRunQueueTypes(run, [&]<typename T, typename N, typename S>() -> int32_t {
        if constexpr (sizeof(T) > 2) {
            // 32-bit ranks are not flooded (BuildLocalTree builds them by
            // union-find).
            assert(false);
            return -1;
        } else if constexpr (!LevelTraits<T>::kEachPixelOwnLevel) {
            return FloodLevels<T, N, S>(run, t, hq, levelroots, hq->levels, L, acc);
        } else {
            // A 16-bit run keeps its open nodes in the level table: in for
            // the flood, out again after it.
            WidePart<S>* const table = WideParts<S>(hq);
            using Root = decltype(table->root);
            for (int32_t l = 0; l < hq->levels; ++l) table[l].root = static_cast<Root>(levelroots[l]);
            const int32_t m = FloodLevels<T, N, S>(run, t, table, Slots<S>(hq), hq->levels, L, acc);
            for (int32_t l = 0; l < hq->levels; ++l) levelroots[l] = table[l].root;
            return m;
        }
    });
}

void BuildLocalTree(const RunContext& run, int32_t t, HQueue* hq)
{
    WithRunQueueTypes(run, [&]<typename T, typename N, typename S>() {
        if constexpr (sizeof(T) > 2) {
            // 32-bit ranks: a flood of their coarse levels (gval16) refined
            // node by node, or union-find over the slab in rank order.
            if (run.gval16 != nullptr)
                BuildSlabTree<uint16_t, CompactNode, uint32_t>(run, t, hq);
            else
                BuildUnionFindTree(run, t);
        } else {
            BuildSlabTree<T, N, S>(run, t, hq);
        }
    });
}
