// The library's copies of the samples into the run and back out, which the
// run's workers make slab by slab: every type through every kind of input
// and output layout (C order, padded rows, Fortran order, reversed axes), in
// place, into an output that overlaps the input shifted by one sample, and
// into an output whose planes all share one plane's memory, at several
// thread counts, against the independent reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "areaopen/areaopen.h"
#include "tests/harness.h"

namespace {

using areaopen::SampleType;
using areaopen::Status;

template <typename V>
constexpr SampleType TypeOf()
{
    if constexpr (std::is_same_v<V, uint8_t>) return SampleType::kUint8;
    if constexpr (std::is_same_v<V, uint16_t>) return SampleType::kUint16;
    if constexpr (std::is_same_v<V, int16_t>) return SampleType::kInt16;
    if constexpr (std::is_same_v<V, int32_t>) return SampleType::kInt32;
    if constexpr (std::is_same_v<V, uint32_t>) return SampleType::kUint32;
    if constexpr (std::is_same_v<V, float>) return SampleType::kFloat32;
    return SampleType::kFloat64;
}

// Ten values of the type in ascending order, its extremes among them (the
// infinities, a subnormal and -0.0 for floating point).
template <typename V>
std::vector<V> Ladder()
{
    using L = std::numeric_limits<V>;
    if constexpr (std::is_floating_point_v<V>)
        return {-L::infinity(), L::lowest(), V(-3.5), V(-0.0), L::denorm_min(), V(1), V(1.25), V(7), L::max(),
                L::infinity()};
    else if constexpr (std::is_signed_v<V>)
        return {L::min(), V(L::min() + 1), V(-300), V(-1), V(0), V(1), V(2), V(77), V(L::max() - 1), L::max()};
    else
        return {V(0), V(1), V(2), V(3), V(40), V(41), V(100), V(L::max() / 2), V(L::max() - 1), L::max()};
}

// Blobs of the ten values; for floating point some zeros stored as +0.0,
// the others as -0.0 (one value).
template <typename V>
ValueImage<V> Image(uint64_t columns, uint64_t rows, uint64_t planes, uint32_t seed)
{
    const TestImage blobs = BlobImage(columns, rows, planes, seed);
    const std::vector<V> ladder = Ladder<V>();
    ValueImage<V> img{columns, rows, planes, std::vector<V>(blobs.count())};
    std::mt19937 rng(seed);
    for (uint64_t p = 0; p < blobs.count(); ++p) {
        img.px[p] = ladder[(blobs.px[p] * ladder.size()) / 256];
        if constexpr (std::is_floating_point_v<V>)
            if (img.px[p] == V(0) && rng() % 2 == 0) img.px[p] = V(0);
    }
    return img;
}

// Where the view's samples lie in its storage, in samples: origin, and the
// steps along planes, rows and columns.
struct Layout {
    const char* name;
    int64_t origin, plane, row, column;
};

// The layouts of a planes x rows x columns image.
std::vector<Layout> Layouts(int64_t planes, int64_t rows, int64_t columns)
{
    const int64_t n = planes * rows * columns;
    return {
        {"C order", 0, rows * columns, columns, 1},
        {"padded rows", 0, rows * (columns + 2), columns + 2, 1},
        {"Fortran order", 0, 1, planes, planes * rows},
        {"reversed", n - 1, -rows * columns, -columns, -1},
    };
}

int64_t StorageOf(const Layout& l, int64_t planes, int64_t rows, int64_t columns)
{
    const int64_t reach = std::abs(l.plane) * (planes - 1) + std::abs(l.row) * (rows - 1) +
                          std::abs(l.column) * (columns - 1);
    return reach + 1;
}

template <typename View, typename P>
View ViewIn(P* base, const Layout& l, int32_t ndim, uint64_t planes, uint64_t rows, uint64_t columns,
            SampleType type)
{
    const int64_t s = static_cast<int64_t>(sizeof(std::remove_const_t<P>));
    View view{base + l.origin, type, ndim, {}, {}};
    if (ndim == 3) {
        view.shape[0] = planes, view.shape[1] = rows, view.shape[2] = columns;
        view.strides[0] = l.plane * s, view.strides[1] = l.row * s, view.strides[2] = l.column * s;
    } else {
        view.shape[0] = rows, view.shape[1] = columns;
        view.strides[0] = l.row * s, view.strides[1] = l.column * s;
    }
    return view;
}

template <typename V>
V At(const V* base, const Layout& l, uint64_t z, uint64_t y, uint64_t x)
{
    return base[l.origin + static_cast<int64_t>(z) * l.plane + static_cast<int64_t>(y) * l.row +
                static_cast<int64_t>(x) * l.column];
}

template <typename V>
void Place(std::vector<V>& storage, const Layout& l, const ValueImage<V>& img)
{
    for (uint64_t z = 0; z < img.d; ++z)
        for (uint64_t y = 0; y < img.h; ++y)
            for (uint64_t x = 0; x < img.w; ++x)
                storage[static_cast<size_t>(l.origin + static_cast<int64_t>(z) * l.plane +
                                            static_cast<int64_t>(y) * l.row + static_cast<int64_t>(x) * l.column)] =
                    img.px[(z * img.h + y) * img.w + x];
}

// Equal values, and for floating point the same sign of zero where the
// filter kept the input's value (the input's own bits) or gave a new zero
// (+0.0).
template <typename V>
::testing::AssertionResult Same(V got, V want, V input, uint64_t i)
{
    if (!(got == want)) return ::testing::AssertionFailure() << "pixel " << i << ": " << +got << ", expected " << +want;
    if constexpr (std::is_floating_point_v<V>)
        if (got == V(0) && std::signbit(got) != (want == input && std::signbit(input)))
            return ::testing::AssertionFailure() << "pixel " << i << ": the sign of its zero";
    return ::testing::AssertionSuccess();
}

template <typename V>
void CheckCopies(int32_t ndim)
{
    const uint64_t planes = ndim == 3 ? 7 : 1, rows = ndim == 3 ? 5 : 9, columns = 6;
    const ValueImage<V> img = Image<V>(columns, rows, planes, 3 + ndim);
    const uint64_t n = img.count();
    const SampleType type = TypeOf<V>();
    const auto layouts = Layouts(static_cast<int64_t>(planes), static_cast<int64_t>(rows),
                                 static_cast<int64_t>(columns));
    // The copies do not depend on the connectivity: the largest one.
    const int connectivity = ndim == 2 ? 8 : 26;
    for (const bool closing : {false, true}) {
        const double lambda = 9;
        const std::vector<V> want = ReferenceValueFilter(img, lambda, connectivity, closing);
        areaopen::FilterOptions options;
        options.lambda = lambda;
        options.closing = closing;
        options.connectivity = connectivity;
        for (const int threads : {1, 4}) {
            options.threads = threads;
            const std::string what = std::string(closing ? "closing" : "opening") + ", connectivity " +
                                     std::to_string(connectivity) + ", " + std::to_string(threads) + " threads";
            // Every input layout into every output layout.
            for (const Layout& li : layouts) {
                std::vector<V> in_store(StorageOf(li, planes, rows, columns) + 2);
                Place(in_store, li, img);
                const auto in = ViewIn<areaopen::ImageView>(in_store.data(), li, ndim, planes, rows, columns, type);
                for (const Layout& lo : layouts) {
                    std::vector<V> out_store(StorageOf(lo, planes, rows, columns) + 2);
                    const auto out =
                        ViewIn<areaopen::OutputView>(out_store.data(), lo, ndim, planes, rows, columns, type);
                    ASSERT_EQ(areaopen::AreaFilter(in, out, options), Status::kOk);
                    for (uint64_t i = 0; i < n; ++i)
                        ASSERT_TRUE(Same(At(out_store.data(), lo, i / (rows * columns), (i / columns) % rows,
                                            i % columns),
                                         want[i], img.px[i], i))
                            << li.name << " into " << lo.name << ", " << what;
                }
                // In place.
                std::vector<V> same = in_store;
                const auto in_same =
                    ViewIn<areaopen::ImageView>(same.data(), li, ndim, planes, rows, columns, type);
                const auto out_same =
                    ViewIn<areaopen::OutputView>(same.data(), li, ndim, planes, rows, columns, type);
                ASSERT_EQ(areaopen::AreaFilter(in_same, out_same, options), Status::kOk);
                for (uint64_t i = 0; i < n; ++i)
                    ASSERT_TRUE(Same(At(same.data(), li, i / (rows * columns), (i / columns) % rows, i % columns),
                                     want[i], img.px[i], i))
                        << li.name << " in place, " << what;
            }
            // A C-ordered output one sample past the C-ordered input,
            // which it overlaps.
            const Layout& c = layouts[0];
            std::vector<V> shifted(n + 1);
            Place(shifted, c, img);
            const auto in = ViewIn<areaopen::ImageView>(shifted.data(), c, ndim, planes, rows, columns, type);
            const auto out =
                ViewIn<areaopen::OutputView>(shifted.data() + 1, c, ndim, planes, rows, columns, type);
            ASSERT_EQ(areaopen::AreaFilter(in, out, options), Status::kOk);
            for (uint64_t i = 0; i < n; ++i)
                ASSERT_TRUE(Same(shifted[i + 1], want[i], img.px[i], i)) << "shifted output, " << what;
            // An output whose planes (rows of a 2-D image) share the
            // memory of one: the last one written, the last plane.
            const uint64_t outer = ndim == 3 ? planes : rows, inner = n / outer;
            std::vector<V> one(inner);
            std::vector<V> plain = img.px;
            const auto in_plain = ViewIn<areaopen::ImageView>(plain.data(), c, ndim, planes, rows, columns, type);
            auto collapsed = ViewIn<areaopen::OutputView>(one.data(), c, ndim, planes, rows, columns, type);
            collapsed.strides[0] = 0;
            ASSERT_EQ(areaopen::AreaFilter(in_plain, collapsed, options), Status::kOk);
            for (uint64_t i = 0; i < inner; ++i)
                ASSERT_TRUE(Same(one[i], want[n - inner + i], img.px[n - inner + i], i)) << "shared planes, " << what;
        }
    }
}

TEST(LibraryCopies, EveryTypeThroughEveryLayoutInPlaceAndOverlapping)
{
    for (const int32_t ndim : {2, 3}) {
        SCOPED_TRACE(ndim == 2 ? "2-D" : "3-D");
        CheckCopies<uint8_t>(ndim);
        CheckCopies<uint16_t>(ndim);
        CheckCopies<int16_t>(ndim);
        CheckCopies<int32_t>(ndim);
        CheckCopies<uint32_t>(ndim);
        CheckCopies<float>(ndim);
        CheckCopies<double>(ndim);
    }
}

}  // namespace
