// Area opening of one slab, read off the merged max-tree.
#pragma once

#include <cstdint>

// Writes out[v] (out16[v] in a 16-bit run) for every pixel v of slab t.
void MaxTreeAreaFilter(int32_t t, double lambda);
