// PGM images of every maxval: exact samples in the byte or 16-bit levels,
// samples above the maxval, the writer at the input's maxval, pipes, and
// files written and read back by netpbm and ImageMagick.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/pgm.h"
#include "tests/harness.h"
#include "tests/support/image_values.h"
#include "tests/support/input_files.h"

namespace {

// Checks that sample values pass unchanged from PGM files into byte or 16-bit levels and out
// again, at maxvals on both sides of 255, where a raw sample grows from one byte to two. Samples
// makes a value list, and PlainPgm and RawPgm turn it into file bytes, so the expected levels and
// output are known beforehand. Reads go through ReadPath or ReadPipe, and HeldImage turns the
// samples read into an image for the writer. The last two tests use netpbm and ImageMagick as
// independent decoders and are skipped without them. Tests share just the fixture's directory,
// where files are overwritten as they go.
const uint32_t kMaxvals[] = {1, 2, 15, 100, 255, 256, 1000, 4095, 65535};

// A read of a PGM file: rows are planes (h is 1, d the file's height).
using PgmRead = ImageRead<PgmInfo>;

PgmRead ReadPath(const std::string& path)
{
    const PgmRead img = CaptureRead<PgmInfo>(
        [&](PgmInfo* info, Image* image) { return ImagePGMReadInfo(path.c_str(), info, image); });
    // The shape is checked after a successful read alone, since the refusal tests come through
    // here too.
    if (img.result) {
        EXPECT_EQ(img.h, 1u);
    }
    return img;
}

// Narrows to the 16-bit type of the samples read, so the two lists compare directly; values must
// not exceed 65535.
std::vector<uint16_t> Levels(const std::vector<uint32_t>& values) { return {values.begin(), values.end()}; }

// Reads bytes through a pipe, as from standard input.
PgmRead ReadPipe(const std::string& bytes)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The writer needs its own thread because a pipe holds a limited number of bytes: a raster of
    // 2.4 MB written before reading began would block for good.
    std::thread writer([&] {
        size_t done = 0;
        while (done < bytes.size()) {
            // A write may take part of the data, so the loop goes on from the bytes already done.
            const ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;  // the reader stopped early
            done += static_cast<size_t>(n);
        }
        // Closing this end gives the reader its end of file. Without it a short raster would be
        // waited for instead of reported as truncated.
        close(fds[1]);
    });
    // The stream takes over the descriptor, so fclose below also closes the pipe's read end.
    FILE* in = fdopen(fds[0], "rb");
    const PgmRead img =
        CaptureRead<PgmInfo>([&](PgmInfo* info, Image* image) { return ImagePGMReadFile(in, "-", info, image); });
    std::fclose(in);  // a writer still blocked on the pipe then fails and ends
    // Joining before the close could hang on a writer blocked by a full pipe. It must also come
    // before the return, as the thread uses bytes and fds by reference.
    writer.join();
    if (img.result) {
        EXPECT_EQ(img.h, 1u);
    }
    return img;
}

std::string Header(char variant, uint64_t w, uint64_t h, uint32_t maxval)
{
    // A single newline follows the maxval, so a raster can be appended directly: '5', 3, 2, 255
    // gives "P5\n3 2\n255\n".
    return std::string("P") + variant + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n" +
           std::to_string(maxval) + "\n";
}

// A raw file: one byte a sample up to maxval 255, two (high byte first) above.
std::string RawPgm(uint64_t w, uint64_t h, uint32_t maxval, const std::vector<uint32_t>& values)
{
    // The cast to 16 bits limits this helper to values up to 65535; PlainPgm writes larger ones in
    // full.
    return P5Bytes(GreyImage{static_cast<uint32_t>(w), static_cast<uint32_t>(h), maxval,
                             std::vector<uint16_t>(values.begin(), values.end())});
}

std::string PlainPgm(uint64_t w, uint64_t h, uint32_t maxval, const std::vector<uint32_t>& values)
{
    std::string s = Header('2', w, h, maxval);
    // A newline closes each row: at width 4 it follows indexes 3 and 7. The width must not be 0,
    // because of the remainder.
    for (size_t i = 0; i < values.size(); ++i) s += std::to_string(values[i]) + (i % w == w - 1 ? "\n" : " ");
    return s;
}

// Samples from 0 to maxval: both ends, the middle, byte patterns that show a
// swapped byte order, and random values.
std::vector<uint32_t> Samples(uint32_t maxval, size_t n, uint32_t seed)
{
    // The maxval must be at least 1, or maxval - 1 would wrap around. At maxval 1 these four are
    // 0, 1, 0, 0.
    std::vector<uint32_t> v = {0, maxval, maxval / 2, maxval - 1};
    // 0x0102 read in the wrong order gives 0x0201. Patterns above the maxval are left out: 256
    // admits 0x00FF and 0x0100.
    for (uint32_t pattern : {0x00FFu, 0xFF00u, 0x0102u, 0x1234u, 0x0100u})
        if (pattern <= maxval) v.push_back(pattern);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> dist(0, maxval);
    while (v.size() < n) v.push_back(dist(rng));
    // Cuts the list when n is smaller than the fixed values: at maxval 65535 there are nine, so a
    // request for eight drops the last.
    v.resize(n);
    return v;
}

using PgmMaxval = TempDirTest;

TEST_F(PgmMaxval, EveryMaxvalIsReadAtItsValuesAndWrittenBackByteForByte)
{
    const uint64_t w = 7, h = 3;
    for (uint32_t maxval : kMaxvals) {
        const std::vector<uint32_t> values = Samples(maxval, w * h, maxval);
        // These bytes are the expected output for the plain input too, since the writer produces
        // P5 in both cases.
        const std::string raw = RawPgm(w, h, maxval, values);
        for (const bool plain : {false, true}) {
            SCOPED_TRACE("maxval " + std::to_string(maxval) + (plain ? " P2" : " P5"));
            const std::string in = Path("in.pgm");
            WriteFile(in, plain ? PlainPgm(w, h, maxval, values) : raw);

            const PgmRead img = ReadPath(in);
            ASSERT_TRUE(img.result) << img.err;
            EXPECT_EQ(img.info.maxval, maxval);
            // Levels count from 0, so maxval 15 gives 16 levels and 65535 gives 65536.
            EXPECT_EQ(img.levels, static_cast<int32_t>(maxval) + 1);
            ASSERT_EQ(img.wide, maxval > 255);
            EXPECT_EQ(img.w, w);
            EXPECT_EQ(img.d, h);
            EXPECT_EQ(img.samples, Levels(values));

            // The filtered levels go out at the input's maxval, both through
            // the explicit maxval and through the image's levels.
            const HeldImage output(img.samples, img.w, img.h, img.d, img.wide, img.levels);
            const std::string written = Path("out.pgm"), by_levels = Path("out2.pgm");
            testing::internal::CaptureStderr();
            EXPECT_TRUE(ImagePGMWrite(written.c_str(), maxval, output.image));
            EXPECT_TRUE(ImagePGMBinWrite(by_levels.c_str(), output.image));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(ReadFile(written), raw);
            EXPECT_EQ(ReadFile(by_levels), raw);
        }
    }
}

TEST_F(PgmMaxval, SampleAboveTheMaxvalIsRefusedWithItsPosition)
{
    const uint64_t w = 4, h = 2;
    const std::string path = Path("in.pgm");
    for (uint32_t maxval : kMaxvals) {
        if (maxval == 255) continue;  // P2 samples are taken modulo 256 there
        std::vector<uint32_t> values = Samples(maxval, w * h, 7);
        // Index 5 is the sixth sample, the one the message must name; the other values stay within
        // the maxval.
        values[5] = maxval + 1;
        std::vector<std::pair<std::string, std::string>> files = {{"P2", PlainPgm(w, h, maxval, values)}};
        // At maxval 65535 the offending value is 65536, which two raw bytes cannot hold, so that
        // case exists in plain form alone.
        if (maxval != 65535) files.push_back({"P5", RawPgm(w, h, maxval, values)});
        if (maxval > 255) {
            // Digits beyond 65535 do not wrap around.
            std::string huge = PlainPgm(w, h, maxval, values);
            const std::string above = std::to_string(maxval + 1);
            // The spaces in the search keep it from matching part of a longer number; index 5 lies
            // inside the second row and so has a space on both sides. 2^32 cut to 32 or 16 bits is
            // 0, which would wrongly pass.
            huge.replace(huge.find(" " + above + " ") + 1, above.size(), std::to_string(uint64_t{1} << 32));
            files.push_back({"P2 of 2^32", huge});
        }
        for (const auto& [what, bytes] : files) {
            SCOPED_TRACE("maxval " + std::to_string(maxval) + " " + what);
            WriteFile(path, bytes);
            const PgmRead img = ReadPath(path);
            EXPECT_FALSE(img.result);
            EXPECT_EQ(img.err, "Error: Sample 6 of 8 in " + path + " is above the maxval " + std::to_string(maxval) +
                                   " !");
        }
    }
    // The first sample above the maxval is the one named.
    WriteFile(path, "P5\n3 1\n15\n\x0f\x10\x11");
    // 0x0f is 15 and allowed; 0x10 and 0x11 are both too large, and the earlier is reported.
    EXPECT_EQ(ReadPath(path).err, "Error: Sample 2 of 3 in " + path + " is above the maxval 15 !");
    // The samples are 0x03e8, which is 1000, and 0x03e9, which is 1001.
    WriteFile(path, std::string("P5\n2 1\n1000\n\x03\xe8\x03\xe9", 16));
    EXPECT_EQ(ReadPath(path).err, "Error: Sample 2 of 2 in " + path + " is above the maxval 1000 !");
}

TEST_F(PgmMaxval, PipeIsReadLikeTheSameFile)
{
    struct Case {
        const char* what;
        uint64_t w, h;
        uint32_t maxval;
        bool plain;
    };
    // Raw rasters of more than the first read step, which must then grow.
    const Case cases[] = {
        {"16-bit, 2.4 MB", 1200, 1000, 65535, false},
        {"maxval 4095, odd size", 1001, 999, 4095, false},
        {"bytes, 1.5 MB", 1500, 1000, 255, false},
        {"maxval 2, small", 5, 3, 2, false},
        {"plain 16-bit", 40, 30, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint32_t> values = Samples(c.maxval, c.w * c.h, 11);
        const std::string bytes =
            c.plain ? PlainPgm(c.w, c.h, c.maxval, values) : RawPgm(c.w, c.h, c.maxval, values);
        const PgmRead img = ReadPipe(bytes);
        ASSERT_TRUE(img.result) << img.err;
        EXPECT_EQ(img.info.maxval, c.maxval);
        EXPECT_EQ(img.w, c.w);
        EXPECT_EQ(img.d, c.h);
        // Comparing inside EXPECT_TRUE keeps a failure from printing the huge sample lists.
        EXPECT_TRUE(img.samples == Levels(values));
        WriteFile(Path("same.pgm"), bytes);
        const PgmRead file = ReadPath(Path("same.pgm"));
        EXPECT_TRUE(file.samples == img.samples);
    }
}

TEST_F(PgmMaxval, ShortPipeIsRefusedAsATruncatedRaster)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    // The name "-" given to the reader appears in the messages in place of a path. Counts are in
    // bytes, so an odd 11 of 12 is reported as it stands. 2147483647 samples of two bytes make
    // 4294967294, a count that a signed 32-bit number could not hold.
    const Case cases[] = {
        {"bytes", "P5\n3 2\n255\n\x01\x02\x03\x04\x05", "Error: Truncated raster in -: 5 of 6 bytes !"},
        {"16-bit, half a sample short", "P5\n3 2\n1000\n" + std::string(11, '\x01'),
         "Error: Truncated raster in -: 11 of 12 bytes !"},
        {"16-bit, beyond the first read step", Header('5', 1000, 1000, 65535) + std::string(1500000, '\x02'),
         "Error: Truncated raster in -: 1500000 of 2000000 bytes !"},
        // A header at the pixel limit: refused at the end of the data, after
        // a first read step of its size, not of the header's.
        {"largest header, ten bytes", Header('5', 2147483647, 1, 65535) + std::string(10, '\x01'),
         "Error: Truncated raster in -: 10 of 4294967294 bytes !"},
        {"plain", "P2\n3 1\n4095\n1 2", "Error: Bad or missing sample 3 of 3 in - !"},
        {"blank before the magic", " P5\n1 1\n255\n\x01", "Error: Bad PGM header in -: the file must begin with P5 !"},
        {"not a PGM", "P6\n1 1\n255\n\x01\x02\x03", "Unknown type of the image!"},
        {"empty", "", "Unknown type of the image!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PgmRead img = ReadPipe(c.bytes);
        EXPECT_FALSE(img.result);
        EXPECT_EQ(img.err, c.message);
    }
}

TEST_F(PgmMaxval, WriterOnAnOpenFileLeavesItOpen)
{
    const std::vector<uint32_t> values = {0, 1000, 0x0102, 999, 1, 512};
    const HeldImage output(Levels(values), 3, 1, 2, true);
    // A temporary file is open for both writing and reading and disappears when closed.
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ImagePGMWriteFile(file, "-", 1000, output.image));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Still open: it can be read back.
    std::rewind(file);
    std::string written;
    // getc returns an int, so a data byte 0xFF stays distinct from EOF.
    for (int c; (c = std::getc(file)) != EOF;) written += static_cast<char>(c);
    std::fclose(file);
    EXPECT_EQ(written, RawPgm(3, 2, 1000, values));

    struct stat st;
    if (stat("/dev/full", &st) == 0) {
        // Opening succeeds and writing fails. The writer leaves the stream open, so it cannot rely
        // on a close to reveal the error and must push the buffered bytes out before it returns.
        FILE* full = std::fopen("/dev/full", "wb");
        ASSERT_NE(full, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ImagePGMWriteFile(full, "-", 1000, output.image));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Can't write the image: - !");
        std::fclose(full);
    }
}

TEST_F(PgmMaxval, WriterRefusesWhatCannotBeWrittenAtTheMaxval)
{
    uint8_t bytes[3] = {0, 5, 16};
    uint16_t wide[3] = {0, 300, 70};
    Image output;
    output.width = 3;
    output.height = 1;
    output.depth = 1;
    const std::string path = Path("out.pgm");
    struct Case {
        uint8_t* samples;
        uint16_t* samples16;
        uint32_t maxval;
        std::string message;
    };
    const Case cases[] = {
        {bytes, nullptr, 0, "Error: Can't write the image: " + path + ": the maxval 0 is not 1 to 65535 !"},
        {nullptr, wide, 65536, "Error: Can't write the image: " + path + ": the maxval 65536 is not 1 to 65535 !"},
        {nullptr, nullptr, 255, "Error: Can't write the image: " + path + ": there are no output samples !"},
        {bytes, nullptr, 15, "Error: Can't write the image: " + path + ": sample 3 of 3 is above the maxval 15 !"},
        {nullptr, wide, 255, "Error: Can't write the image: " + path + ": sample 2 of 3 is above the maxval 255 !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        output.samples = c.samples;
        output.samples16 = c.samples16;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ImagePGMWrite(path.c_str(), c.maxval, output));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        struct stat st;
        // The samples must be checked before the file is opened, or a refused write would leave a
        // file behind. The successful writes to the same path come after this loop for that
        // reason.
        EXPECT_NE(stat(path.c_str(), &st), 0) << "no file may be created";
    }
    // Byte levels at a 16-bit maxval and 16-bit levels at a byte maxval.
    output.samples = bytes;
    output.samples16 = nullptr;
    // The maxval, not the type of the levels, sets the width in the file: 16 goes out as the bytes
    // 00 10.
    EXPECT_TRUE(ImagePGMWrite(path.c_str(), 1000, output));
    EXPECT_EQ(ReadFile(path), RawPgm(3, 1, 1000, {0, 5, 16}));
    output.samples = nullptr;
    // Replaces the 300 refused above by a value equal to the maxval 200, which is still allowed.
    wide[1] = 200;
    output.samples16 = wide;
    EXPECT_TRUE(ImagePGMWrite(path.c_str(), 200, output));
    EXPECT_EQ(ReadFile(path), RawPgm(3, 1, 200, {0, 200, 70}));
}

// ---- Files written and read back by netpbm and ImageMagick.

// Runs a shell command and returns its standard output; *ok tells whether it
// exited with status 0.
std::string Shell(const std::string& command, bool* ok)
{
    std::string result;
    *ok = RunShell(command, &result) == 0;
    return result;
}

// The image as netpbm's pnmtoplainpnm decodes it: a plain PGM, or a plain
// PBM for maxval 1 (where 1 is black, that is level 0).
struct ToolImage {
    // Stays false until the number of values matches the width times the height.
    bool ok = false;
    uint64_t w = 0, h = 0;
    uint32_t maxval = 0;
    std::vector<uint32_t> values;
};

ToolImage NetpbmDecode(const std::string& path)
{
    ToolImage img;
    bool ran = false;
    std::istringstream text(Shell("pnmtoplainpnm '" + path + "'", &ran));
    std::string magic;
    text >> magic >> img.w >> img.h;
    if (!ran || !text) return img;
    if (magic == "P2") {
        text >> img.maxval;
        for (uint32_t v; text >> v;) img.values.push_back(v);
    } else if (magic == "P1") {
        img.maxval = 1;
        // Reading single characters skips whitespace and splits digits that stand together; read
        // as numbers, "0101" would be one value. A 1 is black and so becomes level 0.
        for (char c; text >> c;) img.values.push_back(c == '1' ? 0 : 1);
    } else {
        return img;
    }
    img.ok = img.values.size() == img.w * img.h;
    return img;
}

// The image as ImageMagick decodes it, as 16-bit samples (maxval 255 and
// 65535 only, where its scaling to 16 bits is exact).
std::vector<uint32_t> MagickDecode16(const std::string& path, bool* ok)
{
    const std::string raw = Shell("convert '" + path + "' -depth 16 -endian MSB gray:-", ok);
    std::vector<uint32_t> v;
    // Joins two bytes, high byte first: 01 02 gives 258. The cast to uint8_t comes first because a
    // plain char may be signed and 0xFF would turn negative.
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
        v.push_back(static_cast<uint32_t>(static_cast<uint8_t>(raw[i]) << 8 | static_cast<uint8_t>(raw[i + 1])));
    return v;
}

// Writes the samples of a read back out at maxval through our writer.
bool WriteBack(const PgmRead& img, const std::string& path, uint32_t maxval)
{
    const HeldImage output(img.samples, img.w, img.h, img.d, img.wide);
    testing::internal::CaptureStderr();
    const bool ok = ImagePGMWrite(path.c_str(), maxval, output.image);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    return ok;
}

TEST_F(PgmMaxval, NetpbmFilesAreReadAtTheirValuesAndOurOutputReadsBack)
{
    NeedTools({"pgmramp", "pamdepth", "pnmtoplainpnm"});
    // NeedTools can mark the test as skipped but cannot leave this function, so the return is
    // needed here.
    if (IsSkipped()) return;
    for (uint32_t maxval : kMaxvals) {
        SCOPED_TRACE("maxval " + std::to_string(maxval));
        const std::string raw = Path("ramp.pgm"), plain = Path("ramp_plain.pgm");
        bool made = false;
        // The shell reports the status of the pipeline's last command, so made tells of pamdepth;
        // the checks on ref below cover the image itself.
        Shell("pgmramp -diag 37 5 | pamdepth " + std::to_string(maxval) + " > '" + raw + "'", &made);
        ASSERT_TRUE(made);
        const ToolImage ref = NetpbmDecode(raw);
        ASSERT_TRUE(ref.ok);
        ASSERT_EQ(ref.maxval, maxval);
        std::vector<std::string> inputs = {raw};
        if (maxval > 1) {  // netpbm writes a maxval-1 image in plain form as a bitmap
            WriteFile(plain, Shell("pnmtoplainpnm '" + raw + "'", &made));
            ASSERT_TRUE(made);
            inputs.push_back(plain);
        }
        for (const std::string& in : inputs) {
            const PgmRead img = ReadPath(in);
            ASSERT_TRUE(img.result) << img.err;
            EXPECT_EQ(img.info.maxval, maxval);
            EXPECT_EQ(img.w, ref.w);
            EXPECT_EQ(img.d, ref.h);
            EXPECT_EQ(img.samples, Levels(ref.values)) << in;

            const std::string back = Path("back.pgm");
            ASSERT_TRUE(WriteBack(img, back, maxval));
            // netpbm decodes the written file, so a mistake shared by our reader and writer would
            // not cancel out here.
            const ToolImage again = NetpbmDecode(back);
            ASSERT_TRUE(again.ok);
            EXPECT_EQ(again.maxval, maxval);
            EXPECT_EQ(again.w, ref.w);
            EXPECT_EQ(again.h, ref.h);
            EXPECT_EQ(again.values, ref.values);
        }
    }
}

TEST_F(PgmMaxval, ImageMagickFilesAreReadAtTheirValuesAndOurOutputReadsBack)
{
    NeedTools({"convert"});
    if (IsSkipped()) return;
    for (const int bits : {8, 16}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const uint32_t maxval = bits == 8 ? 255 : 65535;
        const std::string in = Path("gradient.pgm");
        bool made = false;
        Shell("convert -size 23x9 gradient: -rotate 90 -depth " + std::to_string(bits) + " '" + in + "'", &made);
        ASSERT_TRUE(made);
        const std::vector<uint32_t> ref16 = MagickDecode16(in, &made);
        ASSERT_TRUE(made);
        // The rotation swaps the sides, 23 by 9 into 9 by 23, but leaves the count at 207.
        ASSERT_EQ(ref16.size(), 23u * 9u);

        const PgmRead img = ReadPath(in);
        ASSERT_TRUE(img.result) << img.err;
        EXPECT_EQ(img.info.maxval, maxval);
        ASSERT_EQ(img.samples.size(), ref16.size());
        std::vector<uint32_t> got;
        // Byte levels are stretched to 16 bits for the comparison: 255 * 257 is 65535 and 0 stays
        // 0. Wide levels are already on that scale.
        for (uint16_t v : img.samples) got.push_back(img.wide ? v : v * 257u);
        EXPECT_EQ(got, ref16);
        // The gradient must reach both ends, or the test shows little.
        EXPECT_NE(std::find(got.begin(), got.end(), 0u), got.end());
        EXPECT_NE(std::find(got.begin(), got.end(), 65535u), got.end());

        const std::string back = Path("back.pgm");
        ASSERT_TRUE(WriteBack(img, back, maxval));
        EXPECT_EQ(MagickDecode16(back, &made), ref16);
        EXPECT_TRUE(made);
    }
}

}  // namespace
