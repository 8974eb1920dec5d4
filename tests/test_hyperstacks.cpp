// ImageJ hyperstacks and OME-TIFF images made by tifffile: each (channel,
// frame) stack is filtered as a volume of its own (each plane alone where a
// stack has one slice), and the pages come back in the input's order;
// layouts that do not match the pages are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/support/input_files.h"

namespace {

// Writes in.tif from data.raw (bytes or 16-bit samples in the host's order,
// x fastest) of shape SHAPE (slowest first) and axes AXES, with tifffile's
// ImageJ or OME writer (WRITER); checks that the pages go in the order the
// layout says and prints "ok".
const char* const kMake = R"(import sys, numpy, tifffile
writer, axes, dtype = sys.argv[1], sys.argv[2], sys.argv[3]
shape = tuple(int(n) for n in sys.argv[4].split('x'))
data = numpy.fromfile('data.raw', dtype=dtype).reshape(shape)
if writer == 'imagej':
    tifffile.imwrite('in.tif', data, imagej=True, metadata={'axes': axes})
else:
    tifffile.imwrite('in.tif', data, ome=True, metadata={'axes': axes})
planes = data.reshape((-1,) + shape[-2:])
with tifffile.TiffFile('in.tif') as tif:
    assert len(tif.pages) == len(planes)
    assert all((tif.pages[k].asarray() == planes[k]).all() for k in range(len(planes)))
print('ok')
)";

// Prints the pages of FILE as raw samples, in file order.
const char* const kPages = R"(import sys, numpy, tifffile
with tifffile.TiffFile(sys.argv[1]) as tif:
    for page in tif.pages:
        sys.stdout.buffer.write(numpy.ascontiguousarray(page.asarray()).tobytes())
)";

struct HyperCase {
    const char* name;
    const char* writer;  // imagej or ome
    const char* axes;    // tifffile's axes of the data, slowest first
    uint32_t channels, slices, frames;
    bool sixteen;
    std::vector<std::string> options;
    int connectivity;  // of the reference
    bool closing;
};

void PrintTo(const HyperCase& c, std::ostream* os) { *os << c.name; }

const HyperCase kCases[] = {
    // ImageJ's order: channel fastest, then slice, then frame.
    {"ImageJ2Channels3Frames5Slices", "imagej", "TZCYX", 2, 5, 3, false, {}, 6, false},
    {"ImageJ16BitClosing26", "imagej", "TZCYX", 2, 5, 3, true, {"--closing", "--connectivity", "26"}, 26, true},
    {"ImageJFramesOfPlanes", "imagej", "TCYX", 2, 1, 3, false, {"--connectivity", "8"}, 8, false},
    {"ImageJChannelsOnly", "imagej", "ZCYX", 3, 4, 1, false, {}, 6, false},
    // OME: DimensionOrder XYZCT (slice fastest) and XYCZT.
    {"OmeXYZCT", "ome", "TCZYX", 2, 4, 3, false, {}, 6, false},
    {"OmeXYCZT", "ome", "TZCYX", 2, 4, 3, true, {}, 6, false},
};

class Hyperstacks : public TempDirTest, public testing::WithParamInterface<HyperCase> {
protected:
    bool In(const std::string& command, std::string* out = nullptr) const { return RunShell(command, out, dir) == 0; }
};

// The page of (c, z, t) in the data's order (the axes, slowest first).
uint64_t PageOf(const HyperCase& c, uint32_t ch, uint32_t z, uint32_t t)
{
    const std::string axes = c.axes;
    uint64_t page = 0;
    for (const char a : axes) {
        if (a == 'Y' || a == 'X') continue;
        const uint64_t size = a == 'C' ? c.channels : a == 'Z' ? c.slices : c.frames;
        const uint64_t index = a == 'C' ? ch : a == 'Z' ? z : t;
        page = page * size + index;
    }
    return page;
}

std::string Shape(const HyperCase& c, uint32_t h, uint32_t w)
{
    std::string shape;
    for (const char a : std::string(c.axes)) {
        const uint32_t n = a == 'C' ? c.channels : a == 'Z' ? c.slices : a == 'T' ? c.frames : a == 'Y' ? h : w;
        if (!shape.empty()) shape += 'x';
        shape += std::to_string(n);
    }
    return shape;
}

}  // namespace

// Each (channel, frame) stack of the output equals the reference of that
// stack alone, page for page in the input's order, at every thread count.
TEST_P(Hyperstacks, EachStackFilteredAlone)
{
    NeedTools({"/usr/bin/python3"});
    if (IsSkipped()) return;
    if (RunShell("/usr/bin/python3 -c 'import tifffile'") != 0) GTEST_SKIP() << "python3-tifffile is not installed";
    const HyperCase& c = GetParam();
    const uint32_t w = 11, h = 9;
    const uint32_t pages = c.channels * c.slices * c.frames;
    const uint16_t top = c.sixteen ? 65535 : 255;
    // Blobs of their own in every plane, so that joining stacks would show.
    const TestImage blobs = BlobImage(w, h, pages, 17);
    TestImage16 all;
    all.w = w, all.h = h, all.d = pages, all.levels = c.sixteen ? 65536 : 256;
    for (size_t i = 0; i < blobs.px.size(); ++i)
        all.px.push_back(static_cast<uint16_t>(c.sixteen ? blobs.px[i] * 257 + i % 7 : blobs.px[i]));
    std::string raw;
    for (const uint16_t v : all.px) {
        if (c.sixteen)
            raw.append(reinterpret_cast<const char*>(&v), 2);
        else
            raw += static_cast<char>(v);
    }
    WriteFile(Path("data.raw"), raw);
    WriteFile(Path("make.py"), kMake);
    WriteFile(Path("pages.py"), kPages);
    std::string made;
    ASSERT_TRUE(In(std::string("/usr/bin/python3 make.py ") + c.writer + " " + c.axes + " " +
                       (c.sixteen ? "uint16" : "uint8") + " " + Shape(c, h, w),
                   &made));
    ASSERT_EQ(made, "ok\n");

    // The reference: every stack alone.
    const double lambda = 9;
    const uint64_t plane = uint64_t{w} * h;
    std::vector<uint16_t> expected(all.px.size());
    for (uint32_t t = 0; t < c.frames; ++t)
        for (uint32_t ch = 0; ch < c.channels; ++ch) {
            TestImage16 stack;
            stack.w = w, stack.levels = all.levels;
            // A stack of one slice is a 2-D image, held as rows of planes.
            stack.h = c.slices == 1 ? 1 : h;
            stack.d = c.slices == 1 ? h : c.slices;
            for (uint32_t z = 0; z < c.slices; ++z) {
                const uint64_t page = PageOf(c, ch, z, t);
                stack.px.insert(stack.px.end(), all.px.begin() + static_cast<long>(page * plane),
                                all.px.begin() + static_cast<long>((page + 1) * plane));
            }
            if (c.closing)
                for (uint16_t& v : stack.px) v = static_cast<uint16_t>(top - v);
            std::vector<uint16_t> result = ReferenceAreaOpening(stack, lambda, c.connectivity);
            if (c.closing)
                for (uint16_t& v : result) v = static_cast<uint16_t>(top - v);
            for (uint32_t z = 0; z < c.slices; ++z)
                std::copy(result.begin() + static_cast<long>(z * plane), result.begin() + static_cast<long>((z + 1) * plane),
                          expected.begin() + static_cast<long>(PageOf(c, ch, z, t) * plane));
        }
    ASSERT_NE(expected, ReferenceAreaOpening(all, lambda, c.connectivity == 26 ? 26 : 6))
        << "the stacks joined would give the same";

    std::string first;
    for (const char* threads : {"1", "3", "7"}) {
        SCOPED_TRACE(threads);
        std::vector<std::string> args = c.options;
        for (const char* a : {threads, "in.tif", "9", "out.tif"}) args.push_back(a);
        const ToolResult r = RunTool(args, {.cwd = dir});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Stacks: " + std::to_string(c.channels) + " channels x " + std::to_string(c.frames) +
                             " frames"),
                  std::string::npos)
            << r.out;
        std::string bytes;
        ASSERT_TRUE(In("/usr/bin/python3 pages.py out.tif", &bytes));
        ASSERT_EQ(bytes.size(), raw.size());
        std::vector<uint16_t> values(all.px.size());
        for (size_t i = 0; i < values.size(); ++i) {
            if (c.sixteen)
                std::memcpy(&values[i], bytes.data() + 2 * i, 2);
            else
                values[i] = static_cast<uint8_t>(bytes[i]);
        }
        EXPECT_EQ(values, expected);
        const std::string file = ReadFile(Path("out.tif"));
        if (first.empty()) first = file;
        EXPECT_TRUE(file == first) << "differs from the run at 1 thread";
    }
}

INSTANTIATE_TEST_SUITE_P(Tifffile, Hyperstacks, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HyperCase>& p) { return std::string(p.param.name); });

// Layouts that the pages do not match, and OME-TIFF files of several
// images, are refused with the reason and no output.
TEST(HyperstackRefusals, LayoutsThatDoNotMatchThePages)
{
    NeedTools({"/usr/bin/python3", "convert", "tiffcp", "tiffset"});
    if (testing::Test::IsSkipped()) return;
    if (RunShell("/usr/bin/python3 -c 'import tifffile'") != 0) GTEST_SKIP() << "python3-tifffile is not installed";
    const TempDir dir;
    WriteFile(dir / "g.pgm", PgmBytes(BlobImage(8, 1, 6, 3)));
    ASSERT_EQ(RunShell("convert g.pgm -compress none p.tif && tiffcp p.tif p.tif p.tif p.tif p.tif p.tif six.tif && "
                       "cp six.tif ij.tif && tiffset -s 270 \"$(printf 'ImageJ=1.53t\\nimages=6\\nchannels=2\\nslices=2\\n"
                       "frames=2\\n')\" ij.tif && cp six.tif zero.tif && "
                       "tiffset -s 270 \"$(printf 'ImageJ=1.53t\\nchannels=0\\n')\" zero.tif && "
                       "/usr/bin/python3 -c \"import numpy, tifffile\n"
                       "with tifffile.TiffWriter('two.ome.tif', ome=True) as w:\n"
                       "    w.write(numpy.zeros((2, 3, 4, 5), 'uint8'), metadata={'axes': 'CZYX'})\n"
                       "    w.write(numpy.zeros((2, 4, 5), 'uint8'), metadata={'axes': 'CYX'})\"",
                       nullptr, dir.path),
              0);
    struct Case {
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {"ij.tif", "its ImageJ description gives 2 channels x 2 slices x 2 frames, the file has 6 pages"},
        {"zero.tif", "its ImageJ description gives channels=0, not a count"},
        {"two.ome.tif", "is an OME-TIFF file of 2 images (series)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const ToolResult r = RunTool({"2", c.input, "3", "out.tif"}, {.cwd = dir.path});
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadFile(dir / "out.tif"), "");
    }
    // Without channels or frames an ImageJ stack is one volume.
    ASSERT_EQ(RunShell("cp six.tif plain.tif && tiffset -s 270 \"$(printf 'ImageJ=1.53t\\nimages=6\\nslices=6\\n')\" "
                       "plain.tif",
                       nullptr, dir.path),
              0);
    const ToolResult r = RunTool({"2", "plain.tif", "3", "out.tif"}, {.cwd = dir.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Stacks:"), std::string::npos);
}
