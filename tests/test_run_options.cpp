// The options through whole runs of the tool: every mode (opening and
// closing, each connectivity, byte and 16-bit levels) against the reference
// at several thread counts, and the refusals, help and usage of the command
// line; and the closing's order reversal on an image's levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/image.h"
#include "driver/image_files.h"
#include "driver/level_order.h"
#include "tests/harness.h"
#include "tests/support/image_values.h"
#include "tests/support/input_files.h"

namespace {

// How the levels of a case are stored in its input file.
enum class Store {
    Pgm,          // "P5" at the case's maxval, levels as samples
    FieldBytes,   // AVS field of bytes
    FieldSigned,  // AVS field of shorts, run with --full-range: sample = level - 32768
    FieldLow8,    // AVS field of shorts, run without --full-range: level = the low 8 bits
};


// An AVS field of w x h x d samples (one plane: a 2-D field), bytes or
// shorts in the host's byte order.
std::string FieldFile(uint64_t w, uint64_t h, uint64_t d, bool shorts, const std::vector<uint16_t>& samples)
{
    const int ndim = d > 1 ? 3 : 2;
    std::string s = "# AVS field file\nndim = " + std::to_string(ndim) + "\ndim1 = " + std::to_string(w) +
                    "\ndim2 = " + std::to_string(h) + "\n";
    if (ndim == 3) s += "dim3 = " + std::to_string(d) + "\n";
    s += "nspace = " + std::to_string(ndim) + "\nveclen = 1\ndata = " + (shorts ? "short" : "byte") +
         "\nfield = uniform\n\f\f";
    for (uint16_t v : samples) {
        if (shorts) {
            char two[2];
            std::memcpy(two, &v, 2);
            s.append(two, 2);
        } else {
            s += static_cast<char>(v);
        }
    }
    return s;
}

struct ModeCase {
    const char* what;
    Store store;
    uint32_t maxval;             // Pgm: the file's maxval
    TestImage16 img;             // the levels the tool filters
    std::vector<uint16_t> high;  // FieldLow8: the high bytes of the samples
    std::vector<int> connectivities;
    std::vector<double> lambdas;

    // The largest value of the run's order.
    int32_t top() const
    {
        switch (store) {
        case Store::Pgm:
            return static_cast<int32_t>(maxval);
        case Store::FieldSigned:
            return 65535;
        default:
            return 255;
        }
    }
    bool field() const { return store != Store::Pgm; }
    std::string file_name() const { return field() ? "in.fld" : "in.pgm"; }
    std::string input() const
    {
        switch (store) {
        case Store::Pgm:
            return PgmBytes(img, maxval);
        case Store::FieldBytes:
            return FieldFile(img.w, img.h, img.d, false, img.px);
        case Store::FieldSigned: {
            std::vector<uint16_t> samples(img.px);
            for (uint16_t& v : samples) v ^= 0x8000u;  // two's complement of level - 32768
            return FieldFile(img.w, img.h, img.d, true, samples);
        }
        case Store::FieldLow8: {
            std::vector<uint16_t> samples(img.px);
            for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(samples[i] | high[i] << 8);
            return FieldFile(img.w, img.h, img.d, true, samples);
        }
        }
        return {};
    }
};

// The levels in an output file of the case, or an empty vector when the file
// is not what the case's output must be (header, size, range).
std::vector<uint16_t> OutputLevels(const ModeCase& c, const std::string& file)
{
    const uint64_t n = c.img.count();
    std::vector<uint16_t> levels(n);
    if (c.store == Store::Pgm) {
        const std::string head =
            "P5\n" + std::to_string(c.img.w) + " " + std::to_string(c.img.d) + "\n" + std::to_string(c.maxval) + "\n";
        const size_t bytes = c.maxval > 255 ? 2 : 1;
        if (file.compare(0, head.size(), head) != 0 || file.size() != head.size() + n * bytes) return {};
        for (uint64_t i = 0; i < n; ++i) {
            const auto b = [&](size_t k) { return static_cast<uint8_t>(file[head.size() + k]); };
            levels[i] = bytes == 2 ? static_cast<uint16_t>(b(2 * i) << 8 | b(2 * i + 1)) : b(i);
        }
        return levels;
    }
    const bool shorts = c.store != Store::FieldBytes;
    const size_t bytes = n * (shorts ? 2 : 1);
    if (file.compare(0, 16, "# AVS field file") != 0 || file.size() < bytes + 2 ||
        file.compare(file.size() - bytes - 2, 2, "\f\f") != 0 ||
        file.find(shorts ? "\ndata = short\n" : "\ndata = byte\n") == std::string::npos)
        return {};
    const char* samples = file.data() + file.size() - bytes;
    for (uint64_t i = 0; i < n; ++i) {
        uint16_t v = static_cast<uint8_t>(samples[i]);
        if (shorts) std::memcpy(&v, samples + 2 * i, 2);
        if (c.store == Store::FieldSigned) v ^= 0x8000u;
        if (c.store == Store::FieldLow8 && v > 255) return {};
        levels[i] = v;
    }
    return levels;
}

// The reference result of the case: the opening, or the closing as the
// order-dual of the opening, top - open(top - f).
std::vector<uint16_t> Expected(const ModeCase& c, bool closing, double lambda, int connectivity)
{
    if (!closing) return ReferenceAreaOpening(c.img, lambda, connectivity);
    TestImage16 reversed = c.img;
    for (uint16_t& v : reversed.px) v = static_cast<uint16_t>(c.top() - v);
    std::vector<uint16_t> result = ReferenceAreaOpening(reversed, lambda, connectivity);
    for (uint16_t& v : result) v = static_cast<uint16_t>(c.top() - v);
    return result;
}

// Thread counts 1, 2, 3 and 7 where the image has that many planes, and one
// thread a plane, so that a slab boundary lies between every two planes.
std::vector<int> ThreadCounts(uint64_t planes)
{
    std::vector<int> counts;
    for (int t : {1, 2, 3, 7})
        if (static_cast<uint64_t>(t) <= planes) counts.push_back(t);
    if (planes > 7) counts.push_back(static_cast<int>(planes));
    return counts;
}

TestImage16 Wide(const TestImage& img, int32_t levels = 256)
{
    return {img.w, img.h, img.d, std::vector<uint16_t>(img.px.begin(), img.px.end()), levels};
}

// Bright lines on a background of level 1, each a step of (sx, sy, sz) a
// pixel from (x, y, z): every step crosses a plane boundary through an edge
// or a corner only.
struct Step {
    int x, y, z, sx, sy, sz;
    uint16_t level;
};
TestImage16 Lines(uint64_t w, uint64_t h, uint64_t d, std::initializer_list<Step> lines)
{
    TestImage16 img{w, h, d, std::vector<uint16_t>(w * h * d, 1), 256};
    for (const Step& s : lines)
        for (int x = s.x, y = s.y, z = s.z; x >= 0 && y >= 0 && z >= 0 && x < static_cast<int>(w) &&
                                            y < static_cast<int>(h) && z < static_cast<int>(d);
             x += s.sx, y += s.sy, z += s.sz)
            img.px[x + y * w + z * w * h] = s.level;
    return img;
}

// Levels spread over the whole 16-bit range, both ends included, so that a
// lost sign or top byte shows.
TestImage16 Spread(uint64_t w, uint64_t h, uint64_t d, uint32_t seed)
{
    TestImage16 img = RandomImage16(w, h, d, 6, seed);
    const uint16_t spread[] = {0, 1, 32767, 32768, 40000, 65535};
    for (uint16_t& v : img.px) v = spread[v];
    return img;
}

std::vector<ModeCase> ModeCases()
{
    const std::vector<int> plane = {4, 8};
    const std::vector<int> volume = {6, 18, 26};
    std::vector<ModeCase> cases;
    const auto add = [&](const char* what, Store store, uint32_t maxval, TestImage16 img, std::vector<int> conn,
                         std::vector<double> lambdas) {
        cases.push_back({what, store, maxval, std::move(img), {}, std::move(conn), std::move(lambdas)});
    };
    add("PGM, bytes, 4 levels", Store::Pgm, 255, Wide(RandomImage(17, 1, 11, 4, 1)), plane, {6});
    add("PGM, diagonals across every row boundary", Store::Pgm, 255,
        Lines(9, 1, 9, {{0, 0, 0, 1, 0, 1, 200}, {8, 0, 0, -1, 0, 1, 120}}), plane, {5, 9});
    add("PGM, blobs", Store::Pgm, 255, Wide(BlobImage(21, 1, 14, 2)), plane, {15});
    add("PGM, maxval 15", Store::Pgm, 15, RandomImage16(13, 1, 9, 16, 3), {8}, {4});
    {
        TestImage16 img = Wide(BlobImage(16, 1, 12, 4), 1001);
        for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = static_cast<uint16_t>(img.px[i] * 3 + i % 4);
        img.px[5] = 1000;
        add("PGM, maxval 1000", Store::Pgm, 1000, img, plane, {7});
    }
    add("PGM, maxval 65535", Store::Pgm, 65535, BlobImage16(14, 1, 10, 5), plane, {6});
    add("PGM, maxval 65535, far-apart levels", Store::Pgm, 65535, Spread(11, 1, 8, 6), {8}, {3});
    add("2-D byte field", Store::FieldBytes, 0, Wide(BlobImage(12, 10, 1, 7)), plane, {9});
    add("3-D byte field", Store::FieldBytes, 0, Wide(RandomImage(6, 5, 8, 3, 8)), volume, {5});
    add("3-D byte field, edge and corner diagonals across every plane boundary", Store::FieldBytes, 0,
        Lines(6, 6, 7, {{0, 0, 0, 1, 1, 1, 90}, {5, 2, 0, -1, 0, 1, 60}}), volume, {5});
    add("3-D signed field, full range", Store::FieldSigned, 0, RandomImage16(5, 6, 8, 65536, 9), {18, 26}, {4});
    add("3-D signed field, negative and positive extremes", Store::FieldSigned, 0, Spread(6, 5, 7, 10), {6, 26}, {6});
    add("2-D signed field, full range", Store::FieldSigned, 0, BlobImage16(11, 9, 1, 11), plane, {8});
    {
        ModeCase low{"3-D short field, low 8 bits", Store::FieldLow8, 0, Wide(RandomImage(6, 5, 7, 5, 12)), {},
                     volume, {5}};
        const TestImage noise = RandomImage(6, 5, 7, 256, 13);
        low.high.assign(noise.px.begin(), noise.px.end());
        cases.push_back(low);
    }
    return cases;
}

std::string Join(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

class RunOptionsTest : public TempDirTest {
protected:
    ToolResult RunIn(const std::vector<std::string>& args) const { return RunTool(args, {.cwd = dir}); }
};

class Modes : public RunOptionsTest, public testing::WithParamInterface<ModeCase> {};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.what; }

}  // namespace

// Each mode of each case at every thread count: the output file equals the
// reference (closing: its order-dual) and is byte for byte the same at every
// thread count; lambda above the image size gives the order's lowest value
// everywhere (closing: its highest).
TEST_P(Modes, EveryModeMatchesTheReferenceAtEveryThreadCount)
{
    const ModeCase& c = GetParam();
    WriteFile(Path(c.file_name()), c.input());
    const std::string out_name = c.field() ? "out.fld" : "out.pgm";
    const double all = static_cast<double>(c.img.count());
    for (int conn : c.connectivities) {
        for (bool closing : {false, true}) {
            std::vector<double> lambdas = c.lambdas;
            lambdas.push_back(all + 1);
            for (double lambda : lambdas) {
                std::vector<std::string> args;
                if (closing) args.push_back("--closing");
                args.push_back("--connectivity=" + std::to_string(conn));
                if (c.store == Store::FieldSigned) args.push_back("--full-range");
                const size_t options = args.size();
                const std::vector<uint16_t> expected = Expected(c, closing, lambda, conn);
                if (lambda > all) {
                    const uint16_t flat = closing ? static_cast<uint16_t>(c.top()) : 0;
                    ASSERT_EQ(expected, std::vector<uint16_t>(c.img.count(), flat)) << c.what;
                }
                std::string first;
                const std::vector<int> counts = lambda > all ? std::vector<int>{3} : ThreadCounts(c.img.d);
                for (int threads : counts) {
                    args.resize(options);
                    for (const std::string& a : {std::to_string(threads), c.file_name(), std::to_string(lambda),
                                                 out_name})
                        args.push_back(a);
                    SCOPED_TRACE(std::string(c.what) + ": areaopen " + Join(args));
                    std::remove(Path(out_name).c_str());
                    const ToolResult r = RunIn(args);
                    ASSERT_EQ(r.status, 0) << r.out << r.err;
                    ASSERT_NE(r.out.find("Filtered image written to '" + out_name + "'\n"), std::string::npos)
                        << r.out;
                    const std::string written = ReadFile(Path(out_name));
                    ASSERT_EQ(OutputLevels(c, written), expected);
                    if (first.empty()) first = written;
                    EXPECT_EQ(written, first) << "differs from the run at " << counts[0] << " threads";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Modes, testing::ValuesIn(ModeCases()), [](const testing::TestParamInfo<ModeCase>& p) {
    std::string name;
    for (const char* c = p.param.what; *c != '\0'; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    return name;
});

// The extremes of a full-range run on signed shorts, stated directly rather
// than through the reference: nothing reaches lambda, so the opening is the
// lowest short everywhere and the closing the highest.
TEST_F(RunOptionsTest, FullRangeBeyondTheImageGivesTheExtremesOfTheSignedOrder)
{
    const TestImage16 img = Spread(5, 4, 6, 21);
    std::vector<uint16_t> samples(img.px);
    for (uint16_t& v : samples) v ^= 0x8000u;
    WriteFile(Path("in.fld"), FieldFile(img.w, img.h, img.d, true, samples));
    struct Case {
        bool closing;
        int16_t value;
    };
    for (const Case c : {Case{false, -32768}, Case{true, 32767}}) {
        for (const char* threads : {"1", "4"}) {
            std::vector<std::string> args = {"--full-range", threads, "in.fld", "121", "out.fld"};
            if (c.closing) args.insert(args.begin(), "--closing");
            SCOPED_TRACE(Join(args));
            const ToolResult r = RunIn(args);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const std::string written = ReadFile(Path("out.fld"));
            ASSERT_GE(written.size(), 240u);
            std::vector<int16_t> values(120);
            std::memcpy(values.data(), written.data() + written.size() - 240, 240);
            EXPECT_EQ(values, std::vector<int16_t>(120, c.value));
        }
    }
}

// Without --full-range a short field is filtered as its low 8 bits, exactly
// as the byte field of those bits is (opening and closing alike), and
// --full-range changes nothing on a byte field.
TEST_F(RunOptionsTest, ShortsWithoutFullRangeAreTheirLowBitsAndFullRangeLeavesBytesAlone)
{
    const TestImage low = BlobImage(7, 6, 5, 31);
    const TestImage high = RandomImage(7, 6, 5, 256, 32);
    std::vector<uint16_t> shorts(low.count()), bytes(low.px.begin(), low.px.end());
    for (size_t i = 0; i < shorts.size(); ++i) shorts[i] = static_cast<uint16_t>(low.px[i] | high.px[i] << 8);
    WriteFile(Path("shorts.fld"), FieldFile(7, 6, 5, true, shorts));
    WriteFile(Path("bytes.fld"), FieldFile(7, 6, 5, false, bytes));
    const size_t n = low.count();
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--closing"}, {"--connectivity=26"}, {"--closing", "--connectivity", "18"}}) {
        SCOPED_TRACE(Join(options));
        std::vector<std::string> args = options;
        for (const char* a : {"3", "shorts.fld", "9", "s.fld"}) args.push_back(a);
        ASSERT_EQ(RunIn(args).status, 0);
        args.resize(options.size());
        for (const char* a : {"3", "bytes.fld", "9", "b.fld"}) args.push_back(a);
        ASSERT_EQ(RunIn(args).status, 0);
        args.insert(args.begin(), "--full-range");
        args.back() = "bf.fld";
        ASSERT_EQ(RunIn(args).status, 0);
        const std::string s = ReadFile(Path("s.fld")), b = ReadFile(Path("b.fld"));
        ASSERT_GE(s.size(), 2 * n);
        ASSERT_GE(b.size(), n);
        std::vector<uint16_t> s_values(n);
        std::memcpy(s_values.data(), s.data() + s.size() - 2 * n, 2 * n);
        const auto* b_samples = reinterpret_cast<const uint8_t*>(b.data() + b.size() - n);
        EXPECT_EQ(s_values, std::vector<uint16_t>(b_samples, b_samples + n));
        EXPECT_EQ(ReadFile(Path("bf.fld")), b);
    }
}

// A connectivity that does not fit the input: refused after its header is
// read, on standard error, before any progress line or output.
TEST_F(RunOptionsTest, ConnectivityThatDoesNotFitTheInputIsRefused)
{
    WriteFile(Path("flat.pgm"), PgmBytes(Wide(RandomImage(6, 1, 5, 256, 1)), 255));
    WriteFile(Path("wide.pgm"), PgmBytes(RandomImage16(6, 1, 5, 1001, 2), 1000));
    WriteFile(Path("plane.fld"), FieldFile(5, 4, 1, false, std::vector<uint16_t>(20, 7)));
    WriteFile(Path("vol.fld"), FieldFile(4, 3, 3, true, std::vector<uint16_t>(36, 7)));
    struct Case {
        const char* input;
        const char* connectivity;
        bool two_d;
        const char* output;
    };
    const Case cases[] = {
        {"flat.pgm", "26", true, "o.pgm"}, {"flat.pgm", "6", true, "o.pgm"},   {"wide.pgm", "18", true, "-"},
        {"plane.fld", "26", true, "o.fld"}, {"plane.fld", "6", true, "o.fld"}, {"vol.fld", "8", false, "o.fld"},
        {"vol.fld", "4", false, "-"},       {"plane.fld", "18", true, "-"},
    };
    for (const Case& c : cases) {
        for (const char* extra : {"", "--full-range"}) {
            std::vector<std::string> args = {"--connectivity", c.connectivity, "3", c.input, "5", c.output};
            if (*extra != '\0') args.insert(args.begin(), extra);
            SCOPED_TRACE(Join(args));
            const ToolResult r = RunIn(args);
            EXPECT_EQ(r.status, 255);
            const std::string what = c.two_d ? " needs a volume; '" + std::string(c.input) + "' is a 2-D image\n"
                                             : " needs a 2-D image; '" + std::string(c.input) + "' is a volume\n";
            // A field's reader names the sample type on standard output
            // (standard error with the output "-", and in its order there);
            // nothing else may be on standard output.
            const std::string field = std::string(c.input) == "vol.fld"     ? "read AVS: DataType: Shorts\n"
                                      : std::string(c.input) == "plane.fld" ? "read AVS: DataType: Bytes\n"
                                                                            : "";
            const std::string error = std::string("Error: connectivity ") + c.connectivity + what;
            const bool to_stdout = std::string(c.output) == "-";
            EXPECT_EQ(r.err, (to_stdout ? field : "") + error);
            EXPECT_EQ(r.out, to_stdout ? "" : field);
            EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"flat.pgm", "plane.fld", "vol.fld", "wide.pgm"}));
        }
    }
}

// Bad options: one error line and the usage line on standard error, status
// 255, before the input is read (the input given does not exist and must not
// be reported).
TEST_F(RunOptionsTest, BadOptionsAreRefusedBeforeReading)
{
    const std::string usage =
        std::string("Usage: ") + ToolPath() + " [options] <nthreads> <input image> <lambda>  [output image] \n";
    const std::vector<std::vector<std::string>> cases = {
        {"--open", "2", "missing.pgm", "5"},
        {"--Closing", "2", "missing.pgm", "5"},
        {"--closing=yes", "2", "missing.pgm", "5"},
        {"--full-range=1", "2", "missing.pgm", "5"},
        {"--help=1", "2", "missing.pgm", "5"},
        {"--connectivity=5", "2", "missing.pgm", "5"},
        {"--connectivity", "0", "2", "missing.pgm", "5"},
        {"--connectivity", "x8", "2", "missing.pgm", "5"},
        {"--connectivity=8.0", "2", "missing.pgm", "5"},
        {"--connectivity=", "2", "missing.pgm", "5"},
        {"--connectivity=-4", "2", "missing.pgm", "5"},
        {"--connectivity=4294967304", "2", "missing.pgm", "5"},
        {"--closing", "--connectivity=27", "2", "missing.pgm", "5"},
        {"--connectivity"},
        {"--closing", "--bogus", "2", "missing.fld", "5", "-"},
        {"--compression-level=10", "2", "missing.pgm", "5"},
        {"--compression-level=-1", "2", "missing.pgm", "5"},
        {"--compression-level", "fast", "2", "missing.pgm", "5"},
        {"--nan=none", "2", "missing.tif", "5"},
        {"--nan", "2", "missing.tif", "5"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(Join(args));
        const ToolResult r = RunIn(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        ASSERT_GE(r.err.size(), usage.size());
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage) << r.err;
        const std::string error = r.err.substr(0, r.err.size() - usage.size());
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("missing"), std::string::npos) << "the input was looked at: " << r.err;
        EXPECT_EQ(ListDir(dir), std::vector<std::string>{});
    }
}

// --help wins over everything after it and reads nothing; fewer than three
// positional arguments after the options print the usage line.
TEST_F(RunOptionsTest, HelpAndUsage)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                  {"--closing", "--help", "2", "missing.pgm", "5"},
                                                  {"--help", "--connectivity=8", "x"}}) {
        SCOPED_TRACE(Join(args));
        const ToolResult r = RunIn(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(std::string("Usage: ") + ToolPath() + " [options] <nthreads>", 0), 0u) << r.out;
        for (const char* option : {"--closing", "--connectivity N", "--full-range", "--help", "--nan ORDER", "--progress",
                                   "--quiet", "--slices", "--version"})
            EXPECT_NE(r.out.find("\n  " + std::string(option) + " "), std::string::npos) << option << "\n" << r.out;
        EXPECT_EQ(ListDir(dir), std::vector<std::string>{});
    }
    const std::string usage =
        std::string("Usage: ") + ToolPath() + " [options] <nthreads> <input image> <lambda>  [output image] \n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--closing"}, {"--"}, {"--closing", "4"}, {"--connectivity=8", "4", "missing.pgm"},
          {"--full-range", "--", "4", "missing.pgm"}}) {
        SCOPED_TRACE(Join(args));
        const ToolResult r = RunIn(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ListDir(dir), std::vector<std::string>{});
    }
}

// A run without options is the run with "--" in front, and with the
// default connectivity spelled out: same lines, same output bytes, same
// status, for a PGM image, a field, standard output and a refused input.
TEST_F(RunOptionsTest, OptionFreeRunIsTheRunAfterDoubleDash)
{
    WriteFile(Path("in.pgm"), PgmBytes(Wide(BlobImage(12, 1, 9, 41)), 255));
    WriteFile(Path("in16.pgm"), PgmBytes(BlobImage16(10, 1, 8, 42), 65535));
    WriteFile(Path("in.fld"), FieldFile(5, 4, 6, true, RandomImage16(5, 4, 6, 65536, 43).px));
    WriteFile(Path("bad.pgm"), "P5\n4 4\n255\n\x01\x02");
    struct Case {
        std::vector<std::string> args;
        const char* output;   // the file the run writes, or null
        const char* spelled;  // the default connectivity, or null
    };
    const Case cases[] = {
        {{"3", "in.pgm", "7", "o.pgm"}, "o.pgm", "4"},
        {{"2", "in16.pgm", "5", "o.pgm"}, "o.pgm", "4"},
        {{"4", "in.fld", "6", "o.fld"}, "o.fld", "6"},
        {{"3", "in.pgm", "7", "-"}, nullptr, "4"},
        {{"2", "in.pgm", "7"}, "out.pgm", "4"},
        {{"2", "bad.pgm", "7", "o.pgm"}, nullptr, nullptr},
        {{"0", "in.pgm", "7"}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<std::string>> variants = {c.args};
        variants.push_back(c.args);
        variants.back().insert(variants.back().begin(), "--");
        if (c.spelled != nullptr) {
            variants.push_back(c.args);
            variants.back().insert(variants.back().begin(), {"--connectivity", c.spelled, "--"});
        }
        std::vector<ToolResult> runs;
        std::vector<std::string> files;
        for (const std::vector<std::string>& args : variants) {
            if (c.output != nullptr) std::remove(Path(c.output).c_str());
            runs.push_back(RunIn(args));
            files.push_back(c.output != nullptr ? ReadFile(Path(c.output)) : "");
        }
        for (size_t k = 1; k < runs.size(); ++k) {
            SCOPED_TRACE(Join(variants[k]));
            EXPECT_EQ(runs[k].status, runs[0].status);
            EXPECT_EQ(WithoutClock(runs[k].out), WithoutClock(runs[0].out));
            EXPECT_EQ(WithoutClock(runs[k].err), WithoutClock(runs[0].err));
            EXPECT_EQ(files[k], files[0]);
        }
        if (c.output != nullptr) {
            EXPECT_FALSE(files[0].empty()) << Join(c.args);
        }
    }
}

// v -> top - v on every sample the image holds, whichever its width and
// along whichever axis its samples lie; an image without samples is left
// alone.
TEST(ReverseLevels, EverySampleOfEitherWidth)
{
    struct Case {
        const char* what;
        uint64_t w, h, d;
        bool wide;
        int32_t top;
        std::vector<uint16_t> levels, reversed;
    };
    const Case cases[] = {
        {"bytes, top 255, a row", 5, 1, 1, false, 255, {0, 1, 100, 254, 255}, {255, 254, 155, 1, 0}},
        {"bytes, top 100, a column of planes", 1, 1, 5, false, 100, {0, 1, 50, 99, 100}, {100, 99, 50, 1, 0}},
        {"16 bits, top 65535, a column", 1, 5, 1, true, 65535, {0, 1, 256, 65534, 65535}, {65535, 65534, 65279, 1, 0}},
        {"16 bits, top 1000, 2 x 2 x 2", 2, 2, 2, true, 1000, {0, 1, 500, 999, 1000, 7, 0x100, 3},
         {1000, 999, 500, 1, 0, 993, 744, 997}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldImage held(c.levels, c.w, c.h, c.d, c.wide);
        ReverseLevels(&held.image, c.top);
        std::vector<uint16_t> got;
        for (uint64_t i = 0; i < ImageSize(held.image); ++i)
            got.push_back(c.wide ? held.image.samples16[i] : held.image.samples[i]);
        EXPECT_EQ(got, c.reversed);
    }
    Image none;
    none.width = none.height = none.depth = 4;
    ReverseLevels(&none, 255);
    EXPECT_EQ(none.samples, nullptr);
    EXPECT_EQ(none.samples16, nullptr);
}

// --version prints the tool's name and version and reads nothing.
TEST_F(RunOptionsTest, Version)
{
    const ToolResult r = RunIn({"--version", "2", "missing.pgm", "5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "areaopen 1.1.0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{});
}

// --quiet leaves out every progress line of standard output (and of
// standard error where the image has standard output); the output, the
// notes and the errors (those of the AVS reader on standard output too) are
// as without it.
TEST_F(RunOptionsTest, QuietLeavesOutTheProgressLinesOnly)
{
    WriteFile(dir + "/in.pgm", PgmBytes(BlobImage(12, 1, 9, 4)));
    const TestImage field = BlobImage(6, 5, 4, 5);
    WriteFile(dir + "/in.fld", AvsFile(AvsLines(3, 6, 5, 4, "byte"), std::string(field.px.begin(), field.px.end())));
    WriteFile(dir + "/bad.fld", AvsFile({"ndim = 3"}, ""));
    for (const char* input : {"in.pgm", "in.fld"}) {
        for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--slices"}, {"--closing"}}) {
            SCOPED_TRACE(std::string(input) + " " + Join(extra));
            std::vector<std::string> plain = extra, quiet = extra;
            quiet.insert(quiet.begin(), "--quiet");
            for (const char* a : {"200", input, "6"}) plain.push_back(a), quiet.push_back(a);
            plain.push_back("plain.out");
            quiet.push_back("quiet.out");
            const ToolResult p = RunIn(plain), q = RunIn(quiet);
            ASSERT_EQ(p.status, 0) << p.err;
            ASSERT_EQ(q.status, 0) << q.err;
            EXPECT_NE(p.out, "");
            EXPECT_EQ(q.out, "");
            EXPECT_EQ(q.err, p.err);  // the notes stay
            EXPECT_EQ(ReadFile(dir + "/quiet.out"), ReadFile(dir + "/plain.out"));
            quiet.back() = "-";
            const ToolResult piped = RunIn(quiet);
            ASSERT_EQ(piped.status, 0);
            EXPECT_TRUE(piped.out == ReadFile(dir + "/plain.out"));
            EXPECT_EQ(piped.err, p.err);
        }
    }
    const ToolResult bad = RunIn({"--quiet", "2", "bad.fld", "3"});
    EXPECT_EQ(bad.status, 255);
    EXPECT_EQ(bad.out, "AVS file header has no dim1\n");
    const ToolResult missing = RunIn({"--quiet", "2", "missing.pgm", "3"});
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.err, "Error: Can't read the image: missing.pgm !");
}

// --progress: the memory note before the arrays are made, the phases as
// they come and their times at the end on standard error; standard output
// and the output are those of the same run without it.
TEST_F(RunOptionsTest, ProgressShowsThePhasesOnStandardError)
{
    WriteFile(dir + "/in.pgm", PgmBytes(BlobImage(40, 1, 30, 4)));
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--closing", "--connectivity", "8"}}) {
        SCOPED_TRACE(Join(extra));
        std::vector<std::string> plain = extra, shown = extra;
        shown.insert(shown.begin(), "--progress");
        for (const char* a : {"3", "in.pgm", "20"}) plain.push_back(a), shown.push_back(a);
        plain.push_back("plain.pgm");
        shown.push_back("shown.pgm");
        const ToolResult p = RunIn(plain), s = RunIn(shown);
        ASSERT_EQ(p.status, 0) << p.err;
        ASSERT_EQ(s.status, 0) << s.err;
        std::string out = WithoutClock(s.out);
        out.replace(out.find("'shown.pgm'"), 11, "'plain.pgm'");
        EXPECT_EQ(out, WithoutClock(p.out));
        EXPECT_EQ(ReadFile(dir + "/shown.pgm"), ReadFile(dir + "/plain.pgm"));
        EXPECT_EQ(s.err.rfind("Note: the run will take about ", 0), 0u) << s.err;
        EXPECT_NE(s.err.find(" MiB of memory (1200 pixels)\n"), std::string::npos) << s.err;
        const size_t phases = s.err.rfind("Phases: reading ");
        ASSERT_NE(phases, std::string::npos) << s.err;
        const std::string times = s.err.substr(phases);
        size_t at = 0;
        for (const char* phase : {"reading", "flooding", "merging", "filtering", "writing"}) {
            at = times.find(std::string(phase) + " ", at);
            ASSERT_NE(at, std::string::npos) << phase << " in " << times;
        }
        EXPECT_EQ(times.back(), '\n');
    }
    // A run that fails prints no phase times.
    const ToolResult failed = RunIn({"--progress", "2", "missing.pgm", "5"});
    EXPECT_EQ(failed.status, 255);
    EXPECT_EQ(failed.err.find("Phases:"), std::string::npos) << failed.err;
}

// --compression-level sets the zlib level of PNG output and of Deflate
// TIFF output (the input's compression): level 6 is the writers' default
// byte for byte, level 0 stores and level 9 packs at least as tightly, and
// every level holds the same samples. Outputs of other formats and
// compressions are written as without it, with a note.
TEST_F(RunOptionsTest, CompressionLevelOfPngAndDeflateTiff)
{
    const GreyImage grey = RandomGrey(96, 64, 255, 91, 9);
    WriteFile(dir + "/in.pgm", P5Bytes(grey));
    TestImage16 wide;
    wide.w = 96, wide.h = 64, wide.d = 2, wide.levels = 65536;
    for (uint64_t i = 0; i < wide.w * wide.h * wide.d; ++i) wide.px.push_back(static_cast<uint16_t>((i * 37) % 4099));
    WriteFile(dir + "/in.tif", TiffBytes(wide, 16, 8));
    for (const std::string& out : {std::string("o.png"), std::string("o.tif")}) {
        const std::string input = out == "o.png" ? "in.pgm" : "in.tif";
        SCOPED_TRACE(out);
        ASSERT_EQ(RunIn({"2", input, "9", "default_" + out}).status, 0);
        std::string bytes[10];
        for (const int level : {0, 6, 9}) {
            const ToolResult r = RunIn({"--compression-level", std::to_string(level), "2", input, "9", out});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "") << level;
            bytes[level] = ReadFile(dir + "/" + out);
            ImageFile file, plain_file;
            Image got, plain;
            ASSERT_TRUE(ReadImageFile((dir + "/" + out).c_str(), &file, &got));
            ASSERT_TRUE(ReadImageFile((dir + "/default_" + out).c_str(), &plain_file, &plain));
            const size_t sample = got.samples16 != nullptr ? 2 : 1;
            EXPECT_EQ(std::memcmp(got.samples16 != nullptr ? static_cast<const void*>(got.samples16) : got.samples,
                                  plain.samples16 != nullptr ? static_cast<const void*>(plain.samples16) : plain.samples,
                                  ImageSize(got) * sample),
                      0)
                << level;
            ReleaseImage(&got);
            ReleaseImage(&plain);
        }
        EXPECT_EQ(bytes[6], ReadFile(dir + "/default_" + out));
        EXPECT_GT(bytes[0].size(), bytes[6].size());
        EXPECT_LE(bytes[9].size(), bytes[6].size());
    }
    for (const char* out : {"n.pgm", "n.tif", "n.fld"}) {
        const ToolResult r = RunIn({"--compression-level=1", "2", "in.pgm", "9", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("Note: --compression-level applies to PNG and Deflate-compressed TIFF output "
                                         "only; '") + out + "' is written without it"),
                  std::string::npos)
            << r.err;
    }
}

// On a terminal (util-linux's script gives the run one for both streams):
// --progress draws its line in place, and every line of standard output and
// every message starts at the left of a line of its own, after a line
// feed or after the drawn line was cleared by a carriage return; without
// the option the run prints on the terminal what it prints elsewhere.
TEST_F(RunOptionsTest, ProgressOnATerminalLeavesTheOtherLinesWhole)
{
    if (RunShell("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "util-linux's script is missing";
    // 16-bit noise, long enough on one thread for the line to be drawn
    // while the workers run on most machines (whether it is drawn does not
    // change what must hold).
    WriteFile(dir + "/in.pgm", PgmBytes(RandomImage16(1200, 1, 1000, 65536, 17), 65535));
    const std::string tool = ShellQuote(ToolPath());
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "--progress" : "no option");
        const std::string command = "script -qec " +
                                    ShellQuote(tool + (shown ? " --progress" : "") + " 1 in.pgm 50 out.pgm") +
                                    " typescript >/dev/null";
        ASSERT_EQ(RunShell(command, nullptr, dir), 0);
        const std::string seen = ReadFile(dir + "/typescript");
        for (const char* line : {"Filtering image 'in.pgm'", "Thread 0, LWB", "Data read, start filtering.",
                                 "wall-clock time: ", "Filtered image written to 'out.pgm'"}) {
            const size_t at = seen.find(line);
            ASSERT_NE(at, std::string::npos) << line << " in " << seen;
            ASSERT_GT(at, 0u);
            EXPECT_TRUE(seen[at - 1] == '\n' || seen[at - 1] == '\r') << line << " in " << seen;
        }
        EXPECT_EQ(seen.find("Phases: reading ") != std::string::npos, shown) << seen;
        EXPECT_EQ(seen.find("Note: the run will take about") != std::string::npos, shown) << seen;
    }
}
