// The library's filter (include/areaopen/areaopen.h) against the independent
// reference: sample types, layouts, closing, refusals, and calls at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "areaopen/areaopen.h"
#include "tests/harness.h"

namespace {

using areaopen::AreaFilter;
using areaopen::FilterOptions;
using areaopen::ImageView;
using areaopen::OutputView;
using areaopen::SampleType;
using areaopen::Status;

// A C-order view of w x h x d samples of type S (2-D when d is 1).
template <typename S>
ImageView ViewOf(const std::vector<S>& v, SampleType type, uint64_t w, uint64_t h, uint64_t d)
{
    // The view keeps v.data(), so v must outlive it and must not be resized while the view is in
    // use. Entries past ndim stay zero.
    ImageView view{v.data(), type, d > 1 ? 3 : 2, {}, {}};
    const int64_t s = sizeof(S);
    if (d > 1) {
        // Strides are in bytes and the slowest axis comes first: 5 x 4 x 6 samples of uint16 give
        // shape {6, 4, 5} and strides {40, 10, 2}.
        view.shape[0] = d, view.shape[1] = h, view.shape[2] = w;
        view.strides[0] = s * static_cast<int64_t>(w * h), view.strides[1] = s * static_cast<int64_t>(w),
        view.strides[2] = s;
    } else {
        view.shape[0] = h, view.shape[1] = w;
        view.strides[0] = s * static_cast<int64_t>(w), view.strides[1] = s;
    }
    return view;
}

// Shape, strides and type all come from the input view, so v needs at least as many samples as the
// input and S must have the size of its type. The first pixel is v.data(), which fits the
// non-negative strides of ViewOf but not a reversed axis.
template <typename S>
OutputView OutputOf(std::vector<S>& v, const ImageView& like)
{
    OutputView out{v.data(), like.type, like.ndim, {}, {}};
    for (int k = 0; k < 3; ++k) out.shape[k] = like.shape[k], out.strides[k] = like.strides[k];
    return out;
}

// The library's 2-D images are the reference's images of one plane; the
// reference works on w x h x d with x fastest, as the views above.
TestImage16 AsTestImage(const std::vector<uint16_t>& levels, uint64_t w, uint64_t h, uint64_t d)
{
    // No reordering is needed: levels are stored with x fastest, then y, then z, which is the
    // order ViewOf describes.
    TestImage16 img;
    img.w = w, img.h = h, img.d = d, img.px = levels;
    return img;
}

// The connectivity must suit the dimension ViewOf derives from d: 4 or 8 when d is 1, and 6, 18 or
// 26 otherwise.
struct Shape {
    uint64_t w, h, d;
    int32_t connectivity;
};

// The last shape is a single column, so each of its 13 rows holds one pixel.
constexpr Shape kShapes[] = {{9, 7, 1, 4}, {9, 7, 1, 8}, {5, 4, 6, 6}, {5, 4, 6, 18}, {5, 4, 6, 26}, {1, 13, 1, 4}};

TEST(Library, EveryTypeOpensAndClosesAsTheReferenceAtEveryThreadCount)
{
    for (const Shape& shape : kShapes) {
        const uint64_t n = shape.w * shape.h * shape.d;
        const TestImage16 random = RandomImage16(shape.w, shape.h, shape.d, 40, 7);
        for (const bool closing : {false, true}) {
            // The largest shape has 120 pixels, so at 1e9 no component can be big enough, not even
            // the whole image.
            for (const double lambda : {0.0, 1.0, 3.0, 11.0, 1e9}) {
                // Levels in the order of each type: the reference filters
                // levels, and for a closing their reverse.
                std::vector<uint16_t> levels(random.px);
                // A closing is an opening on reversed levels, reversed back afterwards: level 10
                // enters the reference as 65525, and a result of 65525 becomes 10 again.
                if (closing)
                    for (uint16_t& v : levels) v = static_cast<uint16_t>(65535 - v);
                // The reference knows nothing of threads, so one result serves all the thread
                // counts below.
                std::vector<uint16_t> expected = ReferenceAreaOpening(AsTestImage(levels, shape.w, shape.h, shape.d),
                                                                      lambda, shape.connectivity);
                if (closing)
                    for (uint16_t& v : expected) v = static_cast<uint16_t>(65535 - v);
                for (const int threads : {1, 2, 5}) {
                    FilterOptions options;
                    options.lambda = lambda;
                    options.closing = closing;
                    options.connectivity = shape.connectivity;
                    options.threads = threads;
                    const std::string what = "closing " + std::to_string(closing) + " lambda " +
                                             std::to_string(lambda) + " threads " + std::to_string(threads) +
                                             " connectivity " + std::to_string(shape.connectivity);

                    std::vector<uint16_t> out16(n);
                    const ImageView in16 = ViewOf(random.px, SampleType::kUint16, shape.w, shape.h, shape.d);
                    // A refused call leaves no result to compare, so the test stops here instead
                    // of reporting every pixel.
                    ASSERT_EQ(AreaFilter(in16, OutputOf(out16, in16), options), Status::kOk);
                    EXPECT_EQ(out16, expected) << "uint16 " << what;

                    // int16 samples: level v is sample v - 32768.
                    std::vector<int16_t> signed_in(n), signed_out(n);
                    // Subtracting a constant keeps the order of the levels, so the same expected
                    // image serves once shifted. Level 0 becomes -32768, the lowest int16, so the
                    // bottoms of the two ranges meet as well.
                    for (uint64_t i = 0; i < n; ++i) signed_in[i] = static_cast<int16_t>(random.px[i] - 32768);
                    const ImageView ins = ViewOf(signed_in, SampleType::kInt16, shape.w, shape.h, shape.d);
                    ASSERT_EQ(AreaFilter(ins, OutputOf(signed_out, ins), options), Status::kOk);
                    for (uint64_t i = 0; i < n; ++i)
                        ASSERT_EQ(signed_out[i], static_cast<int16_t>(expected[i] - 32768)) << "int16 " << what;

                    // Bytes: the same levels fit in a byte; a closing's
                    // reverse is 255 - v there.
                    std::vector<uint8_t> bytes(random.px.begin(), random.px.end()), out8(n);
                    std::vector<uint16_t> byte_levels(bytes.begin(), bytes.end());
                    if (closing)
                        for (uint16_t& v : byte_levels) v = static_cast<uint16_t>(255 - v);
                    // The 16-bit result cannot be reused for a closing. Where no component reaches
                    // lambda the output is the type's own extreme, which is 255 for bytes and
                    // 65535 for uint16.
                    std::vector<uint16_t> expected8 = ReferenceAreaOpening(
                        AsTestImage(byte_levels, shape.w, shape.h, shape.d), lambda, shape.connectivity);
                    const ImageView in8 = ViewOf(bytes, SampleType::kUint8, shape.w, shape.h, shape.d);
                    ASSERT_EQ(AreaFilter(in8, OutputOf(out8, in8), options), Status::kOk);
                    for (uint64_t i = 0; i < n; ++i)
                        ASSERT_EQ(out8[i], closing ? 255 - expected8[i] : expected8[i]) << "uint8 " << what;
                }
            }
        }
    }
}

// A transposed view with a negative stride, written into a strided output
// and in place, gives the filter of the same image held in C order.
TEST(Library, AnyStridesAndInPlace)
{
    // The sides differ, so an exchange of rows and columns in the strides would change the result.
    const uint64_t w = 11, h = 8;
    const TestImage16 img = RandomImage16(w, h, 1, 30, 3);
    std::vector<uint16_t> plain(img.px), expected(w * h);
    const ImageView in = ViewOf(plain, SampleType::kUint16, w, h, 1);
    FilterOptions options;
    options.lambda = 6;
    options.threads = 3;
    // The expected image here is the library's own C-order result, so this test checks that
    // layouts agree, not that the filter is right.
    ASSERT_EQ(AreaFilter(in, OutputOf(expected, in), options), Status::kOk);

    // The same image stored column by column, rows read bottom up: pixel
    // (x, y) at column-major position x * h + (h - 1 - y).
    std::vector<uint16_t> columns(w * h), out(2 * w * h, 0);
    // With h = 8, pixel (0, 0) lands at index 7, (0, 1) at 6 and (1, 0) at 15.
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) columns[x * h + (h - 1 - y)] = img.px[y * w + x];
    // The base is pixel (0, 0) at index h - 1. One row down steps back 2 bytes, and one column
    // right steps on by a whole stored column, 16 bytes.
    ImageView view{columns.data() + (h - 1), SampleType::kUint16, 2, {h, w}, {-2, static_cast<int64_t>(2 * h)}};
    // Pixels are 4 bytes apart, so only every second uint16 of out is written, and pixel (x, y) is
    // read back at 2 * (y * w + x).
    OutputView spaced{out.data(), SampleType::kUint16, 2, {h, w}, {static_cast<int64_t>(4 * w), 4}};
    ASSERT_EQ(AreaFilter(view, spaced, options), Status::kOk);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) ASSERT_EQ(out[2 * (y * w + x)], expected[y * w + x]);

    // This output is the very memory that in reads. It has to run last, because it overwrites the
    // source image.
    OutputView same{plain.data(), SampleType::kUint16, 2, {h, w}, {static_cast<int64_t>(2 * w), 2}};
    ASSERT_EQ(AreaFilter(in, same, options), Status::kOk);
    EXPECT_EQ(plain, expected) << "in place";
}

TEST(Library, RefusalsLeaveTheOutputUntouched)
{
    // The fill of 99 differs from the input's 5, so even a plain copy of the samples would show.
    std::vector<uint8_t> px(12, 5), out(12, 99);
    const ImageView in = ViewOf(px, SampleType::kUint8, 4, 3, 1);
    struct Case {
        const char* what;
        ImageView in;
        OutputView out;
        FilterOptions options;
        Status status;
    };
    // This output is valid for in, and the cases below each depart from that valid pair.
    const OutputView good = OutputOf(out, in);
    OutputView wrong_type = good;
    wrong_type.type = SampleType::kUint16;
    OutputView wrong_shape = good;
    wrong_shape.shape[0] = 2;
    ImageView empty = in;
    empty.shape[1] = 0;
    ImageView huge = in;
    // 2^16 x 2^16 is 2^32 pixels, one more than a uint32_t can count. The buffer still has 12
    // samples, so the refusal has to come before any sample is read.
    huge.shape[0] = huge.shape[1] = uint64_t{1} << 16;
    OutputView huge_out = good;
    // The output gets the same shape, or the call could be refused as kBadShape instead of
    // kTooLarge.
    huge_out.shape[0] = huge_out.shape[1] = uint64_t{1} << 16;
    ImageView bad_type = in;
    bad_type.type = static_cast<SampleType>(77);
    FilterOptions conn26, threads, nan;
    conn26.connectivity = 26;
    threads.threads = 129;
    // NaN compares false with every number, so a plain range test on lambda can let it through.
    nan.lambda = std::nan("");
    const Case cases[] = {
        {"unknown type", bad_type, good, {}, Status::kBadType},
        {"output type", in, wrong_type, {}, Status::kBadType},
        {"output shape", in, wrong_shape, {}, Status::kBadShape},
        {"empty axis", empty, good, {}, Status::kBadShape},
        {"2^32 pixels", huge, huge_out, {}, Status::kTooLarge},
        {"26 in 2-D", in, good, conn26, Status::kBadConnectivity},
        {"129 threads", in, good, threads, Status::kBadThreads},
        {"NaN lambda", in, good, nan, Status::kBadLambda},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AreaFilter(c.in, c.out, c.options), c.status) << c.what;
        // All cases share one output, which is compared whole after each call, so the first case
        // that writes is the one reported.
        EXPECT_EQ(out, std::vector<uint8_t>(12, 99)) << c.what;
        EXPECT_STRNE(areaopen::StatusMessage(c.status), "") << c.what;
    }
}

// Calls on several threads at once, on different images and on one image,
// give the outputs they give alone.
TEST(Library, CallsAtOnceGiveTheOutputsTheyGiveAlone)
{
    const TestImage16 a = RandomImage16(40, 30, 6, 500, 11);
    const TestImage16 b = BlobImage16(64, 48, 1, 12);
    // Each call has its own output and options; only the input image is shared between threads,
    // and it is only read.
    const auto filter = [](const TestImage16& img, int threads) {
        std::vector<uint16_t> out(img.px.size());
        const ImageView in = ViewOf(img.px, SampleType::kUint16, img.w, img.h, img.d);
        FilterOptions options;
        options.lambda = 25;
        options.threads = threads;
        EXPECT_EQ(AreaFilter(in, OutputOf(out, in), options), Status::kOk);
        return out;
    };
    const std::vector<uint16_t> alone_a = filter(a, 3), alone_b = filter(b, 3);
    // The vector has its full size before any thread starts. Each thread assigns only its own
    // element, so the calls need no lock.
    std::vector<std::vector<uint16_t>> got(6);
    std::vector<std::thread> callers;
    // Calls 2 and 5 filter b and the other four share a, with 1, 2, 3, 4, 1 and 2 threads. k is
    // captured by value because the loop goes on changing it.
    for (int k = 0; k < 6; ++k)
        callers.emplace_back([&, k]() { got[k] = filter(k % 3 == 2 ? b : a, 1 + k % 4); });
    // Joining first makes every element of got complete before it is read.
    for (std::thread& t : callers) t.join();
    for (int k = 0; k < 6; ++k) EXPECT_EQ(got[k], k % 3 == 2 ? alone_b : alone_a) << "call " << k;
}

}  // namespace
