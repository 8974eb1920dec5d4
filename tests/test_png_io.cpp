// Grey PNG images: files made by netpbm and ImageMagick read back with their
// values, our files read back by those tools, and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "io/png_io.h"
#include "tests/harness.h"
#include "tests/support/image_values.h"
#include "tests/support/input_files.h"

namespace {

using PngRead = ImageRead<PngInfo>;

PngRead ReadBack(const std::string& path)
{
    return CaptureRead<PngInfo>([&](PngInfo* info, Image* image) { return ReadPng(path.c_str(), info, image); });
}

// The samples of img (in samples16 or samples) as a w x h x 1 image for a
// writer.
HeldImage OutputOf(const GreyImage& img, bool sixteen) { return HeldImage(img.px, img.w, img.h, 1, sixteen); }

// The bit depth and colour type in a PNG file's header.
std::pair<int, int> HeaderDepthAndType(const std::string& bytes)
{
    if (bytes.size() < 26) return {-1, -1};
    return {static_cast<uint8_t>(bytes[24]), static_cast<uint8_t>(bytes[25])};
}

// The offset of the CRC of the last chunk of the given type; npos when
// there is none.
size_t LastCrcOf(const std::string& png, const std::string& type)
{
    size_t found = std::string::npos;
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = (uint32_t{static_cast<uint8_t>(png[at])} << 24) |
                                (uint32_t{static_cast<uint8_t>(png[at + 1])} << 16) |
                                (uint32_t{static_cast<uint8_t>(png[at + 2])} << 8) | static_cast<uint8_t>(png[at + 3]);
        if (png.compare(at + 4, 4, type) == 0) found = at + 8 + length;
        at += 12 + static_cast<size_t>(length);
    }
    return found;
}

// png with one bit of the CRC of its last chunk of that type turned.
std::string WithBrokenCrc(std::string png, const std::string& type)
{
    const size_t at = LastCrcOf(png, type);
    if (at < png.size()) png[at] = static_cast<char>(png[at] ^ 0x01);
    return png;
}

using PngIo = TempDirTest;

struct DepthCase {
    int bits;
    bool interlaced;
};

class PngDepths : public PngIo, public testing::WithParamInterface<DepthCase> {};

}  // namespace

// netpbm writes a PNG of each grey bit depth from a PGM of maxval
// 2^bits - 1; the samples must come back as the tool stored them, and our
// output of the same samples must come back out of pngtopnm unchanged.
TEST_P(PngDepths, ToolFilesReadAndOurFilesReadByTheTool)
{
    NeedTools({"pnmtopng", "pngtopnm", "pbmtopgm"});
    if (IsSkipped()) return;
    const DepthCase c = GetParam();
    const uint32_t maxval = (1u << c.bits) - 1;
    // 13 columns: rows of packed samples end inside a byte.
    const GreyImage img = RandomGrey(13, 11, maxval, 40 + c.bits);
    WriteFile(dir + "/in.pgm", P5Bytes(img));
    const std::string png = dir + "/in.png";
    ASSERT_EQ(RunShell(std::string("pnmtopng ") + (c.interlaced ? "-interlace " : "") + ShellQuote(dir + "/in.pgm") +
                       " > " + ShellQuote(png) + " 2>/dev/null"),
              0);
    const std::string bytes = ReadFile(png);
    ASSERT_EQ(HeaderDepthAndType(bytes), std::make_pair(c.bits, 0)) << "the tool chose another layout";
    ASSERT_EQ(static_cast<uint8_t>(bytes[28]), c.interlaced ? 1 : 0);

    const PngRead r = ReadBack(png);
    ASSERT_TRUE(r.result) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.info.bit_depth, c.bits);
    EXPECT_EQ(r.w, 13u);
    EXPECT_EQ(r.h, 11u);
    EXPECT_EQ(r.d, 1u);
    EXPECT_EQ(r.samples, img.px);

    const HeldImage output = OutputOf(img, c.bits == 16);
    const std::string mine = dir + "/out.png";
    ASSERT_TRUE(WritePng(mine.c_str(), r.info, output.image));
    EXPECT_EQ(HeaderDepthAndType(ReadFile(mine)), std::make_pair(c.bits, 0));
    std::string pnm;
    // pngtopnm gives a 1-bit image as a bitmap; pbmtopgm with a window of
    // one pixel turns it into a PGM of maxval 1 (white 1, black 0).
    ASSERT_EQ(RunShell("pngtopnm " + ShellQuote(mine) + " 2>/dev/null" + (c.bits == 1 ? " | pbmtopgm 1 1" : ""), &pnm), 0);
    std::vector<GreyImage> back;
    ASSERT_TRUE(ParsePgm(pnm, &back)) << pnm.substr(0, 20);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].w, 13u);
    EXPECT_EQ(back[0].h, 11u);
    EXPECT_EQ(back[0].maxval, maxval);
    EXPECT_EQ(back[0].px, img.px);
}

INSTANTIATE_TEST_SUITE_P(EveryGreyDepth, PngDepths,
                         testing::Values(DepthCase{1, false}, DepthCase{1, true}, DepthCase{2, false},
                                         DepthCase{2, true}, DepthCase{4, false}, DepthCase{4, true},
                                         DepthCase{8, false}, DepthCase{8, true}, DepthCase{16, false},
                                         DepthCase{16, true}),
                         [](const testing::TestParamInfo<DepthCase>& p) {
                             return std::to_string(p.param.bits) + (p.param.interlaced ? "BitInterlaced" : "Bit");
                         });

// ImageMagick's encoder (another zlib use, filters and chunk layout) for a
// larger interlaced 16-bit image, read from a path, a stream and memory.
TEST_F(PngIo, ImageMagickFileReadFromPathStreamAndMemory)
{
    NeedTools({"convert"});
    if (IsSkipped()) return;
    const GreyImage img = RandomGrey(301, 157, 65535, 7);
    WriteFile(dir + "/in.pgm", P5Bytes(img));
    const std::string png = dir + "/im.png";
    ASSERT_EQ(RunShell("convert " + ShellQuote(dir + "/in.pgm") +
                       " -interlace PNG -define png:color-type=0 -define png:bit-depth=16 " + ShellQuote(png) +
                       " 2>/dev/null"),
              0);
    const PngRead r = ReadBack(png);
    ASSERT_TRUE(r.result) << r.err;
    EXPECT_EQ(r.info.bit_depth, 16);
    EXPECT_EQ(r.samples, img.px);

    FILE* stream = std::fopen(png.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    const PngRead from_stream =
        CaptureRead<PngInfo>([&](PngInfo* info, Image* image) { return ReadPngStream(stream, "-", info, image); });
    std::fclose(stream);
    ASSERT_TRUE(from_stream.result) << from_stream.err;
    EXPECT_TRUE(from_stream.wide);
    EXPECT_EQ(from_stream.samples, r.samples);

    const std::string bytes = ReadFile(png);
    const PngRead from_memory = CaptureRead<PngInfo>([&](PngInfo* info, Image* image) {
        return ReadPngBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "-", info, image);
    });
    ASSERT_TRUE(from_memory.result) << from_memory.err;
    EXPECT_TRUE(from_memory.wide);
    EXPECT_EQ(from_memory.samples, r.samples);
}

// The pixel size of the input (pHYs) is written again.
TEST_F(PngIo, PixelSizeIsKept)
{
    NeedTools({"pnmtopng"});
    if (IsSkipped()) return;
    const GreyImage img = RandomGrey(5, 4, 255, 3);
    WriteFile(dir + "/in.pgm", P5Bytes(img));
    ASSERT_EQ(RunShell("pnmtopng -force -size \"3937 7874 1\" " + ShellQuote(dir + "/in.pgm") + " > " +
                       ShellQuote(dir + "/in.png") + " 2>/dev/null"),
              0);
    const PngRead r = ReadBack(dir + "/in.png");
    ASSERT_TRUE(r.result) << r.err;
    ASSERT_TRUE(r.info.has_phys);
    const HeldImage output = OutputOf(img, false);
    ASSERT_TRUE(WritePng((dir + "/out.png").c_str(), r.info, output.image));
    const PngRead again = ReadBack(dir + "/out.png");
    ASSERT_TRUE(again.result) << again.err;
    EXPECT_TRUE(again.info.has_phys);
    EXPECT_EQ(again.info.phys_x, 3937u);
    EXPECT_EQ(again.info.phys_y, 7874u);
    EXPECT_EQ(again.info.phys_unit, 1);
}

namespace {

uint32_t Crc32(const std::string& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string Be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG file of a header and nothing else, with a valid checksum.
std::string HeaderOnlyPng(uint32_t w, uint32_t h, int bits, int type)
{
    const std::string body = "IHDR" + Be32(w) + Be32(h) + static_cast<char>(bits) + static_cast<char>(type) +
                             std::string(3, '\0');
    return std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + body + Be32(Crc32(body));
}

struct Refusal {
    const char* name;
    std::string command;   // makes bad.png in the folder from in.pgm / in.ppm; empty: bytes below
    std::string bytes;     // the file itself when there is no command
    const char* expected;  // in the message
};

}  // namespace

// Each refused input: result 0, nothing allocated, one line naming the
// file and the reason.
TEST_F(PngIo, RefusalsNameTheReason)
{
    NeedTools({"pnmtopng", "convert"});
    if (IsSkipped()) return;
    const GreyImage img = RandomGrey(16, 9, 255, 5);
    WriteFile(dir + "/in.pgm", P5Bytes(img));
    ASSERT_EQ(RunShell("pnmtopng in.pgm > good.png", nullptr, dir), 0);
    const std::string good = ReadFile(dir + "/good.png");
    ASSERT_GT(good.size(), 60u);
    std::string crc_broken = good;
    crc_broken[good.size() - 20] = static_cast<char>(crc_broken[good.size() - 20] ^ 0x5A);
    // ImageMagick writes its text chunks after the image data.
    ASSERT_EQ(RunShell("convert in.pgm -set comment note texts.png", nullptr, dir), 0);
    const std::string texts = ReadFile(dir + "/texts.png");
    ASSERT_LT(LastCrcOf(texts, "IDAT"), LastCrcOf(texts, "tEXt"));
    const char* const cut_end = "ends before the end of its IEND chunk";
    const std::vector<Refusal> cases = {
        {"palette", "convert in.pgm -colors 4 -type Palette PNG8:bad.png", "", "palette PNG image; convert it to grey first"},
        {"rgb", "convert in.pgm -type TrueColor -define png:color-type=2 PNG24:bad.png", "",
         "colour (RGB) PNG image; convert it to grey first"},
        {"grey_alpha", "pnmtopng -force -alpha=in.pgm in.pgm > bad.png", "", "grey with alpha PNG image; convert it to grey first"},
        {"rgba", "convert in.pgm -alpha on -type TrueColorAlpha PNG32:bad.png", "",
         "colour with alpha (RGBA) PNG image; convert it to grey first"},
        {"truncated", "", good.substr(0, good.size() / 2), "is truncated"},
        {"no_data", "", good.substr(0, 33), "is truncated"},
        {"checksum", "", crc_broken, "corrupt PNG image"},
        {"last_data_checksum", "", WithBrokenCrc(good, "IDAT"), "corrupt PNG image (invalid chunk checksum)"},
        {"end_checksum", "", WithBrokenCrc(good, "IEND"), "corrupt PNG image (invalid chunk checksum)"},
        {"text_after_data_checksum", "", WithBrokenCrc(texts, "tEXt"), "corrupt PNG image (invalid chunk checksum)"},
        {"cut_by_4", "", good.substr(0, good.size() - 4), cut_end},
        {"cut_by_8", "", good.substr(0, good.size() - 8), cut_end},
        {"cut_by_12", "", good.substr(0, good.size() - 12), cut_end},
        {"cut_by_16", "", good.substr(0, good.size() - 16), cut_end},
        {"texts_cut_by_30", "", texts.substr(0, texts.size() - 30), cut_end},
        {"signature", "", "\x89PNG\r\n\x1a\x0b" + good.substr(8), "is not a PNG image"},
        {"empty", "", "", "is truncated"},
        {"huge", "", HeaderOnlyPng(65536, 32768, 8, 0), "the pixel count must be 1 to 2147483647"},
        {"largest_rows", "", HeaderOnlyPng(1u << 31, 1, 8, 0), "corrupt PNG image"},
        {"bad_depth", "", HeaderOnlyPng(4, 4, 3, 0), "corrupt PNG image"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bad = dir + "/bad.png";
        std::remove(bad.c_str());
        if (!c.command.empty()) {
            ASSERT_EQ(RunShell(c.command, nullptr, dir), 0);
        } else {
            WriteFile(bad, c.bytes);
        }
        const PngRead r = ReadBack(bad);
        EXPECT_FALSE(r.result);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("'" + bad + "'"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        // The same bytes from memory, as from standard input.
        const std::string bytes = ReadFile(bad);
        const PngRead m = CaptureRead<PngInfo>([&](PngInfo* info, Image* image) {
            return ReadPngBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "memory", info, image);
        });
        EXPECT_FALSE(m.result);
        EXPECT_NE(m.err.find(c.expected), std::string::npos) << m.err;
    }
    const PngRead missing = ReadBack(dir + "/none.png");
    EXPECT_FALSE(missing.result);
    EXPECT_NE(missing.err.find("Can't read the image"), std::string::npos);
}

// A writer failure is reported and leaves the earlier file in place.
TEST_F(PngIo, FailedWriteIsReported)
{
    const GreyImage img = RandomGrey(4, 4, 255, 1);
    const HeldImage output = OutputOf(img, false);
    PngInfo info;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WritePng("/dev/full", info, output.image));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Can't write the image '/dev/full'"), std::string::npos) << err;
    info.bit_depth = 16;  // no 16-bit output to write
    WriteFile(dir + "/old.png", "old");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WritePng((dir + "/old.png").c_str(), info, output.image));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no 16-bit grey image"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(dir + "/old.png"), "old");
}
