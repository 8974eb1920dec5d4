// Area opening of one slab, read off the merged max-tree.
#pragma once

#include <cstdint>

#include "engine/run_context.h"

// Writes out[v] (out16[v] in a 16-bit run) for every pixel v of slab t of
// run. lambda is the run's lambda: a 16-bit flood has already stored the
// output of each level root it closed with at least lambda pixels.
void MaxTreeAreaFilter(const RunContext& run, int32_t t, double lambda);
