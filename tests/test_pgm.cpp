// Reading "P2" and "P5" images and writing "P5" images.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "io/pgm.h"
#include "tests/harness.h"
#include "tests/support/image_values.h"

namespace {

// Feeds small hand-written byte strings to the PGM readers and checks the result, the exact text
// on standard error, the shape and the sample values, then checks the bytes the writer produces.
// ReadPgm writes its bytes to in.pgm in the fixture's directory, reads them under CaptureRead and
// packs the outcome into a Read, so a test states just bytes in and values out. The file's rows
// are counted in the depth, with a height of 1. The writer tests build an Image by hand over a
// local array instead.
struct Read {
    int result;
    std::string err;
    uint64_t w, h, d;  // the image's shape
    std::vector<uint8_t> samples;
};

// Reads bytes as a PGM file of maxval 255 and returns the result, the
// messages on standard error, the shape and the samples; a failed read must
// leave no samples in the image.
Read ReadPgm(const std::string& bytes, const std::string& dir)
{
    const std::string path = dir + "/in.pgm";
    WriteFile(path, bytes);
    const ImageRead<PgmInfo> read =
        CaptureRead<PgmInfo>([&](PgmInfo*, Image* image) { return ImagePGMRead(path.c_str(), image); });
    Read r{read.result, read.err, read.w, read.h, read.d, {}};
    if (read.result) {
        // At maxval 255 the 256 levels are held as bytes, which is why narrowing the samples to
        // uint8_t below loses nothing.
        EXPECT_FALSE(read.wide);
        EXPECT_EQ(read.levels, 256);
        r.samples.assign(read.samples.begin(), read.samples.end());
    }
    return r;
}

using Pgm = TempDirTest;

}  // namespace

TEST_F(Pgm, BinaryImageIsHeldAsRowsOfPlanes)
{
    const Read r = ReadPgm(std::string("P5\n3 2\n255\n") + "\x0a\x14\x1e\x28\x32\x3c", dir);
    ASSERT_EQ(r.result, 1) << r.err;
    EXPECT_EQ(r.w, 3u);
    EXPECT_EQ(r.h, 1u);
    EXPECT_EQ(r.d, 2u);
    EXPECT_EQ(r.samples.size(), 6u);
    // Column i of file row r lies at index 3 * r + i, so 40, the first sample of the second row,
    // is found at index 3.
    EXPECT_EQ(r.samples, (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(r.err, "");
}

TEST_F(Pgm, OnlyOneWhitespaceByteEndsTheBinaryHeader)
{
    // The first sample is itself a whitespace byte. A reader that skipped a run of whitespace
    // after the maxval would swallow it and find one byte of two; with 10 the file ends in two
    // newlines and a 7 and must give 10, 7.
    for (int first : {10, 9, 11, 12, 13, 32}) {
        std::string bytes = "P5 2 1 255\n";
        bytes += static_cast<char>(first);
        bytes += '\x07';
        const Read r = ReadPgm(bytes, dir);
        ASSERT_EQ(r.result, 1) << r.err;
        EXPECT_EQ(r.samples, (std::vector<uint8_t>{static_cast<uint8_t>(first), 7})) << first;
    }
}

TEST_F(Pgm, PlainSamplesAreStoredModulo256)
{
    // The reduction also holds below zero: 300 - 256 is 44, -1 + 256 is 255, and 256 becomes 0.
    // The tab before 7 must separate samples as a blank does.
    const Read r = ReadPgm("P2\n5 1\n255\n300 -1 255\n256\t7\n", dir);
    ASSERT_EQ(r.result, 1) << r.err;
    EXPECT_EQ(r.samples, (std::vector<uint8_t>{44, 255, 255, 0, 7}));
    // Long numbers keep their value modulo 256 instead of overflowing.
    const Read big = ReadPgm("P2 2 1 255 99999999999999999999 -99999999999999999999", dir);
    ASSERT_EQ(big.result, 1) << big.err;
    // The first number is 10^20 - 1, which leaves 255, and its negative leaves 1.
    EXPECT_EQ(big.samples, (std::vector<uint8_t>{255, 1}));  // 10^20 is a multiple of 256
}

TEST_F(Pgm, CommentsBetweenHeaderTokens)
{
    // The comments stand after the magic, after a blank line, behind a number on its own line and
    // before the maxval. The three files must decode to the same 2 by 2 image.
    const std::string cases[] = {
        "P2\n# made by hand\n# second line\n2 2\n255\n1 2 3 4\n",
        "P2\n#one\n\n# after a blank line\n  2 # width\n2\n# maxval next\n255\n1 2 3 4",
        "P5\n# comment\n2 2 255\n\x01\x02\x03\x04",
    };
    for (const std::string& bytes : cases) {
        const Read r = ReadPgm(bytes, dir);
        ASSERT_EQ(r.result, 1) << bytes << "\n" << r.err;
        EXPECT_EQ(r.w, 2u);
        EXPECT_EQ(r.d, 2u);
        EXPECT_EQ(r.samples, (std::vector<uint8_t>{1, 2, 3, 4}));
    }
}

TEST_F(Pgm, RefusalsCarryTheirMessage)
{
    const std::string p = dir + "/in.pgm";
    // One message serves a side of zero, a count above the limit and a product that overflows:
    // 4294967296 squared is 2^64, which would wrap to 0 in 64 bits.
    const std::string size =
        "Error: Unsupported image size in " + p + ": the pixel count must be 1 to " + std::to_string(MAX_PIXELS) + " !";
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    // The cases follow the order of the checks: magic, width, rows, maxval, size, raster. A file
    // with several faults reports the first, so the maxval 0 case needs no raster. 4294967551
    // would pass as 255 if cut to 32 bits. 65536 by 32768 is 2^31 pixels, which the size check
    // accepts, so that file fails at its empty raster instead. Raster counts are in bytes: 3 by 2
    // at maxval 1000 needs 12.
    const std::vector<Case> cases = {
        {"empty file", "", "Unknown type of the image!"},
        {"P6", "P6\n1 1\n255\n\x01", "Unknown type of the image!"},
        {"magic then #", "P2#c\n1 1\n255\n1", "Unknown type of the image!"},
        {"P25", "P25 1 255\n1", "Unknown type of the image!"},
        {"blank before magic", " P5\n1 1\n255\n\x01", "Error: Bad PGM header in " + p + ": the file must begin with P5 !"},
        {"comment to end of file", "P2\n# only a comment", "Error: Bad PGM header in " + p + ": the width is missing or not a number !"},
        {"width not a number", "P5\nx 1\n255\n\x01", "Error: Bad PGM header in " + p + ": the width is missing or not a number !"},
        {"negative width", "P5\n-1 1\n255\n\x01", "Error: Bad PGM header in " + p + ": the width is missing or not a number !"},
        {"missing rows", "P2\n4\n", "Error: Bad PGM header in " + p + ": the row count is missing or not a number !"},
        {"maxval 0", "P5\n1 1\n0\n\x00", "Error: Bad PGM header in " + p + ": the maxval must be 1 to 65535 !"},
        {"maxval 65536", "P5\n1 1\n65536\n\x01\x01", "Error: Bad PGM header in " + p + ": the maxval must be 1 to 65535 !"},
        {"maxval far beyond 65535", "P2\n1 1\n99999999999999999999999\n1", "Error: Bad PGM header in " + p + ": the maxval must be 1 to 65535 !"},
        {"maxval 2^32 + 255", "P5\n1 1\n4294967551\n\x01", "Error: Bad PGM header in " + p + ": the maxval must be 1 to 65535 !"},
        {"maxval missing", "P2\n1 1\n", "Error: Bad PGM header in " + p + ": the maxval is missing or not a number !"},
        {"maxval negative", "P2\n1 1\n-255\n1", "Error: Bad PGM header in " + p + ": the maxval is missing or not a number !"},
        {"no whitespace after maxval", "P5\n1 1\n255", "Error: Bad PGM header in " + p + ": no whitespace after the maxval !"},
        {"comment glued to maxval", "P5\n1 1\n255#c\n\x01", "Error: Bad PGM header in " + p + ": no whitespace after the maxval !"},
        {"zero width", "P5\n0 5\n255\n", size},
        {"zero rows", "P2\n5 0\n255\n", size},
        {"2^31 pixels, raster missing", "P5\n65536 32768\n255\n", "Error: Truncated raster in " + p + ": 0 of 2147483648 bytes !"},
        {"2^40 pixels", "P5\n1048576 1048576\n255\n", size},
        {"2^40 pixels, plain", "P2\n1048576 1048576\n255\n1\n", size},
        {"product beyond 64 bits", "P5\n4294967296 4294967296\n255\n", size},
        {"huge width", "P5\n99999999999999999999 1\n255\n", size},
        {"short binary raster", "P5\n3 2\n255\n\x01\x02\x03\x04\x05", "Error: Truncated raster in " + p + ": 5 of 6 bytes !"},
        {"short 16-bit raster", "P5\n3 2\n1000\n" + std::string(11, '\x01'), "Error: Truncated raster in " + p + ": 11 of 12 bytes !"},
        {"16-bit raster of one byte a sample", "P5\n3 2\n65535\n" + std::string(6, '\x01'), "Error: Truncated raster in " + p + ": 6 of 12 bytes !"},
        {"short raster at maxval 15", "P5\n3 2\n15\n\x01", "Error: Truncated raster in " + p + ": 1 of 6 bytes !"},
        {"short plain raster at maxval 4095", "P2\n3 1\n4095\n1 2\n", "Error: Bad or missing sample 3 of 3 in " + p + " !"},
        {"negative plain sample at maxval 1000", "P2\n2 1\n1000\n1 -1\n", "Error: Bad or missing sample 2 of 2 in " + p + " !"},
        {"short plain raster", "P2\n3 2\n255\n1 2 3 4 5\n", "Error: Bad or missing sample 6 of 6 in " + p + " !"},
        {"plain sample not a number", "P2\n2 1\n255\n1 x\n", "Error: Bad or missing sample 2 of 2 in " + p + " !"},
        {"plain sign alone", "P2\n2 1\n255\n1 -\n", "Error: Bad or missing sample 2 of 2 in " + p + " !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);  // ReadPgm checks that no samples are left
        const Read r = ReadPgm(c.bytes, dir);
        EXPECT_EQ(r.result, 0);
        // The whole text is compared, so a second message or a trailing newline would fail.
        EXPECT_EQ(r.err, c.message);
    }
}

TEST_F(Pgm, UnreadablePathIsReportedByEachReader)
{
    // This file is not created. The three readers share a signature but word the failure
    // differently, so the table pairs each with its prefix.
    const std::string missing = dir + "/missing.pgm";
    struct Case {
        bool (*reader)(const char*, Image*);
        std::string message;
    };
    const Case cases[] = {
        {ImagePGMRead, "Error: Can't read the image: "},
        {ImagePGMAsciiRead, "Error: Can't read the ASCII file: "},
        {ImagePGMBinRead, "Error: Can't read the binary file: "},
    };
    for (const Case& c : cases) {
        const ImageRead<PgmInfo> r =
            CaptureRead<PgmInfo>([&](PgmInfo*, Image* image) { return c.reader(missing.c_str(), image); });
        EXPECT_FALSE(r.result);
        EXPECT_EQ(r.err, c.message + missing + " !");
    }
}

TEST_F(Pgm, WriterWritesHeaderAndRasterOnly)
{
    uint8_t result[6] = {1, 2, 3, 4, 5, 255};
    Image output;
    output.width = 3;
    output.height = 1;
    // The depth of 2 becomes the row count in the written header.
    output.depth = 2;
    output.samples = result;
    const std::string path = dir + "/out.pgm";
    EXPECT_TRUE(ImagePGMBinWrite(path.c_str(), output));  // at the default 256 levels: maxval 255
    const std::string written = ReadFile(path);
    // The header takes 11 bytes and the raster 6.
    EXPECT_EQ(written.size(), 17u);
    EXPECT_EQ(written, std::string("P5\n3 2\n255\n\x01\x02\x03\x04\x05\xff", 17));
}

TEST_F(Pgm, WriterFailuresReturnFalse)
{
    uint8_t result[6] = {};
    Image output;
    output.width = 3;
    output.height = 1;
    output.depth = 2;
    output.samples = result;
    const std::string missing_dir = dir + "/no/such/dir/out.pgm";
    struct Case {
        std::string path;
    };
    std::vector<Case> cases = {{missing_dir}};
    struct stat st;
    // Where it exists, this device opens normally and fails on writing, the opposite of the
    // missing directory, which fails on opening. So few bytes can wait in a stream's buffer, and
    // the error may then show up no earlier than the flush or close.
    if (stat("/dev/full", &st) == 0) cases.push_back({"/dev/full"});
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ImagePGMBinWrite(c.path.c_str(), output)) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Can't write the image: " + c.path + " !");
    }
    EXPECT_NE(stat(missing_dir.c_str(), &st), 0) << "no file may be created";
}
