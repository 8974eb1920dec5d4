// Images of 2^31 pixels and more: the exact quotients of the flood, the
// memory a run needs and its refusal before anything is allocated, the size
// check of every reader, and the 64-bit path (MaxNode records, 64-bit queue
// slots) of the tool areaopen_wide on small images against the reference.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/image.h"
#include "driver/run_memory.h"
#include "engine/divisor.h"
#include "engine/index_width.h"
#include "engine/run_memory.h"
#include "io/avs_io.h"
#include "io/pgm.h"
#include "io/png_io.h"
#include "io/tiff_io.h"
#include "tests/harness.h"
#include "tests/support/input_files.h"

using LargeImagesTest = TempDirTest;

namespace {

// n / d by the divisor, and the exact quotient.
void ExpectQuotient(const Divisor& divisor, uint64_t n, uint64_t d)
{
    ASSERT_EQ(Quotient(n, divisor), n / d) << n << " / " << d;
}

}  // namespace

// The quotients by the width and the plane size are exact for every dividend
// below the limit they are made for: at multiples of the divisor and one
// below, near the limit, and where the reciprocal alone would be one off.
TEST(Divisor, QuotientsAreExactForEveryDividendBelowTheLimit)
{
    struct Case {
        uint64_t d, limit;
    };
    const Case cases[] = {
        {1, uint64_t{1} << 40},
        {2, UINT64_MAX},
        {3, uint64_t{1} << 31},
        {3, UINT64_MAX},  // 3 * (2^64 / 3 rounded up) - 2^64 = 2: inexact from 2^63 on, so it divides
        {7, uint64_t{1} << 40},
        {4096, uint64_t{1} << 40},
        {46341, uint64_t{46341} * 46341 * 3},
        {65535, uint64_t{1} << 40},
        {65537, uint64_t{1} << 40},
        {(uint64_t{1} << 31) - 1, uint64_t{1} << 40},
        {(uint64_t{1} << 32) + 15, uint64_t{1} << 40},
        {(uint64_t{1} << 40) - 3, uint64_t{1} << 60},
        {UINT64_MAX / 5, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.d) + " below " + std::to_string(c.limit));
        const Divisor divisor = MakeDivisor(c.d, c.limit);
        for (uint64_t n : {uint64_t{0}, uint64_t{1}, c.d - 1, c.d, c.d + 1, c.limit - 1, c.limit - 2, c.limit / 2,
                           c.limit / 3})
            if (n < c.limit) ExpectQuotient(divisor, n, c.d);
        // Multiples of d and one below them, up to the limit.
        for (uint64_t q : {uint64_t{1}, uint64_t{2}, uint64_t{1000}, uint64_t{1} << 20, uint64_t{1} << 32,
                           (c.limit - 1) / c.d}) {
            if (q > (c.limit - 1) / c.d) continue;
            ExpectQuotient(divisor, q * c.d, c.d);
            ExpectQuotient(divisor, q * c.d - 1, c.d);
            if (q * c.d + c.d - 1 < c.limit) ExpectQuotient(divisor, q * c.d + c.d - 1, c.d);
        }
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (int k = 0; k < 1000; ++k) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            ExpectQuotient(divisor, x % c.limit, c.d);
        }
    }
    // Where the reciprocal is exact it is used; where it is not, the
    // divisor divides.
    EXPECT_NE(MakeDivisor(3, uint64_t{1} << 63).magic, 0u);
    EXPECT_EQ(MakeDivisor(3, (uint64_t{1} << 63) + 1).magic, 0u);
    EXPECT_NE(MakeDivisor(1u << 12, UINT64_MAX).magic, 0u);  // a power of two is exact everywhere
}

// The bytes a pixel of a run holds, the table of README.md: levels in and
// out, the flag word, the node record and the queue slot.
TEST(RunMemory, BytesAPixelForEachLevelTypeAndRecord)
{
    EXPECT_EQ(RunBytesPerPixel(false, true), 20u);   // bytes, CompactNode, 32-bit slot
    EXPECT_EQ(RunBytesPerPixel(false, false), 36u);  // bytes, MaxNode, 64-bit slot
    EXPECT_EQ(RunBytesPerPixel(true, true), 22u);    // 16-bit levels, CompactNode, 32-bit slot
    EXPECT_EQ(RunBytesPerPixel(true, false), 38u);   // 16-bit levels, MaxNode, 64-bit slot
    EXPECT_EQ(RankedRunBytesPerPixel(4), 36u);       // 32-bit samples, their ranks, CompactNode
    EXPECT_EQ(RankedRunBytesPerPixel(8), 54u);       // 64-bit samples: the ranking's 12-byte records, twice, and more
    EXPECT_EQ(CompactRunRecords(MAX_COMPACT_INDEX), !WideIndexForced());
    EXPECT_FALSE(CompactRunRecords(MAX_COMPACT_INDEX + 1));
    // A 16-bit AVS field's buffer holds the byte levels in its first half,
    // or at full range the 16-bit levels; a byte field's buffer its levels.
    const ImageExtent field{1024, 1024, 4096, 2, 65536};
    const ImageExtent byte_field{1024, 1024, 4096, 1, 256};
    const uint64_t pixels = uint64_t{1024} * 1024 * 4096;
    const uint64_t workers = 4 * WorkerBytes(256, false) + kProgramBytes;
    EXPECT_EQ(ToolRunBytes(field, ImageFormat::kAvs, false, 4), pixels * (36 + 1) + workers);
    EXPECT_EQ(ToolRunBytes(byte_field, ImageFormat::kAvs, false, 4), pixels * 36 + workers);
    EXPECT_EQ(ToolRunBytes(field, ImageFormat::kAvs, true, 4),
              pixels * 38 + 4 * WorkerBytes(65536, false) + kProgramBytes);
    // Workers are as many as the planes at most; a 2-D image's rows are its
    // planes.
    const ImageExtent rows{1000, 3, 1, 1, 256};
    EXPECT_EQ(ToolRunBytes(rows, ImageFormat::kPng, false, 100),
              3000 * RunBytesPerPixel(false, !WideIndexForced()) + 3 * WorkerBytes(256, !WideIndexForced()) +
                  kProgramBytes);
}

namespace {

// A size check that records what it is asked and answers admit.
struct Recorder {
    bool admit = false;
    int calls = 0;
    ImageExtent seen;
};

bool Record(void* context, const ImageExtent& extent)
{
    Recorder& r = *static_cast<Recorder*>(context);
    ++r.calls;
    r.seen = extent;
    return r.admit;
}

enum class Reader { kPgm, kAvs, kTiff, kPng };

// Reads path with the reader and the check; true when read. The samples are
// released, and *held tells whether the image held any.
bool ReadWith(Reader reader, const std::string& path, const SizeCheck& check, bool* held)
{
    Image image;
    bool ok = false;
    switch (reader) {
    case Reader::kPgm: {
        PgmInfo info;
        ok = ImagePGMReadInfo(path.c_str(), &info, &image, check);
        break;
    }
    case Reader::kAvs: {
        AvsHeader header;
        Volume volume = {};
        ok = readAVS(path.c_str(), &header, &volume, check);
        image.samples = static_cast<uint8_t*>(volume.data);
        break;
    }
    case Reader::kTiff: {
        TiffInfo info;
        ok = ReadTiff(path.c_str(), &info, &image, check);
        break;
    }
    case Reader::kPng: {
        PngInfo info;
        ok = ReadPng(path.c_str(), &info, &image, check);
        break;
    }
    }
    *held = image.samples != nullptr || image.samples16 != nullptr;
    ReleaseImage(&image);
    return ok;
}

}  // namespace

// Every reader asks the check once, with the image's extent, before it
// allocates the samples; a refusal ends the read with no message of the
// reader's own and no samples. A file too short for its samples is refused
// before the check is asked.
TEST_F(LargeImagesTest, EveryReaderAsksTheSizeCheckBeforeItAllocates)
{
    const TestImage bytes = RandomImage(5, 1, 4, 256, 1);
    const TestImage16 wide = RandomImage16(4, 3, 2, 1001, 2);
    const TestImage16 rows = RandomImage16(4, 1, 6, 1001, 2);
    const TestImage16 flat16 = RandomImage16(6, 1, 3, 65536, 3);
    std::string samples16;
    for (uint16_t v : wide.px) samples16.append(reinterpret_cast<const char*>(&v), 2);
    struct Case {
        const char* what;
        Reader reader;
        std::string bytes;
        ImageExtent extent;  // calls 0: width 0
    };
    const Case cases[] = {
        {"P5 bytes", Reader::kPgm, PgmBytes(bytes), {5, 1, 4, 1, 256}},
        {"P2 bytes", Reader::kPgm, P2Bytes(bytes), {5, 1, 4, 1, 256}},
        {"P5 maxval 1000", Reader::kPgm, PgmBytes(rows, 1000), {4, 1, 6, 2, 1001}},
        {"P5 raster short", Reader::kPgm, PgmBytes(bytes).substr(0, 20), {}},
        {"AVS bytes", Reader::kAvs, AvsFile(AvsLines(3, 4, 3, 2, "byte"), std::string(24, '\x05')),
         {4, 3, 2, 1, 256}},
        {"AVS shorts", Reader::kAvs, AvsFile(AvsLines(3, 4, 3, 2, "short"), samples16), {4, 3, 2, 2, 65536}},
        {"AVS data short", Reader::kAvs, AvsFile(AvsLines(3, 4, 3, 2, "short"), samples16.substr(1)), {}},
        {"TIFF 16-bit pages", Reader::kTiff, TiffBytes(wide, 16, 1), {4, 3, 2, 2, 65536}},
        {"PNG 16-bit", Reader::kPng, PngBytes(flat16, 16), {6, 3, 1, 2, 65536}},
    };
    for (const Case& c : cases) {
        for (bool admit : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (admit ? ", admitted" : ", refused"));
            const std::string path = dir + "/input";
            WriteFile(path, c.bytes);
            Recorder recorder;
            recorder.admit = admit;
            bool held = false;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const bool ok = ReadWith(c.reader, path, SizeCheck{Record, &recorder}, &held);
            const std::string out = testing::internal::GetCapturedStdout();
            const std::string err = testing::internal::GetCapturedStderr();
            if (c.extent.width == 0) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(recorder.calls, 0) << "a short file is refused before the check";
                continue;
            }
            ASSERT_EQ(recorder.calls, 1);
            EXPECT_EQ(recorder.seen.width, c.extent.width);
            EXPECT_EQ(recorder.seen.height, c.extent.height);
            EXPECT_EQ(recorder.seen.depth, c.extent.depth);
            EXPECT_EQ(recorder.seen.sample_bytes, c.extent.sample_bytes);
            EXPECT_EQ(recorder.seen.levels, c.extent.levels);
            EXPECT_EQ(ok, admit);
            EXPECT_EQ(held, admit);
            if (!admit) {
                EXPECT_EQ(err, "") << "the check's refusal is the only message";
                EXPECT_EQ(out, "") << "the check's refusal is the only message";
            }
        }
    }
}

namespace {

// A little-endian BigTIFF file of one uncompressed strip of w x h grey
// samples of bits bits, the samples left as a hole of the file (read as
// zeros).
void WriteSparseBigTiff(const std::string& path, uint32_t w, uint32_t h, uint16_t bits)
{
    std::string f = std::string("II", 2);
    const auto put = [&](uint64_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) f += static_cast<char>((v >> (8 * k)) & 0xFF);
    };
    put(43, 2), put(8, 2), put(0, 2), put(16, 8);  // BigTIFF, 8-byte offsets, first directory at 16
    const uint64_t entries = 8;
    const uint64_t data_at = 16 + 8 + entries * 20 + 8;
    put(entries, 8);
    const auto entry = [&](uint16_t tag, uint16_t type, uint64_t value) {
        put(tag, 2), put(type, 2), put(1, 8), put(value, 8);
    };
    const uint64_t strip = uint64_t{w} * h * (bits / 8);
    entry(256, 4, w);          // width
    entry(257, 4, h);          // length
    entry(258, 3, bits);       // bits per sample
    entry(259, 3, 1);          // no compression
    entry(262, 3, 1);          // min-is-black
    entry(273, 16, data_at);   // strip offset
    entry(278, 4, h);          // rows per strip
    entry(279, 16, strip);     // strip bytes
    put(0, 8);                 // no next directory
    WriteFile(path, f);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(data_at + strip)), 0);
}

// A file of the header and size bytes in all, the rest a hole.
void WriteSparse(const std::string& path, const std::string& header, uint64_t size)
{
    WriteFile(path, header);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// The need in GB that a refusal names, or -1.
double NeedOf(const std::string& err)
{
    const size_t at = err.find("needs ");
    return at == std::string::npos ? -1 : std::atof(err.c_str() + at + 6);
}

// RLIMIT_AS of the refused runs: of the images past 2^31 pixels, and of
// those of 2^26 pixels, which need 1.4 GB in compact records.
constexpr rlim_t kAddressLimit = 4000000000;
constexpr rlim_t kSmallAddressLimit = 1000000000;

}  // namespace

// Inputs past 2^31 pixels, as sparse files of their whole size: the P5, AVS
// and BigTIFF readers take them, and the run is refused before anything is
// allocated, where it cannot fit, with what it needs (the bytes a pixel of
// its level type and record, MaxNode past 2^31 pixels) and what the process
// may use. Under a lowered RLIMIT_AS, which the sanitizers' shadow memory
// does not allow.
TEST_F(LargeImagesTest, RunsPast2To31PixelsAreRefusedWithWhatTheyNeed)
{
    if (SanitizedBuild()) GTEST_SKIP() << "RLIMIT_AS leaves no room for the sanitizers' shadow memory";
    const bool compact = !WideIndexForced();
    struct Case {
        const char* what;
        std::string file;
        std::string header;   // empty: a BigTIFF file of 16-bit samples
        ImageExtent extent;   // the file holds the header and the samples of the extent
        ImageFormat format;
        std::vector<std::string> options;
        uint64_t per_pixel;   // bytes a pixel of the run (README.md)
        bool wide_tool;       // run areaopen_wide
        rlim_t address_limit; // RLIMIT_AS of the run
    };
    const std::string p5 = "P5\n65536 32769\n255\n", p5_16 = "P5\n65536 32769\n65535\n";
    const std::string below = "P5\n46340 46340\n255\n";
    const std::string field = AvsFile(AvsLines(3, 2048, 1024, 1025, "byte"), "");
    const std::string field16 = AvsFile(AvsLines(3, 2048, 1024, 1025, "short"), "");
    const std::string small = "P5\n8192 8192\n255\n";
    const Case cases[] = {
        {"P5 bytes", "a.pgm", p5, {65536, 1, 32769, 1, 256}, ImageFormat::kPgm, {}, 36, false, kAddressLimit},
        {"P5 16-bit", "b.pgm", p5_16, {65536, 1, 32769, 2, 65536}, ImageFormat::kPgm, {}, 38, false, kAddressLimit},
        {"P5 bytes below 2^31", "c.pgm", below, {46340, 1, 46340, 1, 256}, ImageFormat::kPgm, {},
         compact ? 20u : 36u, false, kAddressLimit},
        {"AVS bytes", "d.fld", field, {2048, 1024, 1025, 1, 256}, ImageFormat::kAvs, {}, 36, false, kAddressLimit},
        {"AVS shorts as bytes", "e.fld", field16, {2048, 1024, 1025, 2, 65536}, ImageFormat::kAvs, {}, 36 + 1, false,
         kAddressLimit},
        {"AVS shorts at full range", "f.fld", field16, {2048, 1024, 1025, 2, 65536}, ImageFormat::kAvs,
         {"--full-range"}, 38, false, kAddressLimit},
        {"BigTIFF 16-bit", "g.tif", "", {65536, 32769, 1, 2, 65536}, ImageFormat::kTiff, {}, 38, false, kAddressLimit},
        {"areaopen_wide on 2^26 pixels", "h.pgm", small, {8192, 1, 8192, 1, 256}, ImageFormat::kPgm, {}, 36, true,
         kSmallAddressLimit},
        {"areaopen on 2^26 pixels", "h.pgm", small, {8192, 1, 8192, 1, 256}, ImageFormat::kPgm, {},
         compact ? 20u : 36u, false, kSmallAddressLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t limit = std::min<uint64_t>(ProcessMemoryLimit(), c.address_limit);
        const std::string input = dir + "/" + c.file;
        const uint64_t pixels = c.extent.width * c.extent.height * c.extent.depth;
        if (c.header.empty())
            WriteSparseBigTiff(input, static_cast<uint32_t>(c.extent.width), static_cast<uint32_t>(c.extent.height),
                               static_cast<uint16_t>(8 * c.extent.sample_bytes));
        else
            WriteSparse(input, c.header, c.header.size() + pixels * c.extent.sample_bytes);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"4", input, "100", dir + "/out"});
        RunOptions options;
        options.max_address_bytes = c.address_limit;
        options.wide = c.wide_tool;
        const ToolResult r = RunTool(args, options);
        ASSERT_FALSE(r.setup_failed);
        EXPECT_EQ(r.status, 255);
        const uint64_t need = ToolRunBytes(c.extent, c.format, !c.options.empty(), 4);
        if (!c.wide_tool) {
            EXPECT_EQ(r.err, MemoryRefusal(input, need, limit));
        }
        // The figure, from the table alone: the pixels' bytes, and less than
        // half a GB for the four workers (a 16-bit flood's stack is 72 MB)
        // and the program.
        const double named = NeedOf(r.err);
        EXPECT_GE(named, static_cast<double>(pixels * c.per_pixel) / 1e9) << r.err;
        EXPECT_LE(named, static_cast<double>(pixels * c.per_pixel) / 1e9 + 0.5) << r.err;
        EXPECT_NE(r.err.find("; this process may use " + std::to_string(limit / 1000000000) + "."), std::string::npos)
            << r.err;
        EXPECT_LT(r.max_rss_kb, 64 * 1024) << "refused before anything is allocated";
        EXPECT_NE(access((dir + "/out").c_str(), F_OK), 0) << "no output";
        std::remove(input.c_str());
    }
}

// An image of 32- or 64-bit samples past 2^31 - 1 pixels is refused before
// its samples are allocated, whatever the memory: its run would need node
// indices past 32 bits.
TEST_F(LargeImagesTest, ValueImagesPast2To31PixelsAreRefused)
{
    struct Case {
        const char* file;
        const char* type;
        int bytes;
    };
    for (const Case c : {Case{"f.fld", "float", 4}, Case{"d.fld", "double", 8}, Case{"i.fld", "integer", 4}}) {
        SCOPED_TRACE(c.type);
        const std::string input = dir + "/" + c.file;
        const std::string header = AvsFile(AvsLines(3, 65536, 32768, 1, c.type), "");
        const uint64_t pixels = uint64_t{65536} * 32768;
        WriteSparse(input, header, header.size() + pixels * static_cast<uint64_t>(c.bytes));
        const ToolResult r = RunTool({"4", input, "100", dir + "/out.fld"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Error: '" + input + "' has 2147483648 pixels; images of 32- and 64-bit samples are "
                         "filtered up to 2147483647 pixels\n");
        if (!SanitizedBuild()) {
            EXPECT_LT(r.max_rss_kb, 64 * 1024) << "refused before anything is allocated";
        }
        EXPECT_NE(access((dir + "/out.fld").c_str(), F_OK), 0) << "no output";
        std::remove(input.c_str());
    }
}

namespace {

// The output levels of the tool's PGM output file at path.
std::vector<uint16_t> PgmLevels(const std::string& path)
{
    std::vector<GreyImage> images;
    if (!ParsePgm(ReadFile(path), &images) || images.size() != 1) return {};
    return images[0].px;
}

}  // namespace

// areaopen_wide holds MaxNode records and 64-bit queue slots on every image:
// its outputs are those of areaopen, and the reference's, byte for byte.
TEST_F(LargeImagesTest, WideToolGivesTheCompactToolsOutputs)
{
    struct Case {
        const char* what;
        TestImage16 img;
        bool bytes;
        std::vector<int> connectivities;
    };
    const TestImage16 blobs = [] {
        const TestImage b = BlobImage(31, 1, 27, 3);
        return TestImage16{b.w, b.h, b.d, std::vector<uint16_t>(b.px.begin(), b.px.end()), 256};
    }();
    const Case cases[] = {
        {"blobs, PGM bytes", blobs, true, {4, 8}},
        {"16-bit blobs, PGM", BlobImage16(26, 1, 22, 12), false, {4, 8}},
        {"random volume, AVS bytes", [] {
             const TestImage v = RandomImage(7, 6, 11, 5, 7);
             return TestImage16{v.w, v.h, v.d, std::vector<uint16_t>(v.px.begin(), v.px.end()), 256};
         }(),
         true, {6, 26}},
    };
    for (const Case& c : cases) {
        const bool field = c.img.h > 1;
        const std::string input = dir + (field ? "/in.fld" : "/in.pgm");
        if (field) {
            WriteFile(input, AvsFile(AvsLines(3, static_cast<int>(c.img.w), static_cast<int>(c.img.h),
                                              static_cast<int>(c.img.d), "byte"),
                                     std::string(c.img.px.begin(), c.img.px.end())));  // levels below 256
        } else if (c.bytes) {
            WriteFile(input, PgmBytes(TestImage{c.img.w, c.img.h, c.img.d,
                                                std::vector<uint8_t>(c.img.px.begin(), c.img.px.end())}));
        } else {
            WriteFile(input, PgmBytes(c.img, 65535));
        }
        for (int conn : c.connectivities)
            for (double lam : {3.0, 40.0}) {
                std::vector<uint16_t> expected;
                if (c.bytes) {
                    const std::vector<uint8_t> e = ReferenceAreaOpening(
                        TestImage{c.img.w, c.img.h, c.img.d, std::vector<uint8_t>(c.img.px.begin(), c.img.px.end())},
                        lam, conn);
                    expected.assign(e.begin(), e.end());
                } else {
                    expected = ReferenceAreaOpening(c.img, lam, conn);
                }
                for (int threads : {1, 2, 7}) {
                    SCOPED_TRACE(std::string(c.what) + ", connectivity " + std::to_string(conn) + ", lambda " +
                                 std::to_string(lam) + ", " + std::to_string(threads) + " threads");
                    std::string outputs[2];
                    for (int wide = 0; wide < 2; ++wide) {
                        const std::string output = dir + (field ? "/out.fld" : "/out.pgm");
                        RunOptions options;
                        options.wide = wide == 1;
                        const ToolResult r = RunTool({"--connectivity", std::to_string(conn), std::to_string(threads),
                                                      input, std::to_string(lam), output},
                                                     options);
                        ASSERT_EQ(r.status, 0) << r.err;
                        outputs[wide] = ReadFile(output);
                        if (!field) {
                            ASSERT_EQ(PgmLevels(output), expected);
                        } else {
                            const std::string tail = outputs[wide].substr(outputs[wide].size() - expected.size());
                            std::vector<uint16_t> samples;
                            for (char v : tail) samples.push_back(static_cast<unsigned char>(v));
                            ASSERT_EQ(samples, expected);
                        }
                    }
                    ASSERT_EQ(outputs[0], outputs[1]) << "areaopen and areaopen_wide differ";
                }
            }
    }
}
