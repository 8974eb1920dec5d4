// Metadata kept: TIFF tags (text, resolution, page numbers, GeoTIFF, ImageJ
// and unknown tags) read back by tifffile and tiffinfo, and PNG chunks
// (text, gAMA, cHRM, sRGB, sBIT, bKGD, tRNS, pHYs, iCCP, interlacing) read
// back by libspng (the tool's reader) and by Pillow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/png_io.h"
#include "tests/harness.h"
#include "tests/support/image_values.h"
#include "tests/support/input_files.h"

namespace {

// tifffile prints, page by page, every tag that is not about the storage
// of the samples, as "page code type count value".
const char* const kTiffTags = R"(import sys, tifffile
storage = {254, 256, 257, 258, 259, 262, 273, 277, 278, 279, 284, 317, 322, 323, 324, 325, 339}
with tifffile.TiffFile(sys.argv[1]) as tif:
    for n, page in enumerate(tif.pages):
        for tag in sorted(page.tags.values(), key=lambda t: t.code):
            if tag.code not in storage:
                print(n, tag.code, tag.dtype, tag.count, repr(tag.value))
)";

// Makes the TIFF inputs with tifffile.
const char* const kMakeTiffs = R"(import numpy, tifffile
rng = numpy.random.RandomState(5)
img = rng.randint(0, 255, (3, 12, 10)).astype(numpy.uint8)
geo = [(33550, 'd', 3, (0.5, 0.5, 0.0), True), (33922, 'd', 6, (0, 0, 0, 350000.0, 5000000.0, 0), True),
       (34735, 'H', 16, (1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633), True),
       (34736, 'd', 1, (6378137.0,), True), (34737, 's', 0, 'WGS 84 / UTM zone 33N|', True),
       (65000, 'I', 2, (7, 8), True)]
text = [(315, 's', 0, 'An Artist', True), (33432, 's', 0, '(c) someone', True), (269, 's', 0, 'the document', True)]
tifffile.imwrite('geo.tif', img[0], description='a described image', software='some software',
                 datetime='2024:01:02 03:04:05', resolution=(300, 150, 'INCH'), extratags=geo + text,
                 metadata=None)
with tifffile.TiffWriter('pages.tif') as w:
    for k in range(3):
        w.write(img[k], description='page %d' % k if k == 0 else None, software='pages',
                extratags=[(285, 's', 0, 'plane %d' % k, True), (297, 'H', 2, (k, 3), True)],
                resolution=(2.5, 2.5, 'CENTIMETER'), contiguous=False, metadata=None)
tifffile.imwrite('imagej.tif', img, imagej=True, resolution=(4.0, 4.0),
                 metadata={'spacing': 0.25, 'unit': 'um', 'axes': 'ZYX'})
)";

// Every command runs with the test's own directory as its working directory, so the scripts,
// inputs and outputs can go by bare file names. Path() gives the full path where the test itself
// opens or writes a file.
class Metadata : public TempDirTest {
protected:
    // True only when the command exits with status 0. With no `out` the caller asks for the status
    // alone.
    bool In(const std::string& command, std::string* out = nullptr) const { return RunShell(command, out, dir) == 0; }
    // Needs tags.py in the directory, so a test writes the script before its first call. A failing
    // script is reported with EXPECT, since ASSERT cannot be used in a function that returns a
    // value; the caller still gets whatever `out` holds and has to check it.
    std::string Tags(const std::string& file) const
    {
        std::string out;
        EXPECT_TRUE(In("/usr/bin/python3 tags.py " + file, &out)) << file;
        return out;
    }
};

}  // namespace

// Every tag of each page that is not about the storage comes back with its
// type, count and value, also through LZW and BigTIFF copies made by
// tiffcp; the GeoTIFF tags keep their standard types and tifffile reads
// the output's GeoTIFF and ImageJ metadata.
TEST_F(Metadata, TiffTagsComeBack)
{
    NeedTools({"/usr/bin/python3", "tiffcp", "tiffinfo"});
    // A skip raised inside a helper ends only that helper, so the test has to look for it and
    // return by itself.
    if (IsSkipped()) return;
    // tifffile is a Python module, not a program, so finding python3 says nothing about it;
    // importing it is the test.
    if (RunShell("/usr/bin/python3 -c 'import tifffile'") != 0) GTEST_SKIP() << "python3-tifffile is not installed";
    WriteFile(Path("tags.py"), kTiffTags);
    WriteFile(Path("make.py"), kMakeTiffs);
    // make.py has to come first, because tiffcp copies two of the files it writes. The && chain
    // makes a failure of any step fail the assertion.
    ASSERT_TRUE(In("/usr/bin/python3 make.py && tiffcp -c lzw pages.tif pages_lzw.tif && tiffcp -8 geo.tif geo_big.tif"));
    for (const char* input : {"geo.tif", "geo_big.tif", "pages.tif", "pages_lzw.tif", "imagej.tif"}) {
        SCOPED_TRACE(input);
        const ToolResult r = RunTool({"2", input, "4", "out.tif"}, {.cwd = dir});
        // out.tif is written anew for each input. A failed run must stop the test here, or the
        // tags left over from the previous input would be compared.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string before = Tags(input), after = Tags("out.tif");
        // With no lines the loop below would run zero times and pass without having compared
        // anything.
        ASSERT_FALSE(before.empty());
        // Each line of the input's tags is in the output's.
        size_t at = 0;
        // `at` is the start of a line and `end` its newline. The newline stays in the text
        // searched for, so a value ending in 1 does not match one ending in 12. The check goes one
        // way: tags that only the output has are accepted. repr() escapes line breaks, which keeps
        // a description of several lines on one line.
        for (size_t end = before.find('\n'); end != std::string::npos; at = end + 1, end = before.find('\n', at)) {
            const std::string line = before.substr(at, end - at + 1);
            EXPECT_NE(after.find(line), std::string::npos) << line << "in\n" << after;
        }
    }
    std::string geo;
    // Converted again under its own name, because out.tif now holds the result of the last input
    // of the loop.
    ASSERT_EQ(RunTool({"2", "geo.tif", "4", "out_geo.tif"}, {.cwd = dir}).status, 0);
    // When tifffile's GeoTIFF dictionary has no GeoAsciiParamsTag entry, the raw value of tag
    // 34737 on the first page is printed instead; either form contains the text looked for below.
    ASSERT_TRUE(In("/usr/bin/python3 -c \"import tifffile; t = tifffile.TiffFile('out_geo.tif'); "
                   "g = t.geotiff_metadata; print(g['ModelPixelScale'], g['GeoAsciiParamsTag'] if "
                   "'GeoAsciiParamsTag' in g else t.pages[0].tags[34737].value, g['ProjectedCSTypeGeoKey'])\"",
                   &geo));
    EXPECT_NE(geo.find("[0.5, 0.5, 0.0]"), std::string::npos) << geo;
    EXPECT_NE(geo.find("WGS 84 / UTM zone 33N"), std::string::npos) << geo;
    // This is the last number of tag 34735 as make.py writes it: the entry (3072, 0, 1, 32633)
    // holds key 3072 with its value in place.
    EXPECT_NE(geo.find("32633"), std::string::npos) << geo;
    std::string info;
    // tiffinfo warns on stderr about tags it does not know, such as 65000; those warnings are
    // dropped.
    ASSERT_TRUE(In("tiffinfo out_geo.tif 2>/dev/null", &info));
    for (const char* line : {"Resolution: 300, 150 pixels/inch", "ImageDescription: a described image",
                             "Software: some software", "DateTime: 2024:01:02 03:04:05", "Artist: An Artist",
                             "Copyright: (c) someone", "DocumentName: the document"})
        EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
    std::string imagej;
    ASSERT_EQ(RunTool({"2", "imagej.tif", "4", "out_ij.tif"}, {.cwd = dir}).status, 0);
    ASSERT_TRUE(In("/usr/bin/python3 -c \"import tifffile; t = tifffile.TiffFile('out_ij.tif'); "
                   "print(t.is_imagej, t.series[0].axes, t.imagej_metadata['spacing'], t.imagej_metadata['unit'])\"",
                   &imagej));
    // The whole output is compared: the three planes must still be read as a Z stack, with the
    // spacing and unit given to imwrite.
    EXPECT_EQ(imagej, "True ZYX 0.25 um\n");
}

namespace {

PngInfo InfoOf(const std::string& path)
{
    // The reader also fills an image, which is dropped here; only the chunk information is
    // returned.
    return CaptureRead<PngInfo>([&](PngInfo* info, Image* image) { return ReadPng(path.c_str(), info, image); }).info;
}

// Values are compared even where the has_ flag is false, so a field of an absent chunk must hold
// the same value on both sides. EXPECT lets one run show every field that differs.
void ExpectSameChunks(const PngInfo& a, const PngInfo& b)
{
    EXPECT_EQ(a.bit_depth, b.bit_depth);
    EXPECT_EQ(a.interlace, b.interlace);
    EXPECT_EQ(a.has_phys, b.has_phys);
    EXPECT_EQ(a.phys_x, b.phys_x);
    EXPECT_EQ(a.phys_y, b.phys_y);
    EXPECT_EQ(a.phys_unit, b.phys_unit);
    EXPECT_EQ(a.has_gama, b.has_gama);
    EXPECT_EQ(a.gama, b.gama);
    EXPECT_EQ(a.has_chrm, b.has_chrm);
    // Copied into vectors because comparing the arrays directly would compare their addresses, not
    // the eight values.
    EXPECT_EQ(std::vector<uint32_t>(a.chrm, a.chrm + 8), std::vector<uint32_t>(b.chrm, b.chrm + 8));
    EXPECT_EQ(a.has_srgb, b.has_srgb);
    EXPECT_EQ(a.srgb_intent, b.srgb_intent);
    EXPECT_EQ(a.has_sbit, b.has_sbit);
    EXPECT_EQ(a.sbit, b.sbit);
    EXPECT_EQ(a.has_bkgd, b.has_bkgd);
    EXPECT_EQ(a.bkgd, b.bkgd);
    EXPECT_EQ(a.has_trns, b.has_trns);
    EXPECT_EQ(a.trns, b.trns);
    EXPECT_EQ(a.has_iccp, b.has_iccp);
    EXPECT_EQ(a.iccp_name, b.iccp_name);
    // A plain truth check keeps the bytes of the profile out of the failure message.
    EXPECT_TRUE(a.iccp_profile == b.iccp_profile);
    // The loop indexes both lists by the same i, so unequal sizes must end the function here.
    // Texts are paired by position, which means their order has to be kept too.
    ASSERT_EQ(a.texts.size(), b.texts.size());
    for (size_t i = 0; i < a.texts.size(); ++i) {
        SCOPED_TRACE(a.texts[i].keyword);
        EXPECT_EQ(a.texts[i].type, b.texts[i].type);
        EXPECT_EQ(a.texts[i].keyword, b.texts[i].keyword);
        EXPECT_EQ(a.texts[i].text, b.texts[i].text);
        EXPECT_EQ(a.texts[i].compressed, b.texts[i].compressed);
        EXPECT_EQ(a.texts[i].language, b.texts[i].language);
        EXPECT_EQ(a.texts[i].translated, b.texts[i].translated);
    }
}

}  // namespace

// The ancillary chunks of PNG images made by netpbm, ImageMagick and Pillow
// come back in the output as libspng reads them, and Pillow reads the same
// texts from input and output.
TEST_F(Metadata, PngChunksComeBack)
{
    NeedTools({"pnmtopng", "pamdepth", "convert", "/usr/bin/python3"});
    if (IsSkipped()) return;
    // Pillow is optional: without it the three images from the command line tools are still
    // compared through libspng.
    const bool pillow = RunShell("/usr/bin/python3 -c 'import PIL'") == 0;
    WriteFile(Path("g.pgm"), P5Bytes(RandomGrey(14, 9, 255, 8, 4)));
    WriteFile(Path("text.txt"), "Title a title\nAuthor someone\n");
    WriteFile(Path("ztxt.txt"), "Comment a longer comment that is compressed\n");
    // 2835 pixels per metre (unit 1) is about 72 per inch. A maximum of 100 needs 7 bits and fills
    // no PNG bit depth, so pnmtopng scales the samples and records the original depth in sBIT.
    ASSERT_TRUE(In("pnmtopng -interlace -gamma 0.45 -background gray50 -transparent =gray30 -ztxt ztxt.txt "
                   "-size '2835 2835 1' -srgbintent=perceptual g.pgm > netpbm.png 2>/dev/null && "
                   "pamdepth 100 g.pgm | pnmtopng -text text.txt > sbit.png 2>/dev/null && "
                   "convert g.pgm -type TrueColor rgb.png && convert rgb.png -define png:color-type=0 chrm.png"));
    std::vector<std::string> inputs = {"netpbm.png", "sbit.png", "chrm.png"};
    if (pillow) {
        WriteFile(Path("itxt.py"), "from PIL import Image, PngImagePlugin\n"
                                   "m = PngImagePlugin.PngInfo()\n"
                                   "m.add_itxt('Title', 'snow \\u2603', lang='en', tkey='Titel')\n"
                                   "m.add_itxt('Long', 'x' * 300, zip=True)\n"
                                   "m.add_text('Plain', 'p')\n"
                                   "Image.open('g.pgm').save('itxt.png', pnginfo=m, dpi=(96, 96))\n");
        ASSERT_TRUE(In("/usr/bin/python3 itxt.py"));
        inputs.push_back("itxt.png");
    }
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        const ToolResult r = RunTool({"3", input, "5", "out.png"}, {.cwd = dir});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const PngInfo in = InfoOf(Path(input)), out = InfoOf(Path("out.png"));
        ExpectSameChunks(in, out);
        if (!pillow) continue;
        std::string texts;
        // get() gives None for a missing entry, so a gamma or interlace value absent from both
        // images counts as equal.
        ASSERT_TRUE(In("/usr/bin/python3 -c \"from PIL import Image; a = Image.open('" + input +
                           "'); b = Image.open('out.png'); print(a.text == b.text, len(a.text), "
                           "a.info.get('gamma') == b.info.get('gamma'), a.info.get('interlace') == b.info.get('interlace'))\"",
                       &texts));
        EXPECT_EQ(texts.substr(0, 5), "True ") << texts;
        // The last ten characters are the gamma and interlace results with the newline. The text
        // count between them and the first result is not checked, only shown on failure. The
        // subtraction cannot wrap, as a successful script prints more than ten characters.
        EXPECT_EQ(texts.substr(texts.size() - 10), "True True\n") << texts;
    }
    // A chunk missing from both input and output would compare as equal above, so these checks
    // make sure the inputs really carry the chunks they were made for.
    const PngInfo made = InfoOf(Path("netpbm.png"));
    EXPECT_TRUE(made.interlace == 1 && made.has_gama && made.has_srgb && made.has_trns && made.has_bkgd && made.has_phys);
    EXPECT_TRUE(InfoOf(Path("sbit.png")).has_sbit);
    EXPECT_TRUE(InfoOf(Path("chrm.png")).has_chrm);
}
