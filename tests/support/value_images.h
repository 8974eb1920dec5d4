// Images of values of any type: noise (nearly every pixel a value of its
// own) with chosen values placed in it, few values, values picked from a
// list, and byte images as values with fine noise.
#pragma once

#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "tests/harness.h"

// Noise of the type's whole range (integers) or of -1000 to 1000 in steps of
// 1/1000 (floating point), reproducible from seed, with chosen[k] placed at
// pixel (37 k + 5) modulo the pixels.
template <typename V>
ValueImage<V> NoiseValues(uint64_t w, uint64_t h, uint64_t d, uint32_t seed, const std::vector<V>& chosen)
{
    ValueImage<V> img{w, h, d, {}};
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint64_t i = 0; i < img.count(); ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t bits = state >> 11;
        if constexpr (std::is_floating_point_v<V>)
            img.px.push_back(static_cast<V>(static_cast<double>(bits % 2000000) / 1000.0 - 1000.0));
        else
            img.px.push_back(static_cast<V>(state ^ (state >> 29)));
    }
    for (size_t k = 0; k < chosen.size(); ++k) img.px[(k * 37 + 5) % img.count()] = chosen[k];
    return img;
}

// Few values: each pixel one of values.
template <typename V>
ValueImage<V> FewValues(uint64_t w, uint64_t h, uint64_t d, uint32_t seed, const std::vector<V>& values)
{
    const TestImage levels = RandomImage(w, h, d, static_cast<uint32_t>(values.size()), seed);
    ValueImage<V> img{w, h, d, {}};
    for (const uint8_t l : levels.px) img.px.push_back(values[l]);
    return img;
}

// Each pixel one of choices, picked uniformly (std::mt19937 of seed).
template <typename V>
ValueImage<V> PickedImage(uint64_t w, uint64_t h, uint64_t d, const std::vector<V>& choices, uint32_t seed)
{
    ValueImage<V> img{w, h, d, std::vector<V>(w * h * d)};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> pick(0, choices.size() - 1);
    for (V& v : img.px) v = choices[pick(rng)];
    return img;
}

// The levels of a byte image as values with fine noise below one level: a
// value of its own nearly every pixel, the structure of the bytes kept.
template <typename V>
ValueImage<V> Valued(const TestImage& levels, uint32_t seed)
{
    ValueImage<V> img{levels.w, levels.h, levels.d, {}};
    uint32_t state = seed;
    for (const uint8_t l : levels.px) {
        state = state * 1664525u + 1013904223u;
        img.px.push_back(static_cast<V>(l * 1000.0 + (state >> 8) % 997 - 498.0));
    }
    return img;
}

