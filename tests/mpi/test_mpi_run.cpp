// Whole runs of areaopen-mpi under mpirun: the output file must be the one
// that areaopen writes with one thread, for every rank and thread count and
// for more ranks than a run has threads; a refused input is reported once
// and leaves no file; a rank that dies ends the job with a failure and no
// file; every allocation and thread start of the fault-injection build fails
// in turn with its message and no file. With "-" as the output, standard
// output carries the image alone and the progress lines go to standard
// error; a write that fails (a file-size limit) ends the job with status 255
// and leaves no file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "io/tiff_io.h"
#include "tests/harness.h"
#include "tests/support/input_files.h"
#include "tests/support/run_tool.h"
#include "tests/support/value_images.h"

namespace {

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// The shell command cmd with standard input from in_path; its standard
// output and error are kept.
ToolResult RunKept(const std::string& command, const std::string& in_path)
{
    const TempDir dir;
    const std::string cmd = command + " >" + ShellQuote(dir / "stdout") + " 2>" + ShellQuote(dir / "stderr") + " <" +
                            ShellQuote(in_path);
    const int raw = std::system(cmd.c_str());
    ToolResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    r.out = ReadFile(dir / "stdout");
    r.err = ReadFile(dir / "stderr");
    return r;
}

std::string Quoted(const std::vector<std::string>& words)
{
    std::string s;
    for (const std::string& w : words) {
        if (!s.empty()) s += ' ';
        s += ShellQuote(w);
    }
    return s;
}

// Every launch's environment: runs as root allowed (containers), and the
// transport of ranks on one machine chosen outright, which saves each
// launch the probing of network transports (a third of its time).
const char* const kLaunchEnv[] = {"OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1", "OMPI_MCA_pml=ob1"};

// The shell words of kLaunchEnv, then of env, then of words.
std::string LaunchCommand(const std::string& env, const std::vector<std::string>& words)
{
    std::string s;
    for (const char* assignment : kLaunchEnv) s += std::string(assignment) + " ";
    return s + env + " " + Quoted(words);
}

// mpirun and the options of every launch, before its ranks' counts and tools.
std::vector<std::string> MpirunWords()
{
    return {MPIEXEC_BIN, "--oversubscribe", "--quiet", "--bind-to", "none"};
}

// mpirun -np ranks <tool> args, with env prepended as assignments and
// standard input from in_path.
ToolResult RunMpi(int ranks, const std::vector<std::string>& args, const std::string& env = "",
                  const char* tool = AREAOPEN_MPI_BIN, const std::string& in_path = "/dev/null")
{
    std::vector<std::string> words = MpirunWords();
    words.insert(words.end(), {"-np", std::to_string(ranks), tool});
    words.insert(words.end(), args.begin(), args.end());
    return RunKept(LaunchCommand(env, words), in_path);
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string AvsBytes(const TestImage& img, int ndim, bool shorts, uint16_t high_bits = 0)
{
    const std::vector<std::string> lines =
        AvsLines(ndim, static_cast<int>(img.w), static_cast<int>(img.h), static_cast<int>(img.d), shorts ? "short" : "byte");
    if (!shorts) return AvsFile(lines, std::string(img.px.begin(), img.px.end()));
    std::vector<uint16_t> wide(img.px.size());
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint16_t>(img.px[i] | ((i % 3) * high_bits));
    std::string data(wide.size() * 2, '\0');
    std::memcpy(data.data(), wide.data(), data.size());
    return AvsFile(lines, data);
}

// A field of signed shorts: the 16-bit levels less 32768, so that the
// darker half of the image is negative.
std::string SignedAvsBytes(const TestImage16& img)
{
    std::vector<int16_t> samples(img.px.size());
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(img.px[i] ^ 0x8000);
    std::string data(samples.size() * 2, '\0');
    std::memcpy(data.data(), samples.data(), data.size());
    return AvsFile(AvsLines(3, static_cast<int>(img.w), static_cast<int>(img.h), static_cast<int>(img.d), "short"),
                   data);
}

TestImage16 Capped(TestImage16 img, uint32_t maxval)
{
    for (uint16_t& v : img.px) v = static_cast<uint16_t>(v % (maxval + 1));
    return img;
}

// A low noisy background crossed by bright lines that step one pixel
// sideways from each plane to the next: along x (edge contacts across
// planes) or along x and y (corner contacts only).
TestImage DiagonalImage(uint64_t w, uint64_t h, uint64_t d, bool corners, uint32_t seed)
{
    TestImage img = RandomImage(w, h, d, 30, seed);
    auto bounce = [](uint64_t z, uint64_t n) {
        const uint64_t k = z % (2 * n - 2);
        return k < n ? k : 2 * n - 2 - k;
    };
    for (uint64_t z = 0; z < d; ++z) {
        const uint64_t x = bounce(z, w);
        const uint64_t y = corners ? bounce(z, h) : h / 2;
        img.px[x + y * w + z * w * h] = static_cast<uint8_t>(200 + z % 3);
    }
    return img;
}

// A "P5" file whose header has comments and odd spacing, so that the raw
// samples start where only a faithful header scan finds them.
std::string CommentedPgmBytes(const TestImage& img)
{
    std::string s = "P5 # raw\n" + std::to_string(img.w) + "\t# columns\n  " + std::to_string(img.d) + " 255\r";
    return s + std::string(img.px.begin(), img.px.end());
}

std::string AsciiPgmBytes(const TestImage& img)
{
    std::string s = "P2\n# rows are planes\n" + std::to_string(img.w) + " " + std::to_string(img.d) + "\n255\n";
    for (size_t i = 0; i < img.px.size(); ++i) s += std::to_string(img.px[i]) + ((i + 1) % img.w ? " " : "\n");
    return s;
}

// A noisy background with a bright band through every plane and a brighter
// core in its middle third, so that its components cross every rank.
TestImage BandImage(uint64_t w, uint64_t h, uint64_t d, uint32_t seed)
{
    TestImage img = RandomImage(w, h, d, 60, seed);
    for (uint64_t z = 0; z < d; ++z)
        for (uint64_t x = 1; x < 3 && x < w; ++x)
            img.px[x + z * w * h] = static_cast<uint8_t>(z >= d / 3 && z < 2 * d / 3 ? 220 : 150 + z % 5);
    return img;
}

using Options = std::vector<std::string>;

struct InputCase {
    const char* name;
    const char* file;
    std::string bytes;
    uint64_t planes;
    std::vector<std::string> lambdas;
    std::vector<Options> options = {{}};
};

std::vector<InputCase> InputCases()
{
    return {
        {"pgm_blobs", "blobs.pgm", PgmBytes(BlobImage(48, 1, 40, 11)), 40, {"12", "5000"}},
        {"pgm_band", "band.pgm", PgmBytes(BandImage(30, 1, 24, 12)), 24, {"8", "30"}, {{}, {"--closing"}}},
        {"pgm_comments", "notes.pgm", CommentedPgmBytes(RandomImage(21, 1, 11, 40, 17)), 11, {"5"}},
        {"pgm_ascii", "plain.pgm", AsciiPgmBytes(RandomImage(17, 1, 9, 256, 13)), 9, {"3", "20"}},
        {"avs_volume", "blobs.fld", AvsBytes(BlobImage(14, 12, 10, 14), 3, false), 10, {"20", "2000"}},
        {"avs_band_shorts", "band.fld", AvsBytes(BandImage(9, 7, 8, 15), 3, true, 256), 8, {"6", "40"},
         {{}, {"--full-range"}}},
        {"avs_one_plane", "flat.fld", AvsBytes(RandomImage(19, 13, 1, 20, 16), 2, false), 1, {"4"},
         {{}, {"--connectivity", "8"}, {"--closing"}}},
        {"pgm16_blobs", "deep.pgm", PgmBytes(BlobImage16(40, 1, 36, 18), 65535), 36, {"9", "300"},
         {{}, {"--closing"}, {"--connectivity=8"}}},
        {"pgm_maxval_1000", "mid.pgm", PgmBytes(Capped(RandomImage16(23, 1, 19, 1001, 19), 1000), 1000), 19,
         {"4", "30"}, {{"--closing", "--connectivity", "8"}}},
        {"pgm_maxval_100", "low.pgm", PgmBytes(Capped(RandomImage16(23, 1, 17, 101, 20), 100), 100), 17,
         {"5"}, {{}, {"--closing"}}},
        {"pgm_diagonal", "diag.pgm", PgmBytes(DiagonalImage(7, 1, 20, false, 21)), 20, {"3", "15"},
         {{"--connectivity", "8"}, {"--closing", "--connectivity", "8"}}},
        {"avs_full_range", "signed.fld", SignedAvsBytes(BlobImage16(10, 9, 12, 22)), 12, {"6", "100000"},
         {{"--full-range"}, {"--full-range", "--closing"}, {"--full-range", "--connectivity", "26"}, {"--closing"}}},
        {"avs_corner_lines", "corner.fld", AvsBytes(DiagonalImage(5, 4, 13, true, 23), 3, false), 13, {"4", "12"},
         {{"--connectivity", "26"}, {"--connectivity=18"}, {"--closing", "--connectivity", "26"}}},
        {"avs_edge_lines", "edge.fld", AvsBytes(DiagonalImage(6, 5, 11, false, 24), 3, true, 256), 11, {"10"},
         {{"--connectivity", "18"}, {"--full-range", "--closing", "--connectivity", "18"}}},
    };
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class MpiRun : public testing::TestWithParam<InputCase> {};

// options, then the positional arguments.
std::vector<std::string> Args(const Options& options, const std::vector<std::string>& positional)
{
    std::vector<std::string> args = options;
    args.insert(args.end(), positional.begin(), positional.end());
    return args;
}

std::string Joined(const Options& options)
{
    std::string s;
    for (const std::string& o : options) s += " " + o;
    return s.empty() ? " (no options)" : s;
}

TEST_P(MpiRun, OutputEqualsTheThreadedToolsForEveryRankAndThreadCount)
{
    const InputCase& c = GetParam();
    const TempDir dir;
    const std::string input = dir / c.file;
    WriteFile(input, c.bytes);
    const std::string ext = std::strstr(c.file, ".fld") ? ".fld" : ".pgm";
    // Each rank count at one thread a rank and at two, in turn from one
    // lambda or set of options to the next: a case of two or more meets
    // every pair of them.
    int turn = 0;
    for (const Options& options : c.options)
        for (const std::string& lam : c.lambdas) {
            const std::string ref_path = dir / ("ref" + ext);
            const ToolResult ref = RunTool(Args(options, {"1", input, lam, ref_path}));
            ASSERT_EQ(ref.status, 0) << ref.err;
            const std::string expected = ReadFile(ref_path);
            ++turn;
            for (int ranks = 1; ranks <= 4 && static_cast<uint64_t>(ranks) <= c.planes; ++ranks) {
                const char* const threads = (ranks + turn) % 2 == 0 ? "1" : "2";
                const std::string out_path = dir / ("mpi" + ext);
                std::remove(out_path.c_str());
                const ToolResult r = RunMpi(ranks, Args(options, {threads, input, lam, out_path}));
                const std::string where = std::string(c.name) + Joined(options) + " lambda " + lam + " ranks " +
                                          std::to_string(ranks) + " threads " + threads;
                ASSERT_EQ(r.status, 0) << where << "\n" << r.out << r.err;
                EXPECT_TRUE(ReadFile(out_path) == expected) << where;
                // Rank 0 speaks alone: one banner, one line per rank.
                EXPECT_EQ(Count(r.out, "Filtering image"), 1u) << where;
                EXPECT_EQ(Count(r.out, "ranks: " + std::to_string(ranks) + "\n"), 1u) << where;
                EXPECT_EQ(Count(r.out, "Rank "), static_cast<size_t>(ranks)) << where;
                EXPECT_EQ(Count(r.out, "Filtered image written to '" + out_path + "'\n"), 1u) << where;
                std::vector<std::string> files = {c.file, "mpi" + ext, "ref" + ext};
                std::sort(files.begin(), files.end());
                EXPECT_EQ(ListDir(dir.path), files) << where;
            }
            // Rank 0 reading and writing the files whole, as for the formats
            // that cannot be read by planes.
            const int ranks = c.planes >= 3 ? 3 : 1;
            const std::string out_path = dir / ("whole" + ext);
            const ToolResult r = RunMpi(ranks, Args(options, {"2", input, lam, out_path}), "AREAOPEN_MPI_RANK0_FILES=1",
                                        AREAOPEN_MPI_TEST_BIN);
            ASSERT_EQ(r.status, 0) << c.name << Joined(options) << " rank 0 files\n" << r.out << r.err;
            EXPECT_TRUE(ReadFile(out_path) == expected) << c.name << Joined(options) << " rank 0 files, lambda " << lam;
            std::remove(out_path.c_str());
        }
}

INSTANTIATE_TEST_SUITE_P(Inputs, MpiRun, testing::ValuesIn(InputCases()),
                         [](const testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

TEST(MpiRunIndices, GlobalNumberingPast2To32GivesTheSameImage)
{
    const TempDir dir;
    for (const InputCase& c : InputCases()) {
        if (c.planes < 3) continue;
        const std::string input = dir / c.file;
        WriteFile(input, c.bytes);
        const std::string lam = c.lambdas[0];
        const Options& options = c.options.back();
        ASSERT_EQ(RunTool(Args(options, {"1", input, lam, dir / "ref"})).status, 0);
        const ToolResult r = RunMpi(3, Args(options, {"2", input, lam, dir / "high"}), "AREAOPEN_MPI_HIGH_IDS=1",
                                    AREAOPEN_MPI_TEST_BIN);
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_TRUE(ReadFile(dir / "high") == ReadFile(dir / "ref")) << c.name << Joined(options);
    }
}

// Fields of values (AVS integer, float and double samples): areaopen's
// output must equal the reference, and areaopen-mpi's must be areaopen's
// byte for byte at 1 to 4 ranks, each rank reading and writing its own
// planes and ranking its own slab's values, and with rank 0 reading and
// writing the field whole.
// The cases hold few values and nearly every pixel a value of its own, the
// extremes of the types, the infinities and both zeros, and bright lines
// that cross the rank boundaries only diagonally.
struct ValueCase {
    const char* name;
    std::string bytes;  // the field
    uint64_t planes;
    // Whether an output's samples (the bytes at its end) are the
    // reference's values, for a lambda, a connectivity and the closing or
    // not.
    std::function<bool(const std::string&, double, int, bool)> is_reference;
    std::vector<std::string> lambdas;
    std::vector<Options> options;
};

// A case of img as an AVS field of the type name; a 2-D image (h 1, one
// plane a row) as a field of ndim 2.
template <typename V>
ValueCase MakeValueCase(const char* name, const ValueImage<V>& img, const char* type,
                        std::vector<std::string> lambdas, std::vector<Options> options)
{
    std::string data(img.px.size() * sizeof(V), '\0');
    std::memcpy(data.data(), img.px.data(), data.size());
    const bool two_d = img.h == 1;
    const std::string bytes = AvsFile(AvsLines(two_d ? 2 : 3, static_cast<int>(img.w),
                                               static_cast<int>(two_d ? img.d : img.h),
                                               static_cast<int>(two_d ? 1 : img.d), type),
                                      data);
    const auto is_reference = [img](const std::string& output, double lambda, int connectivity, bool closing) {
        const std::vector<V> want = ReferenceValueFilter(img, lambda, connectivity, closing);
        if (output.size() < want.size() * sizeof(V)) return false;
        std::vector<V> got(want.size());
        std::memcpy(got.data(), output.data() + output.size() - want.size() * sizeof(V), want.size() * sizeof(V));
        return got == want;
    };
    return {name, bytes, img.d, is_reference, std::move(lambdas), std::move(options)};
}

std::vector<ValueCase> ValueCases()
{
    const float inf = std::numeric_limits<float>::infinity();
    return {
        MakeValueCase("float_noise", NoiseValues<float>(6, 5, 12, 61, {inf, -inf, -0.0f, 0.0f, FLT_MAX, -FLT_MAX}),
                      "float", {"5"}, {{}, {"--closing", "--connectivity", "26"}}),
        MakeValueCase("integer_few_extremes", FewValues<int32_t>(7, 6, 10, 62, {INT32_MIN, -1, 0, INT32_MAX}),
                      "integer", {"4", "50"}, {{"--connectivity", "18"}}),
        MakeValueCase("double_zeros", FewValues<double>(6, 5, 9, 63, {-0.0, 1.5, 0.0, 2.0, -HUGE_VAL, 3.0}),
                      "double", {"6"}, {{"--closing"}}),
        MakeValueCase("double_rows_diagonal", Valued<double>(DiagonalImage(9, 1, 16, false, 64), 1), "double", {"9"},
                      {{"--connectivity", "8"}}),
        MakeValueCase("float_corner_lines", Valued<float>(DiagonalImage(5, 5, 13, true, 65), 2), "float", {"9"},
                      {{"--connectivity", "26"}}),
    };
}

TEST(MpiRunValues, OutputEqualsTheThreadedToolsAndTheReference)
{
    const TempDir dir;
    for (const ValueCase& c : ValueCases()) {
        const std::string input = dir / (std::string(c.name) + ".fld");
        WriteFile(input, c.bytes);
        for (const Options& options : c.options)
            for (const std::string& lam : c.lambdas) {
                bool closing = false;
                int connectivity = c.bytes.find("ndim = 2") != std::string::npos ? 4 : 6;
                for (size_t k = 0; k < options.size(); ++k) {
                    if (options[k] == "--closing") closing = true;
                    if (options[k] == "--connectivity") connectivity = std::stoi(options[k + 1]);
                }
                const std::string where = std::string(c.name) + Joined(options) + " lambda " + lam;
                const std::string ref_path = dir / "ref.fld";
                const ToolResult ref = RunTool(Args(options, {"1", input, lam, ref_path}));
                ASSERT_EQ(ref.status, 0) << where << ref.err;
                const std::string expected = ReadFile(ref_path);
                EXPECT_TRUE(c.is_reference(expected, std::stod(lam), connectivity, closing))
                    << where << ": areaopen's output is not the reference";
                for (int ranks = 1; ranks <= 4; ++ranks) {
                    const std::string out_path = dir / "mpi.fld";
                    const char* threads = ranks % 2 == 0 ? "2" : "1";
                    const ToolResult r = RunMpi(ranks, Args(options, {threads, input, lam, out_path}));
                    ASSERT_EQ(r.status, 0) << where << " ranks " << ranks << "\n" << r.out << r.err;
                    EXPECT_TRUE(ReadFile(out_path) == expected) << where << " ranks " << ranks;
                    std::remove(out_path.c_str());
                }
                if (&options != &c.options.front() || lam != c.lambdas.front()) continue;
                const ToolResult whole = RunMpi(3, Args(options, {"2", input, lam, dir / "whole.fld"}),
                                                "AREAOPEN_MPI_RANK0_FILES=1", AREAOPEN_MPI_TEST_BIN);
                ASSERT_EQ(whole.status, 0) << where << " rank 0 files\n" << whole.err;
                EXPECT_TRUE(ReadFile(dir / "whole.fld") == expected) << where << " rank 0 files";
                std::remove((dir / "whole.fld").c_str());
            }
    }
    // Global pixel numbers past 2^32.
    const ValueCase c = ValueCases().front();
    const std::string input = dir / "high.fld";
    WriteFile(input, c.bytes);
    ASSERT_EQ(RunTool({"1", input, "5", dir / "ref.fld"}).status, 0);
    const ToolResult r = RunMpi(3, {"2", input, "5", dir / "high_out.fld"}, "AREAOPEN_MPI_HIGH_IDS=1",
                                AREAOPEN_MPI_TEST_BIN);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir / "high_out.fld") == ReadFile(dir / "ref.fld"));
}

// The other formats of values, written by other projects' libraries
// (tests/formats/value_files.py): read whole by rank 0 and written by it,
// the output areaopen's byte for byte; a FITS image of negative BSCALE is
// filtered in the reverse of its stored order, as by areaopen, also from
// standard input to standard output. A NaN sample (in uncompressed float
// TIFF files, a page and a stack, and in an AVS field, which the ranks read
// by planes: the first NaN of the whole image, wherever its rank) and a
// NIfTI series are refused with areaopen-mpi's message and leave no file.
TEST(MpiRunValues, OtherFormatsOfValuesGiveTheThreadedToolsFile)
{
    const std::string script = std::string(AREAOPEN_SOURCE_DIR) + "/tests/formats/value_files.py";
    const TempDir dir;
    const auto write = [&](const char* fixture) {
        std::string path;
        EXPECT_EQ(RunShell("/usr/bin/python3 " + ShellQuote(script) + " write " + fixture + " " + ShellQuote(dir.path),
                           &path),
                  0)
            << fixture;
        while (!path.empty() && path.back() == '\n') path.pop_back();
        return path;
    };
    struct FormatCase {
        const char* fixture;
        const char* lambda;
        Options options;
    };
    const FormatCase cases[] = {
        {"tiff_u32_tiled", "6", {"--closing"}},
        {"fits_i16_negative_bscale", "4", {"--connectivity", "8"}},
        {"fits_i32_extension_gz", "6", {}},
        {"nifti1_u64", "4", {"--connectivity", "26"}},
        {"nifti1_f32_infinities", "4", {}},
        // NaN below every other value: islands in every rank's slab fall to
        // the NaN level, which maps back to the image's first NaN (another
        // NaN than the rest).
        {"fits_f32_nan_islands", "4", {"--nan=lowest"}},
    };
    for (const FormatCase& c : cases) {
        const std::string input = write(c.fixture);
        ASSERT_FALSE(input.empty()) << c.fixture;
        const std::string ext = input.substr(input.find('.', input.rfind('/')));
        const std::string ref_path = dir / ("ref" + ext), out_path = dir / ("mpi" + ext);
        ASSERT_EQ(RunTool(Args(c.options, {"1", input, c.lambda, ref_path})).status, 0) << c.fixture;
        const ToolResult r = RunMpi(3, Args(c.options, {"2", input, c.lambda, out_path}));
        ASSERT_EQ(r.status, 0) << c.fixture << "\n" << r.out << r.err;
        EXPECT_TRUE(ReadFile(out_path) == ReadFile(ref_path)) << c.fixture;
        // Standard input to standard output: the image stream alone, as
        // areaopen writes it.
        if (ext != ".fts") continue;
        const ToolResult piped_ref = RunKept(Quoted({ToolPath(), "2", "-", c.lambda, "-"}), input);
        ASSERT_EQ(piped_ref.status, 0) << piped_ref.err;
        const ToolResult piped = RunMpi(3, {"2", "-", c.lambda, "-"}, "", AREAOPEN_MPI_BIN, input);
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_TRUE(piped.out == piped_ref.out) << c.fixture << " through pipes";
    }
    const std::string nan = write("refuse_tiff_nan");
    // NaN in the planes of ranks 1 and 2 of 3 (and none in rank 0's).
    const std::string nan_stack = write("refuse_tiff_nan_stack");
    const std::string series = write("nifti2_i16_series");
    // A float field of zeros but one NaN, at x 1, y 0, z 1.
    std::string nan_samples(32, '\0');
    const float nan_value = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(nan_samples.data() + 5 * sizeof(float), &nan_value, sizeof nan_value);
    const std::string nan_field = dir / "nan.fld";
    WriteFile(nan_field, "# AVS field file\nndim = 3\ndim1 = 2\ndim2 = 2\ndim3 = 2\ndata = float\n\f\f" + nan_samples);
    const std::vector<std::string> before = ListDir(dir.path);
    struct Refusal {
        std::string input;
        std::string message;
        int ranks = 2;
    };
    const Refusal refusals[] = {
        {nan, "Error: '" + nan + "' holds a NaN sample at column 3, row 2; NaN has no place in the order of the "
              "values, and nothing was filtered\n"},
        {nan_stack, "Error: '" + nan_stack + "' holds a NaN sample at x 4, y 2, z 1; NaN has no place in the order "
                    "of the values, and nothing was filtered\n", 3},
        {series, "Error: '" + series + "' is a series of 3 volumes; areaopen-mpi filters one volume (areaopen "
                 "filters each volume of a series)\n"},
        {nan_field, "Error: '" + nan_field + "' holds a NaN sample at x 1, y 0, z 1; NaN has no place in the order of "
                    "the values, and nothing was filtered\n"},
    };
    for (const Refusal& f : refusals) {
        const ToolResult r = RunMpi(f.ranks, {"1", f.input, "5", dir / "refused.out"});
        EXPECT_EQ(r.status, 255) << f.input;
        EXPECT_EQ(Count(r.err, f.message), 1u) << r.err;
        EXPECT_EQ(ListDir(dir.path), before) << f.input;
    }
}

TEST(MpiRunFailures, RefusedInputIsReportedOnceAndLeavesNoFile)
{
    const TempDir dir;
    WriteFile(dir / "bad.pgm", "P5\n4 x\n255\n");
    WriteFile(dir / "short.pgm", "P5\n4 4\n255\nabc");
    WriteFile(dir / "flat.fld", AvsBytes(RandomImage(5, 4, 1, 9, 1), 2, false));
    WriteFile(dir / "tall.pgm", PgmBytes(RandomImage(6, 1, 3, 9, 2)));
    std::string cut = AvsBytes(RandomImage(4, 3, 5, 9, 3), 3, true);
    cut.resize(cut.size() - 7);
    WriteFile(dir / "cut.fld", cut);
    WriteFile(dir / "vector.fld", "# AVS field file\nndim = 3\ndim1 = 2\ndim2 = 2\ndim3 = 2\ndata = byte\nfield = "
                                  "rectilinear\n\f\f12345678");
    std::string above = "P5\n3 6\n100\n" + std::string(18, '\x07');
    above[above.size() - 18 + 8] = static_cast<char>(101);
    above[above.size() - 18 + 16] = static_cast<char>(250);
    WriteFile(dir / "above.pgm", above);
    WriteFile(dir / "cube.fld", AvsBytes(RandomImage(3, 3, 4, 9, 4), 3, false));
    struct Refusal {
        const char* input;
        int ranks;
        const char* threads;
        std::string message;
        Options options = {};
    };
    const Refusal refusals[] = {
        {"missing.pgm", 3, "1", "Can't read the image"},
        {"bad.pgm", 2, "1", "Bad PGM header"},
        {"short.pgm", 4, "2", "Truncated raster"},
        {"cut.fld", 3, "1", "The data section is shorter than 4 x 3 x 5 samples"},
        {"vector.fld", 2, "2", "AVS file must have uniform data"},
        {"flat.fld", 2, "1", "2 ranks need an image of at least 2 planes"},
        {"tall.pgm", 4, "1", "4 ranks need an image of at least 4 planes"},
        {"tall.pgm", 2, "none", "is not a number"},
        {"tall.pgm", 3, "1", "Error: connectivity 26 needs a volume;", {"--connectivity", "26"}},
        {"cube.fld", 2, "1", "Error: connectivity 8 needs a 2-D image;", {"--connectivity=8"}},
        {"above.pgm", 3, "1", "Error: Sample 9 of 18 in ", {"--closing"}},
    };
    for (const Refusal& f : refusals) {
        const std::string output = dir / "out.img";
        const ToolResult r = RunMpi(f.ranks, Args(f.options, {f.threads, dir / f.input, "5", output}));
        EXPECT_NE(r.status, 0) << f.input;
        EXPECT_EQ(Count(r.out + r.err, f.message), 1u) << f.input << "\n" << r.out << r.err;
        EXPECT_EQ(Count(r.out, "Filtering image"), 0u) << f.input;
        EXPECT_FALSE(Exists(output)) << f.input;
    }
    const std::vector<std::string> inputs = {"above.pgm", "bad.pgm", "cube.fld", "cut.fld", "flat.fld",
                                             "short.pgm", "tall.pgm", "vector.fld"};
    EXPECT_EQ(ListDir(dir.path), inputs);
    // An output that cannot be written: one message, a failed run, no file.
    const ToolResult r = RunMpi(3, {"1", dir / "tall.pgm", "5", dir / "no/such/folder/out.pgm"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(Count(r.err, "Can't write the image"), 1u) << r.err;
    EXPECT_EQ(Count(r.out, "Filtered image written"), 0u);
}

TEST(MpiRunFormats, PngAndTiffAreReadAndWrittenByRankZero)
{
    if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick's convert is missing";
    const TempDir dir;
    WriteFile(dir / "deep.pgm", PgmBytes(BlobImage16(31, 1, 23, 41), 65535));
    WriteFile(dir / "flat.pgm", PgmBytes(DiagonalImage(9, 1, 14, false, 42)));
    const std::string convert = "convert " + ShellQuote(dir / "deep.pgm") + " " + ShellQuote(dir / "deep.png") + " && convert " +
                                ShellQuote(dir / "flat.pgm") + " " + ShellQuote(dir / "flat.png") + " && convert " +
                                ShellQuote(dir / "deep.pgm") + " -compress none " + ShellQuote(dir / "deep.tif") +
                                " && convert " + ShellQuote(dir / "flat.pgm") + " -compress zip " + ShellQuote(dir / "flat.tif");
    ASSERT_EQ(std::system(convert.c_str()), 0);
    // Every rank count without options; the other options at one rank
    // count each, in turn.
    int turn = 0;
    for (const char* file : {"deep.png", "flat.png", "deep.tif", "flat.tif"})
        for (const Options& options : {Options{}, Options{"--closing"}, Options{"--connectivity", "8"}}) {
            const std::string ext = std::strstr(file, ".png") ? ".png" : ".tif";
            ASSERT_EQ(RunTool(Args(options, {"1", dir / file, "6", dir / ("ref" + ext)})).status, 0) << file;
            const int first = options.empty() ? 1 : 2 + turn++ % 3;
            for (int ranks = first; ranks <= (options.empty() ? 4 : first); ++ranks) {
                const std::string where = std::string(file) + Joined(options) + " ranks " + std::to_string(ranks);
                const ToolResult r = RunMpi(ranks, Args(options, {"2", dir / file, "6", dir / ("mpi" + ext)}));
                ASSERT_EQ(r.status, 0) << where << "\n" << r.out << r.err;
                EXPECT_TRUE(ReadFile(dir / ("mpi" + ext)) == ReadFile(dir / ("ref" + ext))) << where;
            }
        }
}

// Whether the TIFF file at path holds the reference filter of img at lambda
// (6-connectivity), at img's type (-0.0 and +0.0 one value, as the
// reference takes them).
template <typename V>
std::function<bool(const std::string&)> HoldsReference(const ValueImage<V>& img, double lambda)
{
    return [img, lambda](const std::string& path) {
        TiffInfo info;
        Image read;
        if (!ReadTiff(path.c_str(), &info, &read)) return false;
        const std::vector<V> want = ReferenceValueFilter(img, lambda, 6, false);
        std::vector<V> got;
        if (read.kind == KindOf<V>()) {
            const V* const samples = static_cast<const V*>(read.samples_any);
            got.assign(samples, samples + ImageSize(read));
        }
        const bool same = got == want;
        ReleaseImage(&read);
        return same;
    };
}

// Uncompressed TIFF files, read by every rank at its strips' offsets and
// written into the strips of the writer's own file: a 16-bit stack, a
// single page of bytes (its rows the planes), a stack with metadata, and
// stacks of 32-bit integers and 32- and 64-bit floating point (two of them
// big-endian); the output the threaded tool's byte for byte, and for the
// stacks of values the reference filter. --stats adds a line per rank.
TEST(MpiRunFormats, UncompressedTiffIsReadAndWrittenByPlanes)
{
    const TempDir dir;
    WriteFile(dir / "stack.tif", TiffBytes(RandomImage16(12, 9, 7, 65536, 81), 16, 1));
    WriteFile(dir / "page.tif", TiffBytes(RandomImage16(23, 1, 17, 256, 82), 8, 1));
    // A stack whose pages carry metadata, which the output repeats.
    WriteFile(dir / "tagged.tif", TiffBytes(RandomImage16(10, 8, 5, 256, 83), 8, 1));
    ASSERT_EQ(std::system(("tiffset -s 305 'stack maker 1.0' " + ShellQuote(dir / "tagged.tif") + " && tiffset -s 270 "
                           "'a described stack' " + ShellQuote(dir / "tagged.tif"))
                              .c_str()),
              0);
    const auto int32 = FewValues<int32_t>(7, 6, 8, 84, {INT32_MIN, -1, 0, 1, INT32_MAX});
    const auto uint32 = NoiseValues<uint32_t>(6, 5, 9, 85, {0, UINT32_MAX});
    const auto float32 = Valued<float>(BlobImage(9, 8, 10, 86), 3);
    const auto float64 = NoiseValues<double>(5, 6, 7, 87, {-HUGE_VAL, -0.0, 0.0, HUGE_VAL});
    WriteFile(dir / "int32.tif", ValueTiffBytes(int32));
    WriteFile(dir / "uint32_be.tif", ValueTiffBytes(uint32, true));
    WriteFile(dir / "float32.tif", ValueTiffBytes(float32));
    WriteFile(dir / "float64_be.tif", ValueTiffBytes(float64, true));
    struct Case {
        const char* file;
        std::vector<int> ranks;
        std::function<bool(const std::string&)> is_reference;
    };
    const Case cases[] = {
        {"stack.tif", {2, 3}, nullptr},
        {"page.tif", {2, 3}, nullptr},
        {"tagged.tif", {2, 3}, nullptr},
        {"int32.tif", {2}, HoldsReference(int32, 6)},
        {"uint32_be.tif", {3}, HoldsReference(uint32, 6)},
        {"float32.tif", {3}, HoldsReference(float32, 6)},
        {"float64_be.tif", {2}, HoldsReference(float64, 6)},
    };
    std::vector<std::string> files = {"mpi.tif", "ref.tif"};
    for (const Case& c : cases) files.push_back(c.file);
    std::sort(files.begin(), files.end());
    for (const Case& c : cases) {
        ASSERT_EQ(RunTool({"1", dir / c.file, "6", dir / "ref.tif"}).status, 0) << c.file;
        if (c.is_reference) {
            EXPECT_TRUE(c.is_reference(dir / "ref.tif")) << c.file << ": areaopen's output is not the reference";
        }
        for (const int ranks : c.ranks) {
            const std::string where = std::string(c.file) + " ranks " + std::to_string(ranks);
            const ToolResult r = RunMpi(ranks, {"--stats", "2", dir / c.file, "6", dir / "mpi.tif"});
            ASSERT_EQ(r.status, 0) << where << "\n" << r.out << r.err;
            EXPECT_TRUE(ReadFile(dir / "mpi.tif") == ReadFile(dir / "ref.tif")) << where;
            EXPECT_EQ(Count(r.out, ": boundary memory peak "), static_cast<size_t>(ranks)) << where;
            EXPECT_EQ(ListDir(dir.path), files) << where;
        }
    }
    // Rank 0 works in dir, rank 1 in a folder of its own, and the paths are
    // relative: a rank that does not see the input cannot read its planes,
    // and one that does not see the output's folder cannot write its
    // planes, where rank 0 reading and writing the whole image would need
    // neither.
    struct Sight {
        const char* file;
        bool seen;  // a copy of the input in rank 1's folder
        std::string message;
    };
    const Sight sights[] = {
        {"uint32_be.tif", false,
         "Error: rank 1 could not read its planes of 'uint32_be.tif'; every rank must see the file"},
        {"float64_be.tif", true, "Error: rank 1 could not write its planes of 'o.tif'; every rank must see the file"},
    };
    for (const Sight& c : sights) {
        const TempDir other;
        if (c.seen) WriteFile(other / c.file, ReadFile(dir / c.file));
        const std::vector<std::string> args = {"1", c.file, "6", "o.tif"};
        std::vector<std::string> words = MpirunWords();
        words.insert(words.end(), {"-np", "1", "-wdir", dir.path, AREAOPEN_MPI_BIN});
        words.insert(words.end(), args.begin(), args.end());
        words.insert(words.end(), {":", "-np", "1", "-wdir", other.path, AREAOPEN_MPI_BIN});
        words.insert(words.end(), args.begin(), args.end());
        const ToolResult r = RunKept(LaunchCommand("", words), "/dev/null");
        EXPECT_EQ(r.status, 255) << c.file;
        EXPECT_EQ(Count(r.err, c.message), 1u) << c.file << "\n" << r.out << r.err;
        EXPECT_EQ(ListDir(dir.path), files) << c.file;
        EXPECT_EQ(ListDir(other.path), c.seen ? std::vector<std::string>{c.file} : std::vector<std::string>{})
            << c.file;
    }
}

// An output named for another format is converted as areaopen converts it,
// or kept in the input's format with the same note, byte for byte the
// output of areaopen; also for raw inputs that the ranks read by planes.
TEST(MpiRunFormats, OutputsInTheFormatOfTheirExtension)
{
    const TempDir dir;
    WriteFile(dir / "in.pgm", PgmBytes(BlobImage(13, 1, 11, 43)));
    WriteFile(dir / "vol.fld", AvsBytes(BlobImage(9, 7, 6, 44), 3, false));
    // Values: a float field, and the same samples as a float TIFF stack
    // (an opening of lambda 1 keeps every sample).
    WriteFile(dir / "vals.fld", ValueCases().front().bytes);
    ASSERT_EQ(RunTool({"1", dir / "vals.fld", "1", dir / "vals.tif"}).status, 0);
    struct Case {
        const char* input;
        const char* output;
    };
    for (const Case c : {Case{"in.pgm", "o.png"}, Case{"in.pgm", "o.fld"}, Case{"vol.fld", "o.tif"},
                         Case{"vol.fld", "o.pgm"}, Case{"vals.fld", "v.tif"}, Case{"vals.tif", "v.fld"},
                         Case{"vals.tif", "v.png"}}) {
        const std::string where = std::string(c.input) + " to " + c.output;
        const ToolResult ref = RunTool({"2", dir / c.input, "6", dir / ("ref_" + std::string(c.output))});
        ASSERT_EQ(ref.status, 0) << where << ref.err;
        const ToolResult r = RunMpi(3, {"1", dir / c.input, "6", dir / ("mpi_" + std::string(c.output))});
        ASSERT_EQ(r.status, 0) << where << "\n" << r.out << r.err;
        EXPECT_TRUE(ReadFile(dir / ("mpi_" + std::string(c.output))) == ReadFile(dir / ("ref_" + std::string(c.output))))
            << where;
        EXPECT_EQ(Count(r.err, "Note: the output"), Count(ref.err, "Note: the output")) << where << r.err;
    }
}

// A hyperstack is refused: its stacks are filtered apart by areaopen only.
TEST(MpiRunFailures, HyperstacksAreRefused)
{
    if (std::system("command -v convert >/dev/null 2>&1 && command -v tiffset >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ImageMagick's convert or tiffset is missing";
    const TempDir dir;
    WriteFile(dir / "g.pgm", PgmBytes(BlobImage(8, 1, 6, 3)));
    const std::string make = "cd " + ShellQuote(dir.path) +
                             " && convert g.pgm -compress none p.tif && tiffcp p.tif p.tif p.tif p.tif h.tif && "
                             "tiffset -s 270 \"$(printf 'ImageJ=1.53t\\nchannels=2\\nslices=2\\n')\" h.tif";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const ToolResult r = RunMpi(2, {"1", dir / "h.tif", "3", dir / "o.tif"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Count(r.err, "holds 2 channels and 1 frames, whose stacks areaopen filters apart"), 1u) << r.err;
    EXPECT_FALSE(Exists(dir / "o.tif"));
}

TEST(MpiRunFailures, RankThatDiesFailsTheJobAndLeavesNoFile)
{
    const TempDir dir;
    WriteFile(dir / "in.pgm", PgmBytes(BlobImage(40, 1, 32, 3)));
    for (const auto& [ranks, victim] : {std::pair{2, 1}, std::pair{4, 2}, std::pair{3, 0}}) {
        const std::string output = dir / "out.pgm";
        const ToolResult r = RunMpi(ranks, {"2", dir / "in.pgm", "10", output},
                                    "AREAOPEN_MPI_KILL_RANK=" + std::to_string(victim), AREAOPEN_MPI_TEST_BIN);
        EXPECT_NE(r.status, 0) << ranks << " ranks, rank " << victim << " killed";
        EXPECT_FALSE(Exists(output)) << ranks << " ranks, rank " << victim << " killed";
    }
    EXPECT_EQ(ListDir(dir.path), std::vector<std::string>{"in.pgm"});
}

TEST(MpiRunOutput, ExistingOutputIsReplacedAndKeepsItsPermissions)
{
    const TempDir dir;
    WriteFile(dir / "in.fld", AvsBytes(BlobImage(10, 9, 8, 5), 3, true, 512));
    ASSERT_EQ(RunTool({"1", dir / "in.fld", "15", dir / "ref.fld"}).status, 0);
    WriteFile(dir / "out.fld", std::string(100000, 'x'));
    ASSERT_EQ(chmod((dir / "out.fld").c_str(), 0640), 0);
    const ToolResult r = RunMpi(4, {"2", dir / "in.fld", "15", dir / "out.fld"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir / "out.fld") == ReadFile(dir / "ref.fld"));
    struct stat st;
    ASSERT_EQ(stat((dir / "out.fld").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ListDir(dir.path), (std::vector<std::string>{"in.fld", "out.fld", "ref.fld"}));
}

// The lines rank 0 prints before the filtering of a run of ranks ranks of
// threads threads on a PGM image of width x planes: the banner, the ranks'
// planes and, with slabs, the slab lines of rank 0's threads.
std::string OpeningLines(const std::string& path, uint64_t width, uint64_t planes, int ranks, int threads, bool slabs)
{
    std::string s = "Filtering image '" + path + "' using attribute area with lambda=20.000000\nImage: Width=" +
                    std::to_string(width) + " Height=1 Depth=" + std::to_string(planes) +
                    "\nnthreads: " + std::to_string(threads) + "\nranks: " + std::to_string(ranks) + "\n";
    for (int r = 0; r < ranks; ++r)
        s += "Rank " + std::to_string(r) + ", planes " + std::to_string(r * planes / ranks) + " to " +
             std::to_string((r + 1) * planes / ranks - 1) + "\n";
    if (!slabs) return s;
    const uint64_t rows = planes / ranks;  // rank 0's planes
    for (int t = 0; t < threads; ++t)
        s += "Thread " + std::to_string(t) + ", LWB = " + std::to_string(t * rows / threads * width) +
             ", UPB = " + std::to_string((t + 1) * rows / threads * width) + "\n";
    return s;
}

struct FailureRow {
    std::string what;  // the allocation or thread start that fails
    std::string out;   // all of standard output
    std::string err;   // all of standard error
};

// Runs the fault-injection build with variable=n for each row n (from
// first), every rank failing its n-th allocation or thread start: each must
// end the job with its message, a failed status and no output file.
void RunFailureTable(const std::string& dir, int ranks, const std::vector<std::string>& args, const char* variable,
                     const std::string& hooks, const std::vector<FailureRow>& rows)
{
    const std::vector<std::string> inputs_only = ListDir(dir);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        SCOPED_TRACE(std::string(variable) + "=" + n + ": " + rows[i].what);
        const ToolResult r = RunMpi(ranks, args, hooks + " " + variable + "=" + n, AREAOPEN_MPI_TEST_BIN);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, rows[i].out);
        EXPECT_EQ(r.err, rows[i].err);
        EXPECT_EQ(ListDir(dir), inputs_only) << "an output file was left";
    }
}

// With variable=n the run must be whole: nothing left to fail.
void ExpectWholeRun(int ranks, const std::vector<std::string>& args, const char* variable, size_t n,
                    const std::string& hooks, const std::string& out_path, const std::string& expected)
{
    SCOPED_TRACE(std::string(variable) + "=" + std::to_string(n) + ": none fails");
    const ToolResult r = RunMpi(ranks, args, hooks + " " + variable + "=" + std::to_string(n), AREAOPEN_MPI_TEST_BIN);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Count(r.out, "Filtered image written to '" + out_path + "'\n"), 1u) << r.out;
    EXPECT_TRUE(ReadFile(out_path) == expected);
    std::remove(out_path.c_str());
}

const std::string kSlabFailure = "\nError: rank 0 has not enough memory for its slab\n";

// The allocations of a rank in order: its levels, then node, reached and
// the output (AllocateImageArrays), the thread records and each thread's
// queue table and buffer.
void AddSlabRows(std::vector<FailureRow>* rows, const std::string& opening, const std::string& with_slabs, int threads)
{
    for (const char* what : {"levels", "node table", "reached flags", "output levels"})
        rows->push_back({what, opening, kSlabFailure});
    rows->push_back({"thread records", opening, "Out of memory!" + kSlabFailure});
    for (int t = 0; t < threads; ++t)
        for (const char* piece : {"queue table", "queue buffer"})
            rows->push_back({std::string(piece) + " of thread " + std::to_string(t), with_slabs,
                             "Out of memory!" + kSlabFailure});
}

TEST(MpiRunFailures, EveryAllocationFailsWithItsMessageAndLeavesNoFile)
{
    const TempDir dir;
    // Few levels: the nodes of other ranks fit in the room kept for them,
    // so that no allocation grows them.
    const TestImage img = RandomImage(24, 1, 20, 4, 51);
    const std::string input = dir / "in.pgm";
    WriteFile(input, PgmBytes(img));
    const std::string ref = dir / "ref.pgm";
    ASSERT_EQ(RunTool({"1", input, "20", ref}).status, 0);
    const std::string expected = ReadFile(ref);
    std::remove(ref.c_str());
    const std::string out_path = dir / "out.pgm";

    const std::vector<std::string> args = {"2", input, "20", out_path};

    // Every rank reads its own planes and writes them into the output.
    {
        SCOPED_TRACE("planes read and written by every rank");
        std::vector<FailureRow> rows;
        AddSlabRows(&rows, OpeningLines(input, 24, 20, 2, 2, false), OpeningLines(input, 24, 20, 2, 2, true), 2);
        RunFailureTable(dir.path, 2, args, "AREAOPEN_FAIL_ALLOC", "", rows);
        ExpectWholeRun(2, args, "AREAOPEN_FAIL_ALLOC", rows.size() + 1, "", out_path, expected);
    }
    // Rank 0 reads the image whole, and gathers the output to write it.
    {
        SCOPED_TRACE("image read and written by rank 0");
        const std::string hooks = "AREAOPEN_MPI_RANK0_FILES=1";
        const std::string with_slabs = OpeningLines(input, 24, 20, 3, 2, true);
        std::vector<FailureRow> rows = {{"the reader's samples", "", "Out of memory!"}};
        AddSlabRows(&rows, OpeningLines(input, 24, 20, 3, 2, false), with_slabs, 2);
        RunFailureTable(dir.path, 3, args, "AREAOPEN_FAIL_ALLOC", hooks, rows);
        // The gathered output fails after the lines of the filtering, which
        // carry times: they are only counted.
        const ToolResult r = RunMpi(3, args, hooks + " AREAOPEN_FAIL_ALLOC=" + std::to_string(rows.size() + 1),
                                    AREAOPEN_MPI_TEST_BIN);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Can't create output image! \n");
        EXPECT_EQ(r.out.rfind(with_slabs + "Data read, start filtering.\nwall-clock time: ", 0), 0u) << r.out;
        EXPECT_EQ(Count(r.out, "Filtered image written"), 0u);
        EXPECT_EQ(ListDir(dir.path), std::vector<std::string>{"in.pgm"});
        ExpectWholeRun(3, args, "AREAOPEN_FAIL_ALLOC", rows.size() + 2, hooks, out_path, expected);
    }
}

TEST(MpiRunFailures, ThreadsThatCannotStartFailTheRunAndLeaveNoFile)
{
    const TempDir dir;
    const TestImage img = BlobImage(24, 1, 20, 52);
    const std::string input = dir / "in.pgm";
    WriteFile(input, PgmBytes(img));
    const std::string ref = dir / "ref.pgm";
    ASSERT_EQ(RunTool({"1", input, "20", ref}).status, 0);
    const std::string expected = ReadFile(ref);
    std::remove(ref.c_str());
    const std::string out_path = dir / "out.pgm";
    const std::string started = OpeningLines(input, 24, 20, 2, 2, true) + "Data read, start filtering.\n";
    // Each rank starts two threads for its local tree, then two for its filter.
    const std::vector<FailureRow> rows = {
        {"thread 0 of the local tree", started, "Error: rank 0 could not start its threads\n"},
        {"thread 1 of the local tree", started, "Error: rank 0 could not start its threads\n"},
        {"thread 0 of the filter", started, "Error: rank 0 could not filter its slab\n"},
        {"thread 1 of the filter", started, "Error: rank 0 could not filter its slab\n"},
    };
    const std::vector<std::string> args = {"2", input, "20", out_path};
    RunFailureTable(dir.path, 2, args, "AREAOPEN_FAIL_THREAD", "", rows);
    ExpectWholeRun(2, args, "AREAOPEN_FAIL_THREAD", rows.size() + 1, "", out_path, expected);
}

// 16-bit levels, two ranks of one thread: after the slab's allocations,
// rank 1 grows its arrays for the nodes of rank 0 that its answer brings,
// which outnumber the room kept for them; rank 0 joins the two boundary
// trees in working memory of its own, whose failure only slows the join,
// and then grows its arrays too. Every allocation failed in turn either
// fails the run with one of the rank's messages and leaves no file, or
// leaves the image as it is.
// Fails allocation n = 1, 2, ... up to most of a two-rank run of args (the
// environment hooks given too) in turn, stopping after a whole run once
// done() holds. A run that fails exits with 255, writes no "Filtered image
// written" line, leaves no file in dir but its inputs and is handed to
// failed(r) for its message; a whole run writes expected. Returns whether
// the last run was whole.
template <typename Failed, typename Done>
bool FailEachAllocationInTurn(const std::string& dir, const std::vector<std::string>& args, const std::string& hooks,
                              int most, const std::string& out_path, const std::string& expected, Failed failed,
                              Done done)
{
    const std::vector<std::string> inputs_only = ListDir(dir);
    bool last_whole = false;
    for (int n = 1; n <= most; ++n) {
        SCOPED_TRACE("AREAOPEN_FAIL_ALLOC=" + std::to_string(n));
        const ToolResult r =
            RunMpi(2, args, hooks + " AREAOPEN_FAIL_ALLOC=" + std::to_string(n), AREAOPEN_MPI_TEST_BIN);
        last_whole = r.status == 0;
        if (last_whole) {
            EXPECT_TRUE(ReadFile(out_path) == expected);
            std::remove(out_path.c_str());
            if (done()) break;
            continue;
        }
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(Count(r.out, "Filtered image written"), 0u);
        EXPECT_EQ(ListDir(dir), inputs_only) << "an output file was left";
        failed(r);
    }
    return last_whole;
}

TEST(MpiRunFailures, SixteenBitRunsFailCleanlyOrGiveTheSameImage)
{
    const TempDir dir;
    const std::string input = dir / "deep.pgm";
    WriteFile(input, PgmBytes(BlobImage16(40, 1, 36, 53), 65535));
    const std::string ref = dir / "ref.pgm";
    // The answers end each path at its first level root of lambda pixels:
    // at nine tenths of the image's pixels they reach more nodes of the other
    // rank than the room after a slab holds, on both ranks.
    const char* const lambda = "1300";
    ASSERT_EQ(RunTool({"1", input, lambda, ref}).status, 0);
    const std::string expected = ReadFile(ref);
    std::remove(ref.c_str());
    const std::string out_path = dir / "out.pgm";
    const std::string slab = "has not enough memory for its slab\n";
    const std::string ghosts = "has not enough memory for the nodes of other ranks\n";
    std::vector<int> ghost_failures(2, 0);  // by rank
    const bool last_whole = FailEachAllocationInTurn(
        dir.path, {"1", input, lambda, out_path}, "", 24, out_path, expected,
        [&](const ToolResult& r) {
            EXPECT_EQ(Count(r.err, slab) + Count(r.err, ghosts), 1u) << r.err;
            for (int rank = 0; rank < 2; ++rank)
                ghost_failures[rank] +=
                    static_cast<int>(Count(r.err, "Error: rank " + std::to_string(rank) + " " + ghosts));
        },
        [] { return false; });
    EXPECT_GT(ghost_failures[0], 0) << "rank 0 never grew its arrays for the nodes of rank 1";
    EXPECT_GT(ghost_failures[1], 0) << "rank 1 never grew its arrays for the nodes of rank 0";
    EXPECT_TRUE(last_whole) << "allocations are still failing at the last one tried";
}

// Values, two ranks of one thread, the field read and written whole by
// rank 0: every allocation failed in turn (the reader's, the ranking's, the
// slab's arrays, the growth of the levels and of the table of values for the
// nodes of the other rank, the mapping back to values, the gathered output)
// either fails the run with one message and leaves no file, or gives the
// same image.
TEST(MpiRunFailures, ValueRunsFailCleanlyOrGiveTheSameImage)
{
    const TempDir dir;
    const std::string input = dir / "noise.fld";
    WriteFile(input, ValueCases().front().bytes);
    const std::string ref = dir / "ref.fld";
    ASSERT_EQ(RunTool({"1", input, "30", ref}).status, 0);
    const std::string expected = ReadFile(ref);
    std::remove(ref.c_str());
    const std::string out_path = dir / "out.fld";
    const std::vector<std::string> messages = {
        "read AVS: Out of memory for the samples\n", "has not enough memory for its slab\n",
        "has not enough memory for the nodes of other ranks\n", "could not map its ranks back to values\n",
        "Can't create output image! \n"};
    std::vector<int> seen(messages.size(), 0);
    // The gathered output is the last allocation that can fail: the run
    // after its failure is whole.
    const bool last_whole = FailEachAllocationInTurn(
        dir.path, {"1", input, "30", out_path}, "AREAOPEN_MPI_RANK0_FILES=1", 60, out_path, expected,
        [&](const ToolResult& r) {
            size_t found = 0;
            for (size_t m = 0; m < messages.size(); ++m) {
                const size_t k = Count(r.out + r.err, messages[m]);
                found += k;
                seen[m] += static_cast<int>(k);
            }
            EXPECT_EQ(found, 1u) << r.out << r.err;
        },
        [&] { return seen.back() > 0; });
    for (size_t m = 0; m < messages.size(); ++m) EXPECT_GT(seen[m], 0) << "never failed: " << messages[m];
    EXPECT_TRUE(last_whole) << "allocations are still failing at the last one tried";
}

// More ranks than a run's threads, whose merge schedule goes further than
// that of any thread count: 130 ranks on a 1 x 140 image, one plane or two
// each, by planes and through rank 0.
TEST(MpiRunManyRanks, MoreThan128RanksGiveTheThreadedToolsImage)
{
    const TempDir dir;
    const std::string input = dir / "tall.pgm";
    WriteFile(input, PgmBytes(RandomImage(1, 1, 140, 256, 54)));
    const std::string ref = dir / "ref.pgm";
    ASSERT_EQ(RunTool({"1", input, "3", ref}).status, 0);
    const std::string expected = ReadFile(ref);
    for (const char* hooks : {"", "AREAOPEN_MPI_RANK0_FILES=1"}) {
        SCOPED_TRACE(*hooks ? hooks : "planes by every rank");
        const std::string out_path = dir / "out.pgm";
        const ToolResult r = RunMpi(130, {"1", input, "3", out_path}, hooks, AREAOPEN_MPI_TEST_BIN);
        if (r.status != 0 && Count(r.out, "Filtering image") == 0)
            GTEST_SKIP() << "mpirun does not start 130 ranks here: " << r.err.substr(0, 400);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(out_path) == expected);
        EXPECT_EQ(Count(r.out, "ranks: 130\n"), 1u);
        EXPECT_EQ(Count(r.out, "Rank 129, planes 138 to 139\n"), 1u) << r.out;
        // Eight merge rounds: 130 ranks take ceil(log2 130) of them.
        EXPECT_EQ(Count(r.out, "Merge round "), 8u) << r.out;
        std::remove(out_path.c_str());
    }
}

TEST(MpiRunCommandLine, UsageAndHelp)
{
    ToolResult r = RunMpi(2, {"1", "in.pgm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Count(r.out, "Usage: "), 1u) << r.out;
    r = RunMpi(2, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Count(r.out, "Usage: "), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "--connectivity"), 1u) << r.out;
    r = RunMpi(2, {"--bogus", "1", "in.pgm", "4"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(Count(r.err, "unknown option"), 1u) << r.err;
}

// An image made 16-bit for the PNG and TIFF writers, levels unchanged.
TestImage16 Wide(const TestImage& img)
{
    TestImage16 wide;
    wide.w = img.w, wide.h = img.h, wide.d = img.d;
    wide.px.assign(img.px.begin(), img.px.end());
    return wide;
}

// The inputs that areaopen-mpi reads from standard input: every format but
// AVS. Made when the test runs (the PNG and TIFF writers use the image state).
struct PipeCase {
    const char* name;
    std::string (*bytes)();
    const char* lambda;
};

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

const PipeCase kPipeCases[] = {
    {"p5", [] { return PgmBytes(BlobImage(48, 1, 40, 51)); }, "12"},
    {"p2", [] { return AsciiPgmBytes(RandomImage(17, 1, 9, 256, 52)); }, "3"},
    {"pgm16", [] { return PgmBytes(BlobImage16(40, 1, 36, 53), 65535); }, "9"},
    {"png", [] { return PngBytes(Wide(BlobImage(37, 1, 29, 54)), 8); }, "10"},
    {"tiff_stack", [] { return TiffBytes(BlobImage16(14, 12, 6, 55), 16, 8); }, "20"},
};

// text without what differs between two runs that print the same lines:
// the time lines go, and the confirmation names the output OUTPUT.
std::string Progress(const std::string& text, const std::string& output)
{
    std::string kept;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size() - 1);
        std::string line = text.substr(at, end + 1 - at);
        at = end + 1;
        if (line.rfind("wall-clock time: ", 0) == 0 || line.rfind("Phase times, slowest rank: ", 0) == 0) continue;
        if (line == "Filtered image written to '" + output + "'\n") line = "Filtered image written to 'OUTPUT'\n";
        kept += line;
    }
    return kept;
}

class MpiPipe : public testing::TestWithParam<PipeCase> {};

// "-" as input and output: standard output holds the bytes that areaopen
// writes for "-" and nothing else, and standard error holds the lines that a
// run to a file prints (rank 0's progress, the ranks' planes, the merge
// bytes, the notes), at every rank count.
TEST_P(MpiPipe, DashOutputCarriesTheImageAloneAndTheLinesGoToStandardError)
{
    const PipeCase& c = GetParam();
    const TempDir dir;
    const std::string input = dir / "in";
    WriteFile(input, c.bytes());
    const ToolResult ref = RunKept(Quoted({ToolPath(), "2", "-", c.lambda, "-"}), input);
    ASSERT_EQ(ref.status, 0) << ref.err;
    ASSERT_FALSE(ref.out.empty());
    for (int ranks = 1; ranks <= 4; ++ranks) {
        const std::string where = std::string(c.name) + ", " + std::to_string(ranks) + " ranks";
        const ToolResult r = RunMpi(ranks, {"2", "-", c.lambda, "-"}, "", AREAOPEN_MPI_BIN, input);
        ASSERT_EQ(r.status, 0) << where << "\n" << r.err;
        EXPECT_TRUE(r.out == ref.out) << where << ": " << r.out.size() << " bytes on standard output, areaopen wrote "
                                      << ref.out.size() << "\n" << r.out.substr(0, 300);
        const std::string file = dir / "out";
        const ToolResult to_file = RunMpi(ranks, {"2", "-", c.lambda, file}, "", AREAOPEN_MPI_BIN, input);
        ASSERT_EQ(to_file.status, 0) << where << "\n" << to_file.err;
        EXPECT_TRUE(ReadFile(file) == ref.out) << where;
        // A note (fewer threads) comes before the first line on standard output.
        EXPECT_EQ(Progress(r.err, "-"), Progress(to_file.err + to_file.out, file)) << where;
        EXPECT_EQ(Count(r.err, "Filtering image '-'"), 1u) << where;
        EXPECT_EQ(Count(r.err, "Rank "), static_cast<size_t>(ranks)) << where;
        EXPECT_EQ(Count(r.err, "Answers: "), 1u) << where;
        EXPECT_EQ(Count(r.err, "Filtered image written to '-'\n"), 1u) << where;
        EXPECT_EQ(ListDir(dir.path), (std::vector<std::string>{"in", "out"})) << where << ": a file named '-'?";
        std::remove(file.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, MpiPipe, testing::ValuesIn(kPipeCases),
                         [](const testing::TestParamInfo<PipeCase>& info) { return std::string(info.param.name); });

// Ranks under a file-size limit, with SIGXFSZ at its default action as a
// shell leaves it: the write fails like any other (the writer's message,
// exit status 255, no confirmation), an existing output stays as it was and
// no temporary file is left, for the outputs written by planes and by rank
// 0. With "-" as the output, rank 0's standard output is a file under the
// limit: the image's first bytes went out before the failure.
TEST(MpiRunFailures, FileSizeLimitFailsTheWriteWithStatus255)
{
    constexpr int kLimitBlocks = 8;  // of 512 bytes
    constexpr size_t kLimit = kLimitBlocks * 512;
    struct LimitCase {
        const char* name;
        const char* file;  // the input, beside the output "old" + its extension
        std::string bytes;
        bool piped;          // "-" as input and output
        const char* message;
    };
    const LimitCase cases[] = {
        {"P5 by planes", "in.pgm", PgmBytes(RandomImage(64, 1, 128, 256, 61)), false, "Can't write the image: "},
        {"AVS by planes", "in.fld", AvsBytes(RandomImage(16, 16, 32, 256, 62), 3, false), false,
         "writeAVS: Cannot write the AVS field to "},
        {"PNG by rank 0", "in.png", PngBytes(RandomImage16(64, 1, 128, 256, 63), 8), false,
         "Can't write the image '"},
        {"TIFF stack by planes", "in.tif", TiffBytes(RandomImage16(32, 32, 8, 256, 67), 8, 1), false,
         "Can't write the image '"},
        {"P5 to standard output", "in.pgm", PgmBytes(RandomImage(64, 1, 128, 256, 64)), true,
         "Can't write the image: - !"},
        {"16-bit PGM to standard output", "in.pgm", PgmBytes(RandomImage16(64, 1, 64, 65536, 65), 65535), true,
         "Can't write the image: - !"},
        {"TIFF stack to standard output", "in.tif", TiffBytes(RandomImage16(32, 32, 8, 256, 66), 8, 1), true,
         "Can't write the image '-': File too large\n"},
    };
    RunOptions options;
    options.sigxfsz_default = true;
    options.env.assign(std::begin(kLaunchEnv), std::end(kLaunchEnv));
    for (const LimitCase& c : cases)
        for (const int ranks : {1, 3}) {
            const std::string where = std::string(c.name) + ", " + std::to_string(ranks) + " ranks";
            const TempDir dir;
            const std::string input = dir / c.file;
            WriteFile(input, c.bytes);
            const std::string ext = std::string(c.file).substr(2);
            const std::string old = dir / ("old" + ext);
            const std::string previous(1000, 'p');
            WriteFile(old, previous);
            const ToolResult ref = RunKept(Quoted({ToolPath(), "1", input, "1", "-"}), "/dev/null");
            ASSERT_GT(ref.out.size(), kLimit) << where;
            // Each rank under the limit; rank r's standard output, for "-",
            // into the file stdout.r.
            std::string script = "ulimit -f " + std::to_string(kLimitBlocks) + " && exec \"$0\" \"$@\"";
            if (c.piped) script += " <" + ShellQuote(input) + " >" + ShellQuote(dir / "stdout.") + "\"$OMPI_COMM_WORLD_RANK\"";
            // No shared-memory transport, whose segment files the limit refuses.
            const ToolResult r = RunProgram({MPIEXEC_BIN, "--oversubscribe", "--quiet", "--bind-to", "none", "--mca",
                                             "btl", "self,tcp", "-np", std::to_string(ranks), "/bin/sh", "-c", script,
                                             AREAOPEN_MPI_BIN, "2", c.piped ? "-" : input, "1", c.piped ? "-" : old},
                                            options);
            EXPECT_FALSE(r.hung) << where;
            EXPECT_EQ(r.status, 255) << where << "\n" << r.out << r.err;
            EXPECT_EQ(Count(r.out + r.err, c.message), 1u) << where << "\n" << r.out << r.err;
            EXPECT_EQ(Count(r.out + r.err, "Filtered image written"), 0u) << where;
            EXPECT_TRUE(ReadFile(old) == previous) << where << ": the existing output was changed";
            std::vector<std::string> files = {c.file, "old" + ext};
            if (c.piped) {
                EXPECT_TRUE(ReadFile(dir / "stdout.0") == ref.out.substr(0, kLimit)) << where;
                for (int k = 0; k < ranks; ++k) files.push_back("stdout." + std::to_string(k));
            }
            std::sort(files.begin(), files.end());
            EXPECT_EQ(ListDir(dir.path), files) << where << ": a partial or temporary output is left";
        }
}

}  // namespace
