// Least significant digit first radix sort, for the ranking of values and
// the joins at once of 32-bit ranks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

// Least significant digit first radix sort of n items by key(item), stable,
// in digits of 11 bits; digits that every item shares are skipped. tmp has
// room for n items. The result is in a.
constexpr int kDigitBits = 11;
constexpr size_t kDigits = size_t{1} << kDigitBits;

template <typename R, typename K, typename GetKey>
inline void RadixSort(R* a, R* tmp, uint64_t n, GetKey key)
{
    if (n < 2) return;
    constexpr int kPasses = (8 * sizeof(K) + kDigitBits - 1) / kDigitBits;
    uint32_t* counts = static_cast<uint32_t*>(std::calloc(kPasses * kDigits, sizeof(uint32_t)));
    if (counts == nullptr) {
        std::stable_sort(a, a + n, [&key](const R& x, const R& y) { return key(x) < key(y); });
        return;
    }
    for (uint64_t i = 0; i < n; ++i) {
        const K k = key(a[i]);
        for (int p = 0; p < kPasses; ++p) ++counts[p * kDigits + ((k >> (p * kDigitBits)) & (kDigits - 1))];
    }
    R* from = a;
    R* to = tmp;
    for (int p = 0; p < kPasses; ++p) {
        uint32_t* c = counts + p * kDigits;
        const int shift = p * kDigitBits;
        if (c[(key(from[0]) >> shift) & (kDigits - 1)] == n) continue;
        uint32_t sum = 0;
        for (size_t d = 0; d < kDigits; ++d) {
            const uint32_t here = c[d];
            c[d] = sum;
            sum += here;
        }
        for (uint64_t i = 0; i < n; ++i) {
            const R item = from[i];
            to[c[(key(item) >> shift) & (kDigits - 1)]++] = item;
        }
        std::swap(from, to);
    }
    if (from != a) std::memcpy(a, from, n * sizeof(R));
    std::free(counts);
}

