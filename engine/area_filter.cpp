#include "engine/area_filter.h"

#include <atomic>

#include "engine/image_state.h"

namespace {

// outval is read by other workers while its owner writes it.
inline int32_t load_outval(int64_t v)
{
    return std::atomic_ref<int32_t>(node[v].outval).load(std::memory_order_relaxed);
}

inline void store_outval(int64_t v, int32_t value)
{
    std::atomic_ref<int32_t>(node[v].outval).store(value, std::memory_order_relaxed);
}

inline int32_t value_rule(int64_t n, double lambda)
{
    return static_cast<double>(node[n].area) >= lambda ? gval[n] : 0;
}

}  // namespace

void MaxTreeAreaFilter(int32_t t, double lambda)
{
    const int64_t lo = static_cast<int64_t>(lwb(t));
    const int64_t hi = static_cast<int64_t>(upb(t));
    for (int64_t v = lo; v < hi; ++v) {
        const int32_t known = load_outval(v);
        if (known != -1) {
            out[v] = static_cast<uint8_t>(known);
            continue;
        }
        int64_t r;
        int32_t val;
        if (node[v].parent == NIL) {
            r = v;
            val = value_rule(v, lambda);
        } else {
            int64_t cur = v;
            int64_t par = node[v].parent;
            for (;;) {
                if (gval[par] != gval[cur] && !(lambda > static_cast<double>(node[cur].area))) {
                    r = cur;
                    val = value_rule(cur, lambda);
                    break;
                }
                const int32_t par_val = load_outval(par);
                if (par_val != -1) {
                    r = par;
                    val = par_val;
                    break;
                }
                if (node[par].parent == NIL) {
                    r = par;
                    val = value_rule(par, lambda);
                    break;
                }
                cur = par;
                par = node[par].parent;
            }
        }
        for (int64_t w = v; w != r; w = node[w].parent)
            if (w >= lo && w < hi) store_outval(w, val);
        if (r >= lo && r < hi) store_outval(r, val);
        out[v] = static_cast<uint8_t>(val);
    }
}
