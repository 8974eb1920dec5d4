/*
 * Supplies the tests with seeded images, slow reference filters and drivers that run the engine on
 * the same images, so that both results can be compared. The references work straight from
 * definitions: labelling components level by level, or growing a region from each pixel, with no
 * use of the engine's trees. The drivers set the shape in a RunContext first, then copy or rank
 * the samples, allocate the arrays, and either flood the slabs in turn or run the workers. Results
 * are copied out before the run's arrays are released. The value filters are templates defined
 * here and instantiated at the end for the sample types in use.
 */
#include "tests/harness.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <queue>
#include <random>
#include <type_traits>

#include <gtest/gtest.h>

#include "engine/flood.h"
#include "engine/hqueue.h"
#include "engine/index_width.h"
#include "engine/run_context.h"
#include "engine/value_ranks.h"
#include "engine/worker.h"

// Noise with greys 0 to levels - 1, so levels must lie in 1 to 256 for a byte to hold them. The
// draws are int because the standard distribution does not take a byte type. The seed alone fixes
// the image on a given standard library.
TestImage RandomImage(uint64_t w, uint64_t h, uint64_t d, int levels, uint32_t seed)
{
    TestImage img{w, h, d, std::vector<uint8_t>(w * h * d)};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> grey(0, levels - 1);
    for (auto& v : img.px) v = static_cast<uint8_t>(grey(rng));
    return img;
}

// Draws a gentle wave, lays blobs over it and adds a little noise, which gives wide regions and
// nested peaks where RandomImage gives mostly tiny components.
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
    // The braces evaluate their draws from left to right, so a seed gives every blob the same
    // centre, radius and peak on each run. Radii start at 0.5, which keeps the later division by
    // the squared radius away from zero.
    for (int i = 0; i < 12; ++i)
        blobs.push_back({unit(rng) * w, unit(rng) * h, unit(rng) * d, 0.5 + unit(rng) * extent / 6, 60 + unit(rng) * 150});
    for (uint64_t z = 0; z < d; ++z)
        for (uint64_t y = 0; y < h; ++y)
            for (uint64_t x = 0; x < w; ++x) {
                double v = 40 + 30 * std::sin(x * 0.2) * std::cos(y * 0.15 + z * 0.1);
                for (const Blob& b : blobs) {
                    const double dx = x - b.x, dy = y - b.y, dz = z - b.z;
                    // Squared distance in units of the radius: 0 at the centre, 1 at the rim. A
                    // blob of peak 200 has 200 at its centre, 200 * (1 - 0.5 * 0.25) = 175 half
                    // way out, and drops from about 100 to the background at the rim. Where blobs
                    // overlap, the highest one wins.
                    const double dist2 = (dx * dx + dy * dy + dz * dz) / (b.r * b.r);
                    if (dist2 < 1) v = std::max(v, b.peak * (1 - 0.5 * dist2));
                }
                v += unit(rng) * 8;
                // Converting a double outside the byte's range would be undefined, hence the clamp
                // before the cast.
                img.px[x + y * w + z * w * h] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
    return img;
}

TestImage16 RandomImage16(uint64_t w, uint64_t h, uint64_t d, int32_t levels, uint32_t seed)
{
    TestImage16 img{w, h, d, std::vector<uint16_t>(w * h * d), levels};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> level(0, levels - 1);
    for (auto& v : img.px) v = static_cast<uint16_t>(level(rng));
    return img;
}

TestImage16 BlobImage16(uint64_t w, uint64_t h, uint64_t d, uint32_t seed)
{
    const TestImage bytes = BlobImage(w, h, d, seed);
    TestImage16 img{w, h, d, std::vector<uint16_t>(bytes.count()), 65536};
    std::mt19937 rng(seed + 1);
    std::uniform_int_distribution<int> fine(0, 255);
    // The blob image gives the high byte and a second random stream the low byte: 200 and 17 make
    // 200 * 256 + 17 = 51217. The largest possible value is 255 * 256 + 255 = 65535, which matches
    // the 65536 levels declared above.
    for (uint64_t p = 0; p < bytes.count(); ++p) img.px[p] = static_cast<uint16_t>(bytes.px[p] * 256 + fine(rng));
    return img;
}

namespace {

// The area opening by threshold decomposition for any sample type and
// connectivity: for every level g present, from the highest down, label the
// components of the pixels >= g (found among the pixels sorted by level) and
// give each pixel of a component of at least lambda pixels the level g,
// unless a higher level already gave it one.
int ReachOf(int connectivity) { return connectivity == 26 ? 3 : (connectivity == 8 || connectivity == 18) ? 2 : 1; }

// Calls f(q) for every neighbour q of pixel p of a w x h x d image: the
// offsets in {-1, 0, 1}^3 whose sum of absolute values is 1 to reach, inside
// the image.
template <typename F>
void ForEachNeighbour(uint64_t w, uint64_t h, uint64_t d, uint64_t p, int reach, F f)
{
    // Pixels are numbered x first, then y, then z. With w = 4 and h = 3 a plane has 12 pixels, and
    // p = 17 is x = 1, y = 4 % 3 = 1, z = 1.
    const uint64_t plane = w * h;
    // Signed coordinates let a step off the low side show up as -1; unsigned ones would wrap to a
    // huge number.
    const int64_t x = static_cast<int64_t>(p % w), y = static_cast<int64_t>((p / w) % h),
                  z = static_cast<int64_t>(p / plane);
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int steps = std::abs(dx) + std::abs(dy) + std::abs(dz);
                // Zero steps is the pixel itself. Reach 1 leaves the 6 face neighbours, 2 adds the
                // 12 across edges, 3 the 8 across corners. In an image with one extent of 1, the
                // bounds test below reduces reach 1 to 4 neighbours and reach 2 to 8.
                if (steps == 0 || steps > reach) continue;
                const int64_t nx = x + dx, ny = y + dy, nz = z + dz;
                if (nx < 0 || ny < 0 || nz < 0 || nx >= static_cast<int64_t>(w) || ny >= static_cast<int64_t>(h) ||
                    nz >= static_cast<int64_t>(d))
                    continue;
                f(static_cast<uint64_t>(nx) + static_cast<uint64_t>(ny) * w + static_cast<uint64_t>(nz) * plane);
            }
}

// above(a, b): a lies above b in the filter's order (a > b for an
// opening, a < b for a closing). none: the output where no component of a
// pixel reaches lambda.
template <typename Px, typename Above>
std::vector<Px> ReferenceOpening(uint64_t w, uint64_t h, uint64_t d, const std::vector<Px>& px, double lambda,
                                 int connectivity, Above above, Px none)
{
    const int reach = ReachOf(connectivity);
    const uint64_t n = w * h * d;
    // Equality is derived from the filter's order, so the same code serves openings and closings.
    // For floating-point samples, -0.0 and 0.0 fall into one level.
    const auto same = [&above](Px a, Px b) { return !above(a, b) && !above(b, a); };
    std::vector<uint64_t> order(n);
    for (uint64_t p = 0; p < n; ++p) order[p] = p;
    // The stable sort keeps equal samples in index order, so the value that stands for a level is
    // that of its lowest-numbered pixel. This shows only where equal samples differ in
    // representation, as the two zeros do.
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return above(px[a], px[b]); });
    std::vector<Px> result(n, none);
    std::vector<bool> done(n, false);
    std::vector<uint64_t> label(n, 0);  // the last level search that met the pixel, plus one
    std::vector<uint64_t> members, stack;
    uint64_t search = 0;
    // Each pass handles one level, order[k .. end), and the last statement moves k to the next;
    // there is no step in the loop header.
    for (uint64_t k = 0; k < n;) {
        const Px g = px[order[k]];
        uint64_t end = k;
        while (end < n && same(px[order[end]], g)) ++end;
        // Pixels at or above g: order[0 .. end). A fresh mark per level.
        ++search;
        // The starts include pixels of higher levels: a component too small at its own level may
        // be large enough once lower pixels join it. In a row 5, 7, 5 with lambda 2, level 7 finds
        // one pixel and gives nothing, then level 5 finds all three and gives each of them 5.
        for (uint64_t s = 0; s < end; ++s) {
            const uint64_t start = order[s];
            if (label[start] == search) continue;
            members.clear();
            label[start] = search;
            stack.push_back(start);
            while (!stack.empty()) {
                const uint64_t p = stack.back();
                stack.pop_back();
                members.push_back(p);
                ForEachNeighbour(w, h, d, p, reach, [&](uint64_t q) {
                    // True for q at or above g. A pixel is marked when pushed, not when popped, so
                    // it enters the stack once and members.size() is the exact pixel count.
                    if (!above(g, px[q]) && label[q] != search) {
                        label[q] = search;
                        stack.push_back(q);
                    }
                });
            }
            // The count is compared as a double, so a fractional lambda works as a threshold: 4.5
            // takes 5 pixels. Levels come from the highest down, so the first one to reach a pixel
            // is its answer, and done keeps lower levels from overwriting it. A separate flag is
            // needed because none can also be a genuine sample value.
            if (static_cast<double>(members.size()) >= lambda)
                for (uint64_t p : members)
                    if (!done[p]) {
                        done[p] = true;
                        result[p] = g;
                    }
        }
        k = end;
    }
    return result;
}

template <typename Px>
std::vector<Px> ReferenceOpening(uint64_t w, uint64_t h, uint64_t d, const std::vector<Px>& px, double lambda,
                                 int connectivity)
{
    // At the lowest level present the whole image is a single component, so the 0 given here as
    // none appears as a fallback just when the image has fewer pixels than lambda.
    return ReferenceOpening(w, h, d, px, lambda, connectivity, [](Px a, Px b) { return a > b; }, Px{0});
}

// The type's lowest and highest value of the filter's order.
template <typename V>
V LowestValue()
{
    // Infinity lies below every finite sample and is the end of the floating-point order; lowest()
    // would give the largest negative finite number instead.
    if constexpr (std::is_floating_point_v<V>) return -std::numeric_limits<V>::infinity();
    return std::numeric_limits<V>::lowest();
}

template <typename V>
V HighestValue()
{
    if constexpr (std::is_floating_point_v<V>) return std::numeric_limits<V>::infinity();
    return std::numeric_limits<V>::max();
}

// Labels the 6-connected components of the pixels >= g within planes
// [z0, z1); label[p] = component number or -1, sizes[c] = pixel count.
void LabelLevel(const TestImage& img, uint8_t g, uint64_t z0, uint64_t z1, std::vector<int64_t>& label,
                std::vector<uint64_t>& sizes)
{
    const uint64_t plane = img.w * img.h;
    // Labels are indexed by whole-image pixel numbers even when just some planes are searched;
    // pixels outside those planes, or below g, keep -1.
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
            // Coordinates are unsigned here, so each border is tested before the index is formed.
            if (x > 0) nb[n++] = p - 1;
            if (x + 1 < img.w) nb[n++] = p + 1;
            if (y > 0) nb[n++] = p - img.w;
            if (y + 1 < img.h) nb[n++] = p + img.w;
            // The z tests use the slab's own planes and not the image's. Two parts that meet only
            // through a plane outside [z0, z1) therefore count as separate components.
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

// A second threshold decomposition, for bytes and 6 neighbours, independent of the template above.
// Levels rise here, so a higher level that still has lambda pixels overwrites the lower one's
// answer. Level 0 needs no search, since the result starts at 0.
std::vector<uint8_t> ReferenceAreaOpening(const TestImage& img, double lambda)
{
    std::vector<uint8_t> result(img.count(), 0);
    bool present[256] = {};
    for (uint8_t v : img.px) present[v] = true;
    std::vector<int64_t> label;
    std::vector<uint64_t> sizes;
    // The counter is an int because a byte would wrap from 255 to 0 and the loop would not end.
    for (int g = 1; g < 256; ++g) {
        if (!present[g]) continue;
        LabelLevel(img, static_cast<uint8_t>(g), 0, img.d, label, sizes);
        for (uint64_t p = 0; p < img.count(); ++p)
            if (label[p] >= 0 && static_cast<double>(sizes[label[p]]) >= lambda) result[p] = static_cast<uint8_t>(g);
    }
    return result;
}

std::vector<uint8_t> ReferenceAreaOpening(const TestImage& img, double lambda, int connectivity)
{
    return ReferenceOpening(img.w, img.h, img.d, img.px, lambda, connectivity);
}

std::vector<uint16_t> ReferenceAreaOpening(const TestImage16& img, double lambda, int connectivity)
{
    return ReferenceOpening(img.w, img.h, img.d, img.px, lambda, connectivity);
}

// Size of the component of pixels at or above p's own level that holds p, counted within the given
// planes. Pixel p must lie in those planes: otherwise it has no label, and there is no size to
// look up.
uint64_t ComponentSize(const TestImage& img, uint64_t p, uint64_t first_plane, uint64_t end_plane)
{
    std::vector<int64_t> label;
    std::vector<uint64_t> sizes;
    LabelLevel(img, img.px[p], first_plane, end_plane, label, sizes);
    return sizes[label[p]];
}

// Floods from p over pixels at or above its level, higher ones included, and notes the highest
// level among the lower pixels that touch the component. A component at level 9 bordered by 3 and
// 7 has parent_level 7. The level stays -1 when no lower pixel touches it, which means that it
// fills the image.
Component16 ComponentOf(const TestImage16& img, uint64_t p, int connectivity)
{
    const int reach = ReachOf(connectivity);
    const uint16_t g = img.px[p];
    std::vector<char> seen(img.count(), 0);
    std::vector<uint64_t> stack = {p};
    seen[p] = 1;
    Component16 c{0, -1};
    while (!stack.empty()) {
        const uint64_t q = stack.back();
        stack.pop_back();
        ++c.size;
        ForEachNeighbour(img.w, img.h, img.d, q, reach, [&](uint64_t r) {
            if (img.px[r] < g) {
                c.parent_level = std::max<int32_t>(c.parent_level, img.px[r]);
                return;
            }
            if (seen[r]) return;
            seen[r] = 1;
            stack.push_back(r);
        });
    }
    return c;
}

const char* RecordsName(NodeRecords records)
{
    switch (records) {
    case NodeRecords::kBySize:
        return "compact records";
    case NodeRecords::kMax:
        return "MaxNode records";
    case NodeRecords::kWide:
        return "wide records";
    }
    return "?";
}

// The accessors let a test read the tree without knowing which record layout the run holds. A
// non-null cnode selects the compact records, otherwise node is read; parents are widened to 64
// bits either way.
int64_t NodeParent(const RunContext& run, int64_t p)
{
    return run.cnode != nullptr ? run.cnode[p].parent : run.node[p].parent;
}

uint64_t NodeArea(const RunContext& run, int64_t p)
{
    return run.cnode != nullptr ? run.cnode[p].area : run.node[p].area;
}

int32_t NodeOutval(const RunContext& run, int64_t p)
{
    return run.cnode != nullptr ? run.cnode[p].outval : run.node[p].outval;
}

// Compact records store the parent in 32 bits, so the value passed must fit there.
void SetNodeParent(RunContext& run, int64_t p, int64_t parent)
{
    if (run.cnode != nullptr)
        run.cnode[p].parent = static_cast<int32_t>(parent);
    else
        run.node[p].parent = parent;
}

namespace {

// Needs run.size, so the shape must be set first.
void AllocateArrays(RunContext& run, NodeRecords records)
{
    if (AllocateImageArrays(run, run.size, records) != ArrayFailure::kNone)
        ADD_FAILURE() << "no memory for the image arrays";
    // The record asked for is the one the run holds.
    const bool compact = records == NodeRecords::kBySize && CompactIndexFits(run.size);
    // Compact records are expected only when the choice is left to the size and the index fits.
    // Without this check a test meant for one layout could pass while exercising the other.
    if ((run.cnode != nullptr) != compact) ADD_FAILURE() << "the run holds other records than " << RecordsName(records);
}

}  // namespace

// The run gets its own copy of the samples, so img stays unchanged for the reference filter. Level
// count and connectivity are not set here; callers that need another connectivity assign it before
// the workers start.
void LoadImage(RunContext& run, const TestImage& img, int threads, NodeRecords records)
{
    SetImageShape(run, img.w, img.h, img.d);
    run.nthreads = threads;
    run.gval = static_cast<uint8_t*>(std::malloc(run.size));
    std::memcpy(run.gval, img.px.data(), run.size);
    AllocateArrays(run, records);
}

// Unlike the byte version, this also sets the level count and the connectivity, both before the
// arrays are allocated. Sizes are in bytes here, hence the factor for the two-byte samples.
void LoadImage(RunContext& run, const TestImage16& img, int threads, int connectivity, NodeRecords records)
{
    SetImageShape(run, img.w, img.h, img.d);
    run.nthreads = threads;
    run.nlevels = img.levels;
    run.connectivity = connectivity;
    run.gval16 = static_cast<uint16_t*>(std::malloc(run.size * sizeof(uint16_t)));
    std::memcpy(run.gval16, img.px.data(), run.size * sizeof(uint16_t));
    AllocateArrays(run, records);
}

namespace {

// Builds the local trees one after another on the calling thread, each with its own queue, and
// does nothing after that. Tests can thus inspect the trees as the flood leaves them. The thread
// data passes to the caller, who gives it back through ReleaseRun.
ThreadData* FloodLoaded(RunContext& run)
{
    ThreadData* thdata = MakeThreadData(run, run.nthreads, nullptr);
    for (int t = 0; t < run.nthreads; ++t) BuildLocalTree(run, t, thdata[t].queue);
    return thdata;
}

// Builds and filters the loaded run on its threads.
void FilterLoaded(RunContext& run)
{
    // The thread data is needed only while the workers run; the filtered samples stay in the run's
    // output array, where the caller picks them up.
    ThreadData* thdata = MakeThreadData(run, run.nthreads, nullptr);
    WorkerStartFailure failure;
    if (RunWorkers(run, thdata, run.nthreads, ccaf, &failure) != 0) ADD_FAILURE() << "a worker did not start";
    FreeThreadData(thdata, run.nthreads);
}

}  // namespace

// Leaves run loaded and returns the thread data, so a test can go on from the flooded state; both
// are released together by ReleaseRun.
ThreadData* FloodAllSlabs(RunContext& run, const TestImage& img, int threads, NodeRecords records)
{
    LoadImage(run, img, threads, records);
    return FloodLoaded(run);
}

ThreadData* FloodAllSlabs(RunContext& run, const TestImage16& img, int threads, int connectivity, NodeRecords records)
{
    LoadImage(run, img, threads, connectivity, records);
    return FloodLoaded(run);
}

// run.nthreads must still be the count the thread data was made with, since it tells how many
// entries to free.
void ReleaseRun(RunContext& run, ThreadData* thdata)
{
    FreeThreadData(thdata, run.nthreads);
    ReleaseImageArrays(run);
}

std::vector<uint8_t> RunEngine(const TestImage& img, int threads, double lambda, NodeRecords records)
{
    return RunEngineModes(img, threads, lambda, 4, records);
}

std::vector<uint8_t> RunEngineModes(const TestImage& img, int threads, double lambda, int connectivity,
                                    NodeRecords records)
{
    RunContext run;
    LoadImage(run, img, threads, records);
    run.lambda = lambda;
    run.connectivity = connectivity;
    FilterLoaded(run);
    // The output belongs to the run, so it is copied before the arrays are released.
    std::vector<uint8_t> result(run.out, run.out + run.size);
    ReleaseImageArrays(run);
    return result;
}

std::vector<uint16_t> RunEngineModes(const TestImage16& img, int threads, double lambda, int connectivity,
                                     NodeRecords records)
{
    RunContext run;
    LoadImage(run, img, threads, connectivity, records);
    run.lambda = lambda;
    FilterLoaded(run);
    std::vector<uint16_t> result(run.out16, run.out16 + run.size);
    ReleaseImageArrays(run);
    return result;
}

template <typename V>
std::vector<V> ReferenceValueFilter(const ValueImage<V>& img, double lambda, int connectivity, bool closing)
{
    // A closing is the same search with the order reversed: components are made of pixels at or
    // below a level, and the fallback is the highest value. In a row 5, 2, 5 with lambda 2 the
    // lone 2 is too small, so it rises to 5.
    if (closing)
        return ReferenceOpening(img.w, img.h, img.d, img.px, lambda, connectivity, [](V a, V b) { return a < b; },
                                HighestValue<V>());
    return ReferenceOpening(img.w, img.h, img.d, img.px, lambda, connectivity, [](V a, V b) { return a > b; },
                            LowestValue<V>());
}

// Reaches the same answer as ReferenceValueFilter by another route. From each pixel a region grows
// by taking the highest pixel on its border until it holds lambda pixels; the lowest value taken
// is the result. In a row 5, 9, 7, 1 with lambda 3, the 9 takes 7 and then 5, which gives 5.
template <typename V>
std::vector<V> ReferenceGrowthFilter(const ValueImage<V>& img, double lambda, int connectivity, bool closing)
{
    const uint64_t n = img.count();
    const int reach = ReachOf(connectivity);
    const auto above = [closing](V a, V b) { return closing ? a < b : a > b; };
    std::vector<V> result(n);
    // Holds p + 1 for the last start pixel that met this one. The zero fill means not met yet, and
    // no clearing is needed between starts.
    std::vector<uint64_t> stamp(n, 0);
    struct Entry {
        V value;
        uint64_t at;
    };
    // A priority queue keeps its greatest element on top, so "less" has to mean lower in the
    // filter's order; for a closing the smallest sample then comes out first.
    const auto lower = [&above](const Entry& a, const Entry& b) { return above(b.value, a.value); };
    for (uint64_t p = 0; p < n; ++p) {
        // One pixel is enough for a lambda up to 1, so the image stays as it is. The negated form
        // sends a NaN lambda the same way.
        if (!(lambda > 1)) {
            result[p] = img.px[p];
            continue;
        }
        std::priority_queue<Entry, std::vector<Entry>, decltype(lower)> frontier(lower);
        frontier.push({img.px[p], p});
        stamp[p] = p + 1;
        uint64_t size = 0;
        V least = img.px[p];
        while (!frontier.empty()) {
            const Entry e = frontier.top();
            frontier.pop();
            ++size;
            // The value is folded in before the size test, so the pixel that completes the count
            // also lowers the result.
            if (above(least, e.value)) least = e.value;
            if (static_cast<double>(size) >= lambda) break;
            ForEachNeighbour(img.w, img.h, img.d, e.at, reach, [&](uint64_t q) {
                if (stamp[q] == p + 1) return;
                stamp[q] = p + 1;
                frontier.push({img.px[q], q});
            });
        }
        // The frontier runs empty before lambda is reached only when the whole image is smaller
        // than lambda.
        result[p] = static_cast<double>(size) >= lambda ? least : closing ? HighestValue<V>() : LowestValue<V>();
    }
    return result;
}

template <typename V>
ValueRun<V> RunValueEngine(const ValueImage<V>& img, int threads, double lambda, int connectivity, bool closing,
                           RankBuild build, NanOrder nan)
{
    ValueRun<V> r;
    RunContext run;
    SetImageShape(run, img.w, img.h, img.d);
    // As every caller does: no more threads than planes.
    run.nthreads = ThreadsForPlanes(threads, img.d);
    run.lambda = lambda;
    run.connectivity = connectivity;
    // A working copy: it is ranked here and later receives the filtered values in place, while img
    // stays as the reference's input.
    std::vector<V> samples = img.px;
    const RankOutcome ranked = RankSamples(run, samples.data(), KindOf<V>(), closing, build, nan);
    r.status = ranked.status;
    r.nan_index = ranked.nan_index;
    r.nan_found = ranked.nan_found;
    // When ranking is refused, out stays empty and the caller has just the status and the NaN
    // details to check.
    if (ranked.status == RankStatus::kOk) {
        // These describe the ranking and are read while the run still holds it; the release below
        // comes after the mapping back, which takes the same run.
        r.distinct = DistinctValues(run);
        r.wide = run.gval32 != nullptr;
        r.keys = LevelsAreKeys(run);
        EXPECT_EQ(AllocateImageArrays(run), ArrayFailure::kNone);
        ThreadData* thdata = MakeThreadData(run, run.nthreads, nullptr);
        WorkerStartFailure failure;
        if (RunWorkers(run, thdata, run.nthreads, ccaf, &failure) != 0) ADD_FAILURE() << "a worker did not start";
        FreeThreadData(thdata, run.nthreads);
        EXPECT_EQ(MapRanksToValues(run, samples.data(), samples.data()).status, RankStatus::kOk);
        r.out = samples;
    }
    ReleaseValueRanks(run);
    ReleaseImageArrays(run);
    return r;
}

// Replaces samples by integer ranks, filters those with ReferenceValueFilter and maps the ranks
// back, because NaN has no place in the comparisons that filter relies on.
template <typename V>
std::vector<V> ReferenceNanOrderedFilter(const ValueImage<V>& img, double lambda, int connectivity, bool closing,
                                         NanOrder order)
{
    std::vector<V> numbers;
    const V* first_nan = nullptr;
    for (const V& v : img.px) {
        if (std::isnan(v)) {
            if (first_nan == nullptr) first_nan = &v;
        } else {
            // Both zeros become 0.0, so they share one rank and a pixel changed to that level gets
            // a positive zero.
            numbers.push_back(v == V{0} ? V{0} : v);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    const int64_t count = static_cast<int64_t>(numbers.size());
    // NaN takes the rank just outside those of the numbers. With the numbers 1.5 and 4 at ranks 0
    // and 1, it is -1 or 2.
    const int64_t nan_rank = order == NanOrder::kLowest ? -1 : count;
    ValueImage<int64_t> ranks{img.w, img.h, img.d, std::vector<int64_t>(img.count())};
    for (uint64_t p = 0; p < img.count(); ++p)
        ranks.px[p] = std::isnan(img.px[p])
                          ? nan_rank
                          : std::lower_bound(numbers.begin(), numbers.end(), img.px[p]) - numbers.begin();
    const std::vector<int64_t> filtered = ReferenceValueFilter(ranks, lambda, connectivity, closing);
    std::vector<V> want(img.count());
    for (uint64_t p = 0; p < img.count(); ++p) {
        int64_t r = filtered[p];
        // No rank comes near the ends of the 64-bit range, so these two values can only be the
        // filter's fallback for an image smaller than lambda.
        if (r == std::numeric_limits<int64_t>::min() || r == std::numeric_limits<int64_t>::max()) {
            // An opening falls to the low end of the order and a closing to the high end. That end
            // is NaN when the image has one and the NaN order puts it there; otherwise it is the
            // infinity of that side.
            const bool nan_end = first_nan != nullptr && (order == NanOrder::kHighest) == closing;
            if (!nan_end) {
                want[p] = closing ? std::numeric_limits<V>::infinity() : -std::numeric_limits<V>::infinity();
                continue;
            }
            r = nan_rank;
        }
        // A pixel whose rank did not change keeps its own sample, which preserves the sign of a
        // zero and the bits of a NaN. A pixel changed to the NaN rank takes the image's first NaN.
        want[p] = r == ranks.px[p] ? img.px[p] : r == nan_rank ? *first_nan : numbers[static_cast<size_t>(r)];
    }
    return want;
}

// The template bodies are visible only here, so each type a test uses needs an explicit
// instantiation. This filter is limited to the floating-point types because it deals with NaN.
template std::vector<float> ReferenceNanOrderedFilter(const ValueImage<float>&, double, int, bool, NanOrder);
template std::vector<double> ReferenceNanOrderedFilter(const ValueImage<double>&, double, int, bool, NanOrder);

#define AREAOPEN_VALUE_TYPE(V)                                                                                    \
    template std::vector<V> ReferenceValueFilter(const ValueImage<V>&, double, int, bool);                       \
    template std::vector<V> ReferenceGrowthFilter(const ValueImage<V>&, double, int, bool);                      \
    template ValueRun<V> RunValueEngine(const ValueImage<V>&, int, double, int, bool, RankBuild, NanOrder);
AREAOPEN_VALUE_TYPE(uint8_t)
AREAOPEN_VALUE_TYPE(int8_t)
AREAOPEN_VALUE_TYPE(uint16_t)
AREAOPEN_VALUE_TYPE(int16_t)
AREAOPEN_VALUE_TYPE(uint32_t)
AREAOPEN_VALUE_TYPE(int32_t)
AREAOPEN_VALUE_TYPE(uint64_t)
AREAOPEN_VALUE_TYPE(int64_t)
AREAOPEN_VALUE_TYPE(float)
AREAOPEN_VALUE_TYPE(double)
#undef AREAOPEN_VALUE_TYPE
