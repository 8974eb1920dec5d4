// Which reader an input goes to, from its first bytes.
#include <gtest/gtest.h>

#include <string>

#include "io/input_kind.h"
#include "tests/harness.h"

namespace {

// Takes a std::string rather than a C string because the signatures contain null bytes; size()
// carries the true length past them.
ImageFormat KindOf(const std::string& bytes)
{
    return InputKindOfBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

// PGM is the answer for whatever matches no other signature, the empty input included. The pairs
// fix the lengths needed: four bytes "II*\0" are TIFF and three are not, while a PNG signature cut
// to seven of its eight bytes falls back to PGM.
TEST(InputKind, SignaturesAndEverythingElse)
{
    // Cases with embedded nulls give their length explicitly, since a bare literal would end at
    // the first one: "MM\0*" would shrink to "MM".
    const struct {
        std::string bytes;
        ImageFormat kind;
    } cases[] = {
        {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), ImageFormat::kPng},
        {std::string("\x89PNG\r\n\x1a", 7), ImageFormat::kPgm},  // cut short
        {std::string("\x89PNG\n\r\x1a\n", 8), ImageFormat::kPgm},
        {std::string("II*\0\x08\0\0\0", 8), ImageFormat::kTiff},
        {std::string("MM\0*\0\0\0\x08", 8), ImageFormat::kTiff},
        {std::string("II+\0\x08\0\0\0", 8), ImageFormat::kTiff},
        {std::string("MM\0+\0\x08\0\0", 8), ImageFormat::kTiff},
        {std::string("II*\0", 4), ImageFormat::kTiff},
        {std::string("II*", 3), ImageFormat::kPgm},
        {std::string("MM*\0", 4), ImageFormat::kPgm},  // byte order and version disagree
        {std::string("IM\0*", 4), ImageFormat::kPgm},
        {"P5\n3 2\n255\n", ImageFormat::kPgm},
        {"P2 1 1 255 0", ImageFormat::kPgm},
        {"", ImageFormat::kPgm},
    };
    // PrintToString escapes unprintable bytes, so a failure shows which case broke.
    for (const auto& c : cases) EXPECT_EQ(KindOf(c.bytes), c.kind) << testing::PrintToString(c.bytes);
}

TEST(InputKind, PathReadsOnlyRegularFiles)
{
    const std::string dir = MakeTempDir();
    WriteFile(dir + "/a.tif", std::string("MM\0*\0\0\0\x08", 8));
    WriteFile(dir + "/b.png", std::string("\x89PNG\r\n\x1a\n", 8));
    WriteFile(dir + "/c", "P5 1 1 255 x");
    EXPECT_EQ(InputKindOfPath((dir + "/a.tif").c_str()), ImageFormat::kTiff);
    EXPECT_EQ(InputKindOfPath((dir + "/b.png").c_str()), ImageFormat::kPng);
    EXPECT_EQ(InputKindOfPath((dir + "/c").c_str()), ImageFormat::kPgm);
    // Missing files and folders go to the PGM reader, which reports them.
    EXPECT_EQ(InputKindOfPath((dir + "/missing").c_str()), ImageFormat::kPgm);
    EXPECT_EQ(InputKindOfPath(dir.c_str()), ImageFormat::kPgm);
    // EXPECT failures do not leave the test, so this cleanup still runs after one.
    RemoveDir(dir);
}
