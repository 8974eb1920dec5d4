// The steps of the union-find that builds max-tree nodes of 32-bit ranks
// (engine/union_find.h, and the refinement of the coarse flood in
// engine/flood.cpp): a pixel adopts the sets of its processed neighbours.
#pragma once

#include <cstdint>
#include <utility>

#include "engine/disjoint_sets.h"
#include "engine/divisor.h"
#include "engine/neighbourhood.h"
#include "engine/run_context.h"

// The sets of the processed pixels: the union-find's own parents (zpar),
// kept in the output array while the tree is built (the filter writes it
// only later), -1 for a pixel not yet processed. The root of a set is its
// last processed pixel, the tree root of the part built so far.
//
// With ranks (the refined coarse flood), the sets are joined by rank, so
// that the finds stay short, and the tree root of a set (its last processed
// pixel) is kept apart: the root of a set in zpar holds -1 - its tree root
// (a parent in zpar is never negative), and the rank is kept in the
// flood's flags (2 + rank: the flood only asks whether a flag is zero,
// every processed pixel has been reached, and the flood's own mark is 1,
// so that a flag of 2 or more tells a processed pixel without a look at
// zpar, which the flood has not brought into the cache; zpar of a pixel
// not yet processed is never read). The nodes' outval is left to the
// refinement.
struct UnionFindSlab {
    CompactNode* nodes;
    int32_t* zpar;
    uint16_t* rank;  // with ranks: the flood's flags, else null
    Divisor row, plane;
    uint64_t width, height, size2D;
    uint64_t first_plane, end_plane;
};

inline UnionFindSlab MakeUnionFindSlab(const RunContext& run, int32_t t)
{
    UnionFindSlab s;
    s.nodes = run.cnode;
    s.zpar = reinterpret_cast<int32_t*>(run.out32);
    s.rank = nullptr;
    s.row = MakeDivisor(run.width, run.size);
    s.plane = MakeDivisor(run.size2D, run.size);
    s.width = run.width;
    s.height = run.height;
    s.size2D = run.size2D;
    s.first_plane = lwb(run, t) / run.size2D;
    s.end_plane = upb(run, t) / run.size2D;
    return s;
}

// Whether offset o is a neighbour offset of the given reach in an image with
// or without rows and planes (as in the flood).
constexpr bool UsedOffset(const Offset& o, int reach, bool rows, bool planes)
{
    return Reach(o) <= reach && (o.dy == 0 || rows) && (o.dz == 0 || planes);
}

// The root of x's set in a union-find with ranks, whose roots hold -1 -
// their tree root; halves the path it walks.
inline int32_t FindRankedRoot(int32_t* zpar, int32_t x)
{
    while (zpar[x] >= 0) {
        const int32_t up = zpar[x];
        const int32_t grand = zpar[up];
        if (grand < 0) return up;
        zpar[x] = grand;
        x = grand;
    }
    return x;
}

// Joins the set of p's neighbour at offset I, if it exists and is
// processed, with p's: the tree root of its set becomes p's child. With
// ranks, *zp is the root in zpar of p's set, updated.
template <bool kRanked, int kReach, bool kRows, bool kPlanes, size_t I>
[[gnu::always_inline]] inline void AdoptAt(const UnionFindSlab& s, int32_t p, uint64_t x, uint64_t y, uint64_t z,
                                           int32_t* zp)
{
    constexpr Offset o = kOffsets[I];
    if constexpr (UsedOffset(o, kReach, kRows, kPlanes)) {
        const bool has = (o.dx > 0 ? x + 1 < s.width : o.dx < 0 ? x > 0 : true) &&
                         (o.dy > 0 ? y + 1 < s.height : o.dy < 0 ? y > 0 : true) &&
                         (o.dz > 0 ? z + 1 < s.end_plane : o.dz < 0 ? z > s.first_plane : true);
        if (!has) return;
        const int32_t q = static_cast<int32_t>(p + o.dx + o.dy * static_cast<int64_t>(s.width) +
                                               o.dz * static_cast<int64_t>(s.size2D));
        if constexpr (kRanked) {
            if (s.rank[q] < 2) return;
        } else {
            if (s.zpar[q] == -1) return;
        }
        if constexpr (!kRanked) {
            const int32_t rq = FindRoot(s.zpar, q);
            if (rq == p) return;
            s.nodes[rq].parent = p;
            s.zpar[rq] = p;
            s.nodes[p].area += s.nodes[rq].area;
        } else {
            const int32_t rq = FindRankedRoot(s.zpar, q);
            if (rq == *zp) return;
            const int32_t r = -1 - s.zpar[rq];  // the tree root of q's set
            s.nodes[r].parent = p;
            s.nodes[p].area += s.nodes[r].area;
            const uint16_t a = s.rank[*zp], b = s.rank[rq];
            if (a < b) {
                s.zpar[*zp] = rq;
                *zp = rq;
            } else {
                s.zpar[rq] = *zp;
                if (a == b) s.rank[*zp] = static_cast<uint16_t>(a + 1);
            }
            s.zpar[*zp] = -1 - p;
        }
    }
}

template <bool kRanked, int kReach, bool kRows, bool kPlanes, size_t... I>
[[gnu::always_inline]] inline void AdoptAll(std::index_sequence<I...>, const UnionFindSlab& s, int32_t p, uint64_t x,
                                            uint64_t y, uint64_t z, int32_t* zp)
{
    (AdoptAt<kRanked, kReach, kRows, kPlanes, I>(s, p, x, y, z, zp), ...);
}

// Processes pixel p: its own set, then the sets of its processed
// neighbours joined with it, p the tree root of the whole.
template <bool kRanked, int kReach, bool kRows, bool kPlanes>
[[gnu::always_inline]] inline void ProcessPixel(const UnionFindSlab& s, int32_t p)
{
    if constexpr (kRanked) {
        s.zpar[p] = -1 - p;
        s.rank[p] = 2;
    } else {
        s.zpar[p] = p;
    }
    int32_t zp = p;
    const uint64_t up = static_cast<uint64_t>(p);
    const uint64_t z = kPlanes ? Quotient(up, s.plane) : 0;
    const uint64_t in_plane = up - z * s.size2D;
    const uint64_t y = kRows ? Quotient(in_plane, s.row) : 0;
    const uint64_t x = in_plane - y * s.width;
    AdoptAll<kRanked, kReach, kRows, kPlanes>(std::make_index_sequence<MAX_NEIGHBORS>{}, s, p, x, y, z, &zp);
}

// The parent of a pixel whose parent is final made canonical: when that
// parent is no level root, its own parent is the level root of their level.
inline void Canonical(CompactNode* nodes, const uint32_t* level, int32_t p)
{
    const int32_t q = nodes[p].parent;
    if (q == static_cast<int32_t>(NIL)) return;
    const int32_t qq = nodes[q].parent;
    if (qq != static_cast<int32_t>(NIL) && level[qq] == level[q]) nodes[p].parent = qq;
}
