#include "engine/union_find.h"

#include <utility>

#include "engine/union_find_steps.h"

namespace {

constexpr int32_t kNil = static_cast<int32_t>(NIL);

template <int kReach, bool kRows, bool kPlanes>
void Build(const RunContext& run, int32_t t)
{
    CompactNode* const nodes = run.cnode;
    const uint32_t* const level = run.gval32;
    const uint32_t* const order = run.order32;
    const int64_t lo = static_cast<int64_t>(lwb(run, t));
    const int64_t hi = static_cast<int64_t>(upb(run, t));
    const UnionFindSlab s = MakeUnionFindSlab(run, t);
    int32_t* const zpar = s.zpar;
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
        ProcessPixel<false, kReach, kRows, kPlanes>(s, static_cast<int32_t>(order[i]));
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
        Canonical(nodes, level, p);
        CompactNode& node = nodes[p];
        const bool level_root = node.parent == kNil || level[node.parent] != level[p];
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
