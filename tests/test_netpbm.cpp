// PBM and PAM images: files made by netpbm's own tools filtered by the tool
// and read back by them, pipes through pamditherbw, the levels (white is
// the bright one) and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/support/input_files.h"

namespace {

class Netpbm : public TempDirTest {
protected:
    bool In(const std::string& command, std::string* out = nullptr) const { return RunShell(command, out, dir) == 0; }
    ToolResult RunIn(const std::vector<std::string>& args) const { return RunTool(args, {.cwd = dir}); }
    // The grey images that command prints, run in the folder.
    std::vector<GreyImage> Images(const std::string& command) const
    {
        std::string bytes;
        std::vector<GreyImage> images;
        EXPECT_TRUE(In(command, &bytes)) << command;
        EXPECT_TRUE(ParsePgm(bytes, &images)) << command << ": " << bytes.substr(0, 40);
        return images;
    }
    std::string Tool() const { return ShellQuote(ToolPath()); }
};

std::vector<uint16_t> Closing(const TestImage16& img, double lambda, int connectivity, uint16_t top)
{
    TestImage16 reversed = img;
    for (uint16_t& v : reversed.px) v = static_cast<uint16_t>(top - v);
    std::vector<uint16_t> result = ReferenceAreaOpening(reversed, lambda, connectivity);
    for (uint16_t& v : result) v = static_cast<uint16_t>(top - v);
    return result;
}

struct KindCase {
    const char* name;
    const char* make;       // makes in.<ext> from g.pgm (maxval 255) and g16.pgm (maxval 65535)
    const char* ext;
    const char* read_back;  // prints the grey image of FILE as netpbm's converters see it
    const char* head;       // how the output begins
    const char* pamfile;    // in what pamfile says of the output
    uint16_t top;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// pbmtopgm 1 1 gives each bit as a PGM of maxval 1: white 1, black 0.
const char* const kPbmBack = "pbmtopgm 1 1 FILE";
const char* const kPamBack = "pamtopnm FILE";

const KindCase kKindCases[] = {
    {"RawPbm", "pamditherbw g.pgm | pamtopnm > in.pbm", "pbm", kPbmBack, "P4\n", "PBM raw", 1},
    {"PlainPbm", "pamditherbw g.pgm | pamtopnm | pnmtoplainpnm > in.pbm", "pbm", kPbmBack, "P4\n", "PBM raw", 1},
    {"ThresholdPbm", "pgmtopbm -threshold g.pgm > in.pbm", "pbm", kPbmBack, "P4\n", "PBM raw", 1},
    {"BlackAndWhitePam", "pamditherbw g.pgm > in.pam", "pam", "pamtopnm FILE | pbmtopgm 1 1", "P7\n",
     "Tuple type: BLACKANDWHITE", 1},
    {"GrayscalePam8", "pamtopam < g.pgm > in.pam", "pam", kPamBack, "P7\n", "Tuple type: GRAYSCALE", 255},
    {"GrayscalePam16", "pamtopam < g16.pgm > in.pam", "pam", kPamBack, "P7\n", "maxval 65535", 65535},
    {"GrayscalePam100", "pamdepth 100 g.pgm | pamtopam > in.pam", "pam", kPamBack, "P7\n", "maxval 100", 100},
};

std::string With(std::string command, const std::string& file)
{
    for (size_t at = command.find("FILE"); at != std::string::npos; at = command.find("FILE", at))
        command.replace(at, 4, file), at += file.size();
    return command;
}

class NetpbmKinds : public Netpbm, public testing::WithParamInterface<KindCase> {};

}  // namespace

// Each kind filtered (opening at 1 and 3 threads, closing under
// 8-connectivity) equals the reference on the levels netpbm's converters
// read, is written back in kind (magic, tuple type, maxval) and reads back
// through the same converters.
TEST_P(NetpbmKinds, FilteredInKindAsNetpbmReadsThem)
{
    NeedTools({"pamditherbw", "pamtopnm", "pnmtoplainpnm", "pgmtopbm", "pbmtopgm", "pamtopam", "pamdepth", "pamfile"});
    if (IsSkipped()) return;
    const KindCase& c = GetParam();
    WriteFile(Path("g.pgm"), P5Bytes(RandomGrey(23, 17, 255, 3, 5)));
    WriteFile(Path("g16.pgm"), P5Bytes(RandomGrey(23, 17, 65535, 4, 5)));
    ASSERT_TRUE(In(c.make)) << c.make;
    const std::string input = std::string("in.") + c.ext;
    const std::vector<GreyImage> in = Images(With(c.read_back, input));
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(in[0].maxval, c.top);
    const TestImage16 levels = PagesAsVolume(in);
    struct Run {
        std::vector<std::string> args;
        std::vector<uint16_t> expected;
    };
    const std::string out = std::string("out.") + c.ext;
    const Run runs[] = {
        {{"1", input, "7", out}, ReferenceAreaOpening(levels, 7, 4)},
        {{"3", input, "7", out}, ReferenceAreaOpening(levels, 7, 4)},
        {{"--closing", "--connectivity", "8", "3", input, "5", out}, Closing(levels, 5, 8, c.top)},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.args[0]);
        const ToolResult r = RunIn(run.args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Filtered image written to '" + out + "'\n"), std::string::npos) << r.out;
        EXPECT_EQ(ReadFile(Path(out)).rfind(c.head, 0), 0u);
        std::string described;
        ASSERT_TRUE(In("pamfile " + out, &described));
        EXPECT_NE(described.find(c.pamfile), std::string::npos) << described;
        const std::vector<GreyImage> back = Images(With(c.read_back, out));
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].maxval, c.top);
        EXPECT_EQ(back[0].px, run.expected);
    }
    // Without an output name the output is out.pbm or out.pam.
    std::remove(Path(out).c_str());
    ASSERT_EQ(RunIn({"2", input, "7"}).status, 0);
    EXPECT_EQ(ReadFile(Path(out)).rfind(c.head, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(NetpbmMade, NetpbmKinds, testing::ValuesIn(kKindCases),
                         [](const testing::TestParamInfo<KindCase>& p) { return std::string(p.param.name); });

// White is the bright level: the opening removes a small white speck on
// black and keeps a small black one on white; the closing does the reverse.
TEST_F(Netpbm, OpeningRemovesWhiteSpecksAndClosingBlackOnes)
{
    NeedTools({"pbmtopgm"});
    if (IsSkipped()) return;
    // Left half black (1) with a white speck, right half white (0) with a
    // black speck; 8 x 4.
    WriteFile(Path("in.pbm"),
              "P1\n8 4\n"
              "1 1 1 1 0 0 0 0\n"
              "1 0 1 1 0 0 1 0\n"
              "1 1 1 1 0 0 0 0\n"
              "1 1 1 1 0 0 0 0\n");
    const std::vector<uint16_t> open = {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1,
                                        0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1};
    const std::vector<uint16_t> close = {0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 1, 1, 1, 1,
                                         0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1};
    ASSERT_EQ(RunIn({"2", "in.pbm", "3", "open.pbm"}).status, 0);
    ASSERT_EQ(RunIn({"--closing", "2", "in.pbm", "3", "close.pbm"}).status, 0);
    const std::vector<GreyImage> o = Images("pbmtopgm 1 1 open.pbm");
    const std::vector<GreyImage> c = Images("pbmtopgm 1 1 close.pbm");
    ASSERT_EQ(o.size(), 1u);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(o[0].px, open);
    EXPECT_EQ(c[0].px, close);
}

// pamditherbw in front and pamtopnm behind: the tool reads the PAM stream
// on standard input and writes a PAM stream on standard output.
TEST_F(Netpbm, PamditherbwPipeline)
{
    NeedTools({"pamditherbw", "pamtopnm", "pbmtopgm"});
    if (IsSkipped()) return;
    WriteFile(Path("x.pgm"), PgmBytes(BlobImage(40, 1, 30, 9)));
    ASSERT_TRUE(In("pamditherbw -randomseed=1 x.pgm > bw.pam"));
    ASSERT_TRUE(In("pamditherbw -randomseed=1 x.pgm | " + Tool() + " 2 - 10 - 2>/dev/null > out.pam"));
    const std::vector<GreyImage> in = Images("pamtopnm bw.pam | pbmtopgm 1 1");
    const std::vector<GreyImage> out = Images("pamtopnm out.pam | pbmtopgm 1 1");
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].px, ReferenceAreaOpening(PagesAsVolume(in), 10, 4));
    EXPECT_NE(out[0].px, in[0].px);
}

// Refused: a clear message and status 255, no output.
TEST_F(Netpbm, RefusalsSayWhy)
{
    NeedTools({"ppmmake", "pamtopam", "pgmmake", "pamstack"});
    if (IsSkipped()) return;
    ASSERT_TRUE(In("ppmmake red 4 3 | pamtopam > rgb.pam && pgmmake 0.5 4 3 > h.pgm && "
                   "pamstack -tupletype GRAYSCALE_ALPHA h.pgm h.pgm > alpha.pam && "
                   "pamstack -tupletype GRAYSCALE h.pgm h.pgm > deep.pam"));
    const std::string header = "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\n";
    struct Case {
        const char* name;
        std::string bytes;  // empty: the file is made above
        const char* expected;
    };
    const Case cases[] = {
        {"rgb.pam", "", "is a PAM image of tuple type RGB; only GRAYSCALE and BLACKANDWHITE images"},
        {"alpha.pam", "", "tuple type GRAYSCALE_ALPHA; only GRAYSCALE and BLACKANDWHITE"},
        {"deep.pam", "", "is a GRAYSCALE PAM image of depth 2; only one sample a pixel is read"},
        {"none.pam", header + "ENDHDR\n\1\1\1\1", "a PAM image without a tuple type"},
        {"bw2.pam", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 2\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\1\1\1\1",
         "BLACKANDWHITE PAM image of maxval 2"},
        {"above.pam", header + "TUPLTYPE GRAYSCALE\nENDHDR\n\1\2\1\1", "sample 2 of 4 is above the maxval 1"},
        {"short.pam", header + "TUPLTYPE GRAYSCALE\nENDHDR\n\1", "truncated PAM image: its raster holds 1 of 4 bytes"},
        {"noend.pam", header + "TUPLTYPE GRAYSCALE\n", "it ends before ENDHDR"},
        {"key.pam", header + "COLOUR red\nENDHDR\n", "unknown header line 'COLOUR'"},
        {"nomax.pam", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nTUPLTYPE GRAYSCALE\nENDHDR\n", "no MAXVAL line"},
        {"short.pbm", "P4\n9 2\n\1\2\3", "truncated PBM image: its raster holds 3 of 4 bytes"},
        {"plain.pbm", "P1\n2 2\n1 0 1 2\n", "pixel 4 of 4 is neither 0 nor 1"},
        {"cut.pbm", "P1\n2 2\n1 0 1", "pixel 4 of 4 is missing"},
        {"huge.pbm", "P4\n2097152 1048576\n", "the pixel count must be 1 to 1099511627775"},
        {"nowidth.pbm", "P4\nx 2\n", "the width is missing or not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bytes.empty()) WriteFile(Path(c.name), c.bytes);
        const ToolResult r = RunIn({"2", c.name, "3", "o.img"});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string("'") + c.name + "'"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(ReadFile(Path("o.img")).empty());
    }
}
