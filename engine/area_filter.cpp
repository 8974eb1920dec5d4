#include "engine/area_filter.h"

#include <atomic>
#include <cassert>

#include "engine/levels.h"

namespace {

// outval is read by other workers while its owner writes it.
template <typename N>
inline int32_t load_outval(N* nodes, int64_t v)
{
    return std::atomic_ref<int32_t>(nodes[v].outval).load(std::memory_order_relaxed);
}

template <typename N>
inline void store_outval(N* nodes, int64_t v, int32_t value)
{
    std::atomic_ref<int32_t>(nodes[v].outval).store(value, std::memory_order_relaxed);
}

template <typename T, typename N>
inline int32_t value_rule(const N* nodes, const T* level, int64_t n, double lambda)
{
    return static_cast<double>(nodes[n].area) >= lambda ? level[n] : 0;
}

template <typename T, typename N>
void FilterLevels(const RunContext& run, int32_t t, double lambda)
{
    N* const nodes = Nodes<N>(run);
    const T* level = InputLevels<T>(run);
    T* result = OutputLevels<T>(run);
    const int64_t lo = static_cast<int64_t>(lwb(run, t));
    const int64_t hi = static_cast<int64_t>(upb(run, t));
    constexpr int64_t ahead = 16;
    for (int64_t v = lo; v < hi; ++v) {
        // Most climbs start by reading the parent's record, which lies
        // anywhere in the image: ask for it some pixels in advance.
        // parent is not written after the barrier, so the early read is
        // safe.
        if (v + ahead < hi) {
            const int64_t ahead_parent = nodes[v + ahead].parent;
            if (ahead_parent != NIL) {
                __builtin_prefetch(&nodes[ahead_parent]);
                // 16-bit levels rarely repeat, so a pixel's parent is
                // mostly a node of its own whose level must be read too.
                if constexpr (LevelTraits<T>::kPrefetchParentLevel) __builtin_prefetch(&level[ahead_parent]);
            }
        }
        const int32_t known = load_outval(nodes, v);
        if (known != -1) {
            result[v] = static_cast<T>(known);
            continue;
        }
        int64_t r;
        int32_t val;
        bool known_root = false;
        if (nodes[v].parent == NIL) {
            r = v;
            val = value_rule(nodes, level, v, lambda);
        } else {
            int64_t cur = v;
            int64_t par = nodes[v].parent;
            for (;;) {
                if (level[par] != level[cur] && !(lambda > static_cast<double>(nodes[cur].area))) {
                    r = cur;
                    val = value_rule(nodes, level, cur, lambda);
                    break;
                }
                const int32_t par_val = load_outval(nodes, par);
                if (par_val != -1) {
                    r = par;
                    val = par_val;
                    known_root = true;
                    break;
                }
                if (nodes[par].parent == NIL) {
                    r = par;
                    val = value_rule(nodes, level, par, lambda);
                    break;
                }
                cur = par;
                par = nodes[par].parent;
            }
        }
        for (int64_t w = v; w != r; w = nodes[w].parent)
            if (w >= lo && w < hi) store_outval(nodes, w, val);
        // A root found through its known value already holds val: storing
        // it again would only dirty a line that other workers may read.
        if (r >= lo && r < hi && !known_root) store_outval(nodes, r, val);
        result[v] = static_cast<T>(val);
    }
}

}  // namespace

void MaxTreeAreaFilter(const RunContext& run, int32_t t, double lambda)
{
    // The output has the input's sample type.
    // (A run of 32-bit ranks may hold its coarse levels in gval16.)
    assert(run.gval32 != nullptr || (run.gval16 != nullptr) == (run.out16 != nullptr));
    assert((run.gval32 != nullptr) == (run.out32 != nullptr));
    WithRunTypes(run, [&]<typename T, typename N>() { FilterLevels<T, N>(run, t, lambda); });
}
