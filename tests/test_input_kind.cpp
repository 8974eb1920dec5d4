// Which reader an input goes to, from its first bytes.
#include <gtest/gtest.h>

#include <string>

#include "io/input_kind.h"
#include "tests/harness.h"

namespace {

InputKind KindOf(const std::string& bytes)
{
    return InputKindOfBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

TEST(InputKind, SignaturesAndEverythingElse)
{
    const struct {
        std::string bytes;
        InputKind kind;
    } cases[] = {
        {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), InputKind::Png},
        {std::string("\x89PNG\r\n\x1a", 7), InputKind::Pgm},  // cut short
        {std::string("\x89PNG\n\r\x1a\n", 8), InputKind::Pgm},
        {std::string("II*\0\x08\0\0\0", 8), InputKind::Tiff},
        {std::string("MM\0*\0\0\0\x08", 8), InputKind::Tiff},
        {std::string("II+\0\x08\0\0\0", 8), InputKind::Tiff},
        {std::string("MM\0+\0\x08\0\0", 8), InputKind::Tiff},
        {std::string("II*\0", 4), InputKind::Tiff},
        {std::string("II*", 3), InputKind::Pgm},
        {std::string("MM*\0", 4), InputKind::Pgm},  // byte order and version disagree
        {std::string("IM\0*", 4), InputKind::Pgm},
        {"P5\n3 2\n255\n", InputKind::Pgm},
        {"P2 1 1 255 0", InputKind::Pgm},
        {"", InputKind::Pgm},
    };
    for (const auto& c : cases) EXPECT_EQ(KindOf(c.bytes), c.kind) << testing::PrintToString(c.bytes);
}

TEST(InputKind, PathReadsOnlyRegularFiles)
{
    const std::string dir = MakeTempDir();
    WriteFile(dir + "/a.tif", std::string("MM\0*\0\0\0\x08", 8));
    WriteFile(dir + "/b.png", std::string("\x89PNG\r\n\x1a\n", 8));
    WriteFile(dir + "/c", "P5 1 1 255 x");
    EXPECT_EQ(InputKindOfPath((dir + "/a.tif").c_str()), InputKind::Tiff);
    EXPECT_EQ(InputKindOfPath((dir + "/b.png").c_str()), InputKind::Png);
    EXPECT_EQ(InputKindOfPath((dir + "/c").c_str()), InputKind::Pgm);
    // Missing files and folders go to the PGM reader, which reports them.
    EXPECT_EQ(InputKindOfPath((dir + "/missing").c_str()), InputKind::Pgm);
    EXPECT_EQ(InputKindOfPath(dir.c_str()), InputKind::Pgm);
    RemoveDir(dir);
}
