// NaN samples ordered as one level below or above every other value
// (NanOrder), in the engine's ranking and through the library API, against
// the independent reference of tests/harness run on the ranks of the values:
// every distinct number ranked by < (so -0.0 and +0.0 are one rank), every
// NaN one rank below or above all of them. NaNs of several payloads and both
// signs, NaN next to the infinities, images that are all NaN, 2-D and 3-D,
// opening and closing, every connectivity, 1 to 3 threads, every way of
// building the trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "areaopen/areaopen.h"
#include "tests/harness.h"
#include "tests/support/value_images.h"

namespace {

template <typename V>
V FromBits(std::conditional_t<sizeof(V) == 4, uint32_t, uint64_t> bits)
{
    V v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// NaNs of both signs, quiet and signalling, with payloads.
template <typename V>
std::vector<V> Nans()
{
    if constexpr (sizeof(V) == 4)
        return {FromBits<V>(0x7FC00000u), FromBits<V>(0xFFC00000u), FromBits<V>(0x7F800001u),
                FromBits<V>(0xFFA5A5A5u), FromBits<V>(0x7FFFFFFFu)};
    else
        return {FromBits<V>(0x7FF8000000000000ull), FromBits<V>(0xFFF8000000000000ull),
                FromBits<V>(0x7FF0000000000001ull), FromBits<V>(0xFFF123456789ABCDull),
                FromBits<V>(0x7FFFFFFFFFFFFFFFull)};
}

template <typename V>
std::vector<V> Numbers()
{
    const V inf = std::numeric_limits<V>::infinity();
    return {-inf, V{-2.5}, V{-0.0}, V{0.0}, V{1}, V{3}, std::numeric_limits<V>::max(), inf};
}

// The same bits at every pixel; names the first pixel that differs.
template <typename V>
::testing::AssertionResult SameBits(const std::vector<V>& got, const std::vector<V>& want)
{
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " samples, expected " << want.size();
    for (size_t i = 0; i < got.size(); ++i)
        if (std::memcmp(&got[i], &want[i], sizeof(V)) != 0)
            return ::testing::AssertionFailure() << "pixel " << i << ": " << got[i] << ", expected " << want[i];
    return ::testing::AssertionSuccess();
}

const char* OrderName(NanOrder order) { return order == NanOrder::kLowest ? "NaN lowest" : "NaN highest"; }

struct Shape {
    uint64_t w, h, d;
    int connectivity;
};

// 2-D images are held as the tool holds them, one plane per row.
const Shape kShapes[] = {{9, 1, 8, 4}, {9, 1, 8, 8}, {5, 4, 6, 6}, {5, 4, 6, 18}, {5, 4, 6, 26}};

constexpr RankBuild kBuilds[] = {RankBuild::kAuto, RankBuild::kHybrid, RankBuild::kUnionFind};

template <typename V>
void CheckOrdered(const ValueImage<V>& img, int connectivity, const std::string& what)
{
    const double lambdas[] = {2, 3, 7, static_cast<double>(img.count()), static_cast<double>(img.count()) + 1};
    for (const NanOrder order : {NanOrder::kLowest, NanOrder::kHighest})
        for (const bool closing : {false, true})
            for (const double lambda : lambdas) {
                const std::vector<V> want = ReferenceNanOrderedFilter(img, lambda, connectivity, closing, order);
                for (int threads = 1; threads <= 3; ++threads)
                    for (const RankBuild build : kBuilds) {
                        const ValueRun<V> r = RunValueEngine(img, threads, lambda, connectivity, closing, build, order);
                        ASSERT_EQ(r.status, RankStatus::kOk);
                        ASSERT_TRUE(SameBits(r.out, want))
                            << what << ", " << OrderName(order) << ", connectivity " << connectivity
                            << (closing ? ", closing" : ", opening") << ", lambda " << lambda << ", " << threads
                            << " threads, build " << static_cast<int>(build);
                        // NaN at the far end from the filter's side is never touched:
                        // an opening with NaN lowest, a closing with NaN highest.
                        if ((order == NanOrder::kLowest) != closing)
                            for (uint64_t p = 0; p < img.count(); ++p) {
                                if (std::isnan(img.px[p])) {
                                    ASSERT_EQ(std::memcmp(&r.out[p], &img.px[p], sizeof(V)), 0) << "pixel " << p;
                                }
                            }
                    }
            }
}

template <typename V>
void CheckEveryKindOfImage(const char* type)
{
    std::vector<V> mixed = Numbers<V>();
    for (const V n : Nans<V>()) mixed.push_back(n);
    std::vector<V> mostly_nan = Nans<V>();
    mostly_nan.push_back(std::numeric_limits<V>::infinity());
    mostly_nan.push_back(-std::numeric_limits<V>::infinity());
    for (const Shape& s : kShapes) {
        const std::string shape = std::string(type) + (s.h == 1 ? " 2-D" : " 3-D");
        CheckOrdered(PickedImage<V>(s.w, s.h, s.d, mixed, 11), s.connectivity, shape + " numbers and NaNs");
        CheckOrdered(PickedImage<V>(s.w, s.h, s.d, mostly_nan, 12), s.connectivity, shape + " NaNs and infinities");
        CheckOrdered(PickedImage<V>(s.w, s.h, s.d, Nans<V>(), 13), s.connectivity, shape + " all NaN");
    }
}

TEST(NanOrder, FloatsAgainstTheReferenceOnRanks) { CheckEveryKindOfImage<float>("float32"); }

TEST(NanOrder, DoublesAgainstTheReferenceOnRanks) { CheckEveryKindOfImage<double>("float64"); }

// Without a NaN, and on integer samples, an order changes nothing; the first
// NaN is found wherever the slabs split.
TEST(NanOrder, ImagesWithoutNaNAreFilteredAsWithout)
{
    const ValueImage<float> floats = PickedImage<float>(9, 1, 8, Numbers<float>(), 3);
    const ValueImage<int32_t> ints = PickedImage<int32_t>(5, 4, 6, {INT32_MIN, -7, 0, 9, INT32_MAX}, 4);
    for (const NanOrder order : {NanOrder::kLowest, NanOrder::kHighest})
        for (const bool closing : {false, true})
            for (const double lambda : {3.0, 100.0})
                for (const int threads : {1, 3}) {
                    const ValueRun<float> f = RunValueEngine(floats, threads, lambda, 8, closing, RankBuild::kAuto, order);
                    EXPECT_FALSE(f.nan_found);
                    EXPECT_TRUE(SameBits(f.out, RunValueEngine(floats, threads, lambda, 8, closing).out));
                    const ValueRun<int32_t> i =
                        RunValueEngine(ints, threads, lambda, 26, closing, RankBuild::kUnionFind, order);
                    EXPECT_EQ(i.out, RunValueEngine(ints, threads, lambda, 26, closing, RankBuild::kUnionFind).out);
                }
    ValueImage<double> late{3, 3, 3, std::vector<double>(27, 1.0)};
    late.px[20] = Nans<double>()[3];
    late.px[25] = Nans<double>()[0];
    for (int threads = 1; threads <= 3; ++threads) {
        const ValueRun<double> r = RunValueEngine(late, threads, 2, 6, false, RankBuild::kAuto, NanOrder::kHighest);
        EXPECT_TRUE(r.nan_found);
        EXPECT_EQ(r.nan_index, 20u) << threads << " threads";
    }
}

// The library: nan_order through a strided view, the result equal to the
// reference and the same for every thread count; kRefuse refuses as without
// the field, and a value outside the enumeration is refused.
TEST(NanOrder, LibraryOption)
{
    std::vector<float> choices = Numbers<float>();
    for (const float n : Nans<float>()) choices.push_back(n);
    const ValueImage<float> img = PickedImage<float>(7, 6, 5, choices, 21);  // 5 planes, 6 rows, 7 columns
    const int64_t s = sizeof(float);
    std::vector<float> out(img.count());
    areaopen::ImageView in{img.px.data(), areaopen::SampleType::kFloat32, 3, {5, 6, 7}, {42 * s, 7 * s, s}};
    areaopen::OutputView o{out.data(), areaopen::SampleType::kFloat32, 3, {5, 6, 7}, {42 * s, 7 * s, s}};
    struct Case {
        areaopen::NanOrder order;
        NanOrder engine;
    };
    for (const Case c : {Case{areaopen::NanOrder::kLowest, NanOrder::kLowest},
                         Case{areaopen::NanOrder::kHighest, NanOrder::kHighest}})
        for (const bool closing : {false, true})
            for (const int threads : {1, 2, 3}) {
                areaopen::FilterOptions options;
                options.lambda = 4;
                options.closing = closing;
                options.connectivity = 18;
                options.threads = threads;
                options.nan_order = c.order;
                ASSERT_EQ(areaopen::AreaFilter(in, o, options), areaopen::Status::kOk);
                EXPECT_TRUE(SameBits(out, ReferenceNanOrderedFilter(img, 4, 18, closing, c.engine)))
                    << OrderName(c.engine) << (closing ? ", closing, " : ", opening, ") << threads << " threads";
            }
    areaopen::FilterOptions options;
    options.lambda = 4;
    EXPECT_EQ(areaopen::AreaFilter(in, o, options), areaopen::Status::kNaN);
    options.nan_order = areaopen::NanOrder::kRefuse;
    EXPECT_EQ(areaopen::AreaFilter(in, o, options), areaopen::Status::kNaN);
    options.nan_order = static_cast<areaopen::NanOrder>(3);
    areaopen::FilterDetails details;
    EXPECT_EQ(areaopen::AreaFilter(in, o, options, &details), areaopen::Status::kBadNanOrder);
    EXPECT_NE(std::string(details.message).find("NaN order"), std::string::npos) << details.message;
}

}  // namespace
