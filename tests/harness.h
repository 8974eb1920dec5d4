// Test fixtures: small images, an independent area opening and in-process
// runs of the engine. The helpers for files and for runs of the tool as a
// separate process are in tests/support/.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/hqueue.h"
#include "engine/run_context.h"
#include "engine/value_ranks.h"
#include "tests/support/files.h"
#include "tests/support/run_tool.h"

// The largest tables of cases run whole in the optimised build. Under the
// sanitizers, whose checks make every engine run five to twenty times
// slower, each runs about one case in three: Take() answers for the next
// case of the table by a fixed hash of its position, so that the cases
// taken are spread over every loop of the table and the same in every run.
#if defined(AREAOPEN_SANITIZED_TESTS)
constexpr bool kSanitizedTests = true;
#else
constexpr bool kSanitizedTests = false;
#endif

struct CaseSampler {
    uint64_t next = 0;
    bool Take()
    {
        if (!kSanitizedTests) return true;
        uint64_t z = (next++ + 1) * 0x9E3779B97F4A7C15u;  // splitmix64's finaliser
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return (z ^ (z >> 31)) % 3 == 0;
    }
};

struct TestImage {
    uint64_t w = 0, h = 0, d = 0;
    std::vector<uint8_t> px;  // x fastest, then y, then z
    uint64_t count() const { return w * h * d; }
};

// Uniform random grey values in [0, levels).
TestImage RandomImage(uint64_t w, uint64_t h, uint64_t d, int levels, uint32_t seed);
// Smooth background with bright blobs of many sizes and a little noise.
TestImage BlobImage(uint64_t w, uint64_t h, uint64_t d, uint32_t seed);

// The same with 16-bit levels 0 .. levels - 1.
struct TestImage16 {
    uint64_t w = 0, h = 0, d = 0;
    std::vector<uint16_t> px;  // x fastest, then y, then z
    int32_t levels = 65536;
    uint64_t count() const { return w * h * d; }
};

// Uniform random levels in [0, levels).
TestImage16 RandomImage16(uint64_t w, uint64_t h, uint64_t d, int32_t levels, uint32_t seed);
// BlobImage at 16-bit depth: its levels times 256 plus uniform fine noise in
// the low byte.
TestImage16 BlobImage16(uint64_t w, uint64_t h, uint64_t d, uint32_t seed);

// Area opening by threshold decomposition: for every grey level g present,
// label the 6-connected components of the pixels >= g and give each pixel the
// highest g whose component has at least lambda pixels (0 where none has).
// Written without any max-tree, as an independent check of the engine.
std::vector<uint8_t> ReferenceAreaOpening(const TestImage& img, double lambda);
// The same under a connectivity: 4 or 6 (faces), 8 or 18 (faces and edges),
// 26 (faces, edges and corners); the offsets along axes of extent 1 do not
// exist. Components are labelled by a plain search over the offsets in
// {-1, 0, 1}^3.
std::vector<uint8_t> ReferenceAreaOpening(const TestImage& img, double lambda, int connectivity);
std::vector<uint16_t> ReferenceAreaOpening(const TestImage16& img, double lambda, int connectivity);

// Size of the 6-connected component of the pixels >= gval[p] that holds p,
// searched within the planes first_plane up to, not including, end_plane.
uint64_t ComponentSize(const TestImage& img, uint64_t p, uint64_t first_plane, uint64_t end_plane);

// The component of the pixels >= img.px[p] that holds p, with 16-bit levels
// under a connectivity (4, 6, 8, 18 or 26): its size, and the level of its
// parent in the max-tree, the highest level of a pixel next to it (-1 for
// the whole image).
struct Component16 {
    uint64_t size;
    int32_t parent_level;
};
Component16 ComponentOf(const TestImage16& img, uint64_t p, int connectivity);

// The node records and queue slots of the harness's runs: kBySize, as the
// tool holds them on these small images (CompactNode, 32-bit slots), or
// kWide (MaxNode, 64-bit slots: the path of images of 2^31 pixels or more).
// kBothRecords lists both, for tests that run each.
constexpr NodeRecords kBothRecords[] = {NodeRecords::kBySize, NodeRecords::kWide};
// "compact records" or "wide records", for the traces of such tests.
const char* RecordsName(NodeRecords records);

// Pixel p's node in whichever record the run holds (node or cnode).
int64_t NodeParent(const RunContext& run, int64_t p);
uint64_t NodeArea(const RunContext& run, int64_t p);
int32_t NodeOutval(const RunContext& run, int64_t p);
void SetNodeParent(RunContext& run, int64_t p, int64_t parent);

// Loads img into run for a run of threads workers, with node (or cnode),
// reached and out allocated by AllocateImageArrays as in a run of the tool,
// with the records asked for; with 16-bit levels (gval16, out16, nlevels =
// img.levels) under a connectivity. ReleaseRun frees what the run holds.
void LoadImage(RunContext& run, const TestImage& img, int threads, NodeRecords records = NodeRecords::kBySize);
void LoadImage(RunContext& run, const TestImage16& img, int threads, int connectivity,
               NodeRecords records = NodeRecords::kBySize);

// LoadImage, then the thread records and the local tree of every slab,
// without merging. Release with ReleaseRun.
ThreadData* FloodAllSlabs(RunContext& run, const TestImage& img, int threads,
                          NodeRecords records = NodeRecords::kBySize);
ThreadData* FloodAllSlabs(RunContext& run, const TestImage16& img, int threads, int connectivity,
                          NodeRecords records = NodeRecords::kBySize);

// Frees the thread records and every array of the run.
void ReleaseRun(RunContext& run, ThreadData* thdata);

// Runs the whole parallel stage in-process on a run of its own and returns
// the output: byte levels with 4-connectivity, or under a connectivity with
// byte levels (gval, out) or with 16-bit levels (gval16, out16, nlevels =
// img.levels), with the records asked for.
std::vector<uint8_t> RunEngine(const TestImage& img, int threads, double lambda,
                               NodeRecords records = NodeRecords::kBySize);
std::vector<uint8_t> RunEngineModes(const TestImage& img, int threads, double lambda, int connectivity,
                                    NodeRecords records = NodeRecords::kBySize);
std::vector<uint16_t> RunEngineModes(const TestImage16& img, int threads, double lambda, int connectivity,
                                     NodeRecords records = NodeRecords::kBySize);

// An image of samples of any ordered type (the types of SampleKind).
template <typename V>
struct ValueImage {
    uint64_t w = 0, h = 0, d = 0;
    std::vector<V> px;  // x fastest, then y, then z
    uint64_t count() const { return w * h * d; }
};

// The SampleKind of the C++ type V.
template <typename V>
constexpr SampleKind KindOf()
{
    if constexpr (std::is_same_v<V, uint8_t>) return SampleKind::kUint8;
    if constexpr (std::is_same_v<V, int8_t>) return SampleKind::kInt8;
    if constexpr (std::is_same_v<V, uint16_t>) return SampleKind::kUint16;
    if constexpr (std::is_same_v<V, int16_t>) return SampleKind::kInt16;
    if constexpr (std::is_same_v<V, uint32_t>) return SampleKind::kUint32;
    if constexpr (std::is_same_v<V, int32_t>) return SampleKind::kInt32;
    if constexpr (std::is_same_v<V, uint64_t>) return SampleKind::kUint64;
    if constexpr (std::is_same_v<V, int64_t>) return SampleKind::kInt64;
    if constexpr (std::is_same_v<V, float>) return SampleKind::kFloat32;
    if constexpr (std::is_same_v<V, double>) return SampleKind::kFloat64;
    return SampleKind::kNone;
}

// The reference filter by threshold decomposition for any ordered type: an
// opening, or with closing the same in reversed order; where not even the
// whole image reaches lambda, the type's lowest value (its largest for a
// closing; the infinities for floating point). Values are compared with <
// and ==, so -0.0 and +0.0 are one value. Quadratic in the distinct values:
// for small images.
template <typename V>
std::vector<V> ReferenceValueFilter(const ValueImage<V>& img, double lambda, int connectivity, bool closing);

// The same filter computed pixel by pixel in another way, fast enough for
// images of many distinct values: from each pixel, a region grows by always
// taking the brightest pixel next to it (darkest for a closing); once it
// holds lambda pixels, the darkest value it took is the output. (The growth
// takes the whole component of every level above that value first, so that
// value is the highest level whose component of the pixel holds lambda
// pixels.) Takes about lambda steps a pixel.
template <typename V>
std::vector<V> ReferenceGrowthFilter(const ValueImage<V>& img, double lambda, int connectivity, bool closing);

// The reference filter with NaN ordered (floating-point V): the filter of
// ReferenceValueFilter on the ranks of the values, every distinct number
// ranked by < (-0.0 and +0.0 one rank) and every NaN one rank below (kLowest)
// or above (kHighest) all of them, mapped back to values: a pixel that keeps
// its rank keeps its sample bit for bit, a pixel at the NaN rank takes the
// image's first NaN, any other its rank's number (+0.0 for zero). Where
// nothing reaches lambda: the NaN rank where NaN lies at the filter's lowest
// end (the highest for a closing) and the image holds one, else the infinity.
template <typename V>
std::vector<V> ReferenceNanOrderedFilter(const ValueImage<V>& img, double lambda, int connectivity, bool closing,
                                         NanOrder order);

// A run of the engine on values: ranked (engine/value_ranks.h; build: how
// the slab trees are built, 32-bit ranks whatever the distinct count unless
// kAuto; nan: what becomes of NaN samples), built, merged and filtered on
// threads workers, and mapped back.
template <typename V>
struct ValueRun {
    RankStatus status = RankStatus::kOk;
    uint64_t nan_index = 0;
    bool nan_found = false;  // NaN ordered: the image holds one, the first at nan_index
    uint64_t distinct = 0;
    bool wide = false;  // 32-bit levels: ranks, or the keys themselves
    bool keys = false;  // the keys themselves (LevelsAreKeys)
    std::vector<V> out;
};
template <typename V>
ValueRun<V> RunValueEngine(const ValueImage<V>& img, int threads, double lambda, int connectivity, bool closing,
                           RankBuild build = RankBuild::kAuto, NanOrder nan = NanOrder::kRefuse);
