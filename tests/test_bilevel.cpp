// 1-bit TIFF images (bilevel scans: fax Group 3 and 4, LZW, PackBits,
// MinIsWhite and MinIsBlack, either bit order, strips and tiles, stacks)
// made by ImageMagick and tiffcp: filtered as two levels, white the bright
// one, and written back at one bit with the input's compression.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/support/input_files.h"

namespace {

struct BilevelCase {
    const char* name;
    const char* make;  // makes in.tif from d.pbm (and d2.pbm, d3.pbm)
    uint32_t pages;
    std::vector<std::string> properties;  // lines of tiffinfo the output repeats from the input
};

void PrintTo(const BilevelCase& c, std::ostream* os) { *os << c.name; }

const BilevelCase kCases[] = {
    {"Group4", "convert d.pbm -compress Group4 in.tif", 1,
     {"Compression Scheme: CCITT Group 4", "Photometric Interpretation: min-is-white"}},
    {"Group3", "convert d.pbm -compress Fax in.tif", 1,
     {"Compression Scheme: CCITT Group 3", "Group 3 Options: EOL padding"}},
    {"Group3TwoD", "convert d.pbm -compress Fax f.tif && tiffcp -c g3:2d:fill f.tif in.tif", 1,
     {"Compression Scheme: CCITT Group 3", "Group 3 Options: 2-d encoding+EOL padding"}},
    {"LzwMinIsBlack", "convert d.pbm -compress LZW in.tif", 1,
     {"Compression Scheme: LZW", "Photometric Interpretation: min-is-black"}},
    {"PackBitsLsbFirst", "convert d.pbm -compress Group4 f.tif && tiffcp -f lsb2msb -c packbits f.tif in.tif", 1,
     {"Compression Scheme: PackBits", "FillOrder: lsb-to-msb"}},
    {"TiledNone", "convert d.pbm -compress Group4 f.tif && tiffcp -c none -t -w 16 -l 16 f.tif in.tif", 1,
     {"Compression Scheme: None"}},
    {"StackGroup4", "for k in d d2 d3; do convert $k.pbm -compress Group4 $k.tif; done && tiffcp d.tif d2.tif d3.tif in.tif",
     3, {"Compression Scheme: CCITT Group 4", "Bits/Sample: 1"}},
};

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Bilevel : public TempDirTest, public testing::WithParamInterface<BilevelCase> {
protected:
    bool In(const std::string& command, std::string* out = nullptr) const { return RunShell(command, out, dir) == 0; }
    // The levels of a 1-bit TIFF file as ImageMagick reads it: white 1.
    TestImage16 Levels(const std::string& file) const
    {
        std::string bytes;
        std::vector<GreyImage> pages;
        EXPECT_TRUE(In("convert " + file + " pgm:-", &bytes));
        EXPECT_TRUE(ParsePgm(bytes, &pages));
        TestImage16 img = PagesAsVolume(pages);
        for (uint16_t& v : img.px) v = v != 0 ? 1 : 0;
        img.levels = 2;
        return img;
    }
};

}  // namespace

// Opening and closing of every kind equal the reference on the levels
// netpbm reads, and the output is 1-bit with the input's compression,
// photometric interpretation, bit order and fax options.
TEST_P(Bilevel, FilteredAsTwoLevelsAndWrittenAtOneBit)
{
    NeedTools({"convert", "tiffcp", "tiffinfo", "pamditherbw", "pamtopnm"});
    if (IsSkipped()) return;
    const BilevelCase& c = GetParam();
    int seed = 1;
    for (const char* page : {"d", "d2", "d3"}) {
        WriteFile(Path(std::string(page) + ".pgm"), P5Bytes(RandomGrey(37, 29, 255, static_cast<uint32_t>(seed++), 9)));
        ASSERT_TRUE(In(std::string("pamditherbw -randomseed=3 ") + page + ".pgm | pamtopnm > " + page + ".pbm"));
    }
    ASSERT_TRUE(In(c.make)) << c.make;
    const TestImage16 in = Levels("in.tif");
    ASSERT_EQ(in.count(), 37u * 29u * c.pages);
    const int connectivity = c.pages > 1 ? 6 : 4;
    const int closing_connectivity = c.pages > 1 ? 6 : 8;
    std::string input_info;
    ASSERT_TRUE(In("tiffinfo in.tif 2>/dev/null", &input_info));
    TestImage16 reversed = in;
    for (uint16_t& v : reversed.px) v = static_cast<uint16_t>(1 - v);
    std::vector<uint16_t> closed = ReferenceAreaOpening(reversed, 5, closing_connectivity);
    for (uint16_t& v : closed) v = static_cast<uint16_t>(1 - v);
    struct Run {
        std::vector<std::string> args;
        std::vector<uint16_t> expected;
    };
    const Run runs[] = {
        {{"3", "in.tif", "5", "out.tif"}, ReferenceAreaOpening(in, 5, connectivity)},
        {{"--closing", "--connectivity", std::to_string(closing_connectivity), "2", "in.tif", "5", "out.tif"}, closed},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.args[0]);
        const ToolResult r = RunTool(run.args, {.cwd = dir});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(Levels("out.tif").px, run.expected);
        EXPECT_NE(Levels("out.tif").px, in.px) << "nothing was filtered";
        std::string info;
        ASSERT_TRUE(In("tiffinfo out.tif 2>/dev/null", &info));
        EXPECT_EQ(Count(info, "Bits/Sample: 1\n"), c.pages) << info;
        for (const std::string& p : c.properties) {
            EXPECT_EQ(Count(input_info, p), c.pages) << p;
            EXPECT_EQ(Count(info, p), c.pages) << p << "\n" << info;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ToolMade, Bilevel, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<BilevelCase>& p) { return std::string(p.param.name); });

// A 1-bit TIFF image and a PBM bitmap of the same pixels give the same
// bitmap, through either format's output (netpbm's tifftopnm reads the
// TIFF output).
TEST_F(Bilevel, SameAsTheBitmapAsPbm)
{
    NeedTools({"convert", "tifftopnm", "pamditherbw", "pamtopnm"});
    if (IsSkipped()) return;
    WriteFile(Path("d.pgm"), PgmBytes(BlobImage(30, 1, 20, 9)));
    ASSERT_TRUE(In("pamditherbw -randomseed=3 d.pgm | pamtopnm > d.pbm && convert d.pbm -compress Group4 d.tif"));
    ASSERT_EQ(RunTool({"2", "d.pbm", "6", "a.pbm"}, {.cwd = dir}).status, 0);
    ASSERT_EQ(RunTool({"2", "d.tif", "6", "b.pbm"}, {.cwd = dir}).status, 0);
    ASSERT_EQ(RunTool({"2", "d.pbm", "6", "c.tif"}, {.cwd = dir}).status, 0);
    std::string c;
    ASSERT_TRUE(In("tifftopnm c.tif 2>/dev/null", &c));
    EXPECT_EQ(ReadFile(Path("b.pbm")), ReadFile(Path("a.pbm")));
    EXPECT_EQ(c, ReadFile(Path("a.pbm")));
}
