// An output that cannot be written, for both output formats: the writer's
// message, no confirmation line, exit status 255, no file made where none
// could be, and an existing output left as it was. An output over its own
// input replaces it whole. A file-size limit under SIGXFSZ's default action
// fails the write like any other failure, for P5, PNG and TIFF outputs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/hardening/hardening_test.h"

namespace {

enum class Format { Pgm, Avs };

// Writes an input of the format with rows x 64 pixels into dir, named
// name + the format's extension, and returns its path.
std::string WriteInput(const std::string& dir, Format format, const std::string& name, int rows)
{
    const TestImage img = RandomImage(64, 1, static_cast<uint64_t>(rows), 256, 21);
    const std::string path = dir + "/" + name + (format == Format::Pgm ? ".pgm" : ".fld");
    if (format == Format::Pgm) {
        WriteFile(path, PgmBytes(img));
    } else {
        WriteFile(path, AvsFile(AvsLines(3, 64, 1, rows, "byte"), std::string(img.px.begin(), img.px.end())));
    }
    return path;
}

// The writer's message for a path that could not be opened or written.
void ExpectWriteRefused(const ToolResult& r, Format format, const std::string& path, bool opened)
{
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("wall-clock time: "), std::string::npos) << "the run did not reach the write";
    EXPECT_EQ(r.out.find("Filtered image written"), std::string::npos);
    if (format == Format::Pgm) {
        EXPECT_EQ(r.err, "Error: Can't write the image: " + path + " !");
        return;
    }
    EXPECT_EQ(r.err, "");
    const std::string message = opened ? "writeAVS: Cannot write the AVS field to " + path + "\n"
                                       : "Cannot open file: " + path + " for writing the AVS field\n";
    const std::string tail = r.out.substr(r.out.size() - std::min(r.out.size(), message.size()));
    EXPECT_EQ(tail, message) << r.out;
}

struct OutputCase {
    const char* name;
    bool small;             // the 2-row input, whose output fits in one stdio buffer
    std::string path;       // of the output
    bool opened;            // the file can be opened, but the data cannot be written
    rlim_t max_file_bytes;  // file-size limit of the run
};

TEST_F(HardeningTest, UnwritableOutputIsReportedAndNotConfirmed)
{
    for (const Format format : {Format::Pgm, Format::Avs}) {
        const std::string base = Path(format == Format::Pgm ? "pgm" : "avs");
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((base + "/sub").c_str(), 0700), 0);
        const std::string large = WriteInput(base, format, "large", 64);
        const std::string small = WriteInput(base, format, "small", 2);
        const std::string ext = format == Format::Pgm ? ".pgm" : ".fld";
        const std::vector<OutputCase> cases = {
            // A small output fails only when the buffer is flushed.
            {"full device", true, "/dev/full", true, RLIM_INFINITY},
            {"full device, large output", false, "/dev/full", true, RLIM_INFINITY},
            {"missing folder", false, base + "/missing/out" + ext, false, RLIM_INFINITY},
            {"path is a folder", false, base + "/sub", false, RLIM_INFINITY},
            {"parent is a file", false, large + "/out" + ext, false, RLIM_INFINITY},
            // The limit lets the progress lines through but not the image;
            // the partial file must be removed.
            {"file too large", false, base + "/sub/big" + ext, true, 1024},
        };
        for (const OutputCase& c : cases) {
            SCOPED_TRACE(std::string(format == Format::Pgm ? "PGM, " : "AVS, ") + c.name);
            RunOptions options;
            options.max_file_bytes = c.max_file_bytes;
            const ToolResult r = RunTool({"2", c.small ? small : large, "5", c.path}, options);
            ExpectWriteRefused(r, format, c.path, c.opened);
            EXPECT_EQ(ListDir(base), (std::vector<std::string>{"large" + ext, "small" + ext, "sub"}));
            EXPECT_TRUE(ListDir(base + "/sub").empty()) << "a partial output is left behind";
        }
    }
}

const char* Extension(Format format) { return format == Format::Pgm ? ".pgm" : ".fld"; }

// A folder without write permission: a new output is refused and the folder
// stays as it was; an existing output that may be written itself is written
// in place, as the same run would write it elsewhere. Root ignores
// permissions, so there the tool is run as an unprivileged user.
TEST_F(HardeningTest, ReadOnlyFolderIsReportedOrItsFileWrittenInPlace)
{
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("ro").c_str(), 0755), 0);
    for (const Format format : {Format::Pgm, Format::Avs}) {
        WriteFile(Path(std::string("ro/old") + Extension(format)), "previous output");
        ASSERT_EQ(chmod(Path(std::string("ro/old") + Extension(format)).c_str(), 0666), 0);
    }
    ASSERT_EQ(chmod(Path("ro").c_str(), 0555), 0);
    const std::vector<std::string> files = {"old.fld", "old.pgm"};
    for (const Format format : {Format::Pgm, Format::Avs}) {
        SCOPED_TRACE(format == Format::Pgm ? "PGM" : "AVS");
        const std::string input = WriteInput(dir, format, "in", 8);
        const std::string path = Path(std::string("ro/out") + Extension(format));
        RunOptions options;
        options.drop_root = true;
        const ToolResult r = RunTool({"2", input, "5", path}, options);
        if (r.setup_failed) GTEST_SKIP() << "cannot run the tool as an unprivileged user: " << r.err;
        ExpectWriteRefused(r, format, path, false);
        EXPECT_EQ(ListDir(Path("ro")), files);

        const std::string old = Path(std::string("ro/old") + Extension(format));
        const std::string elsewhere = Path(std::string("elsewhere") + Extension(format));
        const ToolResult in_place = RunTool({"2", input, "5", old}, options);
        EXPECT_EQ(in_place.status, 0) << in_place.out << in_place.err;
        ASSERT_EQ(RunTool({"2", input, "5", elsewhere}).status, 0);
        EXPECT_EQ(ReadFile(old), ReadFile(elsewhere));
        EXPECT_EQ(ListDir(Path("ro")), files);
    }
    chmod(Path("ro").c_str(), 0755);
}

// A write that fails part way (a file-size limit, as on a full disk) leaves
// an existing output byte for byte as it was, and nothing beside it.
TEST_F(HardeningTest, FailedWriteLeavesTheExistingOutputUntouched)
{
    std::string previous;
    for (int i = 0; i < 6000; ++i) previous += static_cast<char>(i * 31 + i / 256);
    for (const Format format : {Format::Pgm, Format::Avs}) {
        SCOPED_TRACE(format == Format::Pgm ? "PGM" : "AVS");
        const std::string base = Path(format == Format::Pgm ? "pgm" : "avs");
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        const std::string input = WriteInput(base, format, "in", 64);
        const std::string path = base + "/out" + Extension(format);
        WriteFile(path, previous);
        RunOptions options;
        options.max_file_bytes = 1024;
        const ToolResult r = RunTool({"2", input, "5", path}, options);
        ExpectWriteRefused(r, format, path, true);
        EXPECT_TRUE(ReadFile(path) == previous) << "the previous output was changed";
        EXPECT_EQ(ListDir(base), (std::vector<std::string>{std::string("in") + Extension(format),
                                                           std::string("out") + Extension(format)}));
    }
}

// An output under a file-size limit in a process that leaves SIGXFSZ at its
// default action, as a shell does: the write fails with EFBIG and is
// reported like any other failed write (exit status 255, no confirmation),
// instead of the signal ending the tool with its temporary file left
// behind. A new output is not made, an existing one is left as it was, and
// standard output (a regular file here) ends where the limit cut it.
struct SizeLimitCase {
    const char* name;
    const char* ext;
    std::string input;        // noise, which does not compress below the limit
    const char* file_reason;  // what the writer's message gives after the path; null: libtiff's own words
    bool pgm_message;         // the PGM writer's message, which gives no reason
};

constexpr rlim_t kSizeLimit = 16 << 10;

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The writer's message for an output at path that the limit cut short: all
// of err for a file, its end (after the progress lines) for "-".
void ExpectSizeLimitMessage(const std::string& err, const SizeLimitCase& c, const std::string& path)
{
    const bool piped = path == "-";
    if (c.pgm_message) {
        const std::string message = "Error: Can't write the image: " + path + " !";
        EXPECT_TRUE(piped ? EndsWith(err, message) : err == message) << err;
        return;
    }
    const std::string head = "Error: Can't write the image '" + path + "': ";
    if (!piped && c.file_reason == nullptr) {
        // libtiff's words for the failure follow the path.
        EXPECT_EQ(err.rfind(head, 0), 0u) << err;
        EXPECT_GT(err.size(), head.size() + 1) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        return;
    }
    const std::string message = head + (piped ? "File too large" : c.file_reason) + "\n";
    EXPECT_TRUE(piped ? EndsWith(err, message) : err == message) << err;
}

TEST_F(HardeningTest, FileSizeLimitFailsTheWriteAndLeavesNoTemporaryFile)
{
    RunOptions options;
    options.max_file_bytes = kSizeLimit;
    options.sigxfsz_default = true;
    // The child really has SIGXFSZ at its default action: a plain write
    // beyond the limit ends it.
    const ToolResult control = RunProgram({"/bin/sh", "-c", "exec head -c 20000 /dev/zero > " + ShellQuote(Path("x"))},
                                          options);
    ASSERT_EQ(control.status, 1000 + SIGXFSZ) << control.err;
    std::remove(Path("x").c_str());

    const TestImage16 noise = RandomImage16(256, 1, 256, 256, 31);
    TestImage16 pages = noise;
    pages.h = 64;
    pages.d = 4;
    const std::vector<SizeLimitCase> cases = {
        {"P5", ".pgm", PgmBytes(noise, 255), nullptr, true},
        {"PNG", ".png", PngBytes(noise, 8), "File too large", false},
        {"TIFF", ".tif", TiffBytes(pages, 8, 1), nullptr, false},
    };
    const std::string previous(3000, 'p');
    for (const SizeLimitCase& c : cases) {
        const std::string base = Path(c.name);
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        const std::string input = base + "/in" + c.ext;
        WriteFile(input, c.input);
        const std::string whole = Path(std::string("whole") + c.ext);
        ASSERT_EQ(RunTool({"2", input, "1", whole}).status, 0) << c.name;
        const std::string expected = ReadFile(whole);
        ASSERT_GT(expected.size(), kSizeLimit) << c.name;
        const std::string fresh = base + "/new" + c.ext;
        const std::string existing = base + "/old" + c.ext;
        WriteFile(existing, previous);
        for (const std::string& output : {fresh, existing, std::string("-")}) {
            SCOPED_TRACE(std::string(c.name) + " to " + output);
            const ToolResult r = RunTool({"2", input, "1", output}, options);
            EXPECT_FALSE(r.hung);
            ASSERT_EQ(r.status, 255) << "killed by a signal when 1000 and up\n" << r.out << r.err;
            const std::string& progress = output == "-" ? r.err : r.out;
            EXPECT_NE(progress.find("wall-clock time: "), std::string::npos) << "the run did not reach the write";
            EXPECT_EQ((r.out + r.err).find("Filtered image written"), std::string::npos);
            ExpectSizeLimitMessage(r.err, c, output);
            if (output == "-") {
                EXPECT_TRUE(r.out == expected.substr(0, kSizeLimit))
                    << r.out.size() << " bytes on standard output, not the image's first " << kSizeLimit;
            }
            EXPECT_TRUE(ReadFile(existing) == previous) << "the existing output was changed";
            EXPECT_EQ(ListDir(base), (std::vector<std::string>{std::string("in") + c.ext, std::string("old") + c.ext}))
                << "a partial or temporary output is left behind";
        }
    }
}

// Output = input: the input is read whole before its path is replaced by the
// output, which is the one a run to another path writes.
TEST_F(HardeningTest, OutputOverItsOwnInput)
{
    for (const Format format : {Format::Pgm, Format::Avs}) {
        SCOPED_TRACE(format == Format::Pgm ? "PGM" : "AVS");
        const std::string base = Path(format == Format::Pgm ? "pgm" : "avs");
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        const std::string input = WriteInput(base, format, "in", 64);
        const std::string original = ReadFile(input);
        const std::string expected = base + "/expected" + Extension(format);
        ASSERT_EQ(RunTool({"2", input, "5", expected}).status, 0);
        ASSERT_NE(ReadFile(expected), original) << "the filter must change the image for this test";
        for (const char* threads : {"1", "3"}) {
            WriteFile(input, original);
            const ToolResult r = RunTool({threads, input, "5", input});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(ReadFile(input) == ReadFile(expected)) << threads << " threads";
        }
        EXPECT_EQ(ListDir(base), (std::vector<std::string>{"expected" + std::string(Extension(format)),
                                                           "in" + std::string(Extension(format))}));
    }
}

}  // namespace
