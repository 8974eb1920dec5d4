// Quotient by a fixed divisor through one precomputed 64-bit reciprocal:
// the coordinates of a pixel from its index without a division.
#pragma once

#include <cstdint>

// Exact for every 32-bit dividend (pixel indices stay below 2^31). A
// divisor of 1 has no reciprocal in 64 bits and is handled apart.
struct Divisor {
    uint64_t magic;
    uint64_t value;
};

inline Divisor MakeDivisor(uint64_t d) { return {d > 1 ? UINT64_MAX / d + 1 : 0, d}; }

inline uint64_t Quotient(uint64_t n, const Divisor& d)
{
    if (d.value == 1) return n;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(d.magic) * n) >> 64);
}
