// An output that cannot be written, for both output formats: the writer's
// message, no confirmation line, exit status 255, and no file made where
// none could be.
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

// A folder without write permission. Root ignores permissions, so there the
// tool is run as an unprivileged user.
TEST_F(HardeningTest, ReadOnlyFolderIsReportedAndStaysEmpty)
{
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("ro").c_str(), 0555), 0);
    for (const Format format : {Format::Pgm, Format::Avs}) {
        SCOPED_TRACE(format == Format::Pgm ? "PGM" : "AVS");
        const std::string input = WriteInput(dir, format, "in", 8);
        const std::string path = Path(format == Format::Pgm ? "ro/out.pgm" : "ro/out.fld");
        RunOptions options;
        options.drop_root = true;
        const ToolResult r = RunTool({"2", input, "5", path}, options);
        if (r.setup_failed) GTEST_SKIP() << "cannot run the tool as an unprivileged user: " << r.err;
        ExpectWriteRefused(r, format, path, false);
        EXPECT_TRUE(ListDir(Path("ro")).empty());
    }
    chmod(Path("ro").c_str(), 0755);
}

}  // namespace
