// Headers that declare impossible sizes must be refused at once, from the
// header alone, with a clear message and without the memory they ask for:
// sizes beyond what the readers take, files too short for the samples, and
// runs that need more memory than the process may use. The largest sizes
// that are accepted must not cost their memory either when the samples then
// turn out to be missing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/run_memory.h"
#include "tests/hardening/hardening_test.h"

namespace {

// Peak resident memory allowed for a refused run: a few times what the tool
// needs at all, far below the gigabytes the headers ask for.
constexpr long kSmallRunKb = 64 * 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

struct SizeCase {
    const char* name;
    std::string file;     // input file name: .pgm or .fld
    std::string bytes;
    std::string out;      // all of standard output ("%s" stands for the input path)
    std::string err;      // all of standard error (likewise)
    // Bytes the tool may reserve before it finds the samples missing. The
    // address sanitizer writes one shadow byte per eight of them when they
    // are released, so a sanitized run may touch that much.
    uint64_t reserved = 0;
    // A plain raster's samples are read after the run's memory is checked:
    // where the run of this extent (one thread) needs more than the process
    // may use, the memory check's refusal comes instead of err.
    ImageExtent checked = {};
};


std::string WithPath(std::string text, const std::string& path)
{
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, path);
    return text;
}

// The run's standard error for the case: the memory check's refusal where
// the run cannot fit, else the case's own.
std::string ExpectedErr(const SizeCase& c, const std::string& path)
{
    if (c.checked.width == 0) return WithPath(c.err, path);
    const uint64_t need = ToolRunBytes(c.checked, ImageFormat::kPgm, false, 1);
    const uint64_t limit = ProcessMemoryLimit();
    return need > limit ? MemoryRefusal(path, need, limit) : WithPath(c.err, path);
}

std::string PgmSizeRefused()
{
    return "Error: Unsupported image size in %s: the pixel count must be 1 to " + std::to_string(MAX_PIXELS) + " !";
}

std::string PgmTruncated(uint64_t bytes)
{
    return "Error: Truncated raster in %s: 16 of " + std::to_string(bytes) + " bytes !";
}

std::string AvsSizeRefused(const std::string& dims)
{
    return "read AVS: Unsupported dimensions " + dims + " (each at least 1, at most " + std::to_string(MAX_PIXELS) +
           " samples)\n";
}

std::string AvsShort(const std::string& dims)
{
    return "read AVS: The data section is shorter than " + dims + " samples\n";
}

std::string Field(int ndim, const std::string& d1, const std::string& d2, const std::string& d3,
                  const std::string& type = "byte")
{
    return AvsFile({"ndim = " + std::to_string(ndim), "dim1 = " + d1, "dim2 = " + d2, "dim3 = " + d3,
                    "data = " + type, "field = uniform"},
                   std::string(16, '\x07'));
}

TEST_F(HardeningTest, HostileSizesAreRefusedFromTheHeader)
{
    const std::string raster(16, '\x07');
    const std::vector<SizeCase> cases = {
        {"PGM 100000 x 100000, raster missing", "a.pgm", "P5\n100000 100000\n255\n" + raster, "",
         PgmTruncated(10000000000)},
        {"PGM 2^31 pixels, raster missing", "b.pgm", "P5\n65536 32768\n255\n" + raster, "", PgmTruncated(2147483648)},
        {"PGM 46341 x 46341, raster missing", "c.pgm", "P5\n46341 46341\n255\n" + raster, "",
         PgmTruncated(2147488281)},
        {"PGM 2^40 pixels", "k.pgm", "P5\n1048576 1048576\n255\n" + raster, "", PgmSizeRefused()},
        {"PGM width 0", "d.pgm", "P5\n0 5\n255\n" + raster, "", PgmSizeRefused()},
        {"PGM no rows", "e.pgm", "P5\n5 0\n255\n", "", PgmSizeRefused()},
        {"PGM width of 20 digits", "f.pgm", "P5\n99999999999999999999 1\n255\n" + raster, "", PgmSizeRefused()},
        {"PGM rows of 20 digits", "g.pgm", "P2\n1 99999999999999999999\n255\n1 2 3\n", "", PgmSizeRefused()},
        {"PGM plain 100000 x 100000", "h.pgm", "P2\n100000 100000\n255\n1 2 3\n", "",
         "Error: Bad or missing sample 4 of 10000000000 in %s !", 10000000000, {100000, 1, 100000, 1, 256}},
        {"PGM largest size, raster missing", "i.pgm", "P5\n2147483647 1\n255\n" + raster, "",
         PgmTruncated(2147483647), 2147483647},
        {"PGM plain 2^31 - 1 pixels, samples missing", "j.pgm", "P2\n1 2147483647\n255\n9\n", "",
         "Error: Bad or missing sample 2 of 2147483647 in %s !", 2147483647, {1, 1, 2147483647, 1, 256}},
        {"AVS 2^31 samples, data missing", "a.fld", Field(3, "65536", "32768", "1"), AvsShort("65536 x 32768 x 1"), ""},
        {"AVS 100000 cubed", "b.fld", Field(3, "100000", "100000", "100000"),
         AvsSizeRefused("100000 x 100000 x 100000"), ""},
        {"AVS 2^40 samples", "l.fld", Field(3, "1048576", "1024", "1024"), AvsSizeRefused("1048576 x 1024 x 1024"),
         ""},
        {"AVS 1290 x 1290 x 1291, data missing", "c.fld", Field(3, "1290", "1290", "1291"),
         AvsShort("1290 x 1290 x 1291"), ""},
        {"AVS dim1 of 11 digits", "d.fld", Field(2, "99999999999", "2", "7"), AvsShort("2147483647 x 2 x 1"), ""},
        {"AVS dim1 0", "e.fld", Field(3, "0", "4", "4"), AvsSizeRefused("0 x 4 x 4"), ""},
        {"AVS dim2 negative", "f.fld", Field(3, "4", "-3", "4"), AvsSizeRefused("4 x -3 x 4"), ""},
        {"AVS dim3 negative", "g.fld", Field(3, "4", "4", "-1"), AvsSizeRefused("4 x 4 x -1"), ""},
        {"AVS dim1 most negative", "h.fld", Field(3, "-2147483648", "-1", "1"),
         AvsSizeRefused("-2147483648 x -1 x 1"), ""},
        {"AVS volume product beyond 64 bits", "k.fld", Field(3, "2147483647", "4", "2147483647"),
         AvsSizeRefused("2147483647 x 4 x 2147483647"), ""},
        {"AVS dim3 0", "i.fld", Field(3, "4", "4", "0"), "read AVS: DataType: Bytes\n",
         "Error: the image '%s' has no pixels\n"},
        {"AVS largest size, samples missing", "j.fld", Field(3, "2147483647", "1", "1", "short"),
         AvsShort("2147483647 x 1 x 1"), "", 2 * 2147483647ull},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = Path(c.file);
        WriteFile(input, c.bytes);
        const ToolResult r = RunTool({"1", input, "10", Path("result")});
        EXPECT_FALSE(r.hung);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, WithPath(c.out, input));
        EXPECT_EQ(r.err, ExpectedErr(c, input));
        const long shadow_kb = kAddressSanitizer ? static_cast<long>(c.reserved / 8 / 1024) : 0;
        EXPECT_LT(r.max_rss_kb, kSmallRunKb + shadow_kb);
        EXPECT_EQ(ListDir(dir), std::vector<std::string>{c.file});
        RemoveDir(input);
    }
}

}  // namespace
