// Least significant digit first radix sort, for the ranking of values and
// the joins at once of 32-bit ranks; and the in-place sort of a coarse
// node's pixels by their ranks, for the refinement of a coarse flood.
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

// The passes of RadixSort over keys of type K.
template <typename K>
constexpr int RadixPasses()
{
    return (8 * sizeof(K) + kDigitBits - 1) / kDigitBits;
}

// Counts key k into the digit histograms of RadixSortCounted (RadixPasses<K>()
// histograms of kDigits entries, one after another).
template <typename K>
[[gnu::always_inline]] inline void CountDigits(uint32_t* counts, K k)
{
    for (int p = 0; p < RadixPasses<K>(); ++p) ++counts[p * kDigits + ((k >> (p * kDigitBits)) & (kDigits - 1))];
}

// Turns the counts of buckets [0, buckets) into the places where each
// bucket's items begin, one bucket after another.
inline void CountsToStarts(uint32_t* counts, size_t buckets)
{
    uint32_t sum = 0;
    for (size_t b = 0; b < buckets; ++b) {
        const uint32_t here = counts[b];
        counts[b] = sum;
        sum += here;
    }
}

// RadixSort with the digit histograms of the n items already counted
// (CountDigits of every key; they are used up): the sorted items are left
// where the last pass wrote them, at a or at tmp, which is returned.
template <typename R, typename K, typename GetKey>
inline R* RadixSortCounted(R* a, R* tmp, uint64_t n, GetKey key, uint32_t* counts)
{
    if (n < 2) return a;
    R* from = a;
    R* to = tmp;
    for (int p = 0; p < RadixPasses<K>(); ++p) {
        uint32_t* c = counts + p * kDigits;
        const int shift = p * kDigitBits;
        if (c[(key(from[0]) >> shift) & (kDigits - 1)] == n) continue;
        CountsToStarts(c, kDigits);
        for (uint64_t i = 0; i < n; ++i) {
            const R item = from[i];
            to[c[(key(item) >> shift) & (kDigits - 1)]++] = item;
        }
        std::swap(from, to);
    }
    return from;
}

template <typename R, typename K, typename GetKey>
inline void RadixSort(R* a, R* tmp, uint64_t n, GetKey key)
{
    if (n < 2) return;
    uint32_t* counts = static_cast<uint32_t*>(std::calloc(RadixPasses<K>() * kDigits, sizeof(uint32_t)));
    if (counts == nullptr) {
        std::stable_sort(a, a + n, [&key](const R& x, const R& y) { return key(x) < key(y); });
        return;
    }
    for (uint64_t i = 0; i < n; ++i) CountDigits<K>(counts, key(a[i]));
    const R* sorted = RadixSortCounted<R, K>(a, tmp, n, key, counts);
    if (sorted != a) std::memcpy(a, sorted, n * sizeof(R));
    std::free(counts);
}

// Sorts the n pixels at slots by descending rank[pixel], where their ranks
// differ only in their low bits bits (0 to 32; the pixels of one coarse
// level, bits its shift); the order of pixels of equal rank is unspecified.
// In place: few pixels are sorted by insertion on their ranks packed above
// them; more by one pass over buckets of the top 8 of those bits (all of
// them, when they are fewer), each bucket then sorted in turn on the bits
// below.
inline void SortByRankDescending(uint32_t* slots, uint32_t n, const uint32_t* rank, int bits)
{
    constexpr uint32_t kFew = 32;
    if (n < 2) return;
    if (n <= kFew) {
        uint64_t packed[kFew];
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t item = (static_cast<uint64_t>(rank[slots[i]]) << 32) | slots[i];
            uint32_t j = i;
            for (; j > 0 && packed[j - 1] < item; --j) packed[j] = packed[j - 1];
            packed[j] = item;
        }
        for (uint32_t i = 0; i < n; ++i) slots[i] = static_cast<uint32_t>(packed[i]);
        return;
    }
    if (bits <= 0) return;
    const int below = bits > 8 ? bits - 8 : 0;
    const uint32_t mask = (1u << (bits - below)) - 1;
    // Bucket b holds the pixels whose digit is mask - b: the brightest first.
    const auto bucket = [rank, below, mask](uint32_t item) { return mask - ((rank[item] >> below) & mask); };
    uint32_t count[256] = {};
    for (uint32_t i = 0; i < n; ++i) ++count[bucket(slots[i])];
    uint32_t head[256], tail[256];
    uint32_t sum = 0;
    for (uint32_t b = 0; b <= mask; ++b) {
        head[b] = sum;
        sum += count[b];
        tail[b] = sum;
    }
    for (uint32_t b = 0; b <= mask; ++b) {
        while (head[b] < tail[b]) {
            uint32_t item = slots[head[b]];
            uint32_t to = bucket(item);
            while (to != b) {
                std::swap(item, slots[head[to]++]);
                to = bucket(item);
            }
            slots[head[b]++] = item;
        }
    }
    if (below > 0)
        for (uint32_t b = 0, at = 0; b <= mask; at += count[b], ++b)
            SortByRankDescending(slots + at, count[b], rank, below);
}

// SortByRankDescending for ranks that differ in 1 to 16 low bits, out of
// place over the pixels packed below their ranks in buffer (room for 2n):
// one counting pass for up to 8 bits, which spares the in-place sort's
// chains of swaps; for 9 to 16 (levels that are sparse keys), where a
// bucket pass of the top 8 leaves mostly buckets of one or two pixels to
// sort again, two passes of the least significant digit first, of half
// the bits each. Stable.
inline void SortByRankDescendingPacked(uint32_t* slots, uint32_t n, const uint32_t* rank, int bits,
                                       uint64_t* buffer)
{
    if (bits <= 8) {
        const uint32_t mask = (1u << bits) - 1;
        uint32_t at[256] = {};
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t r = rank[slots[i]];
            buffer[i] = (static_cast<uint64_t>(r) << 32) | slots[i];
            ++at[mask - (r & mask)];
        }
        CountsToStarts(at, mask + 1);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t r = static_cast<uint32_t>(buffer[i] >> 32);
            slots[at[mask - (r & mask)]++] = static_cast<uint32_t>(buffer[i]);
        }
        return;
    }
    const int low = bits / 2;
    const uint32_t low_mask = (1u << low) - 1;
    const uint32_t high_mask = (1u << (bits - low)) - 1;
    // Bucket b of a digit holds the pixels whose digit is mask - b.
    uint32_t at_low[256] = {}, at_high[256] = {};
    uint64_t* const packed = buffer;
    uint64_t* const by_low = buffer + n;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t r = rank[slots[i]];
        packed[i] = (static_cast<uint64_t>(r) << 32) | slots[i];
        ++at_low[low_mask - (r & low_mask)];
        ++at_high[high_mask - ((r >> low) & high_mask)];
    }
    CountsToStarts(at_low, low_mask + 1);
    CountsToStarts(at_high, high_mask + 1);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t r = static_cast<uint32_t>(packed[i] >> 32);
        by_low[at_low[low_mask - (r & low_mask)]++] = packed[i];
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t r = static_cast<uint32_t>(by_low[i] >> 32);
        slots[at_high[high_mask - ((r >> low) & high_mask)]++] = static_cast<uint32_t>(by_low[i]);
    }
}
