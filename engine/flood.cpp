#include "engine/flood.h"

#include "engine/image_state.h"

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

// The geometry a flood needs per pixel, computed once per slab.
struct Slab {
    Divisor row;    // width
    Divisor plane;  // size2D
    uint64_t width, height, size2D;
    uint64_t first_plane, end_plane;
    bool volume;  // depth > 1
};

Slab MakeSlab(int32_t t)
{
    Slab s;
    s.row = MakeDivisor(width);
    s.plane = MakeDivisor(size2D);
    s.width = width;
    s.height = height;
    s.size2D = size2D;
    s.first_plane = lwb(t) / size2D;
    s.end_plane = upb(t) / size2D;
    s.volume = depth > 1;
    return s;
}

// The levels 0 to 255 whose levelroots entry is not NIL, one bit each, so
// that the next open level below a closing node is found without scanning
// the table.
struct OpenLevels {
    uint64_t bits[4];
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

// The flood is compiled for four shapes of image: with or without rows
// (height > 1) and with or without planes (depth > 1). A PGM image is a
// stack of one-row planes, so its flood needs neither the row tests nor the
// division by the width.
template <bool kRows, bool kPlanes>
int32_t Flood(const Slab& s, HQueue* hq, int64_t* levelroots, OpenLevels* open, int32_t L, uint64_t* acc);

// Step 2.2 of the flood for one neighbour q of a pixel of level L: mark,
// attach, push and, for a brighter pixel, flood the nodes it opens. Adds the
// areas of the closed child nodes to area.
template <bool kRows, bool kPlanes>
inline void Visit(const Slab& s, HQueue* hq, int64_t* levelroots, OpenLevels* open, int32_t L, uint64_t* area,
                  int64_t q)
{
    if (reached[q]) return;
    int32_t m = gval[q];
    reached[q] = 1;
    if (levelroots[m] == NIL) {
        levelroots[m] = q;
        MarkOpen(open, m);
    } else
        node[q].parent = levelroots[m];
    QueuePush(hq, m, q);
    if (m > L) {
        uint64_t child = 0;
        do {
            m = Flood<kRows, kPlanes>(s, hq, levelroots, open, m, &child);
        } while (m != L);
        *area += child;
    }
}

template <bool kRows, bool kPlanes>
int32_t Flood(const Slab& s, HQueue* hq, int64_t* levelroots, OpenLevels* open, int32_t L, uint64_t* acc)
{
    uint64_t area = *acc;
    const int64_t w = static_cast<int64_t>(s.width);
    const int64_t plane = static_cast<int64_t>(s.size2D);

    while (!QueueEmpty(hq, L)) {
        const int64_t p = QueuePop(hq, L);
        ++area;
        {
            // The next pixel of this level is known: start loading the flags
            // and grey values around it, in its own row and in the adjacent
            // rows and planes.
            const LevelQueue& lq = hq->level[L];
            if (lq.head != lq.tail) {
                const int64_t n = lq.pixels[lq.head];
                __builtin_prefetch(&reached[n]);
                __builtin_prefetch(&gval[n]);
                if (kRows) {
                    __builtin_prefetch(&reached[n - w]);
                    __builtin_prefetch(&reached[n + w]);
                    __builtin_prefetch(&gval[n - w]);
                    __builtin_prefetch(&gval[n + w]);
                }
                if (kPlanes) {
                    __builtin_prefetch(&reached[n - plane]);
                    __builtin_prefetch(&reached[n + plane]);
                    __builtin_prefetch(&gval[n - plane]);
                    __builtin_prefetch(&gval[n + plane]);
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
        if (x + 1 < s.width) Visit<kRows, kPlanes>(s, hq, levelroots, open, L, &area, p + 1);
        if (kRows && y > 0) Visit<kRows, kPlanes>(s, hq, levelroots, open, L, &area, p - w);
        if (x > 0) Visit<kRows, kPlanes>(s, hq, levelroots, open, L, &area, p - 1);
        if (kRows && y + 1 < s.height) Visit<kRows, kPlanes>(s, hq, levelroots, open, L, &area, p + w);
        if (kPlanes && z > s.first_plane) Visit<kRows, kPlanes>(s, hq, levelroots, open, L, &area, p - plane);
        if (kPlanes && z + 1 < s.end_plane) Visit<kRows, kPlanes>(s, hq, levelroots, open, L, &area, p + plane);
    }

    const int32_t m = OpenBelow(open, L);
    if (m >= 0) node[levelroots[L]].parent = levelroots[m];
    node[levelroots[L]].area = area;
    levelroots[L] = NIL;
    MarkClosed(open, L);
    *acc = area;
    return m;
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
    int n = 0;
    if (x < width - 1) neighbors[n++] = p + 1;
    if (y > 0) neighbors[n++] = p - w;
    if (x > 0) neighbors[n++] = p - 1;
    if (y < height - 1) neighbors[n++] = p + w;
    if (depth > 1) {
        if (z > first_plane) neighbors[n++] = p - plane;
        if (z + 1 < end_plane) neighbors[n++] = p + plane;
    }
    return n;
}

int32_t LocalTreeFlood(int32_t t, HQueue* hq, int64_t* levelroots, int32_t L, uint64_t* acc)
{
    OpenLevels open = {};
    for (int32_t l = 0; l < 256; ++l)
        if (levelroots[l] != NIL) MarkOpen(&open, l);
    const Slab s = MakeSlab(t);
    if (height > 1)
        return s.volume ? Flood<true, true>(s, hq, levelroots, &open, L, acc)
                        : Flood<true, false>(s, hq, levelroots, &open, L, acc);
    return s.volume ? Flood<false, true>(s, hq, levelroots, &open, L, acc)
                    : Flood<false, false>(s, hq, levelroots, &open, L, acc);
}

void BuildLocalTree(int32_t t, HQueue* hq)
{
    int64_t levelroots[NLEVELS];
    int64_t levelcount[NLEVELS];
    uint64_t slabarea = 0;
    for (int l = 0; l < NLEVELS; ++l) {
        levelroots[l] = NIL;
        levelcount[l] = 0;
    }

    const int64_t lo = static_cast<int64_t>(lwb(t));
    const int64_t hi = static_cast<int64_t>(upb(t));
    int64_t seed = lo;
    for (int64_t x = lo; x < hi; ++x) {
        node[x].outval = -1;
        node[x].parent = NIL;
        // Writing the flag here, rather than first reading it in the flood,
        // maps each fresh page of the zero-filled array with a single fault.
        reached[x] = 0;
        ++levelcount[gval[x]];
        if (gval[x] < gval[seed]) seed = x;
    }

    FillPixelsInQueue(hq, levelcount);
    reached[seed] = 1;
    QueuePush(hq, gval[seed], seed);
    levelroots[gval[seed]] = seed;
    LocalTreeFlood(t, hq, levelroots, gval[seed], &slabarea);
}
