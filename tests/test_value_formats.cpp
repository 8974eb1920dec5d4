// Runs of the tool on 32-bit and floating-point TIFF images, AVS integer,
// float and double fields, FITS images and NIfTI volumes: the inputs are
// written by other projects' libraries (tifffile, astropy, nibabel, numpy,
// through tests/formats/value_files.py), the outputs read back by them, and
// their values compared with the independent reference of tests/harness;
// what the output must keep besides its values (type, byte order, header
// cards, other HDUs, the NIfTI header) is checked by the same script. Then
// the inputs the tool refuses, each with its reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

// The path is put together from the AREAOPEN_SOURCE_DIR macro, which the build must define as a
// string; the script is looked up in the source tree, not beside the test binary.
const std::string kScript = std::string(AREAOPEN_SOURCE_DIR) + "/tests/formats/value_files.py";
const std::string kPython = "/usr/bin/python3";

// A d of 1 marks a 2-D image, and the code below picks the default connectivity and the layout by
// it. The zero extents stay in place when no shape could be read, so a test can tell by w; volumes
// stays 1 when the text ends before it.
struct Meta {
    std::string dtype;
    uint64_t w = 0, h = 0, d = 0, volumes = 1;
};

// True only when the script exits with 0; *out takes what the run printed. The verb and name go
// into the shell command unquoted, so they must be plain words, and extra is appended as it is, so
// a caller passing a path there quotes it first.
bool Script(const std::string& verb, const std::string& name, const std::string& dir, const std::string& extra,
            std::string* out)
{
    return RunShell(kPython + " " + ShellQuote(kScript) + " " + verb + " " + name + " " + ShellQuote(dir) + " " +
                        extra,
                    out) == 0;
}

// Writes the fixture name into dir: its path in *input.
bool WriteFixture(const std::string& name, const std::string& dir, std::string* input)
{
    // The script reports the path as a line of text. Its line end has to go, or it would become
    // part of the file name given to the tool.
    if (!Script("write", name, dir, "", input)) return false;
    while (!input->empty() && input->back() == '\n') input->pop_back();
    return true;
}

// The type and shape of the fixture name, as the script wrote them beside it.
Meta ReadMeta(const std::string& dir, const std::string& name)
{
    std::istringstream text(ReadFile(dir + "/" + name + ".meta"));
    Meta m;
    // The order is fixed: type, width, height, depth, volumes, parted by white space. A failed
    // extraction stops the ones after it, which keep their defaults.
    text >> m.dtype >> m.w >> m.h >> m.d >> m.volumes;
    return m;
}

// Where a run writes the output of input: out_ and the input's file name,
// in dir.
std::string OutputOf(const std::string& dir, const std::string& input)
{
    // The extension is kept, so the output's name asks for the input's own format: dir/a.tif gives
    // dir/out_a.tif. For an input without a slash rfind gives npos, and npos + 1 is 0, so the
    // whole name is used.
    return dir + "/out_" + input.substr(input.rfind('/') + 1);
}

// What a command line's options ask of the filter of an image of shape m.
struct Mode {
    bool closing = false;
    int connectivity = 0;
    NanOrder nan = NanOrder::kRefuse;
};

// Reads the same option list that is handed to the tool, so that the reference filter runs with
// the settings the tool was given. Options it doesn't know are passed over.
Mode ModeOf(const std::vector<std::string>& options, const Meta& m)
{
    Mode mode;
    // The default when no --connectivity is given: 4 neighbours in a 2-D image, 6 in a volume. The
    // loop below may replace it.
    mode.connectivity = m.d == 1 ? 4 : 6;
    for (size_t k = 0; k < options.size(); ++k) {
        const std::string& o = options[k];
        if (o == "--closing") mode.closing = true;
        // The value is the next element of the list, so the option must not stand last; the same
        // holds for --nan written as two words.
        if (o == "--connectivity") mode.connectivity = std::stoi(options[k + 1]);
        // Takes both spellings: "--nan", "lowest" reads the next element, while "--nan=lowest" is
        // found by its prefix and loses its first 6 characters. Other options give an empty value
        // and leave the order as it is.
        const std::string value = o == "--nan" ? options[k + 1] : o.rfind("--nan=", 0) == 0 ? o.substr(6) : "";
        if (!value.empty()) mode.nan = value == "lowest" ? NanOrder::kLowest : NanOrder::kHighest;
    }
    return mode;
}

// Reads a file as bare values of type V in the machine's own byte order, so the file must have
// been written in that order whatever the image's was. Bytes at the end that don't fill a value
// are dropped (10 bytes give 2 floats), which is why callers check the count. The copy avoids
// reading the string's buffer through a pointer of another type.
template <typename V>
std::vector<V> Raw(const std::string& path)
{
    const std::string bytes = ReadFile(path);
    std::vector<V> values(bytes.size() / sizeof(V));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(V));
    return values;
}

// The reference output of every volume of the input's values.
template <typename V>
std::vector<V> Reference(const Meta& m, const std::vector<V>& values, double lambda, int connectivity, bool closing)
{
    std::vector<V> result;
    // Samples in one volume. Each volume is filtered alone, so no component reaches from one
    // volume of a series into the next.
    const uint64_t volume = m.w * m.h * m.d;
    for (uint64_t v = 0; v < m.volumes; ++v) {
        ValueImage<V> img;
        // A 2-D image is held as the tool holds it, one plane per row.
        if (m.d == 1) {
            // A 9 x 7 image becomes w 9, h 1, d 7: pixels above and below each other are then
            // neighbours along d.
            img.w = m.w, img.h = 1, img.d = m.h;
        } else {
            img.w = m.w, img.h = m.h, img.d = m.d;
        }
        // Volume v covers the values from v * volume up to, not including, (v + 1) * volume: with
        // 24 samples each, volume 1 is 24 to 47. The values must hold all volumes, which Compare
        // checks before it calls this.
        img.px.assign(values.begin() + static_cast<int64_t>(v * volume),
                      values.begin() + static_cast<int64_t>((v + 1) * volume));
        const std::vector<V> out = ReferenceValueFilter(img, lambda, connectivity, closing);
        result.insert(result.end(), out.begin(), out.end());
    }
    return result;
}

// Needs both raw files in dir: the input's values, and the output's, which the script's "read"
// verb leaves as name.out.raw, so that verb must have run for this case first. A failed ASSERT
// here leaves only this function; the caller's loop goes on.
template <typename V>
void Compare(const Meta& m, const std::string& dir, const std::string& name, double lambda, int connectivity,
             bool closing)
{
    const std::vector<V> input = Raw<V>(dir + "/" + name + ".raw");
    ASSERT_EQ(input.size(), m.w * m.h * m.d * m.volumes);
    const std::vector<V> want = Reference(m, input, lambda, connectivity, closing);
    const std::vector<V> got = Raw<V>(dir + "/" + name + ".out.raw");
    ASSERT_EQ(got.size(), want.size());
    // Compared with ==, so infinities match themselves and -0.0 equals 0.0, but a NaN would never
    // match; images with NaN are compared by their bytes in a test of their own. The unary plus
    // prints 8-bit samples as numbers instead of characters.
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(got[i] == want[i]) << "pixel " << i << ": " << +got[i] << ", expected " << +want[i];
}

struct Case {
    const char* name;
    double lambda;
    std::vector<std::string> options;
};

// Each case writes its fixture, runs the tool on it, has the script check and unpack the output,
// and only then compares the values. The cases share one directory, so those with the same fixture
// write over each other's files.
TEST(ValueFormats, OutputsEqualTheReferenceAndKeepTheInputsMetadata)
{
    const std::vector<Case> cases = {
        {"tiff_f32_ties", 5, {}},
        {"tiff_f32_ties", 5, {"--closing", "--connectivity", "8"}},
        {"tiff_f32_noise", 30, {}},
        {"tiff_f64_volume_be", 6, {"--connectivity", "26"}},
        {"tiff_i32_extremes", 4, {"--closing"}},
        {"tiff_u32_tiled", 7, {"--connectivity", "18"}},
        {"avs_integer", 5, {"--closing"}},
        {"avs_float", 4, {"--connectivity", "8"}},
        {"avs_double", 9, {}},
        {"fits_f32", 12, {}},
        {"fits_u16_volume", 8, {"--closing"}},
        {"fits_i32_extension_gz", 6, {}},
        {"fits_i8", 3, {"--closing"}},
        {"fits_i16_negative_bscale", 4, {}},
        {"fits_i16_negative_bscale", 4, {"--closing", "--connectivity", "8"}},
        {"fits_f64_volume", 5, {"--connectivity", "26"}},
        {"nifti1_f32_gz", 10, {}},
        {"nifti1_u8_slice", 6, {"--connectivity", "8"}},
        {"nifti2_i16_series", 5, {"--closing"}},
        {"nifti1_u64", 4, {}},
        {"nifti1_f64_big_endian", 7, {}},
        {"nifti1_i8", 3, {"--closing"}},
        {"nifti1_f32_infinities", 4, {"--connectivity", "26"}},
    };
    const TempDir dir;
    for (const Case& c : cases) {
        std::string args;
        for (const std::string& o : c.options) args += " " + o;
        SCOPED_TRACE(std::string(c.name) + args);
        std::string input;
        ASSERT_TRUE(WriteFixture(c.name, dir.path, &input)) << "the fixture could not be written";
        const Meta m = ReadMeta(dir.path, c.name);
        // A width of 0 means that the shape was not read; without this stop the comparison would
        // be made on no pixels.
        ASSERT_GT(m.w, 0u);
        const std::string output = OutputOf(dir.path, input);
        std::vector<std::string> argv = c.options;
        // The options come first, then the thread count, input, lambda and output. std::to_string
        // writes six decimals (5 becomes "5.000000"), so a lambda with finer digits would reach
        // the tool rounded but the reference unrounded.
        for (const std::string& a : {std::string("3"), input, std::to_string(c.lambda), output}) argv.push_back(a);
        const ToolResult r = RunTool(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Data read, start filtering.\n"), std::string::npos);
        std::string problem;
        ASSERT_TRUE(Script("read", c.name, dir.path, ShellQuote(output), &problem)) << problem;
        const Mode mode = ModeOf(c.options, m);
        const std::string& t = m.dtype;
        // The type is known only as text at run time, so each name picks its own instance of
        // Compare. A name without a branch fails the test instead of passing uncompared.
        if (t == "float32") Compare<float>(m, dir.path, c.name, c.lambda, mode.connectivity, mode.closing);
        else if (t == "float64") Compare<double>(m, dir.path, c.name, c.lambda, mode.connectivity, mode.closing);
        else if (t == "int8") Compare<int8_t>(m, dir.path, c.name, c.lambda, mode.connectivity, mode.closing);
        else if (t == "uint8") Compare<uint8_t>(m, dir.path, c.name, c.lambda, mode.connectivity, mode.closing);
        else if (t == "int16") Compare<int16_t>(m, dir.path, c.name, c.lambda, mode.connectivity, mode.closing);
        else if (t == "uint16") Compare<uint16_t>(m, dir.path, c.name, c.lambda, mode.connectivity, mode.closing);
        else if (t == "int32") Compare<int32_t>(m, dir.path, c.name, c.lambda, mode.connectivity, mode.closing);
        else if (t == "uint32") Compare<uint32_t>(m, dir.path, c.name, c.lambda, mode.connectivity, mode.closing);
        else if (t == "int64") Compare<int64_t>(m, dir.path, c.name, c.lambda, mode.connectivity, mode.closing);
        else if (t == "uint64") Compare<uint64_t>(m, dir.path, c.name, c.lambda, mode.connectivity, mode.closing);
        else ADD_FAILURE() << "unknown dtype " << t;
    }
}

// --nan on float images of NaNs of several payloads and both signs next to
// the infinities, written by tifffile and astropy: the outputs, read back by
// them, equal bit for bit the reference with NaN ordered so. On images
// without NaN, and on integer images, --nan changes no byte of the output.
TEST(ValueFormats, NanOrderedByTheOption)
{
    struct NanCase {
        const char* name;
        double lambda;
        std::vector<std::string> options;
    };
    const NanCase cases[] = {
        {"tiff_f32_nan", 3, {"--nan", "lowest"}},
        {"tiff_f32_nan", 4, {"--nan=highest", "--connectivity", "8"}},
        {"tiff_f32_nan", 3, {"--closing", "--nan=lowest"}},
        {"fits_f64_nan_volume", 4, {"--nan=highest", "--connectivity", "26"}},
        {"fits_f64_nan_volume", 3, {"--closing", "--nan", "highest"}},
        {"fits_f32_nan_islands", 4, {"--nan=lowest"}},
        {"fits_f32_nan_islands", 4, {"--nan=highest", "--closing", "--connectivity", "26"}},
    };
    const TempDir dir;
    for (const NanCase& c : cases) {
        std::string args;
        for (const std::string& o : c.options) args += " " + o;
        SCOPED_TRACE(std::string(c.name) + args);
        std::string input;
        ASSERT_TRUE(WriteFixture(c.name, dir.path, &input)) << "the fixture could not be written";
        const Meta m = ReadMeta(dir.path, c.name);
        const std::string output = OutputOf(dir.path, input);
        std::vector<std::string> argv = c.options;
        for (const std::string& a : {std::string("3"), input, std::to_string(c.lambda), output}) argv.push_back(a);
        const ToolResult r = RunTool(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string problem;
        ASSERT_TRUE(Script("read", c.name, dir.path, ShellQuote(output), &problem)) << problem;
        const Mode mode = ModeOf(c.options, m);
        // The type can't be deduced from an argument, so it is named in the call below. The whole
        // raw file is filtered as one image: m.volumes is not looked at, and a fixture holding a
        // series would need a loop as in Reference.
        const auto check = [&]<typename V>() {
            ValueImage<V> img;
            if (m.d == 1)
                img = ValueImage<V>{m.w, 1, m.h, Raw<V>(dir / (std::string(c.name) + ".raw"))};
            else
                img = ValueImage<V>{m.w, m.h, m.d, Raw<V>(dir / (std::string(c.name) + ".raw"))};
            const std::vector<V> want = ReferenceNanOrderedFilter(img, c.lambda, mode.connectivity, mode.closing, mode.nan);
            const std::vector<V> got = Raw<V>(dir / (std::string(c.name) + ".out.raw"));
            ASSERT_EQ(got.size(), want.size());
            // Bytes, not values: == would fail on each NaN, and it would not see a changed
            // payload, sign of NaN or sign of zero.
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(V)), 0);
        };
        // Any type other than float32 is read as double, so a fixture of a third type needs a
        // branch of its own.
        if (m.dtype == "float32") check.operator()<float>();
        else check.operator()<double>();
    }
    // The NaN order is that of the physical values: a FITS image of
    // negative BSCALE gives the physical values of the image that stores
    // them under BSCALE 1, its NaNs at the same pixels.
    for (const char* order : {"--nan=lowest", "--nan=highest"})
        for (const bool closing : {false, true}) {
            SCOPED_TRACE(std::string(order) + (closing ? " --closing" : ""));
            // Index 0 holds the result of the negative BSCALE image, index 1 that of the positive
            // one, in the order of the names below.
            std::vector<float> physical[2];
            int k = 0;
            for (const char* name : {"fits_f32_nan_bscale_negative", "fits_f32_nan_bscale_positive"}) {
                std::string input;
                ASSERT_TRUE(WriteFixture(name, dir.path, &input));
                const std::string output = OutputOf(dir.path, input);
                std::vector<std::string> argv = {order, "2", input, "4", output};
                // Put in front, because the options must stand before the thread count and the
                // file names.
                if (closing) argv.insert(argv.begin(), "--closing");
                const ToolResult r = RunTool(argv);
                ASSERT_EQ(r.status, 0) << r.err;
                std::string problem;
                ASSERT_TRUE(Script("read", name, dir.path, ShellQuote(output), &problem)) << problem;
                physical[k++] = Raw<float>(dir / (std::string(name) + ".out.raw"));
            }
            ASSERT_EQ(physical[0].size(), physical[1].size());
            for (size_t i = 0; i < physical[0].size(); ++i) {
                const float a = physical[0][i], b = physical[1][i];
                // When a is NaN, b must be too; when only b is NaN, a == b is false. A NaN on
                // either side alone is therefore caught.
                ASSERT_TRUE(std::isnan(a) ? std::isnan(b) : a == b) << "pixel " << i << ": " << a << " and " << b;
            }
        }
    // Inputs without NaN: the bytes of the run without the option.
    for (const char* name : {"tiff_f32_ties", "tiff_i32_extremes", "fits_u16_volume"}) {
        SCOPED_TRACE(name);
        std::string input;
        ASSERT_TRUE(WriteFixture(name, dir.path, &input));
        const std::string output = OutputOf(dir.path, input);
        const ToolResult r = RunTool({"2", input, "5", output});
        ASSERT_EQ(r.status, 0) << r.err;
        // Kept in memory because the runs below write to the same path. Sharing the name also lets
        // their error text be compared as a whole, even where it quotes the path.
        const std::string plain = ReadFile(output);
        for (const char* order : {"--nan=lowest", "--nan=highest"}) {
            // Without this a run that wrote nothing would be compared with the file of the run
            // before it, and pass.
            std::remove(output.c_str());
            const ToolResult o = RunTool({order, "2", input, "5", output});
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.err, r.err);
            EXPECT_TRUE(ReadFile(output) == plain) << order;
        }
    }
}

TEST(ValueFormats, RefusedInputsNameTheirReason)
{
    struct Refusal {
        const char* name;
        const char* message;
    };
    const Refusal refusals[] = {
        {"refuse_tiff_nan", "holds a NaN sample at column 3, row 2"},
        {"refuse_tiff_nan_stack", "holds a NaN sample at x 4, y 2, z 1"},
        {"refuse_tiff_complex", "holds complex samples"},
        {"refuse_fits_nan", "holds a NaN sample at column 3, row 1"},
        {"refuse_fits_rgb", "is a colour (RGB) cube"},
        {"refuse_fits_blank", "has an undefined (BLANK) sample at x 2, y 1, z 0"},
        {"refuse_fits_4d", "only 2-D and 3-D images are read"},
        {"refuse_nifti_complex", "holds complex voxels"},
        {"refuse_nifti_5d", "only 3-D volumes and 4-D series of them are read"},
        {"refuse_nifti_rgb", "holds colour (RGB) voxels"},
        {"refuse_nifti_nan_series", "holds a NaN sample in volume 1 at x 2, y 1, z 0"},
    };
    const TempDir dir;
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        std::string input;
        ASSERT_TRUE(WriteFixture(c.name, dir.path, &input));
        // Each fixture has its own output name, so a file found there can only come from this run.
        const std::string output = dir / (std::string(c.name) + ".out");
        const ToolResult r = RunTool({"2", input, "3", output});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Filtered image written"), std::string::npos);
        EXPECT_TRUE(ReadFile(output).empty()) << "no output for a refused input";
    }
}

// A FITS byte image of 4 x 3 samples 0 to 11 whose header carries the card
// blank, cut to the FITS blocks by hand: no FITS writer writes a BLANK of
// another type than an integer.
std::string FitsWithBlank(const std::string& blank)
{
    const char* cards[] = {"SIMPLE  =                    T", "BITPIX  =                    8",
                           "NAXIS   =                    2", "NAXIS1  =                    4",
                           "NAXIS2  =                    3"};
    std::string header;
    for (const char* c : cards) header += std::string(c).append(80 - std::strlen(c), ' ');
    // The card may have at most 80 characters; for a longer one the unsigned subtraction would
    // wrap round. The longest used here has 50.
    header += blank + std::string(80 - blank.size(), ' ');
    header += std::string("END").append(77, ' ');
    // Header and data each fill one block of 2880 bytes. The seven cards take 7 * 80 = 560 bytes,
    // and 2320 spaces fill the rest.
    header.append(2880 - header.size(), ' ');
    std::string data(2880, '\0');
    // Sample i lies at x = i % 4, y = i / 4, so the value 6 is at x 2, y 1, the place named in the
    // message expected for BLANK 6.
    for (int i = 0; i < 12; ++i) data[static_cast<size_t>(i)] = static_cast<char>(i);
    return header + data;
}

TEST(ValueFormats, BlankCardsOfEveryValueType)
{
    struct Case {
        const char* card;
        const char* message;  // nullptr: filtered
    };
    // An integer that no sample from 0 to 11 equals, be it negative or too large for 64 bits,
    // marks nothing and the image is filtered. A value that is not written as an integer is
    // refused, even 6.0, which equals a sample.
    const Case cases[] = {
        {"BLANK   =                    6", "has an undefined (BLANK) sample at x 2, y 1, z 0"},
        {"BLANK   =                  -12", nullptr},
        {"BLANK   =       99999999999999999999999", nullptr},
        {"BLANK   = 'abcdefghijklmnopqrstuvwxyzabcdefghijkl'",
         "has a BLANK card whose value ('abcdefghijklmnopqrstuvwxyzabcdefghijkl') is not an integer"},
        {"BLANK   =                    T", "has a BLANK card whose value (T) is not an integer"},
        {"BLANK   =                  6.0", "has a BLANK card whose value (6.0) is not an integer"},
    };
    const TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        const std::string input = dir / "blank.fits", output = dir / "blank.out.fits";
        WriteFile(input, FitsWithBlank(c.card));
        // The cases share both file names, so the output of a filtered case must be gone before a
        // refused one is checked for having none.
        std::remove(output.c_str());
        const ToolResult r = RunTool({"2", input, "3", output});
        if (c.message == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(ReadFile(output).empty());
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_TRUE(ReadFile(output).empty()) << "no output for a refused input";
        }
    }
}

}  // namespace
