#include "tests/harness.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "driver/build_tree.h"
#include "engine/flood.h"
#include "engine/hqueue.h"
#include "engine/image_state.h"

TestImage RandomImage(uint64_t w, uint64_t h, uint64_t d, int levels, uint32_t seed)
{
    TestImage img{w, h, d, std::vector<uint8_t>(w * h * d)};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> grey(0, levels - 1);
    for (auto& v : img.px) v = static_cast<uint8_t>(grey(rng));
    return img;
}

TestImage BlobImage(uint64_t w, uint64_t h, uint64_t d, uint32_t seed)
{
    TestImage img{w, h, d, std::vector<uint8_t>(w * h * d)};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Blob {
        double x, y, z, r, peak;
    };
    std::vector<Blob> blobs;
    const double extent = static_cast<double>(std::max({w, h, d}));
    for (int i = 0; i < 12; ++i)
        blobs.push_back({unit(rng) * w, unit(rng) * h, unit(rng) * d, 0.5 + unit(rng) * extent / 6, 60 + unit(rng) * 150});
    for (uint64_t z = 0; z < d; ++z)
        for (uint64_t y = 0; y < h; ++y)
            for (uint64_t x = 0; x < w; ++x) {
                double v = 40 + 30 * std::sin(x * 0.2) * std::cos(y * 0.15 + z * 0.1);
                for (const Blob& b : blobs) {
                    const double dx = x - b.x, dy = y - b.y, dz = z - b.z;
                    const double dist2 = (dx * dx + dy * dy + dz * dz) / (b.r * b.r);
                    if (dist2 < 1) v = std::max(v, b.peak * (1 - 0.5 * dist2));
                }
                v += unit(rng) * 8;
                img.px[x + y * w + z * w * h] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
    return img;
}

namespace {

// Labels the 6-connected components of the pixels >= g within planes
// [z0, z1); label[p] = component number or -1, sizes[c] = pixel count.
void LabelLevel(const TestImage& img, uint8_t g, uint64_t z0, uint64_t z1, std::vector<int64_t>& label,
                std::vector<uint64_t>& sizes)
{
    const uint64_t plane = img.w * img.h;
    label.assign(img.count(), -1);
    sizes.clear();
    std::vector<uint64_t> stack;
    for (uint64_t start = z0 * plane; start < z1 * plane; ++start) {
        if (img.px[start] < g || label[start] != -1) continue;
        const int64_t c = static_cast<int64_t>(sizes.size());
        sizes.push_back(0);
        label[start] = c;
        stack.push_back(start);
        while (!stack.empty()) {
            const uint64_t p = stack.back();
            stack.pop_back();
            ++sizes[c];
            const uint64_t x = p % img.w, y = (p / img.w) % img.h, z = p / plane;
            uint64_t nb[6];
            int n = 0;
            if (x > 0) nb[n++] = p - 1;
            if (x + 1 < img.w) nb[n++] = p + 1;
            if (y > 0) nb[n++] = p - img.w;
            if (y + 1 < img.h) nb[n++] = p + img.w;
            if (z > z0) nb[n++] = p - plane;
            if (z + 1 < z1) nb[n++] = p + plane;
            for (int i = 0; i < n; ++i)
                if (img.px[nb[i]] >= g && label[nb[i]] == -1) {
                    label[nb[i]] = c;
                    stack.push_back(nb[i]);
                }
        }
    }
}

}  // namespace

std::vector<uint8_t> ReferenceAreaOpening(const TestImage& img, double lambda)
{
    std::vector<uint8_t> result(img.count(), 0);
    bool present[256] = {};
    for (uint8_t v : img.px) present[v] = true;
    std::vector<int64_t> label;
    std::vector<uint64_t> sizes;
    for (int g = 1; g < 256; ++g) {
        if (!present[g]) continue;
        LabelLevel(img, static_cast<uint8_t>(g), 0, img.d, label, sizes);
        for (uint64_t p = 0; p < img.count(); ++p)
            if (label[p] >= 0 && static_cast<double>(sizes[label[p]]) >= lambda) result[p] = static_cast<uint8_t>(g);
    }
    return result;
}

uint64_t ComponentSize(const TestImage& img, uint64_t p, uint64_t first_plane, uint64_t end_plane)
{
    std::vector<int64_t> label;
    std::vector<uint64_t> sizes;
    LabelLevel(img, img.px[p], first_plane, end_plane, label, sizes);
    return sizes[label[p]];
}

void LoadImage(const TestImage& img, int threads)
{
    SetImageShape(img.w, img.h, img.d);
    nthreads = threads;
    gval = static_cast<uint8_t*>(std::malloc(size));
    std::memcpy(gval, img.px.data(), size);
    if (AllocateImageArrays() != ArrayFailure::kNone) ADD_FAILURE() << "no memory for the image arrays";
}

ThreadData* FloodAllSlabs(const TestImage& img, int threads)
{
    LoadImage(img, threads);
    testing::internal::CaptureStdout();
    ThreadData* thdata = MakeThreadData(threads);
    testing::internal::GetCapturedStdout();
    for (int t = 0; t < threads; ++t) BuildLocalTree(t, thdata[t].queue);
    return thdata;
}

std::vector<uint8_t> RunEngine(const TestImage& img, int threads, double lam)
{
    LoadImage(img, threads);
    lambda = lam;
    ThreadData* thdata = MakeThreadData(threads);
    BuildTreeAndFilter(thdata, threads);
    std::vector<uint8_t> result(out, out + size);
    FreeThreadData(thdata, threads);
    ReleaseImageArrays();
    return result;
}
