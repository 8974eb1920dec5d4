/*
 * Fills the caller's arrays with test images that depend only on the arguments, since the random
 * draws start from the seed. The structured image is built in two passes: blobs go into a scratch
 * byte layer, keeping the larger value where they overlap, then a raster pass adds interpolated
 * background and fine noise to that layer. The 16-bit and float variants run the byte version
 * first and add random detail below its levels. Draws are consumed in sequence, so adding,
 * dropping or reordering one changes the image that follows.
 */
#include "synth.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

uint64_t splitmix(uint64_t* state)
{
    // The odd step takes the state through all 2^64 values before it repeats, so even seed 0
    // works.
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, which a double holds exactly, so the result is in [0, 1) and never rounds
// to 1.
double unit(uint64_t* state) { return static_cast<double>(splitmix(state) >> 11) * 0x1.0p-53; }

// Lattice value of the background noise at integer cell coordinates.
float lattice(uint64_t seed, int64_t i, int64_t j, int64_t k)
{
    // Hashes the coordinates instead of advancing a stream, so neighbouring cells get the same
    // value at a shared corner and the background is continuous.
    uint64_t s = seed ^ (static_cast<uint64_t>(i) * 0x8CB92BA72F3D8DD7ull) ^
                 (static_cast<uint64_t>(j) * 0xD6E8FEB86659FD93ull) ^ (static_cast<uint64_t>(k) * 0xA0761D6478BD642Full);
    return static_cast<float>(unit(&s));
}

// Maps 0 to 0 and 1 to 1 with zero slope at both ends, which avoids creases at cell borders.
float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

// Uniform random samples: each 64-bit draw gives 8 / sizeof(T) samples, the
// lowest bits first; a tail shorter than a draw takes one draw a sample.
template <typename T>
void FillNoise(uint64_t count, uint64_t seed, T* px)
{
    constexpr int kPerDraw = 8 / sizeof(T);
    uint64_t state = seed;
    uint64_t i = 0;
    // Ten bytes take three draws: one for the first eight, then one each for the last two.
    for (; i + kPerDraw <= count; i += kPerDraw) {
        const uint64_t r = splitmix(&state);
        for (int b = 0; b < kPerDraw; ++b) px[i + b] = static_cast<T>(r >> (8 * sizeof(T) * b));
    }
    for (; i < count; ++i) px[i] = static_cast<T>(splitmix(&state));
}

}  // namespace

void SynthNoise(uint64_t count, uint64_t seed, uint8_t* px) { FillNoise(count, seed, px); }

void SynthStructured(uint64_t w, uint64_t h, uint64_t d, uint64_t seed, uint8_t* px)
{
    const bool volume = h > 1 && d > 1;
    // A PGM image comes as w x 1 x rows: treat its rows as the second axis.
    const uint64_t ny = volume ? h : d;
    const uint64_t nz = volume ? d : 1;
    const uint64_t count = w * ny * nz;

    // Blob layer: the maximum of all paraboloids covering a pixel.
    std::vector<uint8_t> blob(count, 0);
    uint64_t state = seed * 7919 + 1;
    const double extent = static_cast<double>(std::min(w, volume ? std::min(ny, nz) : ny));
    // An extent of 256 gives 25.6, hence seven radii from 1 to about 16.8; the floor of 2 leaves
    // tiny images the radii 1 and 1.6.
    const double rmax = std::max(2.0, extent / 10.0);
    const double coverage = 0.12;  // share of the image covered per radius scale
    for (double r = 1.0; r <= rmax; r *= 1.6) {
        const double blob_size = volume ? 4.19 * r * r * r : 3.14 * r * r;
        // For 256 x 256 pixels this is 2505 blobs at radius 1 and 9 at radius 16.8; the added 1
        // guarantees a blob at every scale.
        const uint64_t n = static_cast<uint64_t>(coverage * static_cast<double>(count) / blob_size) + 1;
        for (uint64_t b = 0; b < n; ++b) {
            const double rr = r * (0.8 + 0.4 * unit(&state));
            const double cx = unit(&state) * static_cast<double>(w);
            const double cy = unit(&state) * static_cast<double>(ny);
            const double cz = volume ? unit(&state) * static_cast<double>(nz) : 0.0;
            const double peak = 40.0 + 90.0 * unit(&state);
            // The box is clipped to the image and may include pixels outside the blob, which the
            // test on f skips.
            const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(cx - rr));
            const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(w) - 1, static_cast<int64_t>(cx + rr));
            const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(cy - rr));
            const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(ny) - 1, static_cast<int64_t>(cy + rr));
            const int64_t z0 = volume ? std::max<int64_t>(0, static_cast<int64_t>(cz - rr)) : 0;
            const int64_t z1 = volume ? std::min<int64_t>(static_cast<int64_t>(nz) - 1, static_cast<int64_t>(cz + rr)) : 0;
            const double inv = 1.0 / (rr * rr);
            for (int64_t z = z0; z <= z1; ++z) {
                const double dz = volume ? (static_cast<double>(z) + 0.5 - cz) : 0.0;
                for (int64_t y = y0; y <= y1; ++y) {
                    const double dy = static_cast<double>(y) + 0.5 - cy;
                    uint8_t* row = &blob[(static_cast<uint64_t>(z) * ny + static_cast<uint64_t>(y)) * w];
                    for (int64_t x = x0; x <= x1; ++x) {
                        const double dx = static_cast<double>(x) + 0.5 - cx;
                        // Falls from 1 at the centre to 0 at radius rr: a peak of 100 gives 75 at
                        // half the radius.
                        const double f = 1.0 - (dx * dx + dy * dy + dz * dz) * inv;
                        if (f <= 0.0) continue;
                        const uint8_t v = static_cast<uint8_t>(peak * f);
                        if (v > row[x]) row[x] = v;
                    }
                }
            }
        }
    }

    // Background: value noise with 64-pixel cells, 20 to 120; plus fine noise.
    const float cell = 64.0f;
    // A stream apart from the blobs' one, so changing the number of blob draws leaves the fine
    // noise as it was.
    uint64_t noise_state = seed * 104729 + 3;
    for (uint64_t z = 0; z < nz; ++z) {
        const float fz = static_cast<float>(z) / cell;
        // Truncation equals floor here because coordinates are not negative: z = 96 gives cell 1
        // and fraction 0.5.
        const int64_t kz = static_cast<int64_t>(fz);
        const float tz = smooth(fz - static_cast<float>(kz));
        for (uint64_t y = 0; y < ny; ++y) {
            const float fy = static_cast<float>(y) / cell;
            const int64_t jy = static_cast<int64_t>(fy);
            const float ty = smooth(fy - static_cast<float>(jy));
            uint8_t* row = &px[(z * ny + y) * w];
            const uint8_t* brow = &blob[(z * ny + y) * w];
            uint64_t bits = 0;
            for (uint64_t x = 0; x < w; ++x) {
                const float fx = static_cast<float>(x) / cell;
                const int64_t ix = static_cast<int64_t>(fx);
                const float tx = smooth(fx - static_cast<float>(ix));
                float c[2][2];
                // Interpolates along x at four corners, a stepping in y and b in z; a 2-D image
                // uses only the b = 0 pair.
                for (int a = 0; a < 2; ++a)
                    for (int b = 0; b < 2; ++b) {
                        const float v0 = lattice(seed, ix, jy + a, kz + b);
                        const float v1 = lattice(seed, ix + 1, jy + a, kz + b);
                        c[a][b] = v0 + (v1 - v0) * tx;
                    }
                const float e0 = c[0][0] + (c[1][0] - c[0][0]) * ty;
                const float e1 = c[0][1] + (c[1][1] - c[0][1]) * ty;
                const float bg = 20.0f + 100.0f * (volume ? e0 + (e1 - e0) * tz : e0);
                if ((x & 15) == 0) bits = splitmix(&noise_state);
                // One draw serves 16 pixels, shifted 4 bits further for each, and every row starts
                // a new one. The remainder 0 to 6 becomes -3 to 3.
                const int fine = static_cast<int>((bits >> (4 * (x & 15))) % 7) - 3;
                // Background up to about 120, blob up to 130 and noise up to 3 stay below 255, so
                // bright blobs do not saturate into plateaus.
                const int v = static_cast<int>(bg) + brow[x] + fine;
                row[x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
        }
    }
}

void SynthStructured16(uint64_t w, uint64_t h, uint64_t d, uint64_t seed, uint16_t* px)
{
    const uint64_t count = w * h * d;
    std::vector<uint8_t> level(count);
    SynthStructured(w, h, d, seed, level.data());
    uint64_t state = seed * 15485863 + 5;
    uint64_t bits = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if ((i & 7) == 0) bits = splitmix(&state);
        // One draw gives eight low bytes. Level 200 with low byte 16 becomes 51216, and the
        // maximum, 255 * 256 + 255, just fits 16 bits.
        px[i] = static_cast<uint16_t>(level[i] * 256u + ((bits >> (8 * (i & 7))) & 0xFFu));
    }
}

void SynthNoise16(uint64_t count, uint64_t seed, uint16_t* px) { FillNoise(count, seed, px); }

void SynthStructuredF32(uint64_t w, uint64_t h, uint64_t d, uint64_t seed, float* px)
{
    const uint64_t count = w * h * d;
    std::vector<uint8_t> level(count);
    SynthStructured(w, h, d, seed, level.data());
    uint64_t state = seed * 15485863 + 7;
    for (uint64_t i = 0; i < count; ++i) {
        // 24 random bits: the fraction's full precision below 1.
        const float fine = static_cast<float>(splitmix(&state) >> 40) * (1.0f / 16777216.0f);
        // From level 128 up a float has 16 fraction bits left, so the sum rounds fine and can
        // reach the next whole level.
        px[i] = static_cast<float>(level[i]) + fine;
    }
}

void SynthNoiseF32(uint64_t count, uint64_t seed, float* px)
{
    uint64_t state = seed * 2654435761 + 11;
    for (uint64_t i = 0; i < count; ++i) px[i] = static_cast<float>(splitmix(&state) >> 40) * (1.0f / 16777216.0f);
}
