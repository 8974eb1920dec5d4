// Quotients by a divisor fixed for a whole flood (the width, the plane
// size) without a division per pixel.
#pragma once

#include <cstdint>

// Quotient by a fixed divisor d through one precomputed 64-bit reciprocal,
// magic = floor((2^64 - 1) / d) + 1: magic * d = 2^64 + e with 0 <= e < d,
// and the high half of magic * n is n / d exactly as long as n * e < 2^64.
// That holds for every 32-bit dividend, and for the dividends of almost
// every image beyond (e is 0 for a power of two); MakeDivisor checks it for
// the run's largest dividend and falls back to a division where it does not
// hold. A divisor of 1 has no reciprocal in 64 bits and divides too (magic 0
// stands for both).
struct Divisor {
    uint64_t magic;
    uint64_t value;
};

// The divisor d for dividends below limit.
inline Divisor MakeDivisor(uint64_t d, uint64_t limit)
{
    if (d <= 1) return {0, d};
    const uint64_t magic = UINT64_MAX / d + 1;
    const uint64_t e = magic * d;  // magic * d - 2^64, modulo 2^64
    const unsigned __int128 worst = static_cast<unsigned __int128>(limit > 0 ? limit - 1 : 0) * e;
    if ((worst >> 64) != 0) return {0, d};
    return {magic, d};
}

inline uint64_t Quotient(uint64_t n, const Divisor& d)
{
    if (d.magic == 0) return d.value == 1 ? n : n / d.value;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(d.magic) * n) >> 64);
}
