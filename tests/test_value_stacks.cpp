// Samples of 32 bits and floating point filtered apart and written in
// another format: the (channel, frame) stacks of a float32 ImageJ
// hyperstack written by tifffile, --slices on it and on a float AVS field,
// each against the reference filter of every stack or plane alone, at
// several thread counts; and the outputs named for another format: values
// go to TIFF and AVS at their type, and stay in the input's format, with a
// note, where the named format cannot hold them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/support/files.h"
#include "tests/support/run_tool.h"

namespace {

const std::string kPython = "/usr/bin/python3";

std::string Join(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
}

// The fixtures, written by numpy, tifffile and astropy: a hyperstack of
// 2 frames x 3 slices x 2 channels of 9 x 7 float32 pixels (h.tif, its
// pages' values in h.raw), a 2-D float32 image (f.tif), a 2-D uint32 image
// (u.tif) and a 2-D float32 FITS image (f.fits); and the read-back of a
// TIFF file as raw values in the file's own type.
const char* const kFixtures = R"(
import sys, numpy as np
verb, d = sys.argv[1], sys.argv[2]
import tifffile
if verb == "write":
    rng = np.random.default_rng(11)
    levels = np.array([-2.5, -0.0, 0.25, 1.0, 3.5, 7.0, 100.0], dtype=np.float32)
    h = levels[rng.integers(0, len(levels), (2, 3, 2, 7, 9))]
    tifffile.imwrite(d + "/h.tif", h, imagej=True, metadata={"axes": "TZCYX"})
    h.tofile(d + "/h.raw")
    f = levels[rng.integers(0, len(levels), (7, 9))]
    tifffile.imwrite(d + "/f.tif", f)
    f.tofile(d + "/f.raw")
    tifffile.imwrite(d + "/u.tif", rng.integers(0, 5, (7, 9)).astype(np.uint32) * 1000000000)
    from astropy.io import fits
    fits.PrimaryHDU(f).writeto(d + "/f.fits")
else:
    a = tifffile.imread(sys.argv[3])
    print(a.dtype.name, a.size)
    a.astype(a.dtype.newbyteorder("=")).tofile(sys.argv[4])
)";

struct ValueStacks : TempDirTest {
    void SetUp() override
    {
        TempDirTest::SetUp();
        WriteFile(Path("fixtures.py"), kFixtures);
        ASSERT_EQ(RunShell(kPython + " fixtures.py write .", nullptr, dir), 0) << "numpy, tifffile or astropy missing";
    }
    // The values of a TIFF file, and their type's name.
    template <typename V>
    std::vector<V> TiffValues(const std::string& file, std::string* type)
    {
        std::string out;
        EXPECT_EQ(RunShell(kPython + " fixtures.py read . " + file + " " + file + ".raw", &out, dir), 0) << file;
        *type = out.substr(0, out.find(' '));
        return Raw<V>(Path(file + ".raw"));
    }
    template <typename V>
    std::vector<V> Raw(const std::string& path)
    {
        const std::string bytes = ReadFile(path);
        std::vector<V> values(bytes.size() / sizeof(V));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(V));
        return values;
    }
};

// The values of an AVS field file: what follows the two form feeds.
template <typename V>
std::vector<V> FieldValues(const std::string& bytes)
{
    const size_t at = bytes.find("\f\f");
    if (at == std::string::npos) return {};
    std::vector<V> values((bytes.size() - at - 2) / sizeof(V));
    std::memcpy(values.data(), bytes.data() + at + 2, values.size() * sizeof(V));
    return values;
}

// The planes first, first + step, ... (count of them) of values, w x h
// each, filtered alone as one image (a volume, or with count 1 a 2-D image
// held as rows of planes) and put back in their places of the result.
template <typename V>
void FilterApart(const std::vector<V>& values, uint64_t w, uint64_t h, uint64_t first, uint64_t step,
                 uint64_t count, double lambda, int connectivity, bool closing, std::vector<V>* result)
{
    ValueImage<V> img;
    img.w = w;
    img.h = count == 1 ? 1 : h;
    img.d = count == 1 ? h : count;
    const uint64_t plane = w * h;
    img.px.resize(count * plane);
    for (uint64_t k = 0; k < count; ++k)
        for (uint64_t i = 0; i < plane; ++i) img.px[k * plane + i] = values[(first + k * step) * plane + i];
    const std::vector<V> out = ReferenceValueFilter(img, lambda, connectivity, closing);
    for (uint64_t k = 0; k < count; ++k)
        for (uint64_t i = 0; i < plane; ++i) (*result)[(first + k * step) * plane + i] = out[k * plane + i];
}

template <typename V>
void ExpectSame(const std::vector<V>& got, const std::vector<V>& want, const std::string& where)
{
    ASSERT_EQ(got.size(), want.size()) << where;
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(got[i] == want[i]) << where << ": pixel " << i << " is " << got[i] << ", expected " << want[i];
}

}  // namespace

// Each (channel, frame) stack of the float32 hyperstack filtered as a
// volume of its own (an opening under 6- and a closing under 26-
// connectivity), and with --slices each page as a 2-D image; the same for
// every thread count, the pages written back in the input's order.
TEST_F(ValueStacks, HyperstackOfFloatsFilteredByStacksAndBySlices)
{
    const std::vector<float> input = Raw<float>(Path("h.raw"));
    ASSERT_EQ(input.size(), 12u * 63u);
    const uint64_t w = 9, h = 7, pages = 12;
    struct Case {
        std::vector<std::string> options;
        bool slices;
        int connectivity;
        bool closing;
    };
    for (const Case& c : {Case{{}, false, 6, false}, Case{{"--closing", "--connectivity", "26"}, false, 26, true},
                          Case{{"--slices", "--connectivity", "8"}, true, 8, false}}) {
        std::vector<float> want(input.size());
        if (c.slices) {
            for (uint64_t p = 0; p < pages; ++p) FilterApart(input, w, h, p, 1, 1, 5, c.connectivity, c.closing, &want);
        } else {
            // ImageJ's pages: channel fastest, then slice, then frame.
            for (uint64_t t = 0; t < 2; ++t)
                for (uint64_t ch = 0; ch < 2; ++ch)
                    FilterApart(input, w, h, t * 6 + ch, 2, 3, 5, c.connectivity, c.closing, &want);
        }
        for (const char* threads : {"1", "2", "7"}) {
            std::vector<std::string> args = c.options;
            for (const std::string& a : {std::string(threads), Path("h.tif"), std::string("5"), Path("o.tif")})
                args.push_back(a);
            const std::string where = Join(args);
            const ToolResult r = RunTool(args);
            ASSERT_EQ(r.status, 0) << where << "\n" << r.err;
            EXPECT_NE(r.out.find(c.slices ? "Slices: 12 planes" : "Stacks: 2 channels x 2 frames, 4 stacks of 3"),
                      std::string::npos)
                << where << "\n" << r.out;
            std::string type;
            ExpectSame(TiffValues<float>("o.tif", &type), want, where);
            EXPECT_EQ(type, "float32") << where;
        }
    }
}

// --slices on a 3-D float AVS field: each plane filtered alone, under 4-
// and 8-connectivity, at every thread count.
TEST_F(ValueStacks, SlicesOfAFloatField)
{
    const uint64_t w = 8, h = 6, d = 4;
    std::vector<float> input(w * h * d);
    uint32_t state = 5;
    const float levels[] = {-1.0f, 0.5f, 2.0f, 2.5f, 9.0f};
    for (float& v : input) {
        state = state * 1664525u + 1013904223u;
        v = levels[(state >> 24) % 5];
    }
    std::string field = "# AVS field file\nndim=3\ndim1=8\ndim2=6\ndim3=4\nnspace=3\nveclen=1\ndata=float\n"
                        "field=uniform\n\f\f";
    field.append(reinterpret_cast<const char*>(input.data()), input.size() * sizeof(float));
    WriteFile(Path("v.fld"), field);
    for (const int connectivity : {4, 8}) {
        std::vector<float> want(input.size());
        for (uint64_t z = 0; z < d; ++z) FilterApart(input, w, h, z, 1, 1, 4, connectivity, false, &want);
        for (const char* threads : {"1", "3", "6"}) {
            const std::vector<std::string> args{"--slices", "--connectivity", std::to_string(connectivity), threads,
                                                Path("v.fld"), "4", Path("o.fld")};
            const ToolResult r = RunTool(args);
            ASSERT_EQ(r.status, 0) << Join(args) << "\n" << r.err;
            EXPECT_NE(r.out.find("Slices: 4 planes, each filtered as a 2-D image of its own"), std::string::npos)
                << r.out;
            ExpectSame(FieldValues<float>(ReadFile(Path("o.fld"))), want, Join(args));
        }
    }
}

// Outputs named for another format: a float TIFF image to an AVS float
// field and that field back to a float TIFF image, each holding the
// filtered values; to PNG, PGM and PAM, a uint32 image to an AVS field and
// a FITS image to TIFF, the input's format under the name given, with a
// note saying why.
TEST_F(ValueStacks, ValuesGoOnlyToFormatsOfTheirType)
{
    const std::vector<float> input = Raw<float>(Path("f.raw"));
    std::vector<float> want(input.size());
    FilterApart(input, 9, 7, 0, 1, 1, 6, 4, false, &want);

    ASSERT_EQ(RunTool({"2", Path("f.tif"), "6", Path("a.fld")}).status, 0);
    const std::string field = ReadFile(Path("a.fld"));
    EXPECT_NE(field.find("data = float"), std::string::npos) << field.substr(0, 200);
    EXPECT_NE(field.find("ndim = 2"), std::string::npos) << field.substr(0, 200);
    ExpectSame(FieldValues<float>(field), want, "f.tif to a.fld");
    // Filtering the filtered field again changes nothing; written as TIFF.
    ASSERT_EQ(RunTool({"3", Path("a.fld"), "6", Path("b.tif")}).status, 0);
    std::string type;
    ExpectSame(TiffValues<float>("b.tif", &type), want, "a.fld to b.tif");
    EXPECT_EQ(type, "float32");

    struct Refused {
        const char* input;
        const char* output;
        const char* reason;
        const char* magic;  // the output's first bytes: the input's format
    };
    for (const Refused& c : {Refused{"f.tif", "o.png", "(32-bit floating-point samples); it is written as TIFF", "II*"},
                             Refused{"f.tif", "o.pgm", "(32-bit floating-point samples)", "II*"},
                             Refused{"f.tif", "o.pam", "(32-bit floating-point samples)", "II*"},
                             Refused{"u.tif", "o.fld", "(unsigned 32-bit samples (AVS integer samples are signed))", "II*"},
                             Refused{"f.fits", "o.tif", "(the header and scaling of a FITS image); it is written as FITS",
                                     "SIMPLE"}}) {
        const std::string where = std::string(c.input) + " to " + c.output;
        const ToolResult r = RunTool({"2", Path(c.input), "6", Path(c.output)});
        ASSERT_EQ(r.status, 0) << where << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string("Note: the output '") + Path(c.output) + "' names "), std::string::npos)
            << where << "\n" << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << where << "\n" << r.err;
        EXPECT_EQ(ReadFile(Path(c.output)).rfind(c.magic, 0), 0u) << where;
    }
}
