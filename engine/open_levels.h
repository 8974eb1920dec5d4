// The flood's sets of open levels, one bit a level, with the search for the
// highest open level below a given one: four words for byte levels, and for
// 16-bit levels a bitmap with two levels of summary words, so that every
// search looks at three words at most.
#pragma once

#include <cassert>
#include <cstdint>

// The levels whose levelroots entry is not NIL, one bit each, so that the
// next open level below a closing node is found without scanning the table.
// Byte levels: four words.
struct OpenLevels {
    uint64_t bits[256 / 64];
};

inline void MarkOpen(OpenLevels* open, int32_t m) { open->bits[m >> 6] |= uint64_t{1} << (m & 63); }
inline void MarkClosed(OpenLevels* open, int32_t m) { open->bits[m >> 6] &= ~(uint64_t{1} << (m & 63)); }

// The highest open level below L, or -1.
inline int32_t OpenBelow(const OpenLevels* open, int32_t L)
{
    if (L <= 0) return -1;
    int32_t word = (L - 1) >> 6;
    const int shift = 63 - ((L - 1) & 63);
    uint64_t bits = (open->bits[word] << shift) >> shift;
    for (;;) {
        if (bits != 0) return word * 64 + 63 - __builtin_clzll(bits);
        if (--word < 0) return -1;
        bits = open->bits[word];
    }
}

// 16-bit levels: 1024 words of level bits, a word of summary bits for every
// 64 of them (bit w: word w has a bit set) and one word over the summaries,
// so that the search looks at three words at most.
struct WideOpenLevels {
    uint64_t bits[65536 / 64];
    uint64_t words[65536 / 64 / 64];
    uint64_t groups;
};

inline int HighBit(uint64_t v) { return 63 - __builtin_clzll(v); }
// Bits 0 to k - 1.
inline uint64_t BitsBelow(int k) { return (uint64_t{1} << k) - 1; }

inline void MarkOpen(WideOpenLevels* open, int32_t m)
{
    const int32_t w = m >> 6;
    open->bits[w] |= uint64_t{1} << (m & 63);
    open->words[w >> 6] |= uint64_t{1} << (w & 63);
    open->groups |= uint64_t{1} << (w >> 6);
}

inline int32_t OpenBelow(const WideOpenLevels* open, int32_t L)
{
    if (L <= 0) return -1;
    const int32_t l = L - 1;
    const int32_t w = l >> 6;
    const uint64_t in_word = open->bits[w] & ((l & 63) == 63 ? ~uint64_t{0} : BitsBelow((l & 63) + 1));
    if (in_word != 0) return w * 64 + HighBit(in_word);
    const int32_t g = w >> 6;
    const uint64_t in_group = open->words[g] & BitsBelow(w & 63);
    int32_t word;
    if (in_group != 0) {
        word = g * 64 + HighBit(in_group);
    } else {
        const uint64_t groups = open->groups & BitsBelow(g);
        if (groups == 0) return -1;
        const int32_t g2 = HighBit(groups);
        word = g2 * 64 + HighBit(open->words[g2]);
    }
    return word * 64 + HighBit(open->bits[word]);
}

// Closes level L, the highest open level, and returns the next open level
// below it, or -1: with nothing open above L, that is the highest level still
// open, found from the words the clearing of L's bit has just read.
inline int32_t CloseHighest(WideOpenLevels* open, int32_t L)
{
    assert(OpenBelow(open, 65536) == L);
    const int32_t w = L >> 6;
    const uint64_t in_word = open->bits[w] & ~(uint64_t{1} << (L & 63));
    open->bits[w] = in_word;
    if (in_word != 0) return w * 64 + HighBit(in_word);
    const int32_t g = w >> 6;
    uint64_t in_group = open->words[g] & ~(uint64_t{1} << (w & 63));
    open->words[g] = in_group;
    int32_t word;
    if (in_group != 0) {
        word = g * 64 + HighBit(in_group);
    } else {
        const uint64_t groups = open->groups & ~(uint64_t{1} << g);
        open->groups = groups;
        if (groups == 0) return -1;
        const int32_t g2 = HighBit(groups);
        word = g2 * 64 + HighBit(open->words[g2]);
    }
    return word * 64 + HighBit(open->bits[word]);
}

