// Bad inputs and thread counts, end to end: each failure gives its exact
// message on the right stream, exit status 255 and no output file; the
// documented warnings and adjustments still give a correct result.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/hardening/hardening_test.h"

namespace {

// One row of the table below, filled by position, so a new or moved field means changing each row.
// The loop takes the same steps for all rows, and status alone decides whether a row is held to
// the failure or the success checks.
struct BadInputCase {
    const char* name;
    // The ending matters: ".fld" makes the test ask for an AVS output, anything else for a PGM
    // one.
    std::string file;   // input file name in the test folder
    bool create;        // false: the input does not exist
    std::string bytes;  // contents of the input
    // Kept as text because it goes to the tool as typed, which lets rows pass "abc", "3x" or an
    // empty argument.
    std::string threads;
    int status;
    // A failure must print exactly out and err. A success must print err
    // exactly, out somewhere on standard output, and write samples as the
    // output's last bytes. "%s" stands for the input path.
    std::string out;
    // Compared whole for successes too, so an empty string here demands that standard error stays
    // silent.
    std::string err;
    // Defaulted so that failure rows can end at err; only rows with status 0 have it compared.
    std::string samples = {};
};

// Fills in each "%s" of an expected message. The search starts again from the front after every
// replacement, so path must not contain "%s" itself or the loop would not end.
std::string WithPath(std::string text, const std::string& path)
{
    for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, path);
    return text;
}

// The expected output samples as a byte string, ready to compare with the tail of the output file.
// The 3 here has to match the "3" given to RunTool in the loop, or every successful row would
// fail.
std::string Filtered(const TestImage& img)
{
    const std::vector<uint8_t> v = ReferenceAreaOpening(img, 3);
    return std::string(v.begin(), v.end());
}

TEST_F(HardeningTest, BadInputsAndThreadCountsTable)
{
    // Height 1 and depth 4: the rows of a PGM count as planes, which is why 8 threads on this
    // image are expected to drop to 4.
    const TestImage rows4 = RandomImage(5, 1, 4, 256, 31);
    // 4 x 3 x 2 = 24 samples, matching the dimensions that byte3 declares.
    const TestImage vol = RandomImage(4, 3, 2, 256, 32);
    const TestImage plane = RandomImage(4, 3, 1, 256, 33);
    const std::string pgm = PgmBytes(rows4);
    const std::string samples(vol.px.begin(), vol.px.end());
    const std::vector<std::string> byte3 = AvsLines(3, 4, 3, 2, "byte");
    const std::string field = AvsFile(byte3, samples);
    // 24 samples of two bytes need 48 bytes; 47 leaves the last sample half there.
    const std::string shorts = AvsFile(AvsLines(3, 4, 3, 2, "short"), std::string(47, '\x01'));
    const std::string written = "Filtered image written to '%s'";
    // In this message "%s" is the thread count, not the input path. The loop recognises such rows
    // by comparing err with this very string, so rows about refused counts must use the constant
    // rather than a copy with other wording.
    const std::string no_threads = "Error: the thread count '%s' is not a number from 1 to 128\n";

    // In the failure rows the PGM and thread count messages are expected on standard error and the
    // AVS reader's on standard output, hence the swapped empty strings. Sizes are chosen to fall
    // short by a known amount: the float field needs 24 x 4 = 96 bytes and gets samples twice, 48.
    const std::vector<BadInputCase> cases = {
        // PGM input.
        {"empty PGM", "e.pgm", true, "", "2", 255, "", "Unknown type of the image!"},
        {"magic P6", "p6.pgm", true, "P6\n1 1\n255\n\x01\x02\x03", "2", 255, "", "Unknown type of the image!"},
        {"magic P25", "p25.pgm", true, "P25\n1 1\n255\n\x01", "2", 255, "", "Unknown type of the image!"},
        {"missing PGM", "none.pgm", false, "", "2", 255, "", "Error: Can't read the image: %s !"},
        {"truncated P5 raster", "t5.pgm", true, "P5\n4 4\n255\n" + std::string(9, '\x05'), "2", 255, "",
         "Error: Truncated raster in %s: 9 of 16 bytes !"},
        {"truncated P2 raster", "t2.pgm", true, "P2\n3 3\n255\n1 2 3 4\n", "2", 255, "",
         "Error: Bad or missing sample 5 of 9 in %s !"},
        {"P2 sample not a number", "x2.pgm", true, "P2\n2 1\n255\n1 x\n", "1", 255, "",
         "Error: Bad or missing sample 2 of 2 in %s !"},
        {"maxval 65536", "m.pgm", true, "P5\n1 1\n65536\n\x01\x01", "1", 255, "",
         "Error: Bad PGM header in %s: the maxval must be 1 to 65535 !"},
        {"width not a number", "w.pgm", true, "P5\nabc 2\n255\n", "1", 255, "",
         "Error: Bad PGM header in %s: the width is missing or not a number !"},
        // AVS input.
        {"missing field", "none.fld", false, "", "2", 255, "Cannot open the input AVS field file\n", ""},
        {"empty field", "e.fld", true, "", "2", 255, "This is not a valid AVS field file\n", ""},
        {"wrong first line", "w.fld", true, "# AVS field\n\f\f", "2", 255, "This is not a valid AVS field file\n",
         ""},
        {"byte data one short", "t.fld", true, field.substr(0, field.size() - 1), "2", 255,
         "read AVS: The data section is shorter than 4 x 3 x 2 samples\n", ""},
        {"short data one byte short", "ts.fld", true, shorts, "2", 255,
         "read AVS: The data section is shorter than 4 x 3 x 2 samples\n", ""},
        {"no end marker", "nm.fld", true, "# AVS field file\nndim=3\ndim1=4\ndim2=3\ndim3=2\n", "2", 255,
         "read AVS: The data section is shorter than 4 x 3 x 2 samples\n", ""},
        {"ndim 1", "n1.fld", true, AvsFile(AvsLines(1, 4, 3, 2, "byte"), samples), "2", 255,
         "AVS file must have 2D or 3D data\n", ""},
        {"ndim not a number", "nn.fld", true, AvsFile({"ndim = three"}, samples), "2", 255,
         "AVS file must have 2D or 3D data\n", ""},
        {"data bytes", "db.fld", true, AvsFile(With(byte3, "data = bytes"), samples), "2", 255,
         "AVS file data type not recognised\n", ""},
        {"data float", "df.fld", true, AvsFile(AvsLines(3, 4, 3, 2, "float"), samples + samples), "2", 255,
         "read AVS: The data section is shorter than 4 x 3 x 2 samples\n", ""},
        {"field rectilinear", "fr.fld", true, AvsFile(With(byte3, "field = rectilinear"), samples), "2", 255,
         "AVS file must have uniform data\n", ""},
        {"filetype ascii", "fa.fld", true, AvsFile(With(byte3, "variable 1 filetype=ascii"), samples), "2", 255,
         "AVS reader can only handle binary data at the moment\n", ""},
        {"carriage return after the type", "cr.fld", true,
         "# AVS field file\r\nndim = 3\r\ndim1 = 4\r\ndim2 = 3\r\ndim3 = 2\r\ndata = byte\r\n\f\f" + samples, "2", 255,
         "AVS file data type not recognised\n", ""},
        {"no dim3 in 3-D", "d3.fld", true, AvsFile({"ndim = 3", "dim1 = 4", "dim2 = 3"}, samples), "2", 255,
         "AVS file header has no dim3\n", ""},
        {"no ndim", "nd.fld", true, AvsFile({"dim1 = 4", "dim2 = 3", "dim3 = 2"}, samples), "2", 255,
         "AVS file header has no ndim\n", ""},
        {"key without value", "kv.fld", true, AvsFile({"ndim = 3", "dim1"}, samples), "2", 255,
         "AVS file header: no value for dim1\n", ""},
        // Thread counts.
        {"0 threads", "z.pgm", true, pgm, "0", 255, "", no_threads},
        {"-3 threads", "z.pgm", true, pgm, "-3", 255, "", no_threads},
        {"abc threads", "z.pgm", true, pgm, "abc", 255, "", no_threads},
        {"empty thread count", "z.pgm", true, pgm, "", 255, "", no_threads},
        // Adjusted or warned about, and still filtered.
        {"8 threads on 4 rows", "r.pgm", true, pgm, "8", 0, "nthreads: 4\n",
         "Note: 8 threads lowered to 4, the number of planes of the image\n", Filtered(rows4)},
        {"200 threads on 4 rows", "r.pgm", true, pgm, "200", 0, "nthreads: 4\n",
         "Note: 200 threads lowered to 128, the most a run takes\n"
         "Note: 128 threads lowered to 4, the number of planes of the image\n",
         Filtered(rows4)},
        {"3x threads", "r.pgm", true, pgm, "3x", 0, "nthreads: 3\n",
         "Note: the thread count '3x' has text after its number; 3 threads are used\n", Filtered(rows4)},
        {"AVS file behind ./ is read as a field", "./in.fld", true, field, "2", 0, "read AVS: DataType: Bytes\n", "",
         Filtered(vol)},
        {"3 threads on a 2-D field", "p.fld", true,
         AvsFile(AvsLines(2, 4, 3, 9, "byte"), std::string(plane.px.begin(), plane.px.end())), "3", 0,
         "nthreads: 1\n", "Note: 3 threads lowered to 1, the number of planes of the image\n", Filtered(plane)},
        {"veclen 3", "v.fld", true, AvsFile(With(byte3, "veclen = 3"), samples), "2", 0,
         "AVS file must should scalar data\n", "", Filtered(vol)},
        {"variable 2", "v2.fld", true, AvsFile(With(byte3, "variable 2 filetype=ascii"), samples), "2", 0,
         "AVS file should contain scalar data\nignoring other values\n", "", Filtered(vol)},
    };

    // All rows share one folder and some share a file name, so each pass must clear away its files
    // before the next.
    for (const BadInputCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = Path(c.file);
        // Rows with create false skip this, so that the tool meets a path where nothing exists.
        if (c.create) WriteFile(input, c.bytes);
        const bool avs = c.file.ends_with(".fld");
        const std::string output = Path(avs ? "result.fld" : "result.pgm");
        // The arguments are the thread count, the input, the area threshold and the output, in
        // that order.
        const ToolResult r = RunTool({c.threads, input, "3", output});
        EXPECT_FALSE(r.hung);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, WithPath(c.err, c.err == no_threads ? c.threads : input));
        if (c.status != 0) {
            EXPECT_EQ(r.out, WithPath(c.out, input));
            // This means something only because successful rows remove their output: both formats
            // use a fixed name, and a leftover would look like one written by the failed run.
            EXPECT_FALSE(std::filesystem::exists(output));
        } else {
            // A search, since a successful run prints other lines as well. The newline that ends
            // the expected text keeps "nthreads: 4" from matching a count such as 40.
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(WithPath(written, output)), std::string::npos) << r.out;
            const std::string result = ReadFile(output);
            // Must come before the subtraction below: on a shorter file the unsigned difference
            // would wrap round and substr would throw. Being an ASSERT, it also ends the whole
            // test, leaving later rows unrun.
            ASSERT_GE(result.size(), c.samples.size());
            // Comparing from the end makes the header's length irrelevant; for the 4 x 3 x 2 field
            // these are the last 24 bytes.
            EXPECT_EQ(result.substr(result.size() - c.samples.size()), c.samples);
            // Checks that the output has the format of its input, by the first three bytes of the
            // file.
            EXPECT_EQ(result.substr(0, 3), avs ? "# A" : "P5\n");
            std::filesystem::remove(output);
        }
        // For a row whose input was never created this does nothing, as removing an absent path is
        // no error.
        std::filesystem::remove(input);
    }
}

}  // namespace
