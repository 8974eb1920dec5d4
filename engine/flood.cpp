#include "engine/flood.h"

#include <cassert>
#include <utility>

#include "engine/image_state.h"
#include "engine/levels.h"

namespace {

// Quotient and remainder by a fixed 32-bit divisor through one precomputed
// 64-bit reciprocal (exact for every 32-bit dividend; pixel indices stay
// below 2^31). A divisor of 1 has no reciprocal in 64 bits and is handled
// apart.
struct Divisor {
    uint64_t magic;
    uint64_t value;
};

Divisor MakeDivisor(uint64_t d) { return {d > 1 ? UINT64_MAX / d + 1 : 0, d}; }

inline uint64_t Quotient(uint64_t n, const Divisor& d)
{
    if (d.value == 1) return n;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(d.magic) * n) >> 64);
}

// One neighbour offset along x, y and z.
struct Offset {
    int dx, dy, dz;
};

// Every neighbour offset, in the order of the flood: the six faces first (the
// order of 4- and 6-connectivity), then the twelve edges (the in-plane
// diagonals, those into the previous plane, those into the next plane), then
// the eight corners.
constexpr Offset kOffsets[MAX_NEIGHBORS] = {
    {1, 0, 0},   {0, -1, 0},  {-1, 0, 0},  {0, 1, 0},   {0, 0, -1},   {0, 0, 1},
    {1, -1, 0},  {-1, -1, 0}, {-1, 1, 0},  {1, 1, 0},
    {1, 0, -1},  {0, -1, -1}, {-1, 0, -1}, {0, 1, -1},
    {1, 0, 1},   {0, -1, 1},  {-1, 0, 1},  {0, 1, 1},
    {1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1},
    {1, -1, 1},  {-1, -1, 1}, {-1, 1, 1},  {1, 1, 1},
};

constexpr int Reach(const Offset& o)
{
    return (o.dx != 0) + (o.dy != 0) + (o.dz != 0);
}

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

// The geometry a flood needs per pixel, computed once per slab.
template <typename T, typename N>
struct Slab {
    const T* level;  // gval or gval16
    N* nodes;        // node or node16
    Divisor row;     // width
    Divisor plane;   // size2D
    uint64_t width, height, size2D;
    uint64_t first_plane, end_plane;
};

template <typename T, typename N>
Slab<T, N> MakeSlab(int32_t t)
{
    Slab<T, N> s;
    s.level = InputLevels<T>();
    s.nodes = Nodes<N>();
    s.row = MakeDivisor(width);
    s.plane = MakeDivisor(size2D);
    s.width = width;
    s.height = height;
    s.size2D = size2D;
    s.first_plane = lwb(t) / size2D;
    s.end_plane = upb(t) / size2D;
    return s;
}

// The levels whose levelroots entry is not NIL, one bit each, so that the
// next open level below a closing node is found without scanning the table.
// Byte levels: four words.
struct OpenLevels {
    uint64_t bits[BYTE_LEVELS / 64];
};

inline void MarkOpen(OpenLevels* open, int32_t m) { open->bits[m >> 6] |= uint64_t{1} << (m & 63); }
inline void MarkClosed(OpenLevels* open, int32_t m) { open->bits[m >> 6] &= ~(uint64_t{1} << (m & 63)); }

// The highest open level below L, or -1.
inline int32_t OpenBelow(const OpenLevels* open, int32_t L)
{
    if (L <= 0) return -1;
    int32_t word = (L - 1) >> 6;
    const int shift = 63 - ((L - 1) & 63);
    uint64_t bits = (open->bits[word] << shift) >> shift;
    for (;;) {
        if (bits != 0) return word * 64 + 63 - __builtin_clzll(bits);
        if (--word < 0) return -1;
        bits = open->bits[word];
    }
}

// 16-bit levels: 1024 words of level bits, a word of summary bits for every
// 64 of them (bit w: word w has a bit set) and one word over the summaries,
// so that the search looks at three words at most.
struct WideOpenLevels {
    uint64_t bits[65536 / 64];
    uint64_t words[65536 / 64 / 64];
    uint64_t groups;
};

inline int HighBit(uint64_t v) { return 63 - __builtin_clzll(v); }
// Bits 0 to k - 1.
inline uint64_t BitsBelow(int k) { return (uint64_t{1} << k) - 1; }

inline void MarkOpen(WideOpenLevels* open, int32_t m)
{
    const int32_t w = m >> 6;
    open->bits[w] |= uint64_t{1} << (m & 63);
    open->words[w >> 6] |= uint64_t{1} << (w & 63);
    open->groups |= uint64_t{1} << (w >> 6);
}

inline int32_t OpenBelow(const WideOpenLevels* open, int32_t L)
{
    if (L <= 0) return -1;
    const int32_t l = L - 1;
    const int32_t w = l >> 6;
    const uint64_t in_word = open->bits[w] & ((l & 63) == 63 ? ~uint64_t{0} : BitsBelow((l & 63) + 1));
    if (in_word != 0) return w * 64 + HighBit(in_word);
    const int32_t g = w >> 6;
    const uint64_t in_group = open->words[g] & BitsBelow(w & 63);
    int32_t word;
    if (in_group != 0) {
        word = g * 64 + HighBit(in_group);
    } else {
        const uint64_t groups = open->groups & BitsBelow(g);
        if (groups == 0) return -1;
        const int32_t g2 = HighBit(groups);
        word = g2 * 64 + HighBit(open->words[g2]);
    }
    return word * 64 + HighBit(open->bits[word]);
}

// Closes level L, the highest open level, and returns the next open level
// below it, or -1: with nothing open above L, that is the highest level still
// open, found from the words the clearing of L's bit has just read.
inline int32_t CloseHighest(WideOpenLevels* open, int32_t L)
{
    assert(OpenBelow(open, 65536) == L);
    const int32_t w = L >> 6;
    const uint64_t in_word = open->bits[w] & ~(uint64_t{1} << (L & 63));
    open->bits[w] = in_word;
    if (in_word != 0) return w * 64 + HighBit(in_word);
    const int32_t g = w >> 6;
    uint64_t in_group = open->words[g] & ~(uint64_t{1} << (w & 63));
    open->words[g] = in_group;
    int32_t word;
    if (in_group != 0) {
        word = g * 64 + HighBit(in_group);
    } else {
        const uint64_t groups = open->groups & ~(uint64_t{1} << g);
        open->groups = groups;
        if (groups == 0) return -1;
        const int32_t g2 = HighBit(groups);
        word = g2 * 64 + HighBit(open->words[g2]);
    }
    return word * 64 + HighBit(open->bits[word]);
}

// The queue, the table of open nodes and the open-level bitmap of each
// sample type. The flood passes two pointers down its recursion: a byte run's
// queue and its levelroots; a 16-bit run's level table (queue parts and open
// nodes) and its buffer.
template <typename T>
struct FloodTypes;

template <>
struct FloodTypes<uint8_t> {
    using Open = OpenLevels;
    using Queue = HQueue;
    using Side = int64_t;
    static constexpr int32_t kLevels = BYTE_LEVELS;
    static int64_t Root(const Queue*, const Side* levelroots, int32_t l) { return levelroots[l]; }
    static void SetRoot(Queue*, Side* levelroots, int32_t l, int64_t p) { levelroots[l] = p; }
    static void Push(Queue* hq, Side*, int32_t l, int64_t p) { QueuePush(hq, l, p); }
    static int64_t Pop(Queue* hq, Side*, int32_t l) { return QueuePop(hq, l); }
    static bool Empty(const Queue* hq, const Side*, int32_t l) { return QueueEmpty(hq, l); }
    // Which pixel the next pop of a non-empty level l gives.
    static int64_t Next(const Queue* hq, const Side*, int32_t l) { return hq->level[l].pixels[hq->level[l].head]; }
};

template <>
struct FloodTypes<uint16_t> {
    using Open = WideOpenLevels;
    using Queue = WideLevelQueue;
    using Side = uint32_t;
    static constexpr int32_t kLevels = 65536;
    static int64_t Root(const Queue* level, const Side*, int32_t l) { return level[l].root; }
    static void SetRoot(Queue* level, Side*, int32_t l, int64_t p) { level[l].root = static_cast<int32_t>(p); }
    static void Push(Queue* level, Side* slots, int32_t l, int64_t p)
    {
        WideLevelQueue& q = level[l];
        assert(q.tail < q.end);
        slots[q.tail++] = static_cast<uint32_t>(p);
    }
    static int64_t Pop(Queue* level, Side* slots, int32_t l)
    {
        WideLevelQueue& q = level[l];
        assert(q.head < q.tail);
        return slots[q.head++];
    }
    static bool Empty(const Queue* level, const Side*, int32_t l) { return level[l].head == level[l].tail; }
    static int64_t Next(const Queue* level, const Side* slots, int32_t l) { return slots[level[l].head]; }
};

template <typename T>
using QueueOf = typename FloodTypes<T>::Queue;
template <typename T>
using SideOf = typename FloodTypes<T>::Side;
template <typename T>
using Open = typename FloodTypes<T>::Open;

// The flood is compiled for each sample type, each reach of the neighbourhood
// and four shapes of image: with or without rows (height > 1) and with or
// without planes (depth > 1). A PGM image is a stack of one-row planes, so
// its flood needs neither the row tests nor the division by the width.
template <typename T, typename N, int kReach, bool kRows, bool kPlanes>
int32_t Flood(const Slab<T, N>& s, QueueOf<T>* queue, SideOf<T>* side, Open<T>* open, int32_t L, uint64_t* acc);

// 16-bit levels: floods the level L that pixel q has just opened, starting
// with q itself, which is not in L's queue.
template <typename T, typename N, int kReach, bool kRows, bool kPlanes>
int32_t FloodFrom(const Slab<T, N>& s, QueueOf<T>* queue, SideOf<T>* side, Open<T>* open, int32_t L, uint64_t* acc,
                  int64_t q);

// Pixel q of level m joins its level, whose open node is root: it opens the
// level when root is NIL, else becomes root's child; then it is queued.
template <typename T, typename N>
[[gnu::always_inline]] inline void EnterLevel(const Slab<T, N>& s, QueueOf<T>* queue, SideOf<T>* side, Open<T>* open,
                                              int32_t m, int64_t q, int64_t root)
{
    using Q = FloodTypes<T>;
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
template <typename T, typename N, int kReach, bool kRows, bool kPlanes>
inline void Visit(const Slab<T, N>& s, QueueOf<T>* queue, SideOf<T>* side, Open<T>* open, int32_t L,
                  uint64_t* area, int64_t q)
{
    if (reached[q]) return;
    int32_t m = s.level[q];
    reached[q] = 1;
    EnterLevel(s, queue, side, open, m, q, FloodTypes<T>::Root(queue, side, m));
    if (m > L) {
        uint64_t child = 0;
        do {
            m = Flood<T, N, kReach, kRows, kPlanes>(s, queue, side, open, m, &child);
        } while (m != L);
        *area += child;
    }
}

// Visit for 16-bit levels, where a brighter neighbour always opens a level
// of its own: every level above L is closed. Its flood starts from q rather
// than from a slot of the queue.
template <typename N, int kReach, bool kRows, bool kPlanes>
[[gnu::always_inline]] inline void VisitWide(const Slab<uint16_t, N>& s, WideLevelQueue* queue, uint32_t* side,
                                             WideOpenLevels* open, int32_t L, uint64_t* area, int64_t q)
{
    if (reached[q]) return;
    int32_t m = s.level[q];
    reached[q] = 1;
    using Q = FloodTypes<uint16_t>;
    const int64_t root = Q::Root(queue, side, m);
    if (m > L) {
        assert(root == NIL);
        Q::SetRoot(queue, side, m, q);
        MarkOpen(open, m);
        uint64_t child = 0;
        m = FloodFrom<uint16_t, N, kReach, kRows, kPlanes>(s, queue, side, open, m, &child, q);
        while (m != L) m = Flood<uint16_t, N, kReach, kRows, kPlanes>(s, queue, side, open, m, &child);
        *area += child;
        return;
    }
    EnterLevel(s, queue, side, open, m, q, root);
}

// Visits the neighbour at offset I of pixel p, when the flood uses that
// offset and p has that neighbour.
template <typename T, typename N, int kReach, bool kRows, bool kPlanes, size_t I>
[[gnu::always_inline]] inline void VisitOffset(const Slab<T, N>& s, QueueOf<T>* queue, SideOf<T>* side, Open<T>* open,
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
            if constexpr (sizeof(T) > 1)
                VisitWide<N, kReach, kRows, kPlanes>(s, queue, side, open, L, area, q);
            else
                Visit<T, N, kReach, kRows, kPlanes>(s, queue, side, open, L, area, q);
        }
    }
}

// All neighbours of p, in the order of kOffsets, expanded at compile time.
template <typename T, typename N, int kReach, bool kRows, bool kPlanes, size_t... I>
[[gnu::always_inline]] inline void VisitAll(std::index_sequence<I...>, const Slab<T, N>& s, QueueOf<T>* queue,
                                            SideOf<T>* side, Open<T>* open, int32_t L, uint64_t* area, int64_t p,
                                            uint64_t x, uint64_t y, uint64_t z)
{
    (VisitOffset<T, N, kReach, kRows, kPlanes, I>(s, queue, side, open, L, area, p, x, y, z), ...);
}

template <typename T, typename N, int kReach, bool kRows, bool kPlanes>
int32_t Flood(const Slab<T, N>& s, QueueOf<T>* queue, SideOf<T>* side, Open<T>* open, int32_t L, uint64_t* acc)
{
    using Q = FloodTypes<T>;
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
                __builtin_prefetch(&reached[n]);
                __builtin_prefetch(&s.level[n]);
                if (kRows) {
                    __builtin_prefetch(&reached[n - w]);
                    __builtin_prefetch(&reached[n + w]);
                    __builtin_prefetch(&s.level[n - w]);
                    __builtin_prefetch(&s.level[n + w]);
                }
                if (kPlanes) {
                    __builtin_prefetch(&reached[n - plane]);
                    __builtin_prefetch(&reached[n + plane]);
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
        VisitAll<T, N, kReach, kRows, kPlanes>(std::make_index_sequence<MAX_NEIGHBORS>{}, s, queue, side, open, L,
                                            &area, p, x, y, z);
    }

    // Every level above L has been flooded and closed: L is the highest open
    // level. A 16-bit flood closes it and finds the next one in one step.
    int32_t m;
    if constexpr (sizeof(T) > 1)
        m = CloseHighest(open, L);
    else
        m = OpenBelow(open, L);
    assert(m < L);
    const int64_t root = Q::Root(queue, side, L);
    if (m >= 0) {
        s.nodes[root].parent = Q::Root(queue, side, m);
        // 16-bit levels: the flood goes on at level m, whose next queued
        // pixel was mostly pushed long ago: start loading its slot.
        if constexpr (sizeof(T) > 1) __builtin_prefetch(&side[queue[m].head]);
    }
    s.nodes[root].area = area;
    // 16-bit levels: a level root that already holds lambda pixels keeps its
    // own level as its output. The merges only add area to it, and should it
    // stop being a level root it joins one of the same level that is at
    // least as large; the filter then stops here at once.
    if constexpr (sizeof(T) > 1)
        if (static_cast<double>(area) >= lambda) s.nodes[root].outval = L;
    Q::SetRoot(queue, side, L, NIL);
    if constexpr (sizeof(T) == 1) MarkClosed(open, L);
    *acc = area;
    return m;
}

template <typename T, typename N, int kReach, bool kRows, bool kPlanes>
int32_t FloodFrom(const Slab<T, N>& s, QueueOf<T>* queue, SideOf<T>* side, Open<T>* open, int32_t L, uint64_t* acc,
                  int64_t q)
{
    uint64_t area = *acc + 1;
    const uint64_t up = static_cast<uint64_t>(q);
    const uint64_t z = kPlanes ? Quotient(up, s.plane) : 0;
    const uint64_t in_plane = up - z * s.size2D;
    const uint64_t y = kRows ? Quotient(in_plane, s.row) : 0;
    const uint64_t x = in_plane - y * s.width;
    VisitAll<T, N, kReach, kRows, kPlanes>(std::make_index_sequence<MAX_NEIGHBORS>{}, s, queue, side, open, L, &area, q,
                                        x, y, z);
    // The rest of the level: the pixels of L that q's neighbours queued.
    *acc = area;
    return Flood<T, N, kReach, kRows, kPlanes>(s, queue, side, open, L, acc);
}

// Runs the flood of level L for the image's shape, the reach of the run and
// sample type T.
template <typename T, typename N, int kReach>
int32_t FloodShape(const Slab<T, N>& s, QueueOf<T>* queue, SideOf<T>* side, Open<T>* open, int32_t L, uint64_t* acc)
{
    // With fewer axes than the reach, the reach is the number of axes.
    const bool rows = s.height > 1, planes = depth > 1;
    if (rows && planes) return Flood<T, N, kReach, true, true>(s, queue, side, open, L, acc);
    if (rows) return Flood<T, N, (kReach > 2 ? 2 : kReach), true, false>(s, queue, side, open, L, acc);
    if (planes) return Flood<T, N, (kReach > 2 ? 2 : kReach), false, true>(s, queue, side, open, L, acc);
    return Flood<T, N, 1, false, false>(s, queue, side, open, L, acc);
}

template <typename T, typename N>
int32_t FloodLevels(int32_t t, QueueOf<T>* queue, SideOf<T>* side, int32_t levels, int32_t L, uint64_t* acc)
{
    Open<T> open = {};
    if (levels > FloodTypes<T>::kLevels) levels = FloodTypes<T>::kLevels;
    for (int32_t l = 0; l < levels; ++l)
        if (FloodTypes<T>::Root(queue, side, l) != NIL) MarkOpen(&open, l);
    const Slab<T, N> s = MakeSlab<T, N>(t);
    switch (NeighbourReach()) {
        case 3:
            return FloodShape<T, N, 3>(s, queue, side, &open, L, acc);
        case 2:
            return FloodShape<T, N, 2>(s, queue, side, &open, L, acc);
        default:
            return FloodShape<T, N, 1>(s, queue, side, &open, L, acc);
    }
}

template <typename T, typename N>
void BuildSlabTree(int32_t t, HQueue* hq)
{
    N* const nodes = Nodes<N>();
    // The per-level pixel counts that partition the queue are kept first
    // where the open nodes are kept afterwards: in levelroots in a byte run,
    // in the end fields of the level table in a 16-bit run.
    constexpr bool kWide = sizeof(T) > 1;
    QueueOf<T>* queue;
    SideOf<T>* side;
    if constexpr (kWide) {
        queue = hq->wide;
        side = hq->slots;
        for (int32_t l = 0; l < hq->levels; ++l) queue[l].end = 0;
    } else {
        queue = hq;
        side = hq->levelroots;
        for (int32_t l = 0; l < hq->levels; ++l) side[l] = 0;
    }
    uint64_t slabarea = 0;

    const T* level = InputLevels<T>();
    const int64_t lo = static_cast<int64_t>(lwb(t));
    const int64_t hi = static_cast<int64_t>(upb(t));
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
        FillWideQueueFromCounts(hq);
    } else {
        FillPixelsInQueue(hq, side);
        for (int32_t l = 0; l < hq->levels; ++l) side[l] = NIL;
    }
    reached[seed] = 1;
    FloodTypes<T>::Push(queue, side, level[seed], seed);
    FloodTypes<T>::SetRoot(queue, side, level[seed], seed);
    FloodLevels<T, N>(t, queue, side, hq->levels, level[seed], &slabarea);
}

}  // namespace

int GetNeighbors(int64_t p, uint64_t first_plane, uint64_t end_plane, int64_t* neighbors)
{
    const uint64_t up = static_cast<uint64_t>(p);
    const uint64_t x = up % width;
    const uint64_t y = (up % size2D) / width;
    const uint64_t z = up / size2D;
    const int64_t w = static_cast<int64_t>(width);
    const int64_t plane = static_cast<int64_t>(size2D);
    const bool planes = depth > 1;
    const Sides sides = {x + 1 < width, y > 0, x > 0, y + 1 < height, planes && z > first_plane,
                         planes && z + 1 < end_plane};
    const int reach = NeighbourReach();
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
// the allowance still covers if Flood's frame there is no larger than above
// (not measured again).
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

int32_t LocalTreeFlood(int32_t t, HQueue* hq, int64_t* levelroots, int32_t L, uint64_t* acc)
{
    return WithRunTypes([&]<typename T, typename N>() -> int32_t {
        if constexpr (sizeof(T) == 1) {
            return FloodLevels<T, N>(t, hq, levelroots, hq->levels, L, acc);
        } else {
            // A 16-bit run keeps its open nodes in the level table: in for
            // the flood, out again after it.
            for (int32_t l = 0; l < hq->levels; ++l) hq->wide[l].root = static_cast<int32_t>(levelroots[l]);
            const int32_t m = FloodLevels<T, N>(t, hq->wide, hq->slots, hq->levels, L, acc);
            for (int32_t l = 0; l < hq->levels; ++l) levelroots[l] = hq->wide[l].root;
            return m;
        }
    });
}

void BuildLocalTree(int32_t t, HQueue* hq)
{
    WithRunTypes([&]<typename T, typename N>() { BuildSlabTree<T, N>(t, hq); });
}
