// Grey TIFF images and stacks: files made by ImageMagick and libtiff's own
// tools read back with their values, our files read back by those tools with
// the same values and tags, the refusals, and where libtiff's messages go.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "io/tiff_adapter.h"
#include "io/tiff_io.h"
#include "tests/harness.h"
#include "tests/support/image_values.h"
#include "tests/support/input_files.h"

namespace {

constexpr uint32_t kW = 37, kH = 23;  // tiles of 16 end inside the image

using TiffRead = ImageRead<TiffInfo>;

TiffRead ReadBack(const std::string& path)
{
    return CaptureRead<TiffInfo>([&](TiffInfo* info, Image* image) { return ReadTiff(path.c_str(), info, image); });
}

class TiffIo : public TempDirTest {
protected:
    std::string In(const std::string& name) const { return ShellQuote(dir + "/" + name); }
    // Runs a command in the folder; true when it succeeded.
    bool Shell(const std::string& command) const { return RunShell(command, nullptr, dir) == 0; }
    // The pages of a file as ImageMagick reads them (signed samples plus
    // 32768, as our reader keeps them).
    std::vector<uint16_t> ToolSamples(const std::string& file, uint32_t pages, uint32_t* maxval)
    {
        std::vector<uint16_t> all;
        for (uint32_t k = 0; k < pages; ++k) {
            std::string pgm;
            EXPECT_EQ(RunShell("convert " + ShellQuote(dir + "/" + file + "[" + std::to_string(k) + "]") +
                                   " pgm:- 2>/dev/null",
                               &pgm),
                      0);
            std::vector<GreyImage> images;
            EXPECT_TRUE(ParsePgm(pgm, &images)) << file << " page " << k;
            if (images.size() != 1) return {};
            EXPECT_EQ(images[0].w, kW);
            EXPECT_EQ(images[0].h, kH);
            *maxval = images[0].maxval;
            all.insert(all.end(), images[0].px.begin(), images[0].px.end());
        }
        return all;
    }
};

struct TiffCase {
    const char* name;
    int bits;
    bool is_signed;
    uint32_t pages;
    const char* tiffcp;       // options for tiffcp, which copies the pages into in.tif; null: the first page as is
    uint16_t compression;     // libtiff's code of the result
    const char* scheme;       // tiffinfo's name of it
    bool big_endian, big_tiff;
};

class TiffLayouts : public TiffIo, public testing::WithParamInterface<TiffCase> {};

}  // namespace

// Pages made by ImageMagick from PGM files, put together and recompressed
// by tiffcp; read back with the values written; written again, with tiffinfo
// and ImageMagick reading our file back: same values, pages, compression,
// sample format, resolution, byte order and TIFF flavour.
TEST_P(TiffLayouts, ToolFilesReadAndOurFilesReadByTheTools)
{
    NeedTools({"convert", "tiffcp", "tiffinfo"});
    if (IsSkipped()) return;
    const TiffCase c = GetParam();
    const uint32_t maxval = c.bits == 16 ? 65535 : 255;
    std::vector<uint16_t> expected;
    std::string pages;
    for (uint32_t k = 0; k < c.pages; ++k) {
        const GreyImage img = RandomGrey(kW, kH, maxval, 100 + k + static_cast<uint32_t>(c.bits));
        const std::string page = "page" + std::to_string(k);
        WriteFile(dir + "/" + page + ".pgm", P5Bytes(img));
        ASSERT_TRUE(Shell("convert " + page + ".pgm" + (c.is_signed ? " -define quantum:format=signed" : "") +
                          " -density 300x150 -units PixelsPerInch -compress none " + page + ".tif"));
        // ImageMagick stores the PGM's bits as they are; read as signed
        // they are kept plus 32768, which flips the top bit.
        for (uint16_t v : img.px) expected.push_back(c.is_signed ? static_cast<uint16_t>(v ^ 0x8000u) : v);
        pages += " " + page + ".tif";
    }
    if (c.tiffcp != nullptr) {
        ASSERT_TRUE(Shell(std::string("tiffcp ") + c.tiffcp + pages + " in.tif"));
    } else {
        ASSERT_TRUE(Shell("cp page0.tif in.tif"));
    }

    const TiffRead r = ReadBack(dir + "/in.tif");
    ASSERT_TRUE(r.result) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.w, kW);
    EXPECT_EQ(r.h, kH);
    EXPECT_EQ(r.d, c.pages);
    EXPECT_EQ(r.samples, expected);
    EXPECT_EQ(r.info.pages, c.pages);
    EXPECT_EQ(r.info.bits, c.bits);
    EXPECT_EQ(r.info.sample_format, c.is_signed ? 2 : 1);
    EXPECT_EQ(r.info.compression, c.compression);
    EXPECT_EQ(r.info.big_endian, c.big_endian);
    EXPECT_EQ(r.info.big_tiff, c.big_tiff);
    EXPECT_TRUE(r.info.has_resolution);

    const HeldImage output(r.samples, r.w, r.h, r.d, c.bits == 16);
    ASSERT_TRUE(WriteTiff((dir + "/out.tif").c_str(), r.info, output.image));
    const std::string head = ReadFile(dir + "/out.tif").substr(0, 4);
    EXPECT_EQ(head.substr(0, 2), c.big_endian ? "MM" : "II");
    EXPECT_EQ(static_cast<int>(head[c.big_endian ? 3 : 2]), c.big_tiff ? 43 : 42);
    std::string tags;
    ASSERT_EQ(RunShell("tiffinfo " + In("out.tif") + " 2>&1", &tags), 0);
    const auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = tags.find(what); at != std::string::npos; at = tags.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("TIFF Directory at offset"), c.pages) << tags;
    EXPECT_EQ(count(std::string("Compression Scheme: ") + c.scheme + "\n"), c.pages) << tags;
    EXPECT_EQ(count("Bits/Sample: " + std::to_string(c.bits) + "\n"), c.pages) << tags;
    EXPECT_EQ(count("Photometric Interpretation: min-is-black"), c.pages) << tags;
    EXPECT_EQ(count("Resolution: 300, 150 pixels/inch"), c.pages) << tags;
    EXPECT_EQ(count("Sample Format: signed integer"), c.is_signed ? c.pages : 0) << tags;
    EXPECT_EQ(tags.find("rror"), std::string::npos) << tags;
    uint32_t tool_maxval = 0;
    EXPECT_EQ(ToolSamples("out.tif", c.pages, &tool_maxval), expected);
    EXPECT_EQ(tool_maxval, maxval);
}

INSTANTIATE_TEST_SUITE_P(
    StripsTilesCodecsByteOrders, TiffLayouts,
    testing::Values(
        TiffCase{"Plain8", 8, false, 1, nullptr, 1, "None", false, false},
        TiffCase{"Plain16", 16, false, 1, nullptr, 1, "None", false, false},
        TiffCase{"Signed16", 16, true, 1, nullptr, 1, "None", false, false},
        TiffCase{"Strips8", 8, false, 1, "-c none -r 5", 1, "None", false, false},
        TiffCase{"Tiled8", 8, false, 1, "-t -w 16 -l 16", 1, "None", false, false},
        TiffCase{"Tiled16BigEndianLzw", 16, false, 1, "-B -t -w 16 -l 32 -c lzw", 5, "LZW", true, false},
        TiffCase{"Lzw8", 8, false, 1, "-c lzw -r 4", 5, "LZW", false, false},
        TiffCase{"LzwPredictor16", 16, false, 1, "-c lzw:2", 5, "LZW", false, false},
        TiffCase{"Deflate8", 8, false, 1, "-c zip", 8, "AdobeDeflate", false, false},
        TiffCase{"DeflatePredictorSigned16", 16, true, 1, "-c zip:2 -r 3", 8, "AdobeDeflate", false, false},
        TiffCase{"PackBits8", 8, false, 1, "-c packbits", 32773, "PackBits", false, false},
        TiffCase{"PackBits16BigEndian", 16, false, 1, "-B -c packbits", 32773, "PackBits", true, false},
        TiffCase{"BigTiff8", 8, false, 1, "-8", 1, "None", false, true},
        TiffCase{"BigTiffBigEndian16", 16, false, 1, "-8 -B -c zip", 8, "AdobeDeflate", true, true},
        TiffCase{"LittleEndian16", 16, false, 1, "-L", 1, "None", false, false},
        TiffCase{"BigEndianSigned16", 16, true, 1, "-B", 1, "None", true, false},
        TiffCase{"Stack8", 8, false, 4, "-c none", 1, "None", false, false},
        TiffCase{"StackTiledLzw16", 16, false, 3, "-t -w 16 -l 16 -c lzw", 5, "LZW", false, false},
        TiffCase{"StackBigTiffBigEndianSigned16", 16, true, 3, "-8 -B -c packbits", 32773, "PackBits", true, true}),
    [](const testing::TestParamInfo<TiffCase>& p) { return std::string(p.param.name); });

// The same file from memory, from an open stream (standard input is read
// whole) and through a FIFO given by path, which cannot be seeked.
TEST_F(TiffIo, MemoryAndFifoInputs)
{
    NeedTools({"convert", "tiffcp"});
    if (IsSkipped()) return;
    const GreyImage img = RandomGrey(kW, kH, 65535, 9);
    WriteFile(dir + "/a.pgm", P5Bytes(img));
    ASSERT_TRUE(Shell("convert a.pgm -compress none a0.tif && tiffcp -c lzw a0.tif a0.tif a.tif"));
    const TiffRead from_path = ReadBack(dir + "/a.tif");
    ASSERT_TRUE(from_path.result) << from_path.err;
    std::vector<uint16_t> twice = img.px;
    twice.insert(twice.end(), img.px.begin(), img.px.end());
    EXPECT_EQ(from_path.samples, twice);

    const std::string bytes = ReadFile(dir + "/a.tif");
    const TiffRead from_memory = CaptureRead<TiffInfo>([&](TiffInfo* info, Image* image) {
        return ReadTiffBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "-", info, image);
    });
    ASSERT_TRUE(from_memory.result) << from_memory.err;
    EXPECT_EQ(from_memory.samples, twice);
    EXPECT_EQ(from_memory.info.pages, 2u);

    FILE* stream = std::fopen((dir + "/a.tif").c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    const TiffRead from_stream =
        CaptureRead<TiffInfo>([&](TiffInfo* info, Image* image) { return ReadTiffStream(stream, "-", info, image); });
    std::fclose(stream);
    ASSERT_TRUE(from_stream.result) << from_stream.err;
    EXPECT_EQ(from_stream.samples, twice);

    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        std::ofstream(fifo, std::ios::binary) << bytes;
        _exit(0);
    }
    const TiffRead from_fifo = ReadBack(fifo);
    int status = 0;
    EXPECT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(from_fifo.result) << from_fifo.err;
    EXPECT_EQ(from_fifo.samples, twice);
}

// Written into a FIFO, the file is made in memory first (libtiff seeks) and
// must arrive whole.
TEST_F(TiffIo, WriteIntoFifo)
{
    NeedTools({"convert"});
    if (IsSkipped()) return;
    const GreyImage img = RandomGrey(kW, kH, 255, 4);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    TiffInfo info;
    info.compression = 5;
    info.pages = 1;
    const HeldImage output(img.px, kW, kH, 1, false);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(WriteTiff(fifo.c_str(), info, output.image) ? 0 : 1);
    {
        std::ifstream in(fifo, std::ios::binary);
        std::ofstream copy(dir + "/copy.tif", std::ios::binary);
        copy << in.rdbuf();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    uint32_t maxval = 0;
    EXPECT_EQ(ToolSamples("copy.tif", 1, &maxval), img.px);
}

namespace {

// A little-endian classic TIFF file of one uncompressed 8-bit grey strip,
// of the claimed size and holding data bytes.
std::string HandMadeTiff(uint32_t w, uint32_t h, const std::string& data)
{
    std::string f = std::string("II*\0", 4);
    const auto u16 = [&](uint16_t v) { f += static_cast<char>(v & 0xFF), f += static_cast<char>(v >> 8); };
    const auto u32 = [&](uint32_t v) { u16(static_cast<uint16_t>(v & 0xFFFF)), u16(static_cast<uint16_t>(v >> 16)); };
    u32(8);
    const uint16_t entries = 8;
    const uint32_t data_at = 8 + 2 + entries * 12 + 4;
    u16(entries);
    const auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
        u16(tag), u16(type), u32(1);
        if (type == 3) u16(static_cast<uint16_t>(value)), u16(0);
        else u32(value);
    };
    entry(256, 4, w);
    entry(257, 4, h);
    entry(258, 3, 8);
    entry(259, 3, 1);
    entry(262, 3, 1);
    entry(273, 4, data_at);
    entry(278, 4, h);
    entry(279, 4, w * h);
    u32(0);
    return f + data;
}

struct Refusal {
    const char* name;
    std::string command;   // makes bad.tif in the folder from g8.pgm, g16.pgm and small.pgm
    std::string bytes;     // the file itself when there is no command
    std::string expected;  // in the message
};

}  // namespace

// Each refused input: result 0, nothing allocated, one line naming the file
// and its own reason.
TEST_F(TiffIo, RefusalsNameTheReason)
{
    NeedTools({"convert", "tiffcp", "pamtotiff", "pgmtopbm"});
    if (IsSkipped()) return;
    WriteFile(dir + "/g8.pgm", P5Bytes(RandomGrey(kW, kH, 255, 1)));
    WriteFile(dir + "/g16.pgm", P5Bytes(RandomGrey(kW, kH, 65535, 2)));
    WriteFile(dir + "/g4.pgm", P5Bytes(RandomGrey(kW, kH, 15, 3)));
    WriteFile(dir + "/small.pgm", P5Bytes(RandomGrey(20, 10, 255, 4)));
    ASSERT_TRUE(Shell("convert g8.pgm -compress none plain.tif && convert g8.pgm -compress lzw lzw.tif"));
    const std::string plain = ReadFile(dir + "/plain.tif");
    const std::string lzw = ReadFile(dir + "/lzw.tif");
    std::string lzw_garbage = lzw;
    for (size_t i = 8; i < 200 && i < lzw.size(); ++i) lzw_garbage[i] = static_cast<char>(0xFF - i);
    std::string bad_ifd = plain;
    bad_ifd[4] = '\xF0', bad_ifd[5] = '\xFF', bad_ifd[6] = '\xFF', bad_ifd[7] = '\x7F';
    const std::vector<Refusal> cases = {
        {"rgb", "convert g8.pgm -type TrueColor bad.tif", "", "is a colour TIFF image (RGB); convert it to grey first"},
        {"palette", "convert g8.pgm -type Palette bad.tif", "", "is a colour TIFF image (palette); convert it to grey first"},
        {"grey_alpha", "convert g8.pgm -alpha on bad.tif", "", "has 2 samples a pixel"},
        {"half_float", "convert g8.pgm -define quantum:format=floating-point -depth 16 bad.tif 2>/dev/null || true", "",
         "has 16-bit floating-point samples; only 32- and 64-bit ones are read"},
        {"12_bit", "convert g16.pgm -depth 12 bad.tif", "", "has 12-bit samples"},
        {"4_bit", "pamtotiff g4.pgm > bad.tif", "", "has 4-bit samples"},
        {"4_bit", "convert g8.pgm -depth 4 bad.tif", "", "has 4-bit samples"},
        {"signed_8", "convert g8.pgm -define quantum:format=signed bad.tif", "", "has signed 8-bit samples"},
        {"page_sizes", "convert small.pgm s.tif && tiffcp plain.tif s.tif bad.tif", "",
         "page 2 is 20 x 10 pixels, page 1 is 37 x 23"},
        {"page_types", "convert g16.pgm p16.tif && tiffcp plain.tif p16.tif bad.tif", "", "must have one sample type"},
        // ImageMagick writes the directory after the samples.
        {"truncated_plain", "", plain.substr(0, plain.size() / 2), "corrupt or truncated TIFF file"},
        {"truncated_lzw", "", lzw.substr(0, lzw.size() - 300), "corrupt or truncated TIFF file"},
        {"lzw_garbage", "", lzw_garbage, "corrupt or truncated TIFF file (page 1: "},
        {"header_only", "", plain.substr(0, 8), "corrupt or truncated TIFF file"},
        {"bad_ifd_offset", "", bad_ifd, "corrupt or truncated TIFF file"},
        {"2^31 pixels, samples missing", "", HandMadeTiff(65536, 32768, std::string(16, '\0')), "is truncated"},
        {"huge", "", HandMadeTiff(1048576, 1048576, std::string(16, '\0')),
         "the pixel count must be 1 to " + std::to_string(MAX_PIXELS)},
        {"large_and_short", "", HandMadeTiff(40000, 40000, std::string(16, '\0')), "is truncated"},
        {"short_strip", "", HandMadeTiff(4, 2, "\x01\x02\x03"), "corrupt or truncated TIFF file (page 1: "},
        {"zero_width", "", HandMadeTiff(0, 4, std::string(16, '\0')), "TIFF"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bad = dir + "/bad.tif";
        std::remove(bad.c_str());
        if (!c.command.empty()) {
            ASSERT_TRUE(Shell(c.command));
        } else {
            WriteFile(bad, c.bytes);
        }
        const TiffRead r = ReadBack(bad);
        EXPECT_FALSE(r.result);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("'" + bad + "'"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
    // The hand-made file is sound when its size is honest.
    WriteFile(dir + "/ok.tif", HandMadeTiff(4, 2, "\x01\x02\x03\x04\x05\x06\x07\x08"));
    const TiffRead ok = ReadBack(dir + "/ok.tif");
    ASSERT_TRUE(ok.result) << ok.err;
    EXPECT_EQ(ok.samples, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A write that fails is reported; an existing file stays as it was.
TEST_F(TiffIo, FailedWriteIsReported)
{
    const GreyImage img = RandomGrey(64, 64, 255, 1);
    const HeldImage output(img.px, 64, 64, 1, false);
    TiffInfo info;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteTiff("/dev/full", info, output.image));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Can't write the image '/dev/full'"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;

    WriteFile(dir + "/old.tif", "old");
    info.pages = 3;  // 64 rows are no 3 pages
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteTiff((dir + "/old.tif").c_str(), info, output.image));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Can't write the image"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(dir + "/old.tif"), "old");
}

namespace {

// Messages that libtiff raised through its process-wide error handler.
int process_errors = 0;
void count_process_error(const char*, const char*, va_list) { ++process_errors; }

}  // namespace

// libtiff's errors on a file opened with options go to that file's messages
// (a file it cannot read, a file in memory that is no file to write); the
// process-wide handler is set to none by the first options only, so that a
// handler set afterwards stays in place however many files are opened.
TEST(TiffAdapter, MessagesGoToTheFileAndTheProcessHandlerIsSetOnce)
{
    {
        TiffMessages first;
        const TiffOptions silencing(&first);
    }
    const TIFFErrorHandler before = TIFFSetErrorHandler(count_process_error);
    EXPECT_EQ(before, nullptr) << "the first options leave libtiff's printing handler in place";
    process_errors = 0;

    const std::string bad_directory("II*\0\xF0\xFF\xFF\x7F", 8);
    struct Case {
        const char* what;
        const char* mode;
        std::string bytes;
    };
    const Case cases[] = {
        {"directory beyond the end", "rm", bad_directory},
        {"header only", "rm", bad_directory.substr(0, 4)},
        {"written over bytes to read", "wl", bad_directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TiffMessages messages;
        const TiffOptions options(&messages);
        MemoryFile file;
        file.in = reinterpret_cast<const uint8_t*>(c.bytes.data());
        file.size = c.bytes.size();
        const TiffCloser tif(OpenMemoryTiff(&file, "memory", c.mode, options));
        EXPECT_EQ(tif.tif, nullptr);
        EXPECT_TRUE(messages.any);
        EXPECT_NE(std::string(messages.first), "");
    }
    EXPECT_EQ(process_errors, 0) << "an error on a file reached the process-wide handler";

    TIFFError("test", "%s", "an error on no file");
    EXPECT_EQ(process_errors, 1) << "opening files set the process-wide handler again";
    TIFFSetErrorHandler(nullptr);
}
