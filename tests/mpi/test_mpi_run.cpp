// Whole runs of areaopen-mpi under mpirun: the output file must be the one
// that areaopen writes with one thread, for every rank and thread count; a
// refused input is reported once and leaves no file; a rank that dies ends
// the job with a failure and no file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/support/input_files.h"

namespace {

struct TempDir {
    std::string path = MakeTempDir();
    ~TempDir() { RemoveDir(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// mpirun -np ranks <tool> args, with env prepended as assignments.
ToolResult RunMpi(int ranks, const std::vector<std::string>& args, const std::string& env = "",
                  const char* tool = AREAOPEN_MPI_BIN)
{
    const TempDir dir;
    std::string cmd = "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 " + env + " " +
                      Quote(MPIEXEC_BIN) + " --oversubscribe --quiet --bind-to none -np " + std::to_string(ranks) +
                      " " + Quote(tool);
    for (const std::string& a : args) {
        cmd += ' ';
        cmd += Quote(a);
    }
    cmd += " >";
    cmd += Quote(dir / "stdout");
    cmd += " 2>";
    cmd += Quote(dir / "stderr");
    cmd += " </dev/null";
    const int raw = std::system(cmd.c_str());
    ToolResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    r.out = ReadFile(dir / "stdout");
    r.err = ReadFile(dir / "stderr");
    return r;
}

// The names in a folder, sorted: a run leaves no temporary file behind.
std::vector<std::string> Listing(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string AvsBytes(const TestImage& img, int ndim, bool shorts, uint16_t high_bits = 0)
{
    std::string s = "# AVS field file\nndim = " + std::to_string(ndim) + "\ndim1 = " + std::to_string(img.w) +
                    "\ndim2 = " + std::to_string(img.h) + (ndim == 3 ? "\ndim3 = " + std::to_string(img.d) : "") +
                    "\ndata = " + (shorts ? "short" : "byte") + "\nfield = uniform\n\f\f";
    if (!shorts) return s + std::string(img.px.begin(), img.px.end());
    std::vector<uint16_t> wide(img.px.size());
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint16_t>(img.px[i] | ((i % 3) * high_bits));
    std::string data(wide.size() * 2, '\0');
    std::memcpy(data.data(), wide.data(), data.size());
    return s + data;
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

struct InputCase {
    const char* name;
    const char* file;
    std::string bytes;
    uint64_t planes;
    std::vector<std::string> lambdas;
};

std::vector<InputCase> InputCases()
{
    return {
        {"pgm_blobs", "blobs.pgm", PgmBytes(BlobImage(48, 1, 40, 11)), 40, {"12", "5000"}},
        {"pgm_band", "band.pgm", PgmBytes(BandImage(30, 1, 24, 12)), 24, {"8", "30"}},
        {"pgm_comments", "notes.pgm", CommentedPgmBytes(RandomImage(21, 1, 11, 40, 17)), 11, {"5"}},
        {"pgm_ascii", "plain.pgm", AsciiPgmBytes(RandomImage(17, 1, 9, 256, 13)), 9, {"3", "20"}},
        {"avs_volume", "blobs.fld", AvsBytes(BlobImage(14, 12, 10, 14), 3, false), 10, {"20", "2000"}},
        {"avs_band_shorts", "band.fld", AvsBytes(BandImage(9, 7, 8, 15), 3, true, 256), 8, {"6", "40"}},
        {"avs_one_plane", "flat.fld", AvsBytes(RandomImage(19, 13, 1, 20, 16), 2, false), 1, {"4"}},
    };
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class MpiRun : public testing::TestWithParam<InputCase> {};

TEST_P(MpiRun, OutputEqualsTheThreadedToolsForEveryRankAndThreadCount)
{
    const InputCase& c = GetParam();
    const TempDir dir;
    const std::string input = dir / c.file;
    WriteFile(input, c.bytes);
    const std::string ext = std::strstr(c.file, ".fld") ? ".fld" : ".pgm";
    for (const std::string& lam : c.lambdas) {
        const std::string ref_path = dir / ("ref" + ext);
        const ToolResult ref = RunTool({"1", input, lam, ref_path});
        ASSERT_EQ(ref.status, 0) << ref.err;
        const std::string expected = ReadFile(ref_path);
        for (int ranks = 1; ranks <= 4 && static_cast<uint64_t>(ranks) <= c.planes; ++ranks)
            for (const char* threads : {"1", "2"}) {
                const std::string out_path = dir / ("mpi" + ext);
                std::remove(out_path.c_str());
                const ToolResult r = RunMpi(ranks, {threads, input, lam, out_path});
                const std::string where = std::string(c.name) + " lambda " + lam + " ranks " + std::to_string(ranks) +
                                          " threads " + threads;
                ASSERT_EQ(r.status, 0) << where << "\n" << r.out << r.err;
                EXPECT_TRUE(ReadFile(out_path) == expected) << where;
                // Rank 0 speaks alone: one banner, one line per rank.
                EXPECT_EQ(Count(r.out, "Filtering image"), 1u) << where;
                EXPECT_EQ(Count(r.out, "ranks: " + std::to_string(ranks) + "\n"), 1u) << where;
                EXPECT_EQ(Count(r.out, "Rank "), static_cast<size_t>(ranks)) << where;
                EXPECT_EQ(Count(r.out, "Filtered image written to '" + out_path + "'\n"), 1u) << where;
                std::vector<std::string> files = {c.file, "mpi" + ext, "ref" + ext};
                std::sort(files.begin(), files.end());
                EXPECT_EQ(Listing(dir.path), files) << where;
            }
        // Rank 0 reading and writing the files whole, as for the formats
        // that cannot be read by planes.
        const int ranks = c.planes >= 3 ? 3 : 1;
        const std::string out_path = dir / ("whole" + ext);
        const ToolResult r =
            RunMpi(ranks, {"2", input, lam, out_path}, "AREAOPEN_MPI_RANK0_FILES=1", AREAOPEN_MPI_TEST_BIN);
        ASSERT_EQ(r.status, 0) << c.name << " rank 0 files\n" << r.out << r.err;
        EXPECT_TRUE(ReadFile(out_path) == expected) << c.name << " rank 0 files, lambda " << lam;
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
        ASSERT_EQ(RunTool({"1", input, lam, dir / "ref"}).status, 0);
        const ToolResult r =
            RunMpi(3, {"2", input, lam, dir / "high"}, "AREAOPEN_MPI_HIGH_IDS=1", AREAOPEN_MPI_TEST_BIN);
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_TRUE(ReadFile(dir / "high") == ReadFile(dir / "ref")) << c.name;
    }
}

TEST(MpiRunFailures, RefusedInputIsReportedOnceAndLeavesNoFile)
{
    const TempDir dir;
    WriteFile(dir / "bad.pgm", "P5\n4 x\n255\n");
    WriteFile(dir / "short.pgm", "P5\n4 4\n255\nabc");
    WriteFile(dir / "float.fld", "# AVS field file\nndim = 3\ndim1 = 2\ndim2 = 2\ndim3 = 2\ndata = float\n\f\f");
    WriteFile(dir / "flat.fld", AvsBytes(RandomImage(5, 4, 1, 9, 1), 2, false));
    WriteFile(dir / "tall.pgm", PgmBytes(RandomImage(6, 1, 3, 9, 2)));
    std::string cut = AvsBytes(RandomImage(4, 3, 5, 9, 3), 3, true);
    cut.resize(cut.size() - 7);
    WriteFile(dir / "cut.fld", cut);
    WriteFile(dir / "vector.fld", "# AVS field file\nndim = 3\ndim1 = 2\ndim2 = 2\ndim3 = 2\ndata = byte\nfield = "
                                  "rectilinear\n\f\f12345678");
    struct Refusal {
        const char* input;
        int ranks;
        const char* threads;
        const char* message;
    };
    const Refusal refusals[] = {
        {"missing.pgm", 3, "1", "Can't read the image"},
        {"bad.pgm", 2, "1", "Bad PGM header"},
        {"short.pgm", 4, "2", "Truncated raster"},
        {"float.fld", 2, "1", "Wrong datatype"},
        {"cut.fld", 3, "1", "The data section is shorter than 4 x 3 x 5 samples"},
        {"vector.fld", 2, "2", "AVS file must have uniform data"},
        {"flat.fld", 2, "1", "2 ranks need an image of at least 2 planes"},
        {"tall.pgm", 4, "1", "4 ranks need an image of at least 4 planes"},
        {"tall.pgm", 2, "none", "is not a number"},
    };
    for (const Refusal& f : refusals) {
        const std::string output = dir / "out.img";
        const ToolResult r = RunMpi(f.ranks, {f.threads, dir / f.input, "5", output});
        EXPECT_NE(r.status, 0) << f.input;
        EXPECT_EQ(Count(r.out + r.err, f.message), 1u) << f.input << "\n" << r.out << r.err;
        EXPECT_EQ(Count(r.out, "Filtering image"), 0u) << f.input;
        EXPECT_FALSE(Exists(output)) << f.input;
    }
    const std::vector<std::string> inputs = {"bad.pgm", "cut.fld", "flat.fld", "float.fld", "short.pgm",
                                             "tall.pgm", "vector.fld"};
    EXPECT_EQ(Listing(dir.path), inputs);
    // An output that cannot be written: one message, a failed run, no file.
    const ToolResult r = RunMpi(3, {"1", dir / "tall.pgm", "5", dir / "no/such/folder/out.pgm"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(Count(r.err, "Can't write the image"), 1u) << r.err;
    EXPECT_EQ(Count(r.out, "Filtered image written"), 0u);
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
    EXPECT_EQ(Listing(dir.path), std::vector<std::string>{"in.pgm"});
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
    EXPECT_EQ(Listing(dir.path), (std::vector<std::string>{"in.fld", "out.fld", "ref.fld"}));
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

}  // namespace
