// --slices: each plane of a volume (a TIFF stack, an AVS field of several
// planes) filtered as a 2-D image of its own, equal to filtering each page
// alone; and what it does with 2-D images and volume connectivities.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/support/input_files.h"

namespace {

// Every plane of img (w x h x d) filtered alone under a 2-D connectivity.
std::vector<uint16_t> PlaneByPlane(const TestImage16& img, double lambda, int connectivity)
{
    std::vector<uint16_t> out;
    const uint64_t plane = img.w * img.h;
    for (uint64_t z = 0; z < img.d; ++z) {
        TestImage16 one;
        one.w = img.w, one.h = 1, one.d = img.h, one.levels = img.levels;
        one.px.assign(img.px.begin() + static_cast<long>(z * plane), img.px.begin() + static_cast<long>((z + 1) * plane));
        const std::vector<uint16_t> r = ReferenceAreaOpening(one, lambda, connectivity);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

TestImage16 Wide(const TestImage& img, int32_t levels)
{
    TestImage16 w;
    w.w = img.w, w.h = img.h, w.d = img.d, w.levels = levels;
    w.px.assign(img.px.begin(), img.px.end());
    return w;
}

using Slices = TempDirTest;

}  // namespace

// A TIFF stack made by ImageMagick and tiffcp, and byte and full-range
// short AVS fields: the output is every plane filtered alone, under 4- and
// 8-connectivity, at every thread count, and the TIFF output equals the
// tool's own output for each page taken alone.
TEST_F(Slices, EachPlaneFilteredAlone)
{
    NeedTools({"convert", "tiffcp", "tiffsplit"});
    if (IsSkipped()) return;
    const TestImage blobs = BlobImage(13, 11, 6, 31);
    std::string pages;
    for (uint64_t z = 0; z < blobs.d; ++z) {
        TestImage one{13, 1, 11, std::vector<uint8_t>(blobs.px.begin() + static_cast<long>(z * 143),
                                                      blobs.px.begin() + static_cast<long>((z + 1) * 143))};
        const std::string name = std::string("p").append(std::to_string(z));
        WriteFile(Path(name + ".pgm"), PgmBytes(one));
        ASSERT_EQ(RunShell("convert " + name + ".pgm -compress none " + name + ".tif", nullptr, dir), 0);
        pages += " " + name + ".tif";
    }
    ASSERT_EQ(RunShell("tiffcp -c lzw" + pages + " stack.tif", nullptr, dir), 0);
    WriteFile(Path("bytes.fld"), AvsFile(AvsLines(3, 13, 11, 6, "byte"), std::string(blobs.px.begin(), blobs.px.end())));
    std::string shorts;
    TestImage16 levels16 = Wide(blobs, 65536);
    for (uint16_t& v : levels16.px) {
        v = static_cast<uint16_t>(v * 200 + 1000);
        const uint16_t sample = static_cast<uint16_t>(v ^ 0x8000u);  // the signed sample of the level
        shorts.append(reinterpret_cast<const char*>(&sample), 2);
    }
    WriteFile(Path("shorts.fld"), AvsFile(AvsLines(3, 13, 11, 6, "short"), shorts));

    for (const int connectivity : {4, 8}) {
        const std::string conn = std::to_string(connectivity);
        const std::vector<uint16_t> expected8 = PlaneByPlane(Wide(blobs, 256), 12, connectivity);
        const std::vector<uint16_t> expected16 = PlaneByPlane(levels16, 12, connectivity);
        for (const char* threads : {"1", "3", "8"}) {
            SCOPED_TRACE(conn + " " + threads);
            ToolResult r = RunTool({"--slices", "--connectivity", conn, threads, "stack.tif", "12", "out.tif"}, {.cwd = dir});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("Slices: 6 planes, each filtered as a 2-D image of its own\n"), std::string::npos);
            std::string bytes;
            std::vector<GreyImage> out;
            ASSERT_EQ(RunShell("convert out.tif pgm:-", &bytes, dir), 0);
            ASSERT_TRUE(ParsePgm(bytes, &out));
            EXPECT_EQ(PagesAsVolume(out).px, expected8);

            r = RunTool({"--slices", "--connectivity", conn, threads, "bytes.fld", "12", "out.fld"}, {.cwd = dir});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const std::string field = ReadFile(Path("out.fld"));
            ASSERT_GE(field.size(), blobs.px.size());
            EXPECT_EQ(std::vector<uint16_t>(field.end() - static_cast<long>(blobs.px.size()), field.end()), expected8);

            r = RunTool({"--full-range", "--slices", "--connectivity", conn, threads, "shorts.fld", "12", "out16.fld"},
                        {.cwd = dir});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const std::string field16 = ReadFile(Path("out16.fld"));
            ASSERT_GE(field16.size(), shorts.size());
            std::vector<uint16_t> values(levels16.px.size());
            std::memcpy(values.data(), field16.data() + field16.size() - shorts.size(), shorts.size());
            for (uint16_t& v : values) v ^= 0x8000u;
            EXPECT_EQ(values, expected16);
        }
    }
    // The same as the tool on each page alone.
    ASSERT_EQ(RunTool({"--slices", "4", "stack.tif", "12", "out.tif"}, {.cwd = dir}).status, 0);
    ASSERT_EQ(RunShell("tiffsplit out.tif s_ && tiffsplit stack.tif in_", nullptr, dir), 0);
    // tiffsplit names the pages prefix + aaa, aab, ...
    for (const std::string page : {"aaa", "aab", "aaf"}) {
        SCOPED_TRACE(page);
        const std::string in = "in_" + page + ".tif", split = "s_" + page + ".tif";
        ASSERT_EQ(RunTool({"2", in, "12", "alone.tif"}, {.cwd = dir}).status, 0);
        std::string alone, sliced;
        ASSERT_EQ(RunShell("convert alone.tif pgm:-", &alone, dir), 0);
        ASSERT_EQ(RunShell("convert " + split + " pgm:-", &sliced, dir), 0);
        EXPECT_EQ(alone, sliced);
    }
}

// A volume connectivity is refused before anything is filtered; a 2-D
// image is filtered as it is, with a note; areaopen's command line without
// --slices is unchanged.
TEST_F(Slices, VolumeConnectivitiesAndTwoDImages)
{
    WriteFile(Path("v.fld"), AvsFile(AvsLines(3, 5, 4, 3, "byte"), std::string(60, '\x07')));
    WriteFile(Path("g.pgm"), PgmBytes(BlobImage(9, 1, 7, 2)));
    for (const char* connectivity : {"6", "18", "26"}) {
        const ToolResult r = RunTool({"--slices", "--connectivity", connectivity, "2", "v.fld", "3", "o.fld"}, {.cwd = dir});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(std::string("Error: connectivity ") + connectivity +
                             " needs a volume; --slices filters each plane of 'v.fld' as a 2-D image"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(ReadFile(Path("o.fld")), "");
    }
    const ToolResult sliced = RunTool({"--slices", "2", "g.pgm", "3", "a.pgm"}, {.cwd = dir});
    const ToolResult plain = RunTool({"2", "g.pgm", "3", "b.pgm"}, {.cwd = dir});
    ASSERT_EQ(sliced.status, 0);
    EXPECT_EQ(sliced.err, "Note: 'g.pgm' is a 2-D image; --slices filters it as it is\n");
    EXPECT_EQ(ReadFile(Path("a.pgm")), ReadFile(Path("b.pgm")));
}
