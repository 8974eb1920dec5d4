#include "engine/union_find.h"

#include <utility>

#include "engine/disjoint_sets.h"
#include "engine/divisor.h"
#include "engine/neighbourhood.h"

namespace {

constexpr int32_t kNil = static_cast<int32_t>(NIL);

// The set of a processed pixel: the union-find's own parents (zpar) are kept
// in the output array while the tree is built (the filter writes it only
// later), -1 for a pixel not yet processed: four bytes a pixel, so that the
// finds touch a third of the memory of the node records. The root of a set
// is the component's last processed pixel, the tree root of the part built
// so far (FindRoot, engine/disjoint_sets.h).

struct SlabGeometry {
    CompactNode* nodes;
    int32_t* zpar;
    Divisor row, plane;
    uint64_t width, height, size2D;
    uint64_t first_plane, end_plane;
};

// Whether offset o is a neighbour offset of the given reach in an image with
// or without rows and planes (as in the flood).
constexpr bool Used(const Offset& o, int reach, bool rows, bool planes)
{
    return Reach(o) <= reach && (o.dy == 0 || rows) && (o.dz == 0 || planes);
}

// Joins the set of p's neighbour at offset I, if it exists and is
// processed, under p.
template <int kReach, bool kRows, bool kPlanes, size_t I>
[[gnu::always_inline]] inline void JoinOffset(const SlabGeometry& s, int32_t p, uint64_t x, uint64_t y, uint64_t z)
{
    constexpr Offset o = kOffsets[I];
    if constexpr (Used(o, kReach, kRows, kPlanes)) {
        const bool has = (o.dx > 0 ? x + 1 < s.width : o.dx < 0 ? x > 0 : true) &&
                         (o.dy > 0 ? y + 1 < s.height : o.dy < 0 ? y > 0 : true) &&
                         (o.dz > 0 ? z + 1 < s.end_plane : o.dz < 0 ? z > s.first_plane : true);
        if (!has) return;
        const int32_t q = static_cast<int32_t>(p + o.dx + o.dy * static_cast<int64_t>(s.width) +
                                               o.dz * static_cast<int64_t>(s.size2D));
        CompactNode* const nodes = s.nodes;
        int32_t* const zpar = s.zpar;
        if (zpar[q] == -1) return;
        const int32_t r = FindRoot(zpar, q);
        if (r == p) return;
        nodes[r].parent = p;
        zpar[r] = p;
        nodes[p].area += nodes[r].area;
    }
}

template <int kReach, bool kRows, bool kPlanes, size_t... I>
[[gnu::always_inline]] inline void JoinAll(std::index_sequence<I...>, const SlabGeometry& s, int32_t p, uint64_t x,
                                           uint64_t y, uint64_t z)
{
    (JoinOffset<kReach, kRows, kPlanes, I>(s, p, x, y, z), ...);
}

template <int kReach, bool kRows, bool kPlanes>
void Build(const RunContext& run, int32_t t)
{
    CompactNode* const nodes = run.cnode;
    const uint32_t* const level = run.gval32;
    const uint32_t* const order = run.order32;
    const int64_t lo = static_cast<int64_t>(lwb(run, t));
    const int64_t hi = static_cast<int64_t>(upb(run, t));
    SlabGeometry s;
    s.nodes = nodes;
    int32_t* const zpar = reinterpret_cast<int32_t*>(run.out32);
    s.zpar = zpar;
    s.row = MakeDivisor(run.width, run.size);
    s.plane = MakeDivisor(run.size2D, run.size);
    s.width = run.width;
    s.height = run.height;
    s.size2D = run.size2D;
    s.first_plane = static_cast<uint64_t>(lo) / run.size2D;
    s.end_plane = static_cast<uint64_t>(hi) / run.size2D;
    for (int64_t v = lo; v < hi; ++v) {
        nodes[v] = CompactNode{kNil, 1, -1};
        zpar[v] = -1;
    }

    const int64_t w = static_cast<int64_t>(run.width);
    const int64_t plane = static_cast<int64_t>(run.size2D);
    constexpr int64_t ahead = 12;
    // Descending level: each pixel adopts the sets of its processed
    // neighbours, whose roots become its children.
    for (int64_t i = hi - 1; i >= lo; --i) {
        if (i - ahead >= lo) {
            // The pixels come in the order of their values, anywhere in the
            // slab: ask for the records a pixel ahead and its neighbours
            // will need.
            const int64_t n = order[i - ahead];
            __builtin_prefetch(&nodes[n], 1);
            __builtin_prefetch(&zpar[n], 1);
            if (kRows) {
                if (n - w >= lo) __builtin_prefetch(&zpar[n - w]);
                if (n + w < hi) __builtin_prefetch(&zpar[n + w]);
            }
            if (kPlanes) {
                if (n - plane >= lo) __builtin_prefetch(&zpar[n - plane]);
                if (n + plane < hi) __builtin_prefetch(&zpar[n + plane]);
            }
        }
        const int32_t p = static_cast<int32_t>(order[i]);
        zpar[p] = p;
        const uint64_t up = static_cast<uint64_t>(p);
        const uint64_t z = kPlanes ? Quotient(up, s.plane) : 0;
        const uint64_t in_plane = up - z * s.size2D;
        const uint64_t y = kRows ? Quotient(in_plane, s.row) : 0;
        const uint64_t x = in_plane - y * s.width;
        JoinAll<kReach, kRows, kPlanes>(std::make_index_sequence<MAX_NEIGHBORS>{}, s, p, x, y, z);
    }

    // Ascending level, the reverse of the build: a pixel's parent was
    // processed after it and so is final here; when that parent is no level
    // root, its own parent is the level root of their level. Then outval:
    // -1, or the own level of a level root that already holds lambda pixels.
    const double lambda = run.lambda;
    for (int64_t i = lo; i < hi; ++i) {
        if (i + 2 * ahead < hi) __builtin_prefetch(&nodes[order[i + 2 * ahead]]);
        if (i + ahead < hi) {
            const int32_t par = nodes[order[i + ahead]].parent;
            if (par != kNil) __builtin_prefetch(&nodes[par]);
        }
        const int32_t p = static_cast<int32_t>(order[i]);
        CompactNode& node = nodes[p];
        const int32_t q = node.parent;
        bool level_root = q == kNil;
        if (!level_root) {
            const int32_t qq = nodes[q].parent;
            if (qq != kNil && level[qq] == level[q]) node.parent = qq;
            level_root = level[node.parent] != level[p];
        }
        node.outval = level_root && static_cast<double>(node.area) >= lambda ? static_cast<int32_t>(level[p]) : -1;
    }
}

template <int kReach>
void BuildShape(const RunContext& run, int32_t t)
{
    // With fewer axes than the reach, the reach is the number of axes.
    const bool rows = run.height > 1, planes = run.depth > 1;
    if (rows && planes) return Build<kReach, true, true>(run, t);
    if (rows) return Build<(kReach > 2 ? 2 : kReach), true, false>(run, t);
    if (planes) return Build<(kReach > 2 ? 2 : kReach), false, true>(run, t);
    return Build<1, false, false>(run, t);
}

}  // namespace

void BuildUnionFindTree(const RunContext& run, int32_t t)
{
    switch (NeighbourReach(run.connectivity)) {
    case 3:
        return BuildShape<3>(run, t);
    case 2:
        return BuildShape<2>(run, t);
    default:
        return BuildShape<1>(run, t);
    }
}
