// Raw image files plane by plane: which files the probes take for raw
// reading (the others go to the tool's readers, which report why), reads of
// planes at their offsets (past 2^31 pixels on a sparse file; in the strips
// of uncompressed TIFF files), and the output written by planes into a
// temporary file that only a complete write renames over the output path,
// and that a file-size limit fails like any other write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "io/avs_io.h"
#include "io/plane_io.h"
#include "io/tiff_io.h"
#include "tests/harness.h"
#include "tests/support/image_values.h"
#include "tests/support/input_files.h"
#include "tests/support/value_images.h"

namespace {

TEST(PlaneIo, PgmProbeTakesOnlyCompleteRawFilesWithTheReadersHeader)
{
    const TempDir dir;
    struct Case {
        const char* what;
        std::string bytes;
        bool raw;
        int64_t offset;
    };
    const std::string six(6, '\7');
    const Case cases[] = {
        {"plain header", "P5\n3 2\n255\n" + six, true, 11},
        {"comments and spaces", "P5 # made by hand\n 3\t2 # rows\n255 " + six, true, 34},
        {"trailing bytes are ignored", "P5\n3 2\n255\n" + six + "xyz", true, 11},
        {"one byte short", "P5\n3 2\n255\n" + six.substr(1), false, 0},
        {"maxval 65535, two bytes a sample", "P5\n3 2\n65535\n" + six + six, true, 13},
        {"maxval 300, one sample short", "P5\n3 2\n300\n" + six + six.substr(1), false, 0},
        {"maxval 0", "P5\n3 2\n0\n" + six, false, 0},
        {"maxval 65536", "P5\n3 2\n65536\n" + six + six, false, 0},
        {"no whitespace after the magic", "P5#\n3 2\n255\n" + six, false, 0},
        {"no whitespace after maxval", "P5\n3 2\n255" + six, false, 0},
        {"ascii image", "P2\n3 2\n255\n1 2 3 4 5 6\n", false, 0},
        {"width 0", "P5\n0 2\n255\n" + six, false, 0},
    };
    for (const Case& c : cases) {
        WriteFile(dir / "in.pgm", c.bytes);
        RawLayout layout = {};
        EXPECT_EQ(ProbeRawPgm((dir / "in.pgm").c_str(), &layout), c.raw) << c.what;
        if (!c.raw) continue;
        EXPECT_EQ(layout.data_offset, c.offset) << c.what;
        EXPECT_EQ(layout.width, 3u) << c.what;
        EXPECT_EQ(layout.height, 1u) << c.what;
        EXPECT_EQ(layout.depth, 2u) << c.what;
    }
    RawLayout layout = {};
    EXPECT_FALSE(ProbeRawPgm((dir / "missing.pgm").c_str(), &layout));
}

TEST(PlaneIo, PlanesPast2To31PixelsAreReadAtTheirOffset)
{
    // 65536 x 40000 pixels (2.6 G) in a sparse file: only the last rows hold
    // data.
    const TempDir dir;
    const std::string path = dir / "huge.pgm";
    const std::string header = "P5\n65536 40000\n255\n";
    const uint64_t width = 65536, rows = 40000;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    std::vector<uint8_t> tail(2 * width);
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(i * 7 + 3);
    const off_t at = static_cast<off_t>(header.size() + (rows - 2) * width);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
    ASSERT_EQ(close(fd), 0);

    RawLayout layout = {};
    ASSERT_TRUE(ProbeRawPgm(path.c_str(), &layout));
    EXPECT_EQ(layout.depth, rows);
    std::vector<uint8_t> got(2 * width);
    ASSERT_TRUE(ReadPlanes(path.c_str(), layout, rows - 2, rows, got.data()));
    EXPECT_EQ(got, tail);
    EXPECT_FALSE(ReadPlanes(path.c_str(), layout, rows - 1, rows + 1, got.data())) << "past the end";
}

std::string AvsField(const std::string& type, const std::string& data, int ndim = 3)
{
    return AvsFile(AvsLines(ndim, 3, 2, ndim == 3 ? 2 : 1, type), data);
}

TEST(PlaneIo, AvsProbeAndSixteenBitPlanes)
{
    const TempDir dir;
    std::vector<uint16_t> samples(12);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i * 300 + 1);
    std::string data(24, '\0');
    std::memcpy(data.data(), samples.data(), 24);
    WriteFile(dir / "s.fld", AvsField("short", data));
    AvsHeader header = {};
    RawLayout layout = {};
    testing::internal::CaptureStdout();
    ASSERT_EQ(ProbeRawAvs((dir / "s.fld").c_str(), &header, &layout), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "read AVS: DataType: Shorts\n");
    EXPECT_EQ(layout.sample_bytes, 2);
    std::vector<uint8_t> grey(6);
    ASSERT_TRUE(ReadPlanes((dir / "s.fld").c_str(), layout, 1, 2, grey.data()));
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(grey[i], samples[6 + i] & 0xFF) << i;
    // At full range a signed sample's level is its value plus 32768.
    std::vector<uint16_t> levels(6);
    ASSERT_TRUE(ReadPlanes16((dir / "s.fld").c_str(), layout, 1, 2, 0x8000, levels.data()));
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(levels[i], samples[6 + i] ^ 0x8000) << i;

    struct Case {
        const char* what;
        std::string bytes;
        int expected;
    };
    const Case cases[] = {
        {"2-D byte field", AvsField("byte", "123456", 2), 1},
        {"short data section", AvsField("byte", "12345678901"), 0},
        {"float samples", AvsField("float", std::string(48, '\0')), 1},
        {"double samples cut short", AvsField("double", std::string(95, '\0')), 0},
        {"refused header", "# AVS field file\nndim = 3\ndim1 = 3\ndim2 = 2\ndim3 = 2\ndata = byte\nfield = "
                           "irregular\n\f\f123456789012",
         -1},
    };
    for (const Case& c : cases) {
        WriteFile(dir / "c.fld", c.bytes);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ProbeRawAvs((dir / "c.fld").c_str(), &header, &layout), c.expected) << c.what;
        const std::string printed = testing::internal::GetCapturedStdout();
        // Only a refused header speaks, and only a raw field says its type.
        EXPECT_EQ(printed.empty(), c.expected == 0) << c.what << ": " << printed;
    }
    EXPECT_EQ(ProbeRawAvs((dir / "missing.fld").c_str(), &header, &layout), 0);

    // Doubles: the samples of a plane as they lie in the file.
    std::vector<double> values(12);
    for (size_t i = 0; i < values.size(); ++i) values[i] = -1.5 * static_cast<double>(i) + 0.25;
    std::string doubles(96, '\0');
    std::memcpy(doubles.data(), values.data(), doubles.size());
    WriteFile(dir / "d.fld", AvsField("double", doubles));
    testing::internal::CaptureStdout();
    ASSERT_EQ(ProbeRawAvs((dir / "d.fld").c_str(), &header, &layout), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "read AVS: DataType: Doubles\n");
    EXPECT_EQ(layout.sample_bytes, 8);
    std::vector<double> plane(6);
    ASSERT_TRUE(ReadPlaneSamples((dir / "d.fld").c_str(), layout, 1, 2, plane.data()));
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(plane[i], values[6 + i]) << i;
    EXPECT_FALSE(ReadPlaneSamples((dir / "missing.fld").c_str(), layout, 0, 1, plane.data()));
}

TEST(PlaneIo, OutputWrittenByPlanesAppearsOnlyWhenComplete)
{
    const TempDir dir;
    const std::string path = dir / "out.pgm";
    const std::vector<uint8_t> image = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const bool complete : {false, true}) {
        std::string temp;
        RawLayout layout = {};
        const int fd = CreatePgmPlanesOutput(path.c_str(), 3, 3, 255, &temp, &layout);
        ASSERT_GE(fd, 0);
        struct stat st;
        EXPECT_NE(stat(path.c_str(), &st), 0) << "visible before it is finished";
        // Planes written out of order, as ranks finish.
        ASSERT_TRUE(WritePlanes(fd, layout, 2, 3, image.data() + 6));
        ASSERT_TRUE(WritePlanes(fd, layout, 0, 2, image.data()));
        EXPECT_EQ(FinishPlanesOutput(fd, temp, path.c_str(), PlanesFormat::kPgm, complete), complete);
        EXPECT_NE(stat(temp.c_str(), &st), 0) << "temporary file left behind";
        EXPECT_EQ(stat(path.c_str(), &st) == 0, complete);
    }
    EXPECT_EQ(ReadFile(path), PgmBytes(TestImage{3, 1, 3, image}));

    std::string temp;
    RawLayout layout = {};
    testing::internal::CaptureStderr();
    EXPECT_LT(CreatePgmPlanesOutput((dir / "no/folder/out.pgm").c_str(), 3, 3, 255, &temp, &layout), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Can't write the image"), std::string::npos);
    EXPECT_TRUE(PlanesOutputPossible(path.c_str()));
    EXPECT_TRUE(PlanesOutputPossible((dir / "new.pgm").c_str()));
    EXPECT_FALSE(PlanesOutputPossible("/dev/null"));
    EXPECT_FALSE(PlanesOutputPossible("-")) << "standard output, not a file of that name";
}

// Under a file-size limit with SIGXFSZ at its default action (as a shell
// leaves it), an output too large for the limit is refused and removed, and
// a plane beyond the limit is not written; the signal ends nothing.
TEST(PlaneIo, FileSizeLimitFailsThePlaneWrites)
{
    const TempDir dir;
    WriteFile(dir / "in.fld", AvsField("byte", "123456789012"));
    AvsHeader header = {};
    RawLayout probed = {};
    testing::internal::CaptureStdout();
    ASSERT_EQ(ProbeRawAvs((dir / "in.fld").c_str(), &header, &probed), 1);
    testing::internal::GetCapturedStdout();
    header.dim1 = 100;
    header.dim2 = 100;
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{4096, 4096};
        const int quiet = open("/dev/null", O_WRONLY);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || quiet < 0) _exit(3);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        std::string temp;
        RawLayout layout = {};
        if (CreatePgmPlanesOutput((dir / "out.pgm").c_str(), 100, 100, 255, &temp, &layout) >= 0) _exit(4);
        if (CreateAvsPlanesOutput((dir / "out.fld").c_str(), &header, &temp, &layout) >= 0) _exit(5);
        const int fd = open((dir / "plain").c_str(), O_WRONLY | O_CREAT, 0600);
        const RawLayout far = {16, 1, 2, 8192, 1, 1, 255};
        const std::vector<uint8_t> planes(32, 7);
        const std::vector<uint16_t> levels(32, 7);
        if (fd < 0 || WritePlanes(fd, far, 0, 2, planes.data())) _exit(6);
        if (WritePlanes16(fd, RawLayout{16, 1, 2, 8192, 2, 1, 1000}, 0, 2, 0, levels.data())) _exit(7);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ListDir(dir.path), (std::vector<std::string>{"in.fld", "plain"})) << "a temporary output is left";
}

TEST(PlaneIo, SixteenBitPgmPlanesAreBigEndianBothWays)
{
    // Three rows of two samples at maxval 1000, most significant byte first.
    const TempDir dir;
    const std::vector<uint16_t> image = {1, 258, 999, 1000, 0, 513};
    const std::string pgm = PgmBytes(TestImage16{2, 1, 3, image}, 1000);
    WriteFile(dir / "in.pgm", pgm);
    RawLayout layout = {};
    ASSERT_TRUE(ProbeRawPgm((dir / "in.pgm").c_str(), &layout));
    EXPECT_EQ(layout.sample_bytes, 2);
    EXPECT_EQ(layout.maxval, 1000u);
    std::vector<uint16_t> got(4);
    ASSERT_TRUE(ReadPlanes16((dir / "in.pgm").c_str(), layout, 1, 3, 0, got.data()));
    EXPECT_EQ(got, std::vector<uint16_t>(image.begin() + 2, image.end()));

    // Written by planes, out of order: the header keeps the maxval.
    const std::string path = dir / "out.pgm";
    std::string temp;
    const int fd = CreatePgmPlanesOutput(path.c_str(), 2, 3, 1000, &temp, &layout);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WritePlanes16(fd, layout, 1, 3, 0, image.data() + 2));
    ASSERT_TRUE(WritePlanes16(fd, layout, 0, 1, 0, image.data()));
    ASSERT_TRUE(FinishPlanesOutput(fd, temp, path.c_str(), PlanesFormat::kPgm, true));
    EXPECT_EQ(ReadFile(path), pgm);
}

struct TiffCase {
    const char* name;
    TestImage16 img;  // levels; a single page is w x 1 x rows (samples of 32 and 64 bits: the shape only)
    uint32_t pages;
    uint16_t bits, sample_format, photometric;
    bool big_endian;
    bool big_tiff = false;
    std::string values = {};  // samples of 32 and 64 bits, in the host's order
};

// A case of samples filtered at their value: a stack of img.d pages, or a
// single page of img.d rows for img.h 1.
template <typename V>
TiffCase ValueTiffCase(const char* name, const ValueImage<V>& img, uint16_t photometric, bool big_endian,
                       bool big_tiff = false)
{
    std::string values(img.px.size() * sizeof(V), '\0');
    std::memcpy(values.data(), img.px.data(), values.size());
    const uint16_t format = std::is_floating_point_v<V> ? 3 : std::is_signed_v<V> ? 2 : 1;
    return {name,     TestImage16{img.w, img.h, img.d, {}}, img.h == 1 ? 1 : static_cast<uint32_t>(img.d),
            static_cast<uint16_t>(sizeof(V) * 8), format, photometric, big_endian, big_tiff, values};
}

std::vector<TiffCase> TiffCases()
{
    const float fnan = std::numeric_limits<float>::quiet_NaN(), finf = std::numeric_limits<float>::infinity();
    const double dnan = std::numeric_limits<double>::quiet_NaN();
    return {
        {"8-bit stack", RandomImage16(7, 5, 6, 256, 71), 6, 8, 1, 1, false},
        {"16-bit page, big-endian", RandomImage16(9, 1, 11, 65536, 72), 1, 16, 1, 1, true},
        {"signed 16-bit stack, min-is-white", RandomImage16(6, 4, 5, 65536, 73), 5, 16, 2, 0, false},
        {"signed 16-bit stack, big-endian", RandomImage16(5, 3, 4, 65536, 74), 4, 16, 2, 1, true},
        {"8-bit page of two strips", RandomImage16(2048, 1, 700, 256, 75), 1, 8, 1, 1, false},
        {"BigTIFF 16-bit stack", RandomImage16(6, 5, 4, 65536, 77), 4, 16, 1, 1, false, true},
        {"BigTIFF 8-bit page, big-endian", RandomImage16(7, 1, 9, 256, 78), 1, 8, 1, 1, true, true},
        ValueTiffCase("int32 stack", FewValues<int32_t>(6, 5, 7, 79, {INT32_MIN, -1, 0, 1, INT32_MAX}), 1, false),
        ValueTiffCase("int32 stack, big-endian", NoiseValues<int32_t>(4, 3, 5, 80, {INT32_MIN, INT32_MAX}), 1, true),
        ValueTiffCase("uint32 page, big-endian", NoiseValues<uint32_t>(9, 1, 13, 81, {0, UINT32_MAX}), 1, true),
        ValueTiffCase("uint32 stack, min-is-white", NoiseValues<uint32_t>(5, 4, 6, 82, {0x80000000u}), 0, false),
        // NaN and the infinities pass as they are: the ranking refuses NaN.
        ValueTiffCase("float32 stack, big-endian", NoiseValues<float>(5, 4, 6, 83, {fnan, finf, -finf, -0.0f}), 1,
                      true),
        ValueTiffCase("float32 page of two strips", NoiseValues<float>(1024, 1, 300, 84, {fnan}), 1, false),
        ValueTiffCase("float64 stack", NoiseValues<double>(7, 3, 5, 85, {dnan, -0.0, DBL_MAX, -DBL_MIN}), 1, false),
        ValueTiffCase("BigTIFF float64 stack, big-endian", NoiseValues<double>(4, 3, 4, 86, {dnan, -HUGE_VAL}), 1,
                      true, true),
    };
}

TiffInfo InfoOf(const TiffCase& c)
{
    TiffInfo info;
    info.pages = c.pages;
    info.bits = c.bits;
    info.sample_format = c.sample_format;
    info.photometric = c.photometric;
    info.big_endian = c.big_endian;
    info.big_tiff = c.big_tiff;
    return info;
}

// Every layout that the plane reads take: the probe's info is the reader's,
// three ranks' planes read apart are the reader's samples (levels, or
// samples of 32 and 64 bits in the host's order), and the planes written
// out of order into the output made by planes give the writer's file.
TEST(PlaneIo, UncompressedTiffPlanesAreTheReadersAndTheWritersOwn)
{
    for (const TiffCase& c : TiffCases()) {
        const TempDir dir;
        const std::string path = dir / "in.tif";
        const bool wide = c.bits == 16;
        const bool valued = c.bits >= 32;
        const uint64_t bytes = valued ? c.bits / 8 : wide ? 2 : 1;
        HeldImage held(c.img.px, c.img.w, c.img.h, c.img.d, wide, wide ? 65536 : 256);
        std::string values = c.values;
        if (valued) {
            held.image.samples = nullptr;
            held.image.kind = TiffValueKind(c.bits, c.sample_format);
            held.image.samples_any = values.data();
        }
        ASSERT_TRUE(WriteTiff(path.c_str(), InfoOf(c), held.image)) << c.name;
        TiffInfo read_info;
        Image read;
        ASSERT_TRUE(ReadTiff(path.c_str(), &read_info, &read)) << c.name;
        if (valued) {
            ASSERT_EQ(read.kind, held.image.kind) << c.name;
            ASSERT_EQ(std::memcmp(read.samples_any, values.data(), values.size()), 0) << c.name;
        }

        RawLayout layout = {};
        TiffInfo info;
        ASSERT_EQ(ProbeRawTiff(path.c_str(), &layout, &info), 1) << c.name;
        EXPECT_EQ(info.pages, read_info.pages) << c.name;
        EXPECT_EQ(info.bits, read_info.bits) << c.name;
        EXPECT_EQ(info.sample_format, read_info.sample_format) << c.name;
        EXPECT_EQ(info.photometric, read_info.photometric) << c.name;
        EXPECT_EQ(info.compression, read_info.compression) << c.name;
        EXPECT_EQ(info.big_endian, read_info.big_endian) << c.name;
        EXPECT_EQ(info.big_tiff, read_info.big_tiff) << c.name;
        EXPECT_EQ(read_info.big_tiff, c.big_tiff) << c.name;
        EXPECT_EQ(read_info.big_endian, c.big_endian) << c.name;
        EXPECT_EQ(layout.width, read.width) << c.name;
        // A single page's planes are its rows, as the tool holds a 2-D image.
        EXPECT_EQ(layout.height, c.pages == 1 ? 1 : read.height) << c.name;
        EXPECT_EQ(layout.depth, c.pages == 1 ? read.height : read.depth) << c.name;
        EXPECT_EQ(layout.tiff_pages, c.pages) << c.name;
        EXPECT_EQ(static_cast<uint64_t>(layout.sample_bytes), bytes) << c.name;

        // Three ranks' planes, read apart, give the reader's samples; each
        // read takes only the samples of its width.
        const uint64_t planes = layout.depth, plane = layout.width * layout.height;
        const uint16_t flip = c.sample_format == 2 && wide ? 0x8000 : 0;
        const uint64_t cuts[] = {0, planes / 3, (2 * planes) / 3, planes};
        std::vector<unsigned char> got(plane * planes * bytes);
        for (int k = 0; k < 3; ++k) {
            unsigned char* const at = got.data() + cuts[k] * plane * bytes;
            if (valued)
                ASSERT_TRUE(ReadPlaneSamples(path.c_str(), layout, cuts[k], cuts[k + 1], at)) << c.name;
            else if (wide)
                ASSERT_TRUE(ReadPlanes16(path.c_str(), layout, cuts[k], cuts[k + 1], flip,
                                         reinterpret_cast<uint16_t*>(at)))
                    << c.name;
            else
                ASSERT_TRUE(ReadPlanes(path.c_str(), layout, cuts[k], cuts[k + 1], at)) << c.name;
        }
        const void* const samples = valued ? read.samples_any
                                    : wide ? static_cast<const void*>(read.samples16)
                                           : static_cast<const void*>(read.samples);
        EXPECT_EQ(std::memcmp(got.data(), samples, got.size()), 0) << c.name;
        EXPECT_EQ(ReadPlanes(path.c_str(), layout, 0, 1, got.data()), bytes == 1) << c.name;
        EXPECT_EQ(ReadPlanes16(path.c_str(), layout, 0, 1, 0, reinterpret_cast<uint16_t*>(got.data())), bytes == 2)
            << c.name;
        EXPECT_EQ(ReadPlaneSamples(path.c_str(), layout, 0, 1, got.data()), valued) << c.name;

        // Written by planes, out of order, the output is the writer's file.
        const std::string out = dir / "out.tif";
        const std::string ref = dir / "ref.tif";
        ASSERT_TRUE(WriteTiff(ref.c_str(), info, read)) << c.name;
        std::string temp;
        RawLayout out_layout = {};
        const int fd = CreateTiffPlanesOutput(out.c_str(), info, read.width, read.height, read.depth, &temp, &out_layout);
        ASSERT_GE(fd, 0) << c.name;
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0) << c.name << ": visible before it is finished";
        const unsigned char* const from = static_cast<const unsigned char*>(samples);
        for (int k : {2, 0, 1}) {
            const unsigned char* const at = from + cuts[k] * plane * bytes;
            if (valued)
                ASSERT_TRUE(WriteTiffPlaneSamples(fd, temp.c_str(), out_layout, cuts[k], cuts[k + 1], at)) << c.name;
            else if (wide)
                ASSERT_TRUE(WriteTiffPlanes16(fd, temp.c_str(), out_layout, cuts[k], cuts[k + 1], flip,
                                              reinterpret_cast<const uint16_t*>(at)))
                    << c.name;
            else
                ASSERT_TRUE(WriteTiffPlanes(fd, temp.c_str(), out_layout, cuts[k], cuts[k + 1], at)) << c.name;
        }
        ASSERT_TRUE(FinishPlanesOutput(fd, temp, out.c_str(), PlanesFormat::kTiff, true)) << c.name;
        EXPECT_TRUE(ReadFile(out) == ReadFile(ref)) << c.name;
        EXPECT_EQ(ListDir(dir.path), (std::vector<std::string>{"in.tif", "out.tif", "ref.tif"})) << c.name;
        ReleaseImage(&read);
    }
}

// A little-endian classic TIFF file whose first page's entry of tag has
// its first value (a long, or the first of an array of longs) changed by
// change(value, file size); short values are changed in the entry.
template <typename Change>
std::string WithFirstValue(std::string tiff, uint16_t tag, Change change)
{
    const auto u16 = [&tiff](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(tiff[at])) |
                                                 static_cast<uint32_t>(static_cast<uint8_t>(tiff[at + 1])) << 8; };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    const uint32_t ifd = u32(4);
    const uint32_t entries = u16(ifd);
    for (uint32_t k = 0; k < entries; ++k) {
        const size_t entry = ifd + 2 + 12 * k;
        if (u16(entry) != tag) continue;
        const bool shorts = u16(entry + 2) == 3;
        // One value in the entry itself, or the first of an array.
        const size_t at = u32(entry + 4) == 1 || shorts ? entry + 8 : u32(entry + 8);
        const uint32_t value = change(shorts ? u16(at) : u32(at), static_cast<uint32_t>(tiff.size()));
        for (int b = 0; b < (shorts ? 2 : 4); ++b) tiff[at + b] = static_cast<char>((value >> (8 * b)) & 0xFFu);
    }
    return tiff;
}

// The first strip of the first page starts past the end of the file.
std::string StripPastTheEnd(const std::string& tiff)
{
    return WithFirstValue(tiff, 273, [](uint32_t, uint32_t size) { return size + 1000; });  // StripOffsets
}

// A little-endian TIFF of one page of 8-bit samples, 9 pixels wide and
// 60000 rows tall in strips of one row, whose StripOffsets and
// StripByteCounts list two strips only, of unequal counts: libtiff takes
// the missing offsets as 0 and, the counts looking wrong, every strip's
// count from its row, so that each strip seems to lie within the file of
// 156 bytes. The reader refuses the page as truncated.
std::string StripsTheOffsetsDoNotList()
{
    std::string t("II*\0", 4);
    const auto u16 = [&t](uint32_t v) {
        t += static_cast<char>(v & 0xFFu);
        t += static_cast<char>((v >> 8) & 0xFFu);
    };
    const auto u32 = [&u16](uint32_t v) {
        u16(v & 0xFFFFu);
        u16(v >> 16);
    };
    constexpr uint32_t kOffsetsAt = 8 + 18, kCountsAt = kOffsetsAt + 8, kDirectoryAt = kCountsAt + 8;
    u32(kDirectoryAt);
    t.append(18, '\x7f');  // the two listed rows
    u32(8);
    u32(17);
    u32(9);
    u32(10);
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const Entry entries[] = {
        {256, 3, 1, 9},          {257, 3, 1, 60000}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
        {273, 4, 2, kOffsetsAt}, {277, 3, 1, 1},     {278, 3, 1, 1}, {279, 4, 2, kCountsAt},
    };
    u16(static_cast<uint32_t>(std::size(entries)));
    for (const Entry& e : entries) {
        u16(e.tag);
        u16(e.type);
        u32(e.count);
        if (e.type == 3) {
            u16(e.value);
            u16(0);
        } else {
            u32(e.value);
        }
    }
    u32(0);
    return t;
}

// The first page's samples are of another format.
std::string WithSampleFormat(const std::string& tiff, uint16_t format)
{
    return WithFirstValue(tiff, 339, [format](uint32_t, uint32_t) { return format; });  // SampleFormat
}

TEST(PlaneIo, TiffProbeLeavesOtherFilesToTheReader)
{
    const TempDir dir;
    const TestImage16 img = RandomImage16(8, 6, 4, 256, 76);
    const std::string plain = TiffBytes(img, 8, 1);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"Deflate", TiffBytes(img, 8, 32946)},
        {"LZW", TiffBytes(img, 8, 5)},
        {"float32 Deflate", ValueTiffBytes(NoiseValues<float>(8, 6, 4, 87, {}), false, 32946)},
        {"16-bit floating point", WithSampleFormat(TiffBytes(img, 16, 1), 3)},
        {"32-bit samples of undefined format",
         WithSampleFormat(ValueTiffBytes(NoiseValues<uint32_t>(8, 6, 1, 88, {})), 4)},
        {"a strip past the end of the file", StripPastTheEnd(plain)},
        {"rows past the end of the file, in strips StripOffsets does not list", StripsTheOffsetsDoNotList()},
        {"a PGM image", PgmBytes(TestImage{3, 1, 2, {1, 2, 3, 4, 5, 6}})},
        {"empty", ""},
    };
    RawLayout layout = {};
    TiffInfo info;
    WriteFile(dir / "plain.tif", plain);
    EXPECT_EQ(ProbeRawTiff((dir / "plain.tif").c_str(), &layout, &info), 1);
    for (const Case& c : cases) {
        WriteFile(dir / "in.tif", c.bytes);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ProbeRawTiff((dir / "in.tif").c_str(), &layout, &info), 0) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "") << c.name;
    }
    EXPECT_EQ(ProbeRawTiff((dir / "missing.tif").c_str(), &layout, &info), 0);
    // A TIFF output that cannot be created is left to the writer, silently.
    std::string temp;
    testing::internal::CaptureStderr();
    EXPECT_LT(CreateTiffPlanesOutput((dir / "no/folder/out.tif").c_str(), info, 8, 6, 4, &temp, &layout), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
