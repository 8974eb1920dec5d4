// The output's format by its extension: inputs of every format written as
// another where the image fits it, read back by netpbm, ImageMagick and
// libtiff's tools; and the outputs that stay in the input's format, with the
// note that says why.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/support/input_files.h"

namespace {

// The levels of an AVS field file of byte or short samples (shorts as
// signed values offset by 32768 when signed), shaped dim1 x dim2 x dim3.
TestImage16 FieldLevels(const std::string& bytes, bool is_signed)
{
    TestImage16 img;
    const size_t end = bytes.find("\f\f");
    if (end == std::string::npos) return img;
    const std::string header = bytes.substr(0, end);
    const auto number = [&](const std::string& key) -> uint64_t {
        const size_t at = header.find(key + " = ");
        return at == std::string::npos ? 1 : std::stoull(header.substr(at + key.size() + 3));
    };
    img.w = number("dim1"), img.h = number("dim2"), img.d = number("dim3");
    const bool shorts = header.find("data = short") != std::string::npos;
    const uint64_t count = img.count();
    if (bytes.size() - end - 2 != count * (shorts ? 2 : 1)) return TestImage16{};
    for (uint64_t i = 0; i < count; ++i) {
        if (!shorts) {
            img.px.push_back(static_cast<uint8_t>(bytes[end + 2 + i]));
            continue;
        }
        uint16_t v;
        std::memcpy(&v, bytes.data() + end + 2 + 2 * i, 2);
        img.px.push_back(is_signed ? static_cast<uint16_t>(v ^ 0x8000u) : v);
    }
    return img;
}

struct ConversionCase {
    const char* name;
    const char* input;
    const char* read_in;     // prints the input's netpbm pages (FILE: the input); "FIELD": parse the field
    std::vector<std::string> options;
    const char* output;
    const char* read_out;    // the same for the output
    uint32_t top, to_top;    // the largest level of input and output
    bool invert;             // the input's level 0 is white
    int connectivity;
    const char* property_of;  // prints a property of FILE (the output); null for none
    const char* property;     // found in what it prints
    const char* note;         // the note on standard error; null for none
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

const char* const kConvert = "convert FILE pgm:-";

const ConversionCase kCases[] = {
    {"PgmToPng", "g.pgm", "cat FILE", {}, "o.png", "pngtopnm FILE", 255, 255, false, 4,
     "pngtopnm FILE | pamfile", "PGM raw, 9 by 7  maxval 255", nullptr},
    {"Pgm1000ToPng16", "g1000.pgm", "cat FILE", {}, "o.png", "pngtopnm FILE", 1000, 65535, false, 4,
     "pngtopnm FILE | pamfile", "maxval 65535", nullptr},
    {"PgmToTiff", "g.pgm", "cat FILE", {}, "o.tiff", kConvert, 255, 255, false, 4, "tiffinfo FILE",
     "Bits/Sample: 8", nullptr},
    {"PgmToField", "g.pgm", "cat FILE", {}, "o.fld", "FIELD", 255, 255, false, 4, "head -c 300 FILE",
     "ndim = 2\ndim1 = 9\ndim2 = 7\ndim3 = 1\n", nullptr},
    {"PgmToPnm", "g.pgm", "cat FILE", {}, "o.pnm", "cat FILE", 255, 255, false, 4, "pamfile FILE", "PGM raw",
     nullptr},
    {"UpperCaseExtension", "g.pgm", "cat FILE", {}, "O.PNG", "pngtopnm FILE", 255, 255, false, 4, nullptr, nullptr,
     nullptr},
    {"PbmToPng1", "b.pbm", "pbmtopgm 1 1 FILE", {}, "o.png", "pngtopnm FILE | pbmtopgm 1 1", 1, 1, false, 4,
     "pngtopnm FILE | pamfile", "PBM raw", nullptr},
    {"PbmToPgm", "b.pbm", "pbmtopgm 1 1 FILE", {}, "o.pgm", "cat FILE", 1, 1, false, 4, "pamfile FILE",
     "PGM raw, 9 by 7  maxval 1", nullptr},
    {"PbmToPam", "b.pbm", "pbmtopgm 1 1 FILE", {}, "o.pam", "pamtopnm FILE | pbmtopgm 1 1", 1, 1, false, 4,
     "pamfile FILE", "BLACKANDWHITE", nullptr},
    {"PbmToPnm", "b.pbm", "pbmtopgm 1 1 FILE", {}, "o.pnm", "pbmtopgm 1 1 FILE", 1, 1, false, 4, "pamfile FILE",
     "PBM raw", nullptr},
    {"PbmToTiff1", "b.pbm", "pbmtopgm 1 1 FILE", {}, "o.tif", "tifftopnm FILE | pbmtopgm 1 1", 1, 1, false, 4,
     "tiffinfo FILE", "Bits/Sample: 1", nullptr},
    {"Tiff1ToPbm", "b1.tif", "tifftopnm FILE | pbmtopgm 1 1", {}, "o.pbm", "pbmtopgm 1 1 FILE", 1, 1, false, 4,
     "pamfile FILE", "PBM raw", nullptr},
    {"PamToPng", "g.pam", "pamtopnm FILE", {}, "o.png", "pngtopnm FILE", 255, 255, false, 4, nullptr, nullptr,
     nullptr},
    {"Png4ToTiff8", "g4.png", "pngtopnm FILE", {}, "o.tif", kConvert, 15, 255, false, 4, "tiffinfo FILE",
     "Bits/Sample: 8", nullptr},
    {"Png16ToPgm", "g16.png", "pngtopnm FILE", {}, "o.pgm", "cat FILE", 65535, 65535, false, 4, nullptr, nullptr,
     nullptr},
    {"TiffStackToField", "stack.tif", kConvert, {}, "o.fld", "FIELD", 255, 255, false, 6, "head -c 300 FILE",
     "ndim = 3\ndim1 = 9\ndim2 = 7\ndim3 = 3\n", nullptr},
    {"TiffMinIsWhiteToPgm", "white.tif", "cat g.pgm", {}, "o.pgm", "cat FILE", 255, 255, true, 4, nullptr, nullptr,
     nullptr},
    {"FieldVolumeToTiff", "v.fld", "FIELD", {}, "o.tif", kConvert, 255, 255, false, 6, "tiffinfo FILE",
     "Bits/Sample: 8", nullptr},
    {"SignedFieldToTiff", "s.fld", "FIELD", {"--full-range"}, "o.tif", kConvert, 65535, 65535, false, 6,
     "tiffinfo FILE", "Sample Format: signed integer", nullptr},
    {"TiffStackStaysTiff", "stack.tif", kConvert, {}, "o.png", kConvert, 255, 255, false, 6, "tiffinfo FILE",
     "Bits/Sample: 8",
     "Note: the output 'o.png' names PNG, which cannot hold this image (a volume); it is written as TIFF, the "
     "input's format\n"},
    {"SignedFieldStaysField", "s.fld", "FIELD", {"--full-range"}, "o.pgm", "FIELD", 65535, 65535, false, 6,
     nullptr, nullptr,
     "Note: the output 'o.pgm' names PGM, which cannot hold this image (a volume); it is written as an AVS "
     "field, the input's format\n"},
    {"Png16StaysPng", "g16.png", "pngtopnm FILE", {}, "o.fld", "pngtopnm FILE", 65535, 65535, false, 4, nullptr,
     nullptr,
     "Note: the output 'o.fld' names an AVS field, which cannot hold this image (unsigned 16-bit samples (AVS "
     "short samples are signed)); it is written as PNG, the input's format\n"},
    {"PgmStaysPgm", "g.pgm", "cat FILE", {}, "o.pbm", "cat FILE", 255, 255, false, 4, "pamfile FILE", "PGM raw",
     "Note: the output 'o.pbm' names PBM, which cannot hold this image (more than two levels); it is written as "
     "PGM, the input's format\n"},
};

std::string With(std::string command, const std::string& file)
{
    for (size_t at = command.find("FILE"); at != std::string::npos; at = command.find("FILE", at))
        command.replace(at, 4, file), at += file.size();
    return command;
}

class OutputFormats : public TempDirTest, public testing::WithParamInterface<ConversionCase> {
protected:
    bool In(const std::string& command, std::string* out = nullptr) const { return RunShell(command, out, dir) == 0; }
    // The levels of the file as the command prints them, or of a field.
    TestImage16 Levels(const char* read, const std::string& file, bool is_signed) const
    {
        if (std::strcmp(read, "FIELD") == 0) return FieldLevels(ReadFile(Path(file)), is_signed);
        std::string bytes;
        std::vector<GreyImage> images;
        EXPECT_TRUE(In(With(read, file), &bytes)) << read;
        EXPECT_TRUE(ParsePgm(bytes, &images)) << read << ": " << bytes.substr(0, 30);
        return PagesAsVolume(images);
    }
};

}  // namespace

// Each input written at the output's extension: the values read back are
// the reference opening of the input's values, mapped to the output's range
// (white kept white), and the output has the property of its format; where
// the format cannot hold the image the output is the input's format and a
// note says so. Standard output is as for an output in the input's format.
TEST_P(OutputFormats, WrittenInTheFormatOfTheExtension)
{
    NeedTools({"convert", "pnmtopng", "pngtopnm", "pamdepth", "pgmtopbm", "pbmtopgm", "pamtopam", "pamtopnm",
               "pamfile", "pamflip", "tiffcp", "tiffset", "tiffinfo", "tifftopnm"});
    if (IsSkipped()) return;
    const ConversionCase& c = GetParam();
    const GreyImage g = RandomGrey(9, 7, 255, 21, 3);
    WriteFile(Path("g.pgm"), P5Bytes(g));
    WriteFile(Path("g1000.pgm"), P5Bytes(RandomGrey(9, 7, 1000, 22, 3)));
    WriteFile(Path("g65535.pgm"), P5Bytes(RandomGrey(9, 7, 65535, 23, 3)));
    ASSERT_TRUE(In("pgmtopbm -threshold g.pgm > b.pbm && pamtopam < g.pgm > g.pam && "
                   "pamdepth 15 g.pgm | pnmtopng > g4.png && pnmtopng g65535.pgm > g16.png && "
                   "pamflip -lr g.pgm > h.pgm && pamflip -tb g.pgm > k.pgm && "
                   "convert g.pgm -compress none p0.tif && convert h.pgm -compress none p1.tif && "
                   "convert k.pgm -compress none p2.tif && tiffcp p0.tif p1.tif p2.tif stack.tif && "
                   "cp p0.tif white.tif && tiffset -s 262 0 white.tif && convert b.pbm -compress Group4 b1.tif"));
    std::string volume;
    std::string signed_shorts;
    for (int k = 0; k < 3; ++k)
        for (uint16_t v : g.px) {
            volume += static_cast<char>((v + 40 * k) & 0xFF);
            const int16_t s = static_cast<int16_t>((static_cast<int>(v) - 128) * (k + 1) * 97);
            signed_shorts.append(reinterpret_cast<const char*>(&s), 2);
        }
    WriteFile(Path("v.fld"), AvsFile(AvsLines(3, 9, 7, 3, "byte"), volume));
    WriteFile(Path("s.fld"), AvsFile(AvsLines(3, 9, 7, 3, "short"), signed_shorts));

    const TestImage16 in = Levels(c.read_in, c.input, true);
    ASSERT_GT(in.count(), 0u);
    const double lambda = 6;
    std::vector<uint16_t> expected = ReferenceAreaOpening(in, lambda, c.connectivity);
    for (uint16_t& v : expected) {
        const uint32_t bright = c.invert ? c.top - v : v;
        v = static_cast<uint16_t>((uint64_t{bright} * c.to_top + c.top / 2) / c.top);
    }
    std::vector<std::string> args = c.options;
    for (const std::string a : {"2", c.input, "6", c.output}) args.push_back(a);
    const ToolResult r = RunTool(args, {.cwd = dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, c.note != nullptr ? c.note : "");
    EXPECT_NE(r.out.find(std::string("Filtered image written to '") + c.output + "'\n"), std::string::npos) << r.out;
    const TestImage16 out = Levels(c.read_out, c.output, true);
    EXPECT_EQ(out.count(), in.count());
    EXPECT_EQ(out.px, expected);
    if (c.property_of != nullptr) {
        std::string printed;
        ASSERT_TRUE(In(With(c.property_of, c.output), &printed));
        EXPECT_NE(printed.find(c.property), std::string::npos) << printed;
    }
}

INSTANTIATE_TEST_SUITE_P(Extensions, OutputFormats, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ConversionCase>& p) { return std::string(p.param.name); });

// A path without one of the extensions, and standard output, keep the
// input's format, byte for byte the output of a path of its own extension.
TEST(OutputFormat, OtherPathsKeepTheInputsFormat)
{
    const TempDir folder;
    WriteFile(folder / "g.pgm", P5Bytes(RandomGrey(9, 7, 255, 5, 3)));
    const ToolResult own = RunTool({"2", "g.pgm", "6", "own.pgm"}, {.cwd = folder.path});
    ASSERT_EQ(own.status, 0) << own.err;
    for (const char* output : {"o.img", "o", "o.png.bak", "dir.png/o", "-"}) {
        SCOPED_TRACE(output);
        if (std::string(output) == "dir.png/o") RunShell("mkdir -p dir.png", nullptr, folder.path);
        const ToolResult r = RunTool({"2", "g.pgm", "6", output}, {.cwd = folder.path});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = std::string(output) == "-" ? r.out : ReadFile(folder / output);
        EXPECT_TRUE(bytes == ReadFile(folder / "own.pgm"));
    }
}
