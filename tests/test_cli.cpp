// The tool run as a separate process: command line, printed lines, output
// files and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "driver/input_type.h"
#include "engine/run_context.h"
#include "tests/harness.h"
#include "tests/support/input_files.h"

namespace {

// Each test writes its inputs into dir, runs the tool as a process of its own, and checks the exit
// status, the two output streams and the files left behind. RunIn makes dir the working directory,
// so short names such as scan.pgm and the default out.pgm resolve there, and messages that quote a
// name can be compared exactly.
class Cli : public TempDirTest {
protected:
    // Runs the tool with dir as its working directory.
    ToolResult RunIn(const std::vector<std::string>& args) const { return RunTool(args, {.cwd = dir}); }
    // Any kind of entry counts, a folder too, and a stat that fails for any reason reads as
    // absent.
    bool Exists(const std::string& name)
    {
        struct stat st;
        return stat(Path(name).c_str(), &st) == 0;
    }
};

// Takes the samples from the end of the file, so the header need not be parsed; this holds only
// while nothing follows the raster.
std::vector<uint8_t> Raster(const std::string& pgm, size_t count)
{
    // A file shorter than count gives an empty vector, which fails the caller's comparison;
    // without this check the start iterator would lie before the beginning of the string.
    if (pgm.size() < count) return {};
    return std::vector<uint8_t>(pgm.end() - static_cast<long>(count), pgm.end());
}

// "wall-clock time: <digits>.<six digits> s\n"
bool IsWallClockLine(const std::string& line)
{
    const std::string head = "wall-clock time: ", tail = " s\n";
    // The length is tested first: 8 is the shortest number, one digit, the dot and six digits. It
    // also keeps the head and the tail from overlapping and the subtraction below from wrapping.
    if (line.size() < head.size() + 8 + tail.size() || line.compare(0, head.size(), head) != 0 ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
    const size_t dot = number.find('.');
    // In "12.345678" the dot is at 2 and the size is 9, so 9 - 2 - 1 = 6 digits follow it. A dot
    // at 0 would mean no digit before it.
    if (dot == std::string::npos || dot == 0 || number.size() - dot - 1 != 6) return false;
    // Only the first dot is skipped, so a second one fails as a non-digit, and so does a sign or a
    // space.
    for (size_t i = 0; i < number.size(); ++i)
        if (i != dot && (number[i] < '0' || number[i] > '9')) return false;
    return true;
}

}  // namespace

TEST_F(Cli, ExampleRunPrintsEveryLineInOrder)
{
    // A PGM image is held as width x 1 x rows, so these 10 rows are 10 planes, and planes are what
    // the threads share out.
    const TestImage img = RandomImage(64, 1, 10, 256, 3);
    WriteFile(dir + "/scan.pgm", PgmBytes(img));
    const ToolResult r = RunIn({"4", "scan.pgm", "25"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The bounds are pixel indices. With 10 planes on 4 threads the cuts t * 10 / 4, rounded down,
    // are 0, 2, 5, 7 and 10; times 64 pixels a plane they give 0, 128, 320, 448 and 640.
    const std::string head =
        "Filtering image 'scan.pgm' using attribute area with lambda=25.000000\n"
        "Image: Width=64 Height=1 Depth=10\n"
        "nthreads: 4\n"
        "Thread 0, LWB = 0, UPB = 128\n"
        "Thread 1, LWB = 128, UPB = 320\n"
        "Thread 2, LWB = 320, UPB = 448\n"
        "Thread 3, LWB = 448, UPB = 640\n"
        "Data read, start filtering.\n";
    const std::string tail = "Filtered image written to 'out.pgm'\n";
    // This must stop the test on failure: the length of the middle part is computed below by
    // subtraction and would wrap if the output were shorter than head and tail together.
    ASSERT_GT(r.out.size(), head.size() + tail.size());
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    // What is left between the fixed head and tail must be the clock line and nothing else, since
    // its digits change from run to run.
    EXPECT_TRUE(IsWallClockLine(r.out.substr(head.size(), r.out.size() - head.size() - tail.size()))) << r.out;
    const std::string written = ReadFile(dir + "/out.pgm");
    // The header is 3 + 6 + 4 = 13 bytes. The depth of 10 is written as the PGM height.
    EXPECT_EQ(written.substr(0, 13), "P5\n64 10\n255\n");
    EXPECT_EQ(Raster(written, 640), ReferenceAreaOpening(img, 25));
}

TEST_F(Cli, FewerThanThreeArgumentsPrintUsage)
{
    // No argument, one and two: each is short of the three required. The usage text goes to
    // standard output with status 0, so a caller can't tell this case from success by the status.
    const std::vector<std::vector<std::string>> cases = {{}, {"4"}, {"4", "in.pgm"}};
    for (const auto& args : cases) {
        const ToolResult r = RunTool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("Usage: ") + ToolPath() +
                             " <nthreads> <input image> <lambda>  [output image] \n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Cli, ThreadCountIsReadLikeStrtolAndCapped)
{
    // 130 planes are more than the cap of 128, so the plane count doesn't lower the thread count
    // any further.
    WriteFile(dir + "/tall.pgm", PgmBytes(BlobImage(3, 1, 130, 2)));
    struct Case {
        const char* arg;
        const char* line;
    };
    // As with strtol, leading blanks and a plus sign are accepted and reading stops at the first
    // character that is no digit.
    const Case cases[] = {{"3x", "nthreads: 3\n"}, {"200", "nthreads: 128\n"}, {" +2", "nthreads: 2\n"}};
    for (const Case& c : cases) {
        // The arguments after the output name don't change the run. Standard error goes unchecked
        // here, because some of these thread counts cause notes.
        const ToolResult r = RunIn({c.arg, "tall.pgm", "5", "o.pgm", "ignored", "also ignored"});
        EXPECT_EQ(r.status, 0) << c.arg << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.arg << "\n" << r.out;
    }
    const ToolResult r128 = RunIn({"200", "tall.pgm", "5"});
    // The last thread starts at plane 127 * 130 / 128 = 128, rounded down, so at pixel 128 * 3 =
    // 384, and ends at 130 * 3 = 390. It therefore has two planes.
    EXPECT_NE(r128.out.find("Thread 127, LWB = 384, UPB = 390\n"), std::string::npos) << r128.out;
}

TEST_F(Cli, TextAfterTheThreadCountOrLambdaIsNotedAndChangesNothingElse)
{
    const TestImage img = BlobImage(20, 1, 16, 5);
    WriteFile(dir + "/in.pgm", PgmBytes(img));
    struct Case {
        const char* threads;
        const char* lambda;
        const char* plain_threads;  // the same run without the extra text
        const char* plain_lambda;
        std::string err;
    };
    const std::string four = "Note: the thread count '4x' has text after its number; 4 threads are used\n";
    const std::string abc = "Note: lambda 'abc' is not a number; it reads as 0\n";
    // Each row pairs a run with its plain counterpart and gives the exact notes in order. For
    // "200x" the first note already names the capped count of 128, then come the cap and the
    // lowering to the 16 planes. A trailing blank counts as text too, and one thread takes the
    // singular wording.
    const Case cases[] = {
        {"4x", "12", "4", "12", four},
        {"1 ", "12", "1", "12", "Note: the thread count '1 ' has text after its number; 1 thread is used\n"},
        {"200x", "12", "200", "12", "Note: the thread count '200x' has text after its number; 128 threads are used\n"
                                   "Note: 200 threads lowered to 128, the most a run takes\n"
                                   "Note: 128 threads lowered to 16, the number of planes of the image\n"},
        {"3", "12px", "3", "12", "Note: lambda '12px' has text after its number; it reads as 12\n"},
        {"3", "2.5e1 ", "3", "25", "Note: lambda '2.5e1 ' has text after its number; it reads as 25\n"},
        {"3", "abc", "3", "0", abc},
        {"3", "", "3", "0", "Note: lambda '' is not a number; it reads as 0\n"},
        {"4x", "abc", "4", "0", four + abc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.threads) + " " + c.lambda);
        const ToolResult noted = RunIn({c.threads, "in.pgm", c.lambda, "o.pgm"});
        // Both runs write o.pgm, so this image must be read before the second run replaces it.
        const std::string noted_image = ReadFile(dir + "/o.pgm");
        const ToolResult plain = RunIn({c.plain_threads, "in.pgm", c.plain_lambda, "o.pgm"});
        EXPECT_EQ(noted.status, 0);
        EXPECT_EQ(noted.err, c.err);
        // The elapsed time differs between the two runs, so the outputs are compared without it.
        EXPECT_EQ(WithoutClock(noted.out), WithoutClock(plain.out));
        EXPECT_EQ(noted_image, ReadFile(dir + "/o.pgm"));
        // lambda 0 leaves the image unchanged.
        if (std::string(c.plain_lambda) == "0") {
            // The whole file is compared, so the header must come out byte for byte as PgmBytes
            // writes it, along with the samples.
            EXPECT_EQ(noted_image, PgmBytes(img));
        }
    }
}

TEST_F(Cli, ThreadCountBelowOneIsRefusedBeforeReading)
{
    // Text that holds no number is refused here, whereas for lambda it is read as 0 with a note.
    for (const char* arg : {"0", "-3", "abc", ""}) {
        // The input does not exist: the refusal comes before any read.
        const ToolResult r = RunIn({arg, "missing.pgm", "10"});
        EXPECT_EQ(r.status, 255) << arg;
        EXPECT_EQ(r.out, "") << arg;
        EXPECT_EQ(r.err, std::string("Error: the thread count '") + arg + "' is not a number from 1 to 128\n");
        EXPECT_FALSE(Exists("out.pgm"));
    }
}

TEST_F(Cli, MoreThreadsThanRowsRunOneThreadPerRow)
{
    // Three planes of 5 pixels for 8 threads: the count drops to 3 and each slab is one plane.
    // Since 8 is below the cap of 128, only the note about planes appears.
    const TestImage img = RandomImage(5, 1, 3, 256, 9);
    WriteFile(dir + "/small.pgm", PgmBytes(img));
    const ToolResult r = RunIn({"8", "small.pgm", "2", "o.pgm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Note: 8 threads lowered to 3, the number of planes of the image\n");
    // The text searched for runs on from the thread count to "Data read", so a fourth slab line
    // would break the match.
    EXPECT_NE(r.out.find("nthreads: 3\nThread 0, LWB = 0, UPB = 5\nThread 1, LWB = 5, UPB = 10\n"
                         "Thread 2, LWB = 10, UPB = 15\nData read"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Raster(ReadFile(dir + "/o.pgm"), 15), ReferenceAreaOpening(img, 2));
}

TEST_F(Cli, InputTypeAndDefaultOutputName)
{
    const std::string pgm = PgmBytes(RandomImage(4, 1, 4, 256, 1));
    struct Case {
        const char* name;
        const char* output;
    };
    // Only the first '.' counts, and it must be followed by "fl".
    const Case pgm_cases[] = {{"scan.pgm", "out.pgm"}, {"scan", "out.pgm"}, {"scan.FLD", "out.pgm"}};
    for (const Case& c : pgm_cases) {
        WriteFile(dir + "/" + c.name, pgm);
        const ToolResult r = RunIn({"2", c.name, "3"});
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_NE(r.out.find(std::string("Filtered image written to '") + c.output + "'\n"), std::string::npos)
            << c.name;
        EXPECT_TRUE(Exists(c.output)) << c.name;
        // All three cases write the same default name, so a file left by one would satisfy Exists
        // for the next.
        std::remove((dir + "/" + c.output).c_str());
    }
    // A PGM image named like a field file is read as a field file.
    WriteFile(dir + "/scan.fl", pgm);
    const ToolResult r = RunIn({"1", "scan.fl", "3"});
    EXPECT_EQ(r.status, 255);
    // The field reader reports on standard output, unlike the PGM reader, whose messages go to
    // standard error.
    EXPECT_EQ(r.out, "This is not a valid AVS field file\n");
}

TEST(InputType, OnlyTheFilesOwnNameCounts)
{
    struct Case {
        const char* path;
        ImageFormat type;
    };
    // The test creates none of these paths, so the name decides. Dots in folder names don't count:
    // "data.fld/a.pgm" is PGM and "v1.2/a.fld" is a field. In "a.fl.gz" the first dot is followed
    // by "fl"; in "a.tar.fld" it is not. "dir/" leaves an empty name, which is PGM.
    const Case cases[] = {
        {"a.fld", ImageFormat::kAvs},       {"./a.fld", ImageFormat::kAvs},      {"../x/a.fld", ImageFormat::kAvs}, {"v1.2/a.fld", ImageFormat::kAvs},
        {"run1.5/b/a.fld", ImageFormat::kAvs}, {".hidden/a.fld", ImageFormat::kAvs}, {"a.fl", ImageFormat::kAvs},    {"a.fl.gz", ImageFormat::kAvs},
        {"/abs/dir.v2/a.fld", ImageFormat::kAvs}, {"data.fld/a.pgm", ImageFormat::kPgm}, {"a.pgm", ImageFormat::kPgm}, {"a", ImageFormat::kPgm},
        {"dir.fld/a", ImageFormat::kPgm},   {"a.FLD", ImageFormat::kPgm},        {"a.f", ImageFormat::kPgm},        {"a.tar.fld", ImageFormat::kPgm},
        {"dir/", ImageFormat::kPgm},        {"", ImageFormat::kPgm},
    };
    for (const Case& c : cases) EXPECT_EQ(InputTypeOfPath(c.path), c.type) << c.path;
}

TEST_F(Cli, FieldUnderADottedFolderIsReadAsAField)
{
    const std::string field = AvsFile({"ndim=2", "dim1=2", "dim2=2", "data=byte", "field=uniform"}, "\x01\x02\x03\x04");
    ASSERT_EQ(mkdir((dir + "/v1.2").c_str(), 0755), 0);
    WriteFile(dir + "/v1.2/vol.fld", field);
    // Each path has a dot before the one in the file's own name, so a search from the start of the
    // path would take the file for a PGM image.
    for (const char* path : {"./v1.2/vol.fld", "v1.2/vol.fld", "v1.2/../v1.2/vol.fld"}) {
        const ToolResult r = RunIn({"1", path, "3"});
        EXPECT_EQ(r.status, 0) << path << r.out << r.err;
        // With 0 as the last position, rfind matches only at the very start, so this line must
        // come first in the output.
        EXPECT_EQ(r.out.rfind("read AVS: DataType: Bytes\n", 0), 0u) << path << r.out;
        EXPECT_NE(r.out.find("Filtered image written to 'out.fld'\n"), std::string::npos) << path << r.out;
        EXPECT_EQ(ReadFile(dir + "/out.fld").substr(0, 16), "# AVS field file") << path;
        // Without this, the next path could pass on the field written for the previous one.
        std::remove((dir + "/out.fld").c_str());
    }
}

// The first bytes come before the name: a PNG or TIFF file whose name has
// "fl" after its first '.' is read as PNG or TIFF, and gives what the same
// file under a plain name gives; any other content keeps the name rule.
TEST_F(Cli, PngAndTiffContentComesBeforeTheFieldName)
{
    TestImage16 img;
    img.w = 6, img.h = 1, img.d = 5, img.levels = 256;
    const TestImage bytes = BlobImage(6, 1, 5, 3);
    img.px.assign(bytes.px.begin(), bytes.px.end());
    // The same 30 samples, now as one plane of 6 x 5 in place of five planes of 6 x 1.
    TestImage16 stack = img;
    stack.h = 5, stack.d = 1;
    struct Case {
        const char* name;   // under the field rule
        const char* plain;  // the same bytes under a plain name
        std::string bytes;
        ImageFormat type;
    };
    const Case cases[] = {
        {"scan.flat.png", "scan.png", PngBytes(img, 8), ImageFormat::kPng},
        {"cells.fluo.tif", "cells.tif", TiffBytes(stack, 16, 8), ImageFormat::kTiff},
        {"cells.fld", "cells2.tif", TiffBytes(stack, 8, 1), ImageFormat::kTiff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path(c.name), c.bytes);
        WriteFile(Path(c.plain), c.bytes);
        EXPECT_EQ(InputTypeOfPath(Path(c.name).c_str()), c.type);
        // The outputs get different names, so both are still there to be compared after both runs.
        const ToolResult named = RunIn({"2", c.name, "4", "named.img"});
        const ToolResult plain = RunIn({"2", c.plain, "4", "plain.img"});
        ASSERT_EQ(named.status, 0) << named.out << named.err;
        ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
        EXPECT_EQ(named.err, "");
        EXPECT_EQ(ReadFile(Path("named.img")), ReadFile(Path("plain.img")));
    }
    // Other content under a field's name is still read as a field.
    WriteFile(Path("p.fld"), PgmBytes(bytes));
    EXPECT_EQ(InputTypeOfPath(Path("p.fld").c_str()), ImageFormat::kAvs);
    // These are only the first 4 of the 8 bytes of the PNG signature, too few to count as PNG
    // content, so the name decides.
    WriteFile(Path("short.fld"), std::string("\x89PNG", 4));
    EXPECT_EQ(InputTypeOfPath(Path("short.fld").c_str()), ImageFormat::kAvs);
}

TEST_F(Cli, PlainAndRawInputsGiveTheSameOutput)
{
    const TestImage img = BlobImage(20, 1, 16, 8);
    std::string plain = "P2\n20 16\n255\n";
    // The separator depends on the length of the text so far: a newline when it is a multiple of
    // 7, else a blank. Lines therefore break at places unrelated to the rows, which plain PGM
    // allows.
    for (uint8_t v : img.px) plain += std::to_string(v) + (plain.size() % 7 ? " " : "\n");
    WriteFile(dir + "/a.pgm", plain);
    WriteFile(dir + "/b.pgm", PgmBytes(img));
    // One slab, an uneven split of the 16 rows, and one row a thread.
    for (const char* threads : {"1", "5", "16"}) {
        ASSERT_EQ(RunIn({threads, "a.pgm", "12", "a_out.pgm"}).status, 0);
        ASSERT_EQ(RunIn({threads, "b.pgm", "12", "b_out.pgm"}).status, 0);
        const std::string a = ReadFile(dir + "/a_out.pgm");
        EXPECT_EQ(a, ReadFile(dir + "/b_out.pgm"));
        // Equal outputs alone could both be wrong, so the 20 * 16 = 320 samples are also checked
        // against the reference.
        EXPECT_EQ(Raster(a, 320), ReferenceAreaOpening(img, 12)) << threads;
    }
}

TEST_F(Cli, FailedReadPrintsOnlyTheReadersMessage)
{
    // The header promises 4 x 4 = 16 bytes and two follow.
    WriteFile(dir + "/bad.pgm", "P5\n4 4\n255\n\x01\x02");
    const ToolResult r = RunIn({"2", "bad.pgm", "3"});
    EXPECT_EQ(r.status, 255);
    // Not even the line naming the image and lambda may appear when the read fails.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Truncated raster in bad.pgm: 2 of 16 bytes !");
    EXPECT_FALSE(Exists("out.pgm"));
    const ToolResult missing = RunIn({"2", "none.pgm", "3"});
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.err, "Error: Can't read the image: none.pgm !");
}

TEST_F(Cli, UnwritableOutputIsAFailure)
{
    WriteFile(dir + "/in.pgm", PgmBytes(RandomImage(4, 1, 4, 256, 2)));
    const ToolResult r = RunIn({"2", "in.pgm", "3", "no/such/dir/o.pgm"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error: Can't write the image: no/such/dir/o.pgm !");
    // The failure comes after the filtering, so the clock line is printed, but the closing line
    // that reports success must not be.
    EXPECT_EQ(r.out.find("Filtered image written"), std::string::npos);
    EXPECT_NE(r.out.find("wall-clock time"), std::string::npos);
}

TEST_F(Cli, ShortInputsAreRefusedBeforeTheSamplesAreAllocated)
{
    // With the first allocation made to fail, a reader that allocated before
    // looking at the file's length would report no memory instead.
    WriteFile(dir + "/short.pgm", "P5\n1000 1000\n255\n\x01\x02");
    WriteFile(dir + "/short.fld",
              AvsFile({"ndim=3", "dim1=100", "dim2=100", "dim3=100", "data=short", "field=uniform"}, "\x01\x02"));
    const RunOptions fail_first_allocation = {{"AREAOPEN_FAIL_ALLOC=1"}, true};
    // No working directory is set for these runs, so the paths carry dir, and the message repeats
    // the path as it was given.
    ToolResult r = RunTool({"1", dir + "/short.pgm", "3", dir + "/o.pgm"}, fail_first_allocation);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error: Truncated raster in " + dir + "/short.pgm: 2 of 1000000 bytes !");
    r = RunTool({"1", dir + "/short.fld", "3", dir + "/o.fld"}, fail_first_allocation);
    EXPECT_EQ(r.status, 255);
    // As shorts, 100 x 100 x 100 samples take 2000000 bytes, and the file holds two.
    EXPECT_EQ(r.out, "read AVS: The data section is shorter than 100 x 100 x 100 samples\n");
    EXPECT_FALSE(Exists("o.pgm") || Exists("o.fld"));
}

// Notes on standard error for what would otherwise pass unseen; the exit
// status, standard output and the output are those of the same run without
// the reason for the note.
TEST_F(Cli, NotesForSilentSurprises)
{
    const TestImage img = BlobImage(12, 1, 10, 6);
    WriteFile(dir + "/in.pgm", PgmBytes(img));
    std::string wide, narrow;
    // 60 samples fill the 5 x 4 x 3 field. The wide ones reach 59 * 700 = 41300, which still fits
    // 16 bits; the narrow ones stop at 59 * 4 = 236, inside 0 to 255, and so must cause no note.
    for (size_t i = 0; i < 60; ++i) {
        const uint16_t w = static_cast<uint16_t>(i * 700), n = static_cast<uint16_t>(i * 4);
        wide.append(reinterpret_cast<const char*>(&w), 2);
        narrow.append(reinterpret_cast<const char*>(&n), 2);
    }
    WriteFile(dir + "/wide.fld", AvsFile(AvsLines(3, 5, 4, 3, "short"), wide));
    WriteFile(dir + "/narrow.fld", AvsFile(AvsLines(3, 5, 4, 3, "short"), narrow));
    const std::string shorts = "' holds short samples outside 0 to 255: they are filtered as their low 8 bits; "
                               "--full-range filters them at their value\n";
    struct Case {
        std::vector<std::string> noted, plain;  // the run, and the same run without the note's reason
        std::string err;
    };
    // Where no run without the reason exists, as for wide.fld, noted and plain are the same
    // command and the check of the notes is what counts. An option in the fourth place becomes the
    // output name, so that row really writes a file called --closing.
    const Case cases[] = {
        {{"2", "in.pgm", "5", "o.pgm", "--closing"}, {"2", "in.pgm", "5", "o.pgm"},
         "Note: '--closing' after the arguments is ignored; options come first\n"},
        {{"2", "in.pgm", "5", "o.pgm", "x", "--connectivity=8", "--quiet"}, {"2", "in.pgm", "5", "o.pgm"},
         "Note: '--connectivity=8' after the arguments is ignored; options come first\n"
         "Note: '--quiet' after the arguments is ignored; options come first\n"},
        {{"2", "in.pgm", "5", "--closing"}, {"2", "in.pgm", "5", "--closing"},
         "Note: '--closing' is taken for the output image's name; options come first\n"},
        {{"500", "in.pgm", "5", "o.pgm"}, {"10", "in.pgm", "5", "o.pgm"},
         "Note: 500 threads lowered to 128, the most a run takes\n"
         "Note: 128 threads lowered to 10, the number of planes of the image\n"},
        {{"2", "wide.fld", "5", "o.fld"}, {"2", "wide.fld", "5", "o.fld"}, "Note: 'wide.fld" + shorts},
        {{"2", "narrow.fld", "5", "o.fld"}, {"2", "narrow.fld", "5", "o.fld"}, ""},
        {{"--full-range", "2", "wide.fld", "5", "o.fld"}, {"--full-range", "2", "wide.fld", "5", "o.fld"}, ""},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.noted) label += a + " ";
        SCOPED_TRACE(label);
        const ToolResult noted = RunIn(c.noted);
        // The output: the positional argument after lambda.
        const auto output_of = [](const std::vector<std::string>& args) {
            // Skips the leading options; from there come threads, input, lambda and output, hence
            // at + 3. With --full-range in front, at is 1 and the output is args[4]. The index
            // isn't checked, so every case must name its output.
            size_t at = 0;
            while (args[at].rfind("--", 0) == 0) ++at;
            return args[at + 3];
        };
        // Both runs of a case write the same name, so this is read before the plain run replaces
        // it.
        const std::string output = ReadFile(dir + "/" + output_of(c.noted));
        const ToolResult plain = RunIn(c.plain);
        ASSERT_EQ(noted.status, 0) << noted.err;
        EXPECT_EQ(plain.status, 0);
        EXPECT_EQ(noted.err, c.err);
        EXPECT_EQ(WithoutClock(noted.out), WithoutClock(plain.out));
        // Two empty results would compare equal below and hide a run that wrote nothing.
        EXPECT_FALSE(output.empty());
        EXPECT_EQ(output, ReadFile(dir + "/" + output_of(c.plain)));
    }
}

// A TIFF output that cannot be written says why, with the file's name, as
// the PNG writer does.
TEST_F(Cli, TiffWriteFailuresSayWhy)
{
    const TestImage16 img{40, 30, 3, std::vector<uint16_t>(3600, 7), 256};
    WriteFile(dir + "/in.tif", TiffBytes(img, 8, 1));
    // On Linux, every write to /dev/full fails with "No space left on device", so no disk has to
    // be filled.
    const ToolResult full = RunIn({"2", "in.tif", "5", "/dev/full"});
    EXPECT_EQ(full.status, 255);
    EXPECT_EQ(full.err, "Error: Can't write the image '/dev/full': No space left on device\n");
    const ToolResult limit = RunTool({"2", "in.tif", "5", "out.tif"}, {.max_file_bytes = 1000, .cwd = dir});
    EXPECT_EQ(limit.status, 255);
    EXPECT_EQ(limit.err, "Error: Can't write the image 'out.tif': File too large\n");
    // A file that was begun before the limit was hit must not stay behind.
    EXPECT_FALSE(Exists("out.tif"));
}
