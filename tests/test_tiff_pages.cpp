// TIFF files with pages beside the image: reduced-resolution pages
// (thumbnails, pyramid levels in the chain of pages or in SubIFDs), made by
// tifffile, skipped with a note; the output holds the full-resolution
// pages, filtered.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/support/input_files.h"

namespace {

// Writes in.tif from full.raw (PAGES full pages of 40 x 30 bytes) and the
// reduced pages of LAYOUT: "after" (a thumbnail after the pages), "before"
// (a thumbnail first), "subifds" (two pyramid levels in SubIFDs of the
// first page, one full page), "only" (a thumbnail alone).
const char* const kMake = R"(import sys, numpy, tifffile
layout, pages = sys.argv[1], int(sys.argv[2])
full = numpy.fromfile('full.raw', dtype='uint8').reshape(pages, 30, 40)
thumb = full[0, ::4, ::4]
with tifffile.TiffWriter('in.tif') as w:
    if layout in ('before', 'only'):
        w.write(thumb, subfiletype=1, contiguous=False)
    if layout == 'subifds':
        w.write(full[0], subifds=2, contiguous=False)
        w.write(full[0, ::2, ::2], subfiletype=1, contiguous=False)
        w.write(thumb, subfiletype=1, contiguous=False)
    elif layout != 'only':
        for k in range(pages):
            w.write(full[k], contiguous=False)
    if layout == 'after':
        w.write(thumb, subfiletype=1, contiguous=False)
)";

struct PagesCase {
    const char* name;
    const char* layout;
    uint32_t pages;
    std::string note;
};

void PrintTo(const PagesCase& c, std::ostream* os) { *os << c.name; }

const PagesCase kCases[] = {
    {"ThumbnailAfter", "after", 4,
     "Note: 'in.tif': 1 reduced-resolution page is skipped (page 5 is 10 x 8 pixels, page 1 is 40 x 30); the output "
     "holds the 4 full-resolution pages, filtered\n"},
    {"ThumbnailFirst", "before", 3,
     "Note: 'in.tif': 1 reduced-resolution page is skipped (page 1 is 10 x 8 pixels, page 2 is 40 x 30); the output "
     "holds the 3 full-resolution pages, filtered\n"},
    {"SubIfdPyramid", "subifds", 1,
     "Note: 'in.tif': 2 reduced-resolution images in SubIFDs are skipped; the output holds the 1 full-resolution "
     "page, filtered\n"},
};

class ReducedPages : public TempDirTest, public testing::WithParamInterface<PagesCase> {
protected:
    bool In(const std::string& command, std::string* out = nullptr) const { return RunShell(command, out, dir) == 0; }
    bool Make(const char* layout, uint32_t pages, const TestImage& full) const
    {
        WriteFile(Path("full.raw"), std::string(full.px.begin(), full.px.end()));
        WriteFile(Path("make.py"), kMake);
        return In(std::string("/usr/bin/python3 make.py ") + layout + " " + std::to_string(pages));
    }
};

bool HaveTifffile()
{
    return HaveTool("/usr/bin/python3") && RunShell("/usr/bin/python3 -c 'import tifffile'") == 0;
}

}  // namespace

// The output is the filtered volume of the full-resolution pages, as the
// same pages alone give, and the note says what was left out.
TEST_P(ReducedPages, SkippedWithANote)
{
    NeedTools({"convert", "tiffinfo"});
    if (IsSkipped()) return;
    if (!HaveTifffile()) GTEST_SKIP() << "python3-tifffile is not installed";
    const PagesCase& c = GetParam();
    const TestImage full = BlobImage(40, 30, c.pages, 23);
    ASSERT_TRUE(Make(c.layout, c.pages, full));
    const ToolResult r = RunTool({"3", "in.tif", "20", "out.tif"}, {.cwd = dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, c.note);
    EXPECT_NE(r.out.find("Image: Width=40 Height=" + std::string(c.pages > 1 ? "30 Depth=" + std::to_string(c.pages)
                                                                              : "1 Depth=30")),
              std::string::npos)
        << r.out;
    std::string bytes;
    std::vector<GreyImage> pages;
    ASSERT_TRUE(In("convert out.tif pgm:-", &bytes));
    ASSERT_TRUE(ParsePgm(bytes, &pages));
    ASSERT_EQ(pages.size(), c.pages);
    TestImage16 levels;
    levels.w = 40, levels.h = c.pages > 1 ? 30 : 1, levels.d = c.pages > 1 ? c.pages : 30, levels.levels = 256;
    levels.px.assign(full.px.begin(), full.px.end());
    EXPECT_EQ(PagesAsVolume(pages).px, ReferenceAreaOpening(levels, 20, c.pages > 1 ? 6 : 4));
}

INSTANTIATE_TEST_SUITE_P(Tifffile, ReducedPages, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PagesCase>& p) { return std::string(p.param.name); });

// A file of reduced-resolution pages only is refused; pages of another
// size that are not marked reduced still are.
TEST_F(ReducedPages, RefusedWhereNoFullPageIsLeftOrSizesDiffer)
{
    NeedTools({"convert", "tiffcp"});
    if (IsSkipped()) return;
    if (!HaveTifffile()) GTEST_SKIP() << "python3-tifffile is not installed";
    ASSERT_TRUE(Make("only", 1, BlobImage(40, 30, 1, 2)));
    ToolResult r = RunTool({"2", "in.tif", "5", "out.tif"}, {.cwd = dir});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error: 'in.tif' holds reduced-resolution pages only; there is no image to filter\n");
    WriteFile(Path("a.pgm"), PgmBytes(BlobImage(8, 1, 6, 3)));
    WriteFile(Path("b.pgm"), PgmBytes(BlobImage(4, 1, 3, 3)));
    ASSERT_TRUE(In("convert a.pgm -compress none a.tif && convert b.pgm -compress none b.tif && tiffcp a.tif b.tif ab.tif"));
    r = RunTool({"2", "ab.tif", "5", "out.tif"}, {.cwd = dir});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("page 2 is 4 x 3 pixels, page 1 is 8 x 6; the pages of a volume must have one size"),
              std::string::npos)
        << r.err;
}
