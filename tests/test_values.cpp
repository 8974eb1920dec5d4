// The engine on samples of every type through the ranks of their values
// (engine/value_ranks.h): 16-bit ranks for at most 65536 distinct values,
// 32-bit ranks and union-find slab trees for more (and for fewer, when
// asked), against the independent references of tests/harness, at every
// connectivity, opening and closing, 1 to 7 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/levels.h"
#include "engine/radix_sort.h"
#include "tests/harness.h"
#include "tests/support/value_images.h"

namespace {

template <typename V>
std::string Show(V v)
{
    if constexpr (std::is_floating_point_v<V>) {
        char text[64];
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
        return text;
    } else if constexpr (std::is_signed_v<V>) {
        return std::to_string(static_cast<long long>(v));
    } else {
        return std::to_string(static_cast<unsigned long long>(v));
    }
}

// Equal values (== : -0.0 equals +0.0) at every pixel; names the first
// pixel that differs.
template <typename V>
::testing::AssertionResult SameValues(const std::vector<V>& got, const std::vector<V>& want)
{
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " samples, expected " << want.size();
    for (size_t i = 0; i < got.size(); ++i)
        if (!(got[i] == want[i]))
            return ::testing::AssertionFailure() << "pixel " << i << ": " << Show(got[i]) << ", expected "
                                                 << Show(want[i]);
    return ::testing::AssertionSuccess();
}

struct Shape {
    uint64_t w, h, d;
    int connectivity;
};

// 2-D images are held as the tool holds them, one plane per row; a single
// row is an image of neither rows nor planes.
const Shape kSmallShapes[] = {
    {13, 1, 11, 4}, {13, 1, 11, 8}, {7, 6, 9, 6}, {7, 6, 9, 18}, {7, 6, 9, 26}, {40, 1, 1, 4},
};

// Every way of building the trees: 16-bit ranks (the images here have
// fewer than 65536 values), 32-bit ranks by the refined coarse flood and by
// union-find.
constexpr RankBuild kBuilds[] = {RankBuild::kAuto, RankBuild::kHybrid, RankBuild::kUnionFind};

const char* BuildName(RankBuild build)
{
    return build == RankBuild::kAuto ? "16-bit ranks" : build == RankBuild::kHybrid ? "refined coarse flood" : "union-find";
}

template <typename V>
void CheckAgainstReference(const ValueImage<V>& img, int connectivity, const std::vector<double>& lambdas,
                           const std::string& what)
{
    for (const bool closing : {false, true})
        for (const double lambda : lambdas) {
            const std::vector<V> want = ReferenceValueFilter(img, lambda, connectivity, closing);
            // Each build at several thread counts, every count by one.
            for (int threads = 1; threads <= 7; ++threads)
                for (const RankBuild build : {kBuilds[threads % 3], kBuilds[(threads + 1) % 3]}) {
                    const ValueRun<V> r = RunValueEngine(img, threads, lambda, connectivity, closing, build);
                    ASSERT_EQ(r.status, RankStatus::kOk);
                    EXPECT_EQ(r.wide, build != RankBuild::kAuto);
                    ASSERT_TRUE(SameValues(r.out, want))
                        << what << ", connectivity " << connectivity << (closing ? ", closing" : ", opening")
                        << ", lambda " << lambda << ", " << threads << " threads, " << BuildName(build);
                }
        }
}

TEST(ValueKeys, KeysKeepTheOrderOfEveryType)
{
    const auto increasing = [](SampleKind kind, const auto& values) {
        bool nan = false;
        for (size_t i = 1; i < values.size(); ++i) {
            const uint64_t a = SampleKey(kind, &values[i - 1], &nan);
            const uint64_t b = SampleKey(kind, &values[i], &nan);
            EXPECT_LT(a, b) << "values " << i - 1 << " and " << i;
        }
        EXPECT_FALSE(nan);
    };
    increasing(SampleKind::kInt8, std::vector<int8_t>{-128, -127, -1, 0, 1, 126, 127});
    increasing(SampleKind::kUint8, std::vector<uint8_t>{0, 1, 127, 128, 255});
    increasing(SampleKind::kInt16, std::vector<int16_t>{-32768, -1, 0, 32767});
    increasing(SampleKind::kUint16, std::vector<uint16_t>{0, 32767, 32768, 65535});
    increasing(SampleKind::kInt32, std::vector<int32_t>{INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX});
    increasing(SampleKind::kUint32, std::vector<uint32_t>{0, 1, 0x7FFFFFFFu, 0x80000000u, UINT32_MAX});
    increasing(SampleKind::kInt64, std::vector<int64_t>{INT64_MIN, -1, 0, INT64_MAX});
    increasing(SampleKind::kUint64, std::vector<uint64_t>{0, 1, uint64_t{1} << 63, UINT64_MAX});
    const float fi = std::numeric_limits<float>::infinity();
    increasing(SampleKind::kFloat32,
               std::vector<float>{-fi, -std::numeric_limits<float>::max(), -1.5f, -std::numeric_limits<float>::denorm_min(),
                                  0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                                  1.0f, std::numeric_limits<float>::max(), fi});
    const double di = std::numeric_limits<double>::infinity();
    increasing(SampleKind::kFloat64, std::vector<double>{-di, -1e300, -1e-310, 0.0, 1e-310, 1.0, 1e300, di});

    bool nan = false;
    const float zero = 0.0f, minus_zero = -0.0f;
    EXPECT_EQ(SampleKey(SampleKind::kFloat32, &zero, &nan), SampleKey(SampleKind::kFloat32, &minus_zero, &nan));
    const double dzero = 0.0, dminus_zero = -0.0;
    EXPECT_EQ(SampleKey(SampleKind::kFloat64, &dzero, &nan), SampleKey(SampleKind::kFloat64, &dminus_zero, &nan));
    EXPECT_FALSE(nan);
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    SampleKey(SampleKind::kFloat32, &fnan, &nan);
    EXPECT_TRUE(nan);
    const double dnan = -std::numeric_limits<double>::signaling_NaN();
    SampleKey(SampleKind::kFloat64, &dnan, &nan);
    EXPECT_TRUE(nan);
}

TEST(ValueReferences, GrowthAgreesWithThresholdDecomposition)
{
    for (const Shape& s : kSmallShapes) {
        const ValueImage<float> img = PickedImage<float>(s.w, s.h, s.d, {-2, 0, 1, 1.5f, 3, 4, 9}, 7);
        for (const bool closing : {false, true})
            for (const double lambda : {1.0, 2.0, 5.0, 17.0, 1e9})
                EXPECT_TRUE(SameValues(ReferenceGrowthFilter(img, lambda, s.connectivity, closing),
                                       ReferenceValueFilter(img, lambda, s.connectivity, closing)))
                    << "connectivity " << s.connectivity << " lambda " << lambda;
    }
}

TEST(ValueRanks, FloatsWithManyTies)
{
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> choices = {-inf, -3.5f, -0.0f, 0.0f, 1e-30f, 2.0f, 7.25f, 7.25f, 100.0f, inf};
    uint32_t seed = 11;
    for (const Shape& s : kSmallShapes)
        CheckAgainstReference(PickedImage(s.w, s.h, s.d, choices, seed++), s.connectivity, {1, 2, 3.5, 7, 20, 1e9},
                              "float32 ties");
}

TEST(ValueRanks, FloatsWithoutTies)
{
    for (const Shape& s : kSmallShapes) {
        ValueImage<double> img{s.w, s.h, s.d, std::vector<double>(s.w * s.h * s.d)};
        std::mt19937 rng(s.connectivity);
        std::normal_distribution<double> value(0.0, 1e5);
        for (double& v : img.px) v = value(rng);
        CheckAgainstReference(img, s.connectivity, {2, 4, 9, 30}, "float64 without ties");
    }
}

TEST(ValueRanks, IntegersAtTheExtremesOfTheirRange)
{
    uint32_t seed = 3;
    for (const Shape& s : kSmallShapes) {
        CheckAgainstReference(PickedImage<int32_t>(s.w, s.h, s.d,
                                                   {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX},
                                                   seed++),
                              s.connectivity, {2, 5, 1e9}, "int32");
        CheckAgainstReference(PickedImage<uint32_t>(s.w, s.h, s.d, {0, 1, 0x7FFFFFFFu, 0x80000000u, UINT32_MAX}, seed++),
                              s.connectivity, {2, 5, 1e9}, "uint32");
    }
    const Shape s = kSmallShapes[2];
    CheckAgainstReference(PickedImage<int64_t>(s.w, s.h, s.d, {INT64_MIN, -1, 0, INT64_MAX}, 1), s.connectivity, {3},
                          "int64");
    CheckAgainstReference(PickedImage<uint64_t>(s.w, s.h, s.d, {0, uint64_t{1} << 63, UINT64_MAX}, 2), s.connectivity,
                          {3}, "uint64");
    CheckAgainstReference(PickedImage<int8_t>(s.w, s.h, s.d, {-128, -5, 0, 127}, 3), s.connectivity, {3}, "int8");
    CheckAgainstReference(PickedImage<uint8_t>(s.w, s.h, s.d, {0, 9, 255}, 4), s.connectivity, {3}, "uint8");
    CheckAgainstReference(PickedImage<int16_t>(s.w, s.h, s.d, {-32768, 5, 32767}, 5), s.connectivity, {3}, "int16");
    CheckAgainstReference(PickedImage<uint16_t>(s.w, s.h, s.d, {0, 65535, 1000}, 6), s.connectivity, {3}, "uint16");
    const double inf = std::numeric_limits<double>::infinity();
    CheckAgainstReference(PickedImage<double>(s.w, s.h, s.d,
                                              {-inf, -std::numeric_limits<double>::max(), -0.0, 5e-324, 1.0,
                                               std::numeric_limits<double>::max(), inf},
                                              7),
                          s.connectivity, {2, 6}, "float64 extremes");
}

TEST(ValueRanks, NegativeZeroIsZeroAndKeepsItsBits)
{
    // A field of +0.0 and -0.0 with two bright spots of one pixel: the spots
    // go (to zero, +0.0), and every other pixel keeps its own bits.
    ValueImage<float> img{9, 1, 8, std::vector<float>(72)};
    for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = i % 3 == 0 ? -0.0f : 0.0f;
    img.px[10] = 5.0f;
    img.px[40] = std::numeric_limits<float>::infinity();
    for (const RankBuild build : kBuilds)
        for (int threads = 1; threads <= 4; ++threads) {
            const ValueRun<float> r = RunValueEngine(img, threads, 2, 4, false, build);
            ASSERT_EQ(r.status, RankStatus::kOk);
            EXPECT_EQ(r.distinct, 3u) << "-0.0 and +0.0 are one value";
            for (size_t i = 0; i < img.px.size(); ++i) {
                if (i == 10 || i == 40) {
                    EXPECT_EQ(r.out[i], 0.0f);
                    EXPECT_FALSE(std::signbit(r.out[i])) << "a new zero is +0.0";
                } else {
                    EXPECT_EQ(std::signbit(r.out[i]), std::signbit(img.px[i])) << "pixel " << i;
                }
            }
        }
    // The closing fills a dark -0.0 pixel in a field of 1.0 up to 1.0.
    ValueImage<float> dark{5, 1, 5, std::vector<float>(25, 1.0f)};
    dark.px[12] = -0.0f;
    const ValueRun<float> closed = RunValueEngine(dark, 3, 2, 4, true);
    EXPECT_TRUE(SameValues(closed.out, std::vector<float>(25, 1.0f)));
}

TEST(ValueRanks, NothingLargeEnoughGivesTheTypesLowestOrHighestValue)
{
    const ValueImage<float> img = PickedImage<float>(4, 1, 5, {1, 2, 3}, 1);
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(SameValues(RunValueEngine(img, 2, 21, 4, false).out, std::vector<float>(20, -inf)));
    EXPECT_TRUE(SameValues(RunValueEngine(img, 2, 21, 4, true).out, std::vector<float>(20, inf)));
    const ValueImage<int32_t> ints = PickedImage<int32_t>(4, 1, 5, {1, 2, 3}, 1);
    EXPECT_TRUE(SameValues(RunValueEngine(ints, 3, 100, 4, false, RankBuild::kHybrid).out,
                           std::vector<int32_t>(20, INT32_MIN)));
    EXPECT_TRUE(SameValues(RunValueEngine(ints, 3, 100, 4, true, RankBuild::kUnionFind).out,
                           std::vector<int32_t>(20, INT32_MAX)));
}

TEST(ValueRanks, NaNIsRefusedAtItsFirstPosition)
{
    ValueImage<float> img = PickedImage<float>(10, 1, 12, {1, 2, 3}, 2);
    img.px[97] = std::numeric_limits<float>::quiet_NaN();
    img.px[37] = -std::numeric_limits<float>::quiet_NaN();
    for (int threads = 1; threads <= 7; ++threads) {
        const ValueRun<float> r = RunValueEngine(img, threads, 3, 4, false);
        EXPECT_EQ(r.status, RankStatus::kNaN);
        EXPECT_EQ(r.nan_index, 37u) << threads << " threads";
    }
    ValueImage<double> d{3, 3, 3, std::vector<double>(27, 1.0)};
    d.px[26] = std::nan("");
    EXPECT_EQ(RunValueEngine(d, 2, 3, 6, true).status, RankStatus::kNaN);
    EXPECT_EQ(RunValueEngine(d, 2, 3, 6, true).nan_index, 26u);
}

// Structure of a few grey levels plus fine noise: nearly every pixel has a
// value of its own.
template <typename V>
ValueImage<V> NoisyStructure(uint64_t w, uint64_t h, uint64_t d, uint32_t seed)
{
    const TestImage bytes = BlobImage(w, h, d, seed);
    ValueImage<V> img{w, h, d, std::vector<V>(bytes.count())};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> fine(0.0, 1.0);
    for (uint64_t p = 0; p < bytes.count(); ++p) {
        if constexpr (std::is_floating_point_v<V>)
            img.px[p] = static_cast<V>(bytes.px[p] + fine(rng));
        else
            img.px[p] = static_cast<V>(bytes.px[p] * 100000.0 + fine(rng) * 100000.0 - 12000000.0);
    }
    return img;
}

template <typename V>
// The reference's cost grows with lambda; under the sanitizers the engine's
// paths are the same at the smaller one.
void CheckManyValues(const ValueImage<V>& img, int connectivity, const std::string& what)
{
    const std::vector<double> lambdas = kSanitizedTests ? std::vector<double>{5.0} : std::vector<double>{5.0, 40.0};
    for (const bool closing : {false, true})
        for (const double lambda : lambdas) {
            const std::vector<V> want = ReferenceGrowthFilter(img, lambda, connectivity, closing);
            for (const int threads : {1, 3, 7}) {
                const RankBuild build = threads == 3 ? RankBuild::kUnionFind : RankBuild::kAuto;
                const ValueRun<V> r = RunValueEngine(img, threads, lambda, connectivity, closing, build);
                ASSERT_EQ(r.status, RankStatus::kOk);
                EXPECT_TRUE(r.wide);
                // Samples of 4 bytes are their own levels unless asked to
                // be ranked; 8-byte ones are always ranked.
                if (sizeof(V) == 4 && build == RankBuild::kAuto)
                    EXPECT_TRUE(r.keys);
                else
                    EXPECT_GT(r.distinct, 65536u);
                ASSERT_TRUE(SameValues(r.out, want)) << what << ", connectivity " << connectivity
                                                     << (closing ? ", closing" : ", opening") << ", lambda "
                                                     << lambda << ", " << threads << " threads, "
                                                     << (build == RankBuild::kAuto ? "refined coarse flood" : "union-find");
            }
        }
}

TEST(ValueRanks, MoreThan65536DistinctValues2D)
{
    const ValueImage<float> img = NoisyStructure<float>(320, 1, 240, 5);
    CheckManyValues(img, 4, "float32 2-D");
    CheckManyValues(img, 8, "float32 2-D");
    CheckManyValues(NoisyStructure<int32_t>(300, 1, 250, 6), 8, "int32 2-D");
}

TEST(ValueRanks, MoreThan65536DistinctValues3D)
{
    const ValueImage<float> img = NoisyStructure<float>(48, 40, 36, 8);
    for (const int connectivity : {6, 18, 26}) CheckManyValues(img, connectivity, "float32 3-D");
    CheckManyValues(NoisyStructure<double>(44, 42, 40, 9), 26, "float64 3-D");
}

TEST(ValueRanks, SameOutputForEveryThreadCount)
{
    const ValueImage<float> img = NoisyStructure<float>(600, 1, 500, 10);
    for (const bool closing : {false, true}) {
        const ValueRun<float> one = RunValueEngine(img, 1, 60, 8, closing);
        for (int threads = 2; threads <= 7; ++threads) {
            const ValueRun<float> many = RunValueEngine(img, threads, 60, 8, closing);
            ASSERT_EQ(std::memcmp(one.out.data(), many.out.data(), one.out.size() * sizeof(float)), 0)
                << threads << " threads";
        }
    }
}

// Samples of 4 bytes with more than 65536 values are their own levels,
// less whole bins of 65536 where keys reach the top bin (whose last level,
// all ones, is the filter's "no output yet"); where they also fill the
// first bin, they are ranked. Each case: pixels of one value of their own nearly everywhere,
// the values of [lo, hi], and the extremes that decide where the levels go.
// (For floats, the values that follow lo.)
template <typename V>
ValueImage<V> SpreadImage(V lo, V hi, const std::vector<V>& extremes, uint32_t seed)
{
    ValueImage<V> img{300, 1, 260, std::vector<V>(78000)};
    std::mt19937 rng(seed);
    if constexpr (std::is_floating_point_v<V>) {
        // Every pixel one of the floats that follow lo in its bits, away
        // from zero, in random order (hi unused): a few bins of the keys'
        // high bits, split finely.
        uint32_t first;
        std::memcpy(&first, &lo, sizeof first);
        for (size_t i = 0; i < img.px.size(); ++i) {
            const uint32_t bits = first + static_cast<uint32_t>(i);
            std::memcpy(&img.px[i], &bits, sizeof(V));
        }
        std::shuffle(img.px.begin(), img.px.end(), rng);
        (void)hi;
    } else {
        std::uniform_int_distribution<V> any(lo, hi);
        for (V& v : img.px) v = any(rng);
    }
    for (size_t i = 0; i < extremes.size(); ++i) img.px[(i * 7919 + 13) % img.px.size()] = extremes[i];
    return img;
}

template <typename V>
void CheckSpread(const ValueImage<V>& img, bool closing, bool keys, const std::string& what)
{
    const std::vector<V> want = ReferenceGrowthFilter(img, 5.0, 8, closing);
    for (const int threads : {1, 4}) {
        const ValueRun<V> r = RunValueEngine(img, threads, 5.0, 8, closing);
        ASSERT_EQ(r.status, RankStatus::kOk);
        EXPECT_TRUE(r.wide) << what;
        EXPECT_EQ(r.keys, keys) << what;
        ASSERT_TRUE(SameValues(r.out, want)) << what << ", " << threads << " threads";
    }
}

TEST(ValueRanks, KeysAsLevelsAtTheEndsOfTheirRange)
{
    constexpr uint32_t kTop = std::numeric_limits<uint32_t>::max();
    CheckSpread(SpreadImage<uint32_t>(1u << 31, kTop, {kTop, kTop, kTop}, 1), false, true,
                "uint32 up to the greatest: levels moved down");
    CheckSpread(SpreadImage<uint32_t>(0, 1u << 20, {0, kTop, kTop - 1}, 2), false, false,
                "uint32 from 0 to the greatest: ranked");
    CheckSpread(SpreadImage<uint32_t>(0, 1u << 20, {0, kTop}, 3), true, false,
                "uint32 closing from 0 to the greatest: ranked");
    CheckSpread(SpreadImage<int32_t>(-5000000, 5000000, {INT32_MIN, INT32_MIN}, 4), true, true,
                "int32 closing down to the least: levels moved down");
    CheckSpread(SpreadImage<int32_t>(INT32_MIN, INT32_MAX, {}, 5), false, false, "int32 over the whole range: ranked");
    CheckSpread(SpreadImage<int32_t>(INT32_MIN + 65536, INT32_MAX, {INT32_MAX}, 5), false, true,
                "int32 over all but the first bin: levels moved down");
    const float inf = std::numeric_limits<float>::infinity();
    CheckSpread(SpreadImage<float>(1.0f, 0.0f, {inf, -inf, 0.0f}, 6), false, true, "float32 in two bins");
    CheckSpread(SpreadImage<float>(-2.0f, 0.0f, {-0.0f}, 7), true, true, "negative float32 in two bins");
}

// Every bin of the keys' high 16 bits held but the top one (which would
// move the levels down): at most one bin can be split, by one bit, the
// other coarse levels are whole bins, and their pixels are told apart by 15
// or 16 low bits of their levels. A block of one bin fills the image's last
// rows, a coarse node of thousands of pixels of values of their own.
TEST(ValueRanks, KeysOfNearlyEveryBinSortWholeBins)
{
    ValueImage<uint32_t> img{300, 1, 260, std::vector<uint32_t>(78000)};
    std::mt19937 rng(31);
    std::uniform_int_distribution<uint32_t> low(0, 0xFFFF);
    for (uint32_t b = 0; b < 65535; ++b) img.px[b] = (b << 16) | low(rng);
    std::shuffle(img.px.begin(), img.px.begin() + 65535, rng);
    for (size_t i = 65535; i < img.px.size(); ++i) img.px[i] = (0x8000u << 16) | low(rng);
    for (const bool closing : {false, true}) {
        const std::vector<uint32_t> want = ReferenceGrowthFilter(img, 40.0, 4, closing);
        for (const int threads : {1, 4}) {
            const ValueRun<uint32_t> r = RunValueEngine(img, threads, 40.0, 4, closing);
            ASSERT_EQ(r.status, RankStatus::kOk);
            EXPECT_TRUE(r.keys);
            ASSERT_TRUE(SameValues(r.out, want)) << (closing ? "closing, " : "opening, ") << threads << " threads";
        }
    }
}

// NaN ordered among more than 65536 values: the NaN level is the key 0 or
// all ones (complemented by a closing). The reference: the NaNs as the
// infinity at their end of the order, the image holding no other; a pixel
// whose output is that infinity gets its own NaN where it was one, else the
// image's first.
TEST(ValueRanks, NanOrderedAmongManyValues)
{
    ValueImage<float> img = SpreadImage<float>(-3.0f, 0.0f, {}, 8);
    const float nans[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
    for (uint64_t p = 101; p < img.count(); p += 997) img.px[p] = nans[(p / 997) % 2];
    for (const NanOrder order : {NanOrder::kLowest, NanOrder::kHighest})
        for (const bool closing : {false, true}) {
            const float end = (order == NanOrder::kHighest ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
            ValueImage<float> stand_in = img;
            for (float& v : stand_in.px)
                if (std::isnan(v)) v = end;
            std::vector<float> want = ReferenceGrowthFilter(stand_in, 5.0, 8, closing);
            for (uint64_t p = 0; p < img.count(); ++p)
                if (want[p] == end) want[p] = std::isnan(img.px[p]) ? img.px[p] : img.px[101];
            for (const int threads : {1, 4}) {
                const ValueRun<float> r = RunValueEngine(img, threads, 5.0, 8, closing, RankBuild::kAuto, order);
                ASSERT_EQ(r.status, RankStatus::kOk);
                EXPECT_TRUE(r.keys);
                for (uint64_t p = 0; p < img.count(); ++p)
                    ASSERT_EQ(std::memcmp(&r.out[p], &want[p], sizeof(float)) == 0 || r.out[p] == want[p], true)
                        << "pixel " << p << ": " << r.out[p] << ", expected " << want[p] << "; "
                        << (order == NanOrder::kHighest ? "NaN highest" : "NaN lowest")
                        << (closing ? ", closing, " : ", opening, ") << threads << " threads";
            }
        }
}

// Slabs that share their values: more distinct keys in all the slabs than
// 65536, but no more distinct values than that in the image (from 3
// threads on here), which still get 16-bit ranks.
TEST(ValueRanks, SlabsSharingTheirValuesKeepSixteenBitRanks)
{
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> any(-1000.0f, 1000.0f);
    std::vector<float> choices(40000);
    for (float& v : choices) v = any(rng);
    const ValueImage<float> img = PickedImage<float>(300, 1, 400, choices, 13);
    for (const bool closing : {false, true}) {
        const std::vector<float> want = ReferenceGrowthFilter(img, 5.0, 8, closing);
        for (int threads = 1; threads <= 7; threads += 2) {
            const ValueRun<float> r = RunValueEngine(img, threads, 5.0, 8, closing);
            ASSERT_EQ(r.status, RankStatus::kOk);
            EXPECT_FALSE(r.wide) << threads << " threads";
            EXPECT_LE(r.distinct, 40000u);
            ASSERT_TRUE(SameValues(r.out, want)) << threads << " threads" << (closing ? ", closing" : "");
        }
    }
}

// The refinement of a coarse flood sorts a coarse node's pixels by rank
// where the ranks share their high bits: up to 16 low bits for 2^32 ranks,
// by buckets of 8 bits, or by insertion for few pixels.
TEST(ValueRanks, CoarseNodesSortTheirPixelsByDescendingRank)
{
    struct Case {
        uint64_t levels;
        int shift;
    };
    for (const Case c : {Case{1, 0}, Case{65536, 0}, Case{65537, 1}, Case{uint64_t{1} << 24, 8},
                         Case{(uint64_t{1} << 24) + 1, 9}, Case{uint64_t{1} << 32, 16}})
        EXPECT_EQ(CoarseShift(c.levels), c.shift) << c.levels << " levels";

    // The in-place sort at every width, and the packed one where the
    // refinement takes it (1 to 16 bits, more than 32 pixels).
    std::mt19937 random(7);
    for (const bool packed : {false, true})
        for (const int bits : {0, 3, 8, 9, 12, 15, 16})
            for (const uint32_t n : {1u, 2u, 32u, 33u, 500u, 70000u}) {
                if (packed && (bits < 1 || n <= 32)) continue;
                // Ranks of one coarse level, with many ties among the larger sets.
                const uint32_t high = (random() >> bits) << bits;
                const uint32_t spread = bits == 0 ? 1 : std::min<uint32_t>(uint32_t{1} << bits, n / 2 + 1);
                std::vector<uint32_t> rank(n);
                for (uint32_t& r : rank) r = high | ((random() % spread) * ((uint32_t{1} << bits) / spread));
                std::vector<uint32_t> slots(n);
                std::iota(slots.begin(), slots.end(), 0u);
                std::shuffle(slots.begin(), slots.end(), random);
                std::vector<uint64_t> buffer(2 * size_t{n});
                if (packed)
                    SortByRankDescendingPacked(slots.data(), n, rank.data(), bits, buffer.data());
                else
                    SortByRankDescending(slots.data(), n, rank.data(), bits);
                const std::string what = std::to_string(bits) + " bits, " + std::to_string(n) + " pixels" +
                                         (packed ? ", packed" : "");
                std::vector<uint32_t> got, want = rank;
                for (const uint32_t p : slots) got.push_back(rank[p]);
                std::sort(want.begin(), want.end(), std::greater<>());
                EXPECT_EQ(got, want) << what;
                std::sort(slots.begin(), slots.end());
                for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(slots[i], i) << what;
            }
}

}  // namespace
