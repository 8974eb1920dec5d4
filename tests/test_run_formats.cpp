// Whole runs of the tool on PNG, TIFF and PGM files made by netpbm,
// ImageMagick and libtiff's tools, with the outputs read back by the same
// tools; pipes through standard input and output; outputs over their own
// input and writes that fail.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/support/input_files.h"

namespace {

// --- Images -----------------------------------------------------------------

// The images of these tests: runs of 1 to 4 equal samples.
GreyImage Noise(uint32_t w, uint32_t h, uint32_t maxval, uint32_t seed) { return RandomGrey(w, h, maxval, seed, 4); }

std::vector<uint16_t> Closing(const TestImage16& img, double lambda, int connectivity, uint16_t top)
{
    TestImage16 reversed = img;
    for (uint16_t& v : reversed.px) v = static_cast<uint16_t>(top - v);
    std::vector<uint16_t> result = ReferenceAreaOpening(reversed, lambda, connectivity);
    for (uint16_t& v : result) v = static_cast<uint16_t>(top - v);
    return result;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The images that command prints, run in the folder dir.
std::vector<GreyImage> ImagesIn(const std::string& dir, const std::string& command)
{
    std::string bytes;
    std::vector<GreyImage> images;
    EXPECT_EQ(RunShell(command, &bytes, dir), 0) << command;
    EXPECT_TRUE(ParsePgm(bytes, &images)) << command << ": " << bytes.substr(0, 40);
    return images;
}

class RunFormats : public TempDirTest {
protected:
    // Runs command in the folder, its standard error dropped; true when it
    // succeeded.
    bool In(const std::string& command, std::string* out = nullptr) const
    {
        return RunShell(command, out, dir) == 0;
    }
    // The images that command prints, run in the folder.
    std::vector<GreyImage> Images(const std::string& command) const { return ImagesIn(dir, command); }
    ToolResult RunIn(const std::vector<std::string>& args) const { return RunTool(args, {.cwd = dir}); }
    // Noise images g8.pgm (maxval 255, from seed) and g16.pgm (maxval 65535,
    // from seed + 1) of w x h in the folder, then command run there on them;
    // true when it succeeded.
    bool MakeFromNoise(uint32_t w, uint32_t h, uint32_t seed, const std::string& command) const
    {
        WriteFile(Path("g8.pgm"), P5Bytes(Noise(w, h, 255, seed)));
        WriteFile(Path("g16.pgm"), P5Bytes(Noise(w, h, 65535, seed + 1)));
        return In(command);
    }
    std::string Tool() const { return ShellQuote(ToolPath()); }
};

// --- Formats end to end -----------------------------------------------------

struct FormatCase {
    const char* name;
    const char* ext;        // of in.<ext> and the outputs
    uint32_t maxval;        // of the PGM pages page<k>.pgm the case is made from
    uint32_t pages;
    std::string make;       // makes in.<ext> from the pages
    std::string read_back;  // prints the netpbm pages of FILE
    uint16_t top;           // the largest value of the type
    int closing_connectivity;
    std::vector<std::string> properties;  // each found once a page in what properties_of prints
    std::string properties_of;            // prints the properties of FILE
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

const char* const kPngBack = "pngtopnm FILE";
const char* const kTiffBack = "convert FILE pgm:-";
const char* const kTiffInfo = "tiffinfo FILE";

// PNG: pnmtopng writes the bit depth of the maxval; the header's bit depth
// (and grey colour type) is read back with file(1)-free means: pngtopnm's
// maxval, checked with the values.
FormatCase Png(const char* name, int bits, bool interlaced)
{
    const uint32_t maxval = (1u << bits) - 1;
    return {name, "png", maxval, 1,
            std::string("pnmtopng ") + (interlaced ? "-interlace " : "") + "page0.pgm > in.png",
            bits == 1 ? "pngtopnm FILE | pbmtopgm 1 1" : kPngBack, static_cast<uint16_t>(maxval), 8, {}, ""};
}

// TIFF: pages made by ImageMagick from the PGM pages and put together by
// tiffcp with its options.
FormatCase Tiff(const char* name, int bits, bool is_signed, uint32_t pages, const std::string& tiffcp,
                const char* scheme)
{
    std::string make;
    std::string list;
    for (uint32_t k = 0; k < pages; ++k) {
        const std::string page = "page" + std::to_string(k);
        make += "convert " + page + ".pgm " + (is_signed ? "-define quantum:format=signed " : "") +
                "-compress none " + page + ".tif && ";
        list += " " + page + ".tif";
    }
    make += "tiffcp " + tiffcp + list + " in.tif";
    std::vector<std::string> properties = {"TIFF Directory at offset", "Bits/Sample: " + std::to_string(bits) + "\n",
                                           std::string("Compression Scheme: ") + scheme + "\n"};
    if (is_signed) properties.push_back("Sample Format: signed integer");
    return {name, "tif", bits == 16 ? 65535u : 255u, pages, make, kTiffBack, static_cast<uint16_t>(bits == 16 ? 65535 : 255),
            pages > 1 ? 26 : 8, properties, kTiffInfo};
}

// PGM: the maxval set by pamdepth (its own scaling of the values).
FormatCase Pgm(const char* name, uint32_t maxval, bool plain)
{
    return {name, "pgm", 255, 1,
            "pamdepth " + std::to_string(maxval) + " page0.pgm" + (plain ? " | pnmtoplainpnm" : "") + " > in.pgm",
            // pnmtoplainpnm makes a bitmap of maxval 1; pgmtopgm keeps the grey image.
            maxval == 1 ? "pgmtopgm < FILE" : "pnmtoplainpnm FILE", static_cast<uint16_t>(maxval), 8,
            {"P5\n13 11\n" + std::to_string(maxval) + "\n"}, "head -c 20 FILE"};
}

std::vector<FormatCase> FormatCases()
{
    return {
        Png("Png1", 1, false),
        Png("Png2", 2, false),
        Png("Png4", 4, false),
        Png("Png4Interlaced", 4, true),
        Png("Png8", 8, false),
        Png("Png8Interlaced", 8, true),
        Png("Png16", 16, false),
        Png("Png16Interlaced", 16, true),
        {"PngImageMagick16", "png", 65535, 1,
         "convert page0.pgm -interlace PNG -define png:color-type=0 -define png:bit-depth=16 in.png", kPngBack, 65535,
         8, {}, ""},
        Tiff("TiffStrips8", 8, false, 1, "-c none -r 3", "None"),
        Tiff("TiffTiled8", 8, false, 1, "-t -w 16 -l 16", "None"),
        Tiff("TiffLzw16", 16, false, 1, "-c lzw", "LZW"),
        Tiff("TiffDeflate8", 8, false, 1, "-c zip", "AdobeDeflate"),
        Tiff("TiffPackBitsBigEndian16", 16, false, 1, "-B -c packbits", "PackBits"),
        Tiff("TiffBigTiff8", 8, false, 1, "-8", "None"),
        Tiff("TiffBigEndian8", 8, false, 1, "-B", "None"),
        Tiff("TiffSigned16", 16, true, 1, "-c none", "None"),
        Tiff("TiffStackLzw8", 8, false, 8, "-c lzw", "LZW"),
        Tiff("TiffStackTiled16", 16, false, 7, "-t -w 16 -l 16 -c zip", "AdobeDeflate"),
        Tiff("TiffStackBigTiffBigEndianSigned16", 16, true, 7, "-8 -B -c packbits", "PackBits"),
        Pgm("PgmMaxval1", 1, false),
        Pgm("PgmMaxval15", 15, false),
        Pgm("PgmMaxval255", 255, false),
        Pgm("PgmMaxval1000", 1000, false),
        Pgm("PgmMaxval1000Plain", 1000, true),
        Pgm("PgmMaxval65535", 65535, false),
    };
}

std::string With(std::string command, const std::string& file)
{
    for (size_t at = command.find("FILE"); at != std::string::npos; at = command.find("FILE", at))
        command.replace(at, 4, file), at += file.size();
    return command;
}

class Formats : public RunFormats, public testing::WithParamInterface<FormatCase> {};

}  // namespace

// The case's file filtered at 1, 2, 3 and 7 threads (opening, default
// connectivity), once as a closing with the larger connectivity and once as
// a closing that nothing survives: each
// output read back by the tools equals the reference on the values the
// tools read from the input, keeps the input's pages, bit depth, maxval and
// compression, and is byte for byte the same at every thread count.
TEST_P(Formats, FilteredAsTheReferenceAndReadBackByTheTools)
{
    NeedTools({"convert", "pnmtopng", "pngtopnm", "pbmtopgm", "pamdepth", "pnmtoplainpnm", "pgmtopgm", "tiffcp",
          "tiffinfo"});
    if (IsSkipped()) return;
    const FormatCase& c = GetParam();
    const bool stack = c.pages > 1;
    for (uint32_t k = 0; k < c.pages; ++k)
        WriteFile(Path("page" + std::to_string(k) + ".pgm"),
                  P5Bytes(Noise(stack ? 9 : 13, stack ? 7 : 11, c.maxval, 50 + k + c.maxval)));
    ASSERT_TRUE(In(c.make)) << c.make;
    const std::string input = std::string("in.") + c.ext;
    const std::vector<GreyImage> in_pages = Images(With(c.read_back, input));
    ASSERT_EQ(in_pages.size(), c.pages);
    const TestImage16 levels = PagesAsVolume(in_pages);
    ASSERT_EQ(in_pages[0].maxval, c.top);
    const int planes_connectivity = stack ? 6 : 4;
    const double lambda = 6;

    struct Run {
        std::vector<std::string> args;
        std::vector<uint16_t> expected;
    };
    std::vector<Run> runs;
    for (int threads : {1, 2, 3, 7})
        runs.push_back({{std::to_string(threads), input, "6", "t" + std::to_string(threads) + "." + c.ext},
                        ReferenceAreaOpening(levels, lambda, planes_connectivity)});
    runs.push_back({{"--closing", "--connectivity", std::to_string(c.closing_connectivity), "3", input, "6",
                     std::string("closed.") + c.ext},
                    Closing(levels, lambda, c.closing_connectivity, c.top)});
    // Nothing reaches lambda: the closing is the type's largest value
    // everywhere (and stays in the type's range).
    runs.push_back({{"--closing", "2", input, "100000", std::string("flat.") + c.ext},
                    std::vector<uint16_t>(levels.count(), c.top)});
    std::string first;
    for (const Run& run : runs) {
        SCOPED_TRACE("areaopen " + [&] {
            std::string s;
            for (const std::string& a : run.args) s += a + " ";
            return s;
        }());
        const std::string output = run.args.back();
        const ToolResult r = RunIn(run.args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Image: Width=" + std::to_string(levels.w) + " Height=" + std::to_string(levels.h) +
                             " Depth=" + std::to_string(levels.d) + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Filtered image written to '" + output + "'\n"), std::string::npos) << r.out;
        const std::vector<GreyImage> out_pages = Images(With(c.read_back, output));
        ASSERT_EQ(out_pages.size(), c.pages);
        for (const GreyImage& page : out_pages) {
            EXPECT_EQ(page.maxval, c.top);
            EXPECT_EQ(page.w, in_pages[0].w);
            EXPECT_EQ(page.h, in_pages[0].h);
        }
        const std::vector<uint16_t> values = PagesAsVolume(out_pages).px;
        EXPECT_EQ(values, run.expected);
        EXPECT_LE(*std::max_element(values.begin(), values.end()), c.top);
        if (!c.properties_of.empty()) {
            std::string properties;
            ASSERT_TRUE(In(With(c.properties_of, output), &properties));
            for (const std::string& p : c.properties) EXPECT_EQ(Count(properties, p), c.pages) << p << "\n" << properties;
        }
        if (std::string(c.ext) == "png") {
            // The header: grey (colour type 0) at the input's bit depth.
            const std::string in_bytes = ReadFile(Path(input)), out_bytes = ReadFile(Path(output));
            ASSERT_GT(out_bytes.size(), 26u);
            EXPECT_EQ(out_bytes.substr(24, 2), in_bytes.substr(24, 2));
            EXPECT_EQ(out_bytes[25], '\0');
        }
        if (run.args[0] != "--closing") {
            const std::string bytes = ReadFile(Path(output));
            if (first.empty()) first = bytes;
            EXPECT_EQ(bytes, first) << "differs from the run at 1 thread";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ToolMadeFiles, Formats, testing::ValuesIn(FormatCases()),
                         [](const testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

// Without an output name the output is out.<format> in the working folder,
// in the input's format.
TEST_F(RunFormats, DefaultOutputNames)
{
    NeedTools({"convert", "pnmtopng"});
    if (IsSkipped()) return;
    WriteFile(Path("g.pgm"), P5Bytes(Noise(8, 6, 255, 1)));
    ASSERT_TRUE(In("pnmtopng g.pgm > scan.png && convert g.pgm -compress lzw scan.tif && cp g.pgm scan.pgm && "
                   "cp g.pgm scan"));
    struct Case {
        const char* input;
        const char* output;
        std::string signature;
    };
    const Case cases[] = {
        {"scan.png", "out.png", "\x89PNG"}, {"scan.tif", "out.tif", std::string("II*\0", 4)},
        {"scan.pgm", "out.pgm", "P5\n8"},   {"scan", "out.pgm", "P5\n8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const ToolResult r = RunIn({"2", c.input, "4"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("Filtered image written to '") + c.output + "'\n"), std::string::npos) << r.out;
        EXPECT_EQ(ReadFile(Path(c.output)).substr(0, c.signature.size()), c.signature);
        std::remove(Path(c.output).c_str());
    }
}

// --- Pipes ------------------------------------------------------------------

// netpbm in front and behind: the tool reads the PGM stream on standard
// input and writes the filtered stream on standard output, its progress on
// standard error.
TEST_F(RunFormats, NetpbmPipelineGivesTheReference)
{
    NeedTools({"pnmtopng", "pngtopnm"});
    if (IsSkipped()) return;
    for (uint32_t maxval : {255u, 65535u}) {
        SCOPED_TRACE(maxval);
        WriteFile(Path("g.pgm"), P5Bytes(Noise(40, 30, maxval, 7)));
        ASSERT_TRUE(In("pnmtopng g.pgm > in.png"));
        ASSERT_TRUE(In("pngtopnm in.png | " + Tool() + " 4 - 100 - 2> err.txt | pnmtopng > out.png"));
        const std::vector<GreyImage> in = Images("pngtopnm in.png");
        const std::vector<GreyImage> out = Images("pngtopnm out.png");
        ASSERT_EQ(in.size(), 1u);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].maxval, maxval);
        EXPECT_EQ(out[0].px, ReferenceAreaOpening(PagesAsVolume(in), 100, 4));
        const std::string err = ReadFile(Path("err.txt"));
        EXPECT_EQ(err.rfind("Filtering image '-' using attribute area with lambda=100.000000\n"
                            "Image: Width=40 Height=1 Depth=30\nnthreads: 4\n",
                            0),
                  0u)
            << err;
        EXPECT_EQ(Count(err, "Filtered image written to '-'\n"), 1u) << err;
    }
}

// With the output "-" standard output holds the image and nothing else: the
// bytes of the same run into a file; standard error holds the lines that run
// prints on standard output.
TEST_F(RunFormats, StandardOutputHoldsOnlyTheImage)
{
    NeedTools({"convert", "pnmtopng", "tiffcp"});
    if (IsSkipped()) return;
    ASSERT_TRUE(MakeFromNoise(12, 9, 3,
                              "pnmtopng -interlace g16.pgm > in.png && convert g8.pgm -compress none p.tif && "
                              "tiffcp -c lzw p.tif p.tif p.tif in.tif"));
    for (const char* input : {"g8.pgm", "g16.pgm", "in.png", "in.tif"}) {
        for (const char* closing : {"", "--closing"}) {
            SCOPED_TRACE(std::string(input) + " " + closing);
            std::vector<std::string> to_file = {"3", input, "5", "o.img"};
            if (*closing != '\0') to_file.insert(to_file.begin(), closing);
            std::vector<std::string> to_stdout = to_file;
            to_stdout.back() = "-";
            const ToolResult f = RunIn(to_file);
            const ToolResult s = RunIn(to_stdout);
            ASSERT_EQ(f.status, 0) << f.err;
            ASSERT_EQ(s.status, 0) << s.err;
            const std::string file = ReadFile(Path("o.img"));
            ASSERT_FALSE(file.empty());
            EXPECT_TRUE(s.out == file) << "standard output is not the image (" << s.out.size() << " bytes, the file "
                                       << file.size() << ")";
            std::string lines = WithoutClock(f.out);
            const size_t name = lines.find("'o.img'");
            ASSERT_NE(name, std::string::npos) << lines;
            lines.replace(name, 7, "'-'");
            EXPECT_EQ(WithoutClock(s.err), lines);
        }
    }
}

// PNG, TIFF (a stack too) and PGM on standard input give what the same file
// given by path gives.
TEST_F(RunFormats, StandardInputOfEveryFormat)
{
    NeedTools({"convert", "pnmtopng", "tiffcp"});
    if (IsSkipped()) return;
    ASSERT_TRUE(MakeFromNoise(
        12, 9, 5,
        "pnmtopng g8.pgm > p8.png && pnmtopng -interlace g16.pgm > p16.png && "
        "convert g16.pgm -compress none p.tif && tiffcp -8 -B -c zip p.tif big.tif && "
        "convert g8.pgm -compress none q.tif && tiffcp -c packbits q.tif q.tif q.tif q.tif stack.tif"));
    for (const char* input : {"p8.png", "p16.png", "big.tif", "stack.tif", "g16.pgm"}) {
        SCOPED_TRACE(input);
        const ToolResult by_path = RunIn({"--closing", "3", input, "7", "by_path.img"});
        ASSERT_EQ(by_path.status, 0) << by_path.err;
        const std::string q = ShellQuote(input);
        ASSERT_TRUE(In(Tool() + " --closing 3 - 7 from_stdin.img < " + q + " > lines.txt"));
        ASSERT_TRUE(In(Tool() + " --closing 3 - 7 - < " + q + " > both.img"));
        const std::string expected = ReadFile(Path("by_path.img"));
        EXPECT_TRUE(ReadFile(Path("from_stdin.img")) == expected);
        EXPECT_TRUE(ReadFile(Path("both.img")) == expected);
        EXPECT_EQ(ReadFile(Path("lines.txt")).rfind("Filtering image '-' using attribute area", 0), 0u);
    }
}

// A truncated image on standard input: status 255, a message, and nothing
// on standard output.
TEST_F(RunFormats, TruncatedStandardInputIsRefused)
{
    NeedTools({"pnmtopng", "convert", "head"});
    if (IsSkipped()) return;
    ASSERT_TRUE(MakeFromNoise(30, 20, 8, "pnmtopng g8.pgm > in.png && convert g16.pgm -compress none in.tif"));
    struct Case {
        const char* input;
        size_t keep;  // bytes
    };
    for (const Case c : {Case{"g8.pgm", 400}, Case{"g16.pgm", 1001}, Case{"g8.pgm", 5}, Case{"in.png", 200},
                         Case{"in.tif", 700}}) {
        SCOPED_TRACE(std::string(c.input) + " cut to " + std::to_string(c.keep));
        const std::string command = "head -c " + std::to_string(c.keep) + " " + ShellQuote(c.input) + " | " + Tool() +
                                    " 2 - 10 - 2> err.txt > out.img; echo $?";
        std::string status;
        ASSERT_TRUE(In(command, &status));
        EXPECT_EQ(status, "255\n");
        EXPECT_EQ(ReadFile(Path("out.img")), "");
        EXPECT_NE(ReadFile(Path("err.txt")), "");
        EXPECT_EQ(ReadFile(Path("err.txt")).find("Filtering image"), std::string::npos);
    }
}

// --- The output guarantee ---------------------------------------------------

namespace {

// An image of noise (so that PNG and TIFF outputs stay larger than a few
// kilobytes), the same one in every format.
struct GuaranteeCase {
    const char* input;
    const char* make;       // from g.pgm; null for the field
    const char* read_back;  // prints the netpbm image of FILE; null for the field
};

const GuaranteeCase kGuaranteeCases[] = {
    {"in.pgm", "cp g.pgm in.pgm", "pnmtoplainpnm FILE"},
    {"in16.pgm", "pamdepth 65535 g.pgm > in16.pgm", "pnmtoplainpnm FILE"},
    {"in.png", "pnmtopng g.pgm > in.png", "pngtopnm FILE"},
    {"in.tif", "convert g.pgm -compress none in.tif", "convert FILE pgm:-"},
    {"in.fld", nullptr, nullptr},
};

// A byte field of the image as 64 x 64 x 1.
std::string FieldOf(const GreyImage& g)
{
    return AvsFile({"ndim = 2", "dim1 = " + std::to_string(g.w), "dim2 = " + std::to_string(g.h), "nspace = 2",
                    "veclen = 1", "data = byte", "field = uniform"},
                   std::string(g.px.begin(), g.px.end()));
}

// Makes the case's input from g in folder, alone there; false when its
// command failed.
bool MakeGuaranteeInput(const TempDir& folder, const GuaranteeCase& c, const GreyImage& g)
{
    if (c.make == nullptr) {
        WriteFile(folder / c.input, FieldOf(g));
        return true;
    }
    WriteFile(folder / "g.pgm", P5Bytes(g));
    const bool made = RunShell(c.make, nullptr, folder.path) == 0;
    std::remove((folder / "g.pgm").c_str());
    return made;
}

}  // namespace

// Output path = input path: the file is replaced by the filtered image, and
// no temporary file stays behind.
TEST_F(RunFormats, OutputOverItsOwnInput)
{
    NeedTools({"convert", "pnmtopng", "pngtopnm", "pamdepth", "pnmtoplainpnm"});
    if (IsSkipped()) return;
    const GreyImage g = Noise(64, 64, 255, 11);
    for (const GuaranteeCase& c : kGuaranteeCases) {
        SCOPED_TRACE(c.input);
        const TempDir folder;
        ASSERT_TRUE(MakeGuaranteeInput(folder, c, g));
        std::vector<uint16_t> before;
        if (c.read_back != nullptr) {
            const std::vector<GreyImage> images = ImagesIn(folder.path, With(c.read_back, c.input));
            ASSERT_FALSE(images.empty());
            before = PagesAsVolume(images).px;
        }
        const ToolResult r = RunTool({"3", c.input, "30", c.input}, {.cwd = folder.path});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(ListDir(folder.path), std::vector<std::string>{c.input});
        if (c.read_back != nullptr) {
            const std::vector<GreyImage> images = ImagesIn(folder.path, With(c.read_back, c.input));
            ASSERT_FALSE(images.empty());
            TestImage16 levels{64, 1, 64, before, 65536};
            EXPECT_EQ(PagesAsVolume(images).px, ReferenceAreaOpening(levels, 30, 4));
        } else {
            const std::string file = ReadFile(folder / c.input);
            ASSERT_GE(file.size(), 4096u);
            TestImage img{64, 64, 1, std::vector<uint8_t>(g.px.begin(), g.px.end())};
            EXPECT_EQ(std::vector<uint8_t>(file.end() - 4096, file.end()), ReferenceAreaOpening(img, 30, 4));
        }
    }
}

// A write that fails (the file-size limit is below the output's size)
// leaves an existing output as it was and no temporary file, and the run
// fails without its confirmation line.
//
// A write that fails part-way (a file-size limit) leaves an existing output
// of every format byte for byte as it was.
TEST_F(RunFormats, FailedWriteLeavesTheExistingOutputUntouched)
{
    NeedTools({"convert", "pnmtopng", "pamdepth"});
    if (IsSkipped()) return;
    const GreyImage g = Noise(64, 64, 255, 12);
    const std::string old = "the previous output\n";
    for (const GuaranteeCase& c : kGuaranteeCases) {
        SCOPED_TRACE(c.input);
        const TempDir folder;
        ASSERT_TRUE(MakeGuaranteeInput(folder, c, g));
        const std::string output = std::string("old_") + c.input;
        WriteFile(folder / output, old);
        const std::vector<std::string> listing = ListDir(folder.path);
        const ToolResult r = RunTool({"2", c.input, "10", output}, {.max_file_bytes = 2000, .cwd = folder.path});
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_EQ(r.out.find("Filtered image written"), std::string::npos) << r.out;
        EXPECT_EQ(ReadFile(folder / output), old);
        EXPECT_EQ(ListDir(folder.path), listing);
    }
}
