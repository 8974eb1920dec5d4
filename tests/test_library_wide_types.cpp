// The library API (include/areaopen/areaopen.h) on the sample types of more
// than 16 bits and of floating point: views with strides, opening and
// closing, against the independent references of tests/harness; NaN refused
// with its position.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "areaopen/areaopen.h"
#include "tests/harness.h"

namespace {

using areaopen::SampleType;
using areaopen::Status;

// Any type not listed falls through to kFloat64, so a new sample type needs its own line here.
template <typename V>
constexpr SampleType TypeOf()
{
    if constexpr (std::is_same_v<V, int32_t>) return SampleType::kInt32;
    if constexpr (std::is_same_v<V, uint32_t>) return SampleType::kUint32;
    if constexpr (std::is_same_v<V, float>) return SampleType::kFloat32;
    return SampleType::kFloat64;
}

// A 2-D image of rows x columns (held for the references as the engine holds
// it, one plane per row) filtered through views whose rows are padded and
// whose columns run backwards, into a separate output or in place.
template <typename V>
std::vector<V> FilterPadded2D(const ValueImage<V>& img, const areaopen::FilterOptions& options, bool in_place,
                              Status* status)
{
    // Rows are taken from d, so the image must have h = 1 for r * columns + c to reach every
    // pixel. The three extra samples per row are padding that the views never address.
    const uint64_t columns = img.w, rows = img.d, pitch = columns + 3;
    std::vector<V> padded(rows * pitch, V{0});
    // Column 0 goes to the last used place of its row: with 40 columns the pitch is 43, and row 1,
    // column 0 is at 43 + 39 = 82.
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < columns; ++c) padded[r * pitch + (columns - 1 - c)] = img.px[r * columns + c];
    std::vector<V> out_padded(in_place ? 0 : rows * pitch);
    const int64_t row_stride = static_cast<int64_t>(pitch * sizeof(V));
    const int64_t column_stride = -static_cast<int64_t>(sizeof(V));
    // The base is column 0 of row 0, at index columns - 1, and the negative column stride walks
    // down to index 0. For 300 floats a row the strides are 1212 and -4 bytes.
    areaopen::ImageView in{padded.data() + columns - 1, TypeOf<V>(), 2, {rows, columns}, {row_stride, column_stride}};
    V* out_base = in_place ? padded.data() : out_padded.data();
    areaopen::OutputView out{out_base + columns - 1, TypeOf<V>(), 2, {rows, columns}, {row_stride, column_stride}};
    *status = areaopen::AreaFilter(in, out, options);
    // The samples are read back through the same mapping whatever the status, so the caller must
    // check the status before it trusts the values.
    std::vector<V> result(rows * columns);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < columns; ++c) result[r * columns + c] = out_base[r * pitch + (columns - 1 - c)];
    return result;
}

// Comparison is by ==, so -0.0 and +0.0 count as equal and a NaN on either side is a difference.
// Only got's length is walked, so want must be at least as long.
template <typename V>
::testing::AssertionResult SameValues(const std::vector<V>& got, const std::vector<V>& want)
{
    for (size_t i = 0; i < got.size(); ++i)
        if (!(got[i] == want[i]))
            return ::testing::AssertionFailure() << "pixel " << i << ": " << +got[i] << ", expected " << +want[i];
    return ::testing::AssertionSuccess();
}

template <typename V>
ValueImage<V> Noisy(uint64_t w, uint64_t h, uint64_t d, uint32_t seed, double scale)
{
    const TestImage bytes = BlobImage(w, h, d, seed);
    ValueImage<V> img{w, h, d, std::vector<V>(bytes.count())};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> fine(0.0, 1.0);
    // The random fraction splits equal bytes into many distinct values, and subtracting 100 puts
    // some below zero: byte 120 with fraction 0.5 at scale 2 gives 41, and byte 90 gives -19.
    for (uint64_t p = 0; p < bytes.count(); ++p)
        img.px[p] = static_cast<V>((bytes.px[p] + fine(rng) - 100.0) * scale);
    return img;
}

template <typename V>
void CheckType(const ValueImage<V>& img, bool many_values)
{
    // One sampler runs through all the loops of an image, so its choice spans every combination
    // and does not restart with each reference.
    CaseSampler sample;
    for (const bool closing : {false, true})
        for (const int connectivity : {4, 8})
            for (const double lambda : {3.0, 25.0}) {
                // The flag chooses only which reference is used; the library call is the same. The
                // result serves the six runs of thread counts and placements below.
                const std::vector<V> want = many_values ? ReferenceGrowthFilter(img, lambda, connectivity, closing)
                                                        : ReferenceValueFilter(img, lambda, connectivity, closing);
                // A count of 0 must be accepted too, and give the same values as 1 and 5.
                for (const int threads : {0, 1, 5})
                    for (const bool in_place : {false, true}) {
                        if (!sample.Take()) continue;
                        areaopen::FilterOptions options;
                        options.lambda = lambda;
                        options.closing = closing;
                        options.connectivity = connectivity;
                        options.threads = threads;
                        Status status;
                        // FilterPadded2D copies the image into fresh padded storage on each call,
                        // so an in-place run cannot spoil img for the next one.
                        const std::vector<V> got = FilterPadded2D(img, options, in_place, &status);
                        ASSERT_EQ(status, Status::kOk) << areaopen::StatusMessage(status);
                        ASSERT_TRUE(SameValues(got, want))
                            << (closing ? "closing" : "opening") << ", connectivity " << connectivity << ", lambda "
                            << lambda << ", " << threads << " threads" << (in_place ? ", in place" : "");
                    }
            }
}

TEST(Library, EveryWideTypeThroughStridedViews)
{
    CheckType(Noisy<float>(300, 1, 250, 1, 1.0), true);  // more than 65536 values
    CheckType(Noisy<int32_t>(40, 1, 30, 2, 2e7), false);
    CheckType(Noisy<uint32_t>(40, 1, 30, 3, 1e6), false);  // negative values wrap to the top of the range
    // Values near 1e-300 would all become zero in a float, so any detour through single precision
    // would show.
    CheckType(Noisy<double>(35, 1, 33, 4, 1e-300), false);
}

TEST(Library, VolumesOfFloat64AndInt32)
{
    const ValueImage<double> img = Noisy<double>(9, 8, 7, 5, 3.5);
    std::vector<double> out(img.count());
    for (const int connectivity : {6, 18, 26})
        for (const bool closing : {false, true}) {
            areaopen::FilterOptions options;
            options.lambda = 6;
            options.closing = closing;
            options.connectivity = connectivity;
            options.threads = 3;
            const int64_t s = sizeof(double);
            // Shape runs from planes to columns, the reverse of Noisy's arguments. The strides are
            // 576, 72 and 8 bytes, C order without padding, so img.px serves as it is.
            areaopen::ImageView in{img.px.data(), SampleType::kFloat64, 3, {7, 8, 9}, {72 * s, 9 * s, s}};
            areaopen::OutputView o{out.data(), SampleType::kFloat64, 3, {7, 8, 9}, {72 * s, 9 * s, s}};
            ASSERT_EQ(areaopen::AreaFilter(in, o, options), Status::kOk);
            EXPECT_TRUE(SameValues(out, ReferenceValueFilter(img, 6, connectivity, closing)));
        }
    // Nothing reaches lambda: the type's lowest value.
    const ValueImage<int32_t> ints = Noisy<int32_t>(4, 3, 2, 6, 1e6);
    std::vector<int32_t> low(ints.count());
    areaopen::FilterOptions options;
    // The volume has only 4 * 3 * 2 = 24 samples, so even all of them together fall short of 1000.
    options.lambda = 1000;
    const int64_t s = sizeof(int32_t);
    areaopen::ImageView in{ints.px.data(), SampleType::kInt32, 3, {2, 3, 4}, {12 * s, 4 * s, s}};
    areaopen::OutputView o{low.data(), SampleType::kInt32, 3, {2, 3, 4}, {12 * s, 4 * s, s}};
    ASSERT_EQ(areaopen::AreaFilter(in, o, options), Status::kOk);
    // For a signed type the lowest value is INT32_MIN, not 0.
    EXPECT_EQ(low, std::vector<int32_t>(24, INT32_MIN));
}

TEST(Library, NaNIsRefusedWithItsPosition)
{
    struct Case {
        int32_t ndim;
        uint64_t shape[3];
        uint64_t nan_at;  // in C order
        uint64_t position[3];
        const char* text;
    };
    const Case cases[] = {
        {2, {6, 7, 0}, 2 * 7 + 5, {2, 5, 0}, "sample [2, 5] is NaN"},
        {3, {3, 4, 5}, 2 * 20 + 1 * 5 + 3, {2, 1, 3}, "sample [2, 1, 3] is NaN"},
    };
    for (const Case& c : cases) {
        // The unused third extent of a 2-D case is 0, so it must stay out of the product.
        const uint64_t count = c.shape[0] * c.shape[1] * (c.ndim == 3 ? c.shape[2] : 1);
        std::vector<float> px(count, 1.0f), out(count, 7.0f);
        px[c.nan_at] = std::numeric_limits<float>::quiet_NaN();
        // A second NaN, with its sign flipped, sits at the very end. The position reported must be
        // that of the first in C order, however the samples are shared among threads.
        px[count - 1] = -std::numeric_limits<float>::quiet_NaN();
        areaopen::ImageView in{px.data(), SampleType::kFloat32, c.ndim, {c.shape[0], c.shape[1], c.shape[2]}, {}};
        areaopen::OutputView o{out.data(), SampleType::kFloat32, c.ndim, {c.shape[0], c.shape[1], c.shape[2]}, {}};
        const int64_t s = sizeof(float);
        if (c.ndim == 2) {
            // For 6 x 7 floats these are 28 and 4 bytes; the 3 x 4 x 5 case below gets 80, 20 and
            // 4.
            in.strides[0] = o.strides[0] = static_cast<int64_t>(c.shape[1]) * s;
            in.strides[1] = o.strides[1] = s;
        } else {
            in.strides[0] = o.strides[0] = static_cast<int64_t>(c.shape[1] * c.shape[2]) * s;
            in.strides[1] = o.strides[1] = static_cast<int64_t>(c.shape[2]) * s;
            in.strides[2] = o.strides[2] = s;
        }
        areaopen::FilterOptions options;
        options.lambda = 2;
        for (const int threads : {1, 2, 3}) {
            options.threads = threads;
            // The details are fresh for each call, so a position left by an earlier thread count
            // cannot satisfy the checks.
            areaopen::FilterDetails details;
            EXPECT_EQ(areaopen::AreaFilter(in, o, options, &details), Status::kNaN);
            for (int k = 0; k < c.ndim; ++k) EXPECT_EQ(details.nan_position[k], c.position[k]);
            EXPECT_NE(std::string(details.message).find(c.text), std::string::npos) << details.message;
            // The details are optional: without them the call must refuse in the same way.
            EXPECT_EQ(areaopen::AreaFilter(in, o, options), Status::kNaN);
        }
        // Checked once after all thread counts, this covers all six refused calls of the case.
        EXPECT_EQ(out, std::vector<float>(count, 7.0f)) << "a refused call leaves the output alone";
    }
    areaopen::FilterDetails details;
    areaopen::FilterOptions options;
    float one = 1.0f, result = 0.0f;
    // The smallest image, with default options: its one sample must come through unchanged.
    areaopen::ImageView in{&one, SampleType::kFloat32, 2, {1, 1}, {4, 4}};
    areaopen::OutputView o{&result, SampleType::kFloat32, 2, {1, 1}, {4, 4}};
    EXPECT_EQ(areaopen::AreaFilter(in, o, options, &details), Status::kOk);
    EXPECT_EQ(result, 1.0f);
    // An accepted call fills in the message as well, with the text for kOk.
    EXPECT_STREQ(details.message, areaopen::StatusMessage(Status::kOk));
    EXPECT_NE(std::string(areaopen::StatusMessage(Status::kNaN)).find("NaN"), std::string::npos);
    // Only the output's type changes, so the call that just succeeded must now be refused.
    o.type = SampleType::kFloat64;
    EXPECT_EQ(areaopen::AreaFilter(in, o, options), Status::kBadType);
}

}  // namespace
