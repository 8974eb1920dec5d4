// The find of a union-find over 32-bit set parents: the merges' boundary
// graphs and the slab trees of 32-bit ranks both keep their sets so.
#pragma once

#include <cstdint>

// The root of x's set, halving the path it walks.
inline int32_t FindRoot(int32_t* zpar, int32_t x)
{
    while (zpar[x] != x) {
        const int32_t grand = zpar[zpar[x]];
        zpar[x] = grand;
        x = grand;
    }
    return x;
}
