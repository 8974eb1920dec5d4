// AVS field files with their samples: the slice functions, readAVS and
// writeAVS in-process, the driver's AVS read and write steps, and whole runs
// of the tool on AVS input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/image.h"
#include "driver/avs_steps.h"
#include "io/avs_io.h"
#include "io/avs_slices.h"
#include "io/volume.h"
#include "tests/harness.h"
#include "tests/support/image_values.h"
#include "tests/support/input_files.h"

namespace {

// True for folders and devices too, as stat only has to succeed. The tests use it both for missing
// outputs and to see whether the system has a given device.
bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The header lines of a field with the dimension keys, the type and the
// field kind only.
std::vector<std::string> Keys(int w, int h, int d, const std::string& type = "byte", int ndim = 3)
{
    // ndim is passed apart from d, so a field can claim two dimensions and still carry a dim3
    // line, which the two-dimensional tests need.
    return {"ndim = " + std::to_string(ndim), "dim1 = " + std::to_string(w), "dim2 = " + std::to_string(h),
            "dim3 = " + std::to_string(d), "data = " + type, "field = uniform"};
}

// Built from the range of bytes, so zeros are kept; a field's samples are raw data, not text.
std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// 16-bit samples in the host's byte order, as the field files hold them.
std::string Shorts(const std::vector<uint16_t>& v)
{
    // Copies the memory of the samples as it is. On a little-endian host 0x0C0A becomes the bytes
    // 0x0A, 0x0C.
    std::string s(v.size() * 2, '\0');
    std::memcpy(s.data(), v.data(), s.size());
    return s;
}

// Each byte keeps its value, with a high byte of zero: 200 becomes 200, not a negative number.
std::vector<uint16_t> Widen(const std::vector<uint8_t>& v) { return std::vector<uint16_t>(v.begin(), v.end()); }

// What avs_write_header writes for h.
std::string HeaderBytes(const AvsHeader& h)
{
    // The expected headers of this file come from the writer itself, so these tests check that the
    // right record reaches it, while the layout of the text is left to the tests of the header.
    const AvsHeaderWrite w = WriteAvsHeader(h);
    EXPECT_TRUE(w.result);
    return w.bytes;
}

// The result of one readAVS call. The samples are copied out, so the record can be kept after the
// volume has been destroyed. data_released matters after a refusal, when no buffer may be left.
struct FieldRead {
    int result = -1;
    std::string out;            // standard output of readAVS
    AvsHeader h{};              // header as readAVS left it
    Volume v{};                 // volume as readAVS left it (data released by the helper)
    bool data_released = true;  // v.data was null when readAVS returned
    std::string samples;        // the sample bytes on success
};

FieldRead ReadFieldAt(const std::string& path)
{
    FieldRead r;
    testing::internal::CaptureStdout();
    r.result = readAVS(path.c_str(), &r.h, &r.v);
    r.out = testing::internal::GetCapturedStdout();
    // Noted before DestroyVolume runs; afterwards the pointer would no longer tell what readAVS
    // itself had left.
    r.data_released = r.v.data == nullptr;
    if (r.result == 1 && r.v.data != nullptr) {
        // Knows one and two bytes per sample, which fits codes 1 and 3. A test that compares the
        // samples of a wider type would need its size added here.
        const size_t item = r.v.datatype == 1 ? 1 : 2;
        r.samples.assign(static_cast<const char*>(r.v.data), static_cast<size_t>(r.v.nvoxels) * item);
    }
    DestroyVolume(&r.v);
    return r;
}

FieldRead ReadField(const std::string& bytes)
{
    // The folder has to outlive the read, so the result is formed while dir is still in scope.
    TempDir dir;
    WriteFile(dir / "in.fld", bytes);
    return ReadFieldAt(dir / "in.fld");
}

struct FieldWrite {
    int result = -1;
    std::string out;
};

// The header is passed as a pointer to a record that can change: writeAVS turns type code 2 into 3
// in it, which the tests look at after the call.
FieldWrite WriteField(const std::string& path, AvsHeader* h, const Volume* v)
{
    FieldWrite w;
    testing::internal::CaptureStdout();
    w.result = writeAVS(path.c_str(), h, v);
    w.out = testing::internal::GetCapturedStdout();
    return w;
}

// --- Slice functions ---------------------------------------------------------

struct SliceFunctions {
    // One row for each sample size, so that the same test body runs on both pairs of functions.
    // The three numbers passed after the buffer are width, height and slices, and item is the
    // bytes of one sample.
    const char* name;
    bool (*read)(FILE*, void*, int32_t, int32_t, int32_t);
    bool (*write)(FILE*, const void*, int32_t, int32_t, int32_t);
    size_t item;
};

const SliceFunctions kSliceFunctions[] = {
    {"bytes", readByteData, writeByteData, 1},
    {"shorts", readShortData, writeShortData, 2},
};

std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    // The factor 37 is odd, so no value repeats within 256 bytes: 11, 48, 85 and so on. A sample
    // that is shifted, skipped or taken from the wrong slice therefore shows. A shorter pattern is
    // the start of a longer one.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 37 + 11);
    return s;
}

TEST(avs_slices, WriteThenReadFourByThreeByTwo)
{
    for (const SliceFunctions& f : kSliceFunctions) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const std::string samples = Pattern(24 * f.item);

        FILE* file = std::fopen((dir / "s").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // 4 x 3 x 2 makes 24 samples, so 24 bytes or 48.
        EXPECT_EQ(f.write(file, samples.data(), 4, 3, 2), 1);
        // Closing comes before the file is read back, as the last bytes may still sit in the
        // stream's buffer.
        std::fclose(file);
        EXPECT_EQ(ReadFile(dir / "s"), samples);

        // The read takes exactly the two slices and leaves what follows.
        WriteFile(dir / "s", samples + "EXTRA");
        file = std::fopen((dir / "s").c_str(), "rb");
        ASSERT_NE(file, nullptr);
        std::string buffer(24 * f.item, '\0');
        EXPECT_EQ(f.read(file, buffer.data(), 4, 3, 2), 1);
        EXPECT_EQ(buffer, samples);
        // The position shows that the read did not run on into the bytes that follow, even though
        // the buffer alone would look right.
        EXPECT_EQ(std::ftell(file), static_cast<long>(24 * f.item));
        std::fclose(file);
    }
}

TEST(avs_slices, NoSlicesTransferNothing)
{
    for (const SliceFunctions& f : kSliceFunctions) {
        // A negative number of slices must act like zero; taken as an unsigned count it would
        // become a huge one.
        for (int zdim : {0, -1}) {
            SCOPED_TRACE(testing::Message() << f.name << " zdim " << zdim);
            TempDir dir;
            FILE* file = std::fopen((dir / "s").c_str(), "wb");
            ASSERT_NE(file, nullptr);
            const std::string samples = Pattern(24 * f.item);
            EXPECT_EQ(f.write(file, samples.data(), 4, 3, zdim), 1);
            std::fclose(file);
            EXPECT_EQ(ReadFile(dir / "s"), "");

            WriteFile(dir / "s", samples);
            file = std::fopen((dir / "s").c_str(), "rb");
            ASSERT_NE(file, nullptr);
            // Four bytes are less than one slice of 12 samples. The marks must survive, as a call
            // without slices may not write to the buffer.
            std::string buffer(4, 'u');
            EXPECT_EQ(f.read(file, buffer.data(), 4, 3, zdim), 1);
            EXPECT_EQ(buffer, "uuuu");
            EXPECT_EQ(std::ftell(file), 0L);
            std::fclose(file);
        }
    }
}

TEST(avs_slices, IncompleteTransfersFail)
{
    for (const SliceFunctions& f : kSliceFunctions) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const std::string samples = Pattern(24 * f.item);
        std::string buffer(24 * f.item, '\0');
        // One byte short of the second slice, and short already in the first.
        for (size_t length : {24 * f.item - 1, 5 * f.item}) {
            WriteFile(dir / "s", samples.substr(0, length));
            FILE* file = std::fopen((dir / "s").c_str(), "rb");
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(f.read(file, buffer.data(), 4, 3, 2), 0) << length;
            std::fclose(file);
        }
        // A stream open for reading accepts no slice.
        FILE* file = std::fopen((dir / "s").c_str(), "rb");
        ASSERT_NE(file, nullptr);
        // The write has to notice that the stream refuses the data; a function that ignored the
        // count returned by the library would report success.
        EXPECT_EQ(f.write(file, samples.data(), 4, 3, 2), 0);
        std::fclose(file);
    }
}

// --- readAVS -----------------------------------------------------------------

TEST(avs_read, FourByThreeByTwoFields)
{
    // The first samples are a line feed and a form feed: they must not be
    // taken for part of the header.
    std::vector<uint8_t> bytes(24);
    std::vector<uint16_t> shorts(24);
    for (int i = 0; i < 24; ++i) {
        bytes[i] = static_cast<uint8_t>(i == 0 ? '\n' : i == 1 ? '\f' : 200 + i);
        // On a little-endian host 0x0C0A starts the data with the same two bytes as the byte
        // field, a line feed and a form feed. The later samples, 0x010A, 0x020A and so on, have a
        // different high byte each, so a swap or a shift of bytes is seen.
        shorts[i] = static_cast<uint16_t>(i == 0 ? 0x0C0A : 0x0100 * i + 0x0A);
    }
    struct Case {
        const char* type;
        std::string samples;
        int code;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"byte", Bytes(bytes), 1, "read AVS: DataType: Bytes\n"},
        {"short", Shorts(shorts), 3, "read AVS: DataType: Shorts\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const FieldRead r = ReadField(AvsFile(Keys(4, 3, 2, c.type), c.samples));
        // An ASSERT, since the volume's fields and samples mean nothing after a refusal.
        ASSERT_EQ(r.result, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.h.dim1, 4);
        EXPECT_EQ(r.h.dim2, 3);
        EXPECT_EQ(r.h.dim3, 2);
        EXPECT_EQ(r.h.datatype, c.code);
        EXPECT_EQ(r.v.xdim, 4);
        EXPECT_EQ(r.v.ydim, 3);
        EXPECT_EQ(r.v.zdim, 2);
        EXPECT_EQ(r.v.nvoxels, 24);
        EXPECT_EQ(r.v.datatype, c.code);
        EXPECT_EQ(r.samples, c.samples);
    }
}

TEST(avs_read, ExtraBytesAfterTheLastSliceAreIgnored)
{
    const std::string samples = Pattern(24);
    // The field may be longer than its dimensions ask for; only a shorter one is refused. The
    // filler byte 0xee would show at the end of the samples if more than 24 were taken.
    const FieldRead r = ReadField(AvsFile(Keys(4, 3, 2), samples + std::string(100, '\xee')));
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "read AVS: DataType: Bytes\n");
    EXPECT_EQ(r.samples, samples);
}

TEST(avs_read, TwoDimensionalFieldIsOneSlice)
{
    // dim3 5 is replaced by 1: only the first slice of 12 samples is read,
    // and the written header says dim3 = 1.
    const std::string slice = Pattern(12);
    TempDir dir;
    // The file holds all 60 samples that 4 x 3 x 5 would need, so a reader that used dim3 would
    // succeed and be caught by the checks below, not stopped by missing data.
    WriteFile(dir / "in.fld", AvsFile(Keys(4, 3, 5, "byte", 2), slice + std::string(48, '\xff')));
    testing::internal::CaptureStdout();
    AvsHeader h{};
    Volume v{};
    // Calls readAVS directly because ReadFieldAt destroys the volume, and here the same header and
    // volume go on to writeAVS.
    const int read = readAVS((dir / "in.fld").c_str(), &h, &v);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(read, 1);
    EXPECT_EQ(out, "read AVS: DataType: Bytes\n");
    EXPECT_EQ(h.dim3, 1);
    EXPECT_EQ(v.zdim, 1);
    EXPECT_EQ(v.nvoxels, 12);
    EXPECT_EQ(std::string(static_cast<const char*>(v.data), 12), slice);

    const FieldWrite w = WriteField(dir / "out.fld", &h, &v);
    DestroyVolume(&v);
    ASSERT_EQ(w.result, 1);
    const std::string written = ReadFile(dir / "out.fld");
    EXPECT_NE(written.find("\ndim3 = 1\n"), std::string::npos);
    // The whole file is compared, so the output holds one slice of 12 samples and no leftover of
    // the other four.
    EXPECT_EQ(written, HeaderBytes(h) + slice);
}

TEST(avs_read, EmptyThirdDimensionSucceeds)
{
    struct Case {
        const char* type;
        std::string out;
    };
    // Zero slices pass the reader, whereas zero in dim1 or dim2 is refused. A caller that needs at
    // least one sample has to test for it, as the tool does.
    for (const Case& c : {Case{"byte", "read AVS: DataType: Bytes\n"}, Case{"short", "read AVS: DataType: Shorts\n"}}) {
        SCOPED_TRACE(c.type);
        const FieldRead r = ReadField(AvsFile(Keys(4, 3, 0, c.type), ""));
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.v.zdim, 0);
        EXPECT_EQ(r.v.nvoxels, 0);
    }
}

// Inputs that readAVS refuses, with its message. The tool prints the same
// message and ends with status 255.
struct Refusal {
    const char* name;
    std::string bytes;
    std::string out;
};

// One list for two tests: the reader is called in-process with each input, and the tool is run on
// each. A new entry is therefore checked both ways, and its message must be all that either
// prints.
std::vector<Refusal> Refusals()
{
    const std::string kShort = "read AVS: The data section is shorter than 4 x 3 x 2 samples\n";
    // The limit in the message is taken from MAX_PIXELS, so the expected text follows a change of
    // that constant.
    auto dims = [](const std::string& text) {
        return "read AVS: Unsupported dimensions " + text + " (each at least 1, at most " +
               std::to_string(MAX_PIXELS) + " samples)\n";
    };
    // For fields whose dimensions are allowed but whose samples are not there.
    auto shorter = [](const std::string& text) { return "read AVS: The data section is shorter than " + text + " samples\n"; };
    // Sizes around the integer limits fall into two groups. 65536 x 32768 and 1024 x 1024 x 2048
    // are 2^31 samples and 46341 x 46341 is 2147488281, just above the largest 32-bit signed
    // number; these are allowed and fail for lack of data. 2^40 samples are too many. About 2^93
    // do not fit 64 bits either, so the product must not be allowed to wrap round to a small,
    // acceptable number.
    return {
        {"byte data one byte short", AvsFile(Keys(4, 3, 2), Pattern(23)), kShort},
        {"short data one byte short", AvsFile(Keys(4, 3, 2, "short"), Pattern(47)), kShort},
        {"short data one sample short", AvsFile(Keys(4, 3, 2, "short"), Pattern(46)), kShort},
        {"byte data read as shorts", AvsFile(Keys(4, 3, 2, "short"), Pattern(24)), kShort},
        {"no data", AvsFile(Keys(4, 3, 2), ""), kShort},
        {"header without form feeds", "# AVS field file\nndim = 3\ndim1 = 4\ndim2 = 3\ndim3 = 2\ndata = byte\nfield = uniform\n",
         kShort},
        {"no dim2", AvsFile({"ndim = 3", "dim1 = 4", "dim3 = 2"}, Pattern(24)), "AVS file header has no dim2\n"},
        {"no dim3", AvsFile({"ndim = 3", "dim1 = 4", "dim2 = 3"}, Pattern(24)), "AVS file header has no dim3\n"},
        {"no ndim", AvsFile({"dim1 = 4", "dim2 = 3", "dim3 = 2"}, Pattern(24)), "AVS file header has no ndim\n"},
        {"dim1 0", AvsFile(Keys(0, 3, 2), Pattern(24)), dims("0 x 3 x 2")},
        {"dim2 0", AvsFile(Keys(4, 0, 2), Pattern(24)), dims("4 x 0 x 2")},
        {"dim2 negative", AvsFile(Keys(4, -3, 2), Pattern(24)), dims("4 x -3 x 2")},
        {"dim3 negative", AvsFile(Keys(4, 3, -2), Pattern(24)), dims("4 x 3 x -2")},
        {"dim1 not a number", AvsFile(With(Keys(4, 3, 2), "dim1 = many"), Pattern(24)), dims("0 x 3 x 2")},
        {"lowest dim1", AvsFile(With(Keys(4, 3, 2), "dim1 = -2147483648"), Pattern(24)), dims("-2147483648 x 3 x 2")},
        {"slice of 2^31 samples, data missing", AvsFile(Keys(65536, 32768, 1), Pattern(24)), shorter("65536 x 32768 x 1")},
        {"slice overflowing 32 bits, data missing", AvsFile(Keys(46341, 46341, 1), Pattern(24)),
         shorter("46341 x 46341 x 1")},
        {"volume of 2^31 samples, data missing", AvsFile(Keys(1024, 1024, 2048), Pattern(24)),
         shorter("1024 x 1024 x 2048")},
        {"volume of 2^40 samples", AvsFile(Keys(1048576, 1024, 1024), Pattern(24)), dims("1048576 x 1024 x 1024")},
        {"slice of 2^40 samples", AvsFile(Keys(1048576, 1048576, 1), Pattern(24)), dims("1048576 x 1048576 x 1")},
        {"volume of 2^93 samples", AvsFile(Keys(2147483647, 2147483647, 2147483647), ""),
         dims("2147483647 x 2147483647 x 2147483647")},
        {"integer data one byte short", AvsFile(Keys(4, 3, 2, "integer"), Pattern(95)), kShort},
        {"float data one sample short", AvsFile(Keys(4, 3, 2, "float"), Pattern(92)), kShort},
        {"double data read as floats", AvsFile(Keys(4, 3, 2, "double"), Pattern(96)), kShort},
        {"not a field file", "P5\n4 6\n255\n" + Pattern(24), "This is not a valid AVS field file\n"},
        {"ndim 1", AvsFile(Keys(4, 3, 2, "byte", 1), Pattern(24)), "AVS file must have 2D or 3D data\n"},
        {"ascii samples", AvsFile(With(Keys(4, 3, 2), "variable 1 filetype=ascii"), Pattern(24)),
         "AVS reader can only handle binary data at the moment\n"},
    };
}

TEST(avs_read, Refusals)
{
    for (const Refusal& c : Refusals()) {
        SCOPED_TRACE(c.name);
        const FieldRead r = ReadField(c.bytes);
        EXPECT_EQ(r.result, 0);
        // The message is compared in full. For missing samples it is the only output, so the line
        // with the data type may not be printed before the samples have been read.
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.data_released) << "no samples may be left allocated";
    }
}

TEST(avs_read, MissingInputFile)
{
    TempDir dir;
    // The folder exists and is empty, so it is the open of the file that fails.
    const FieldRead r = ReadFieldAt(dir / "none.fld");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "Cannot open the input AVS field file\n");
}

// --- writeAVS ----------------------------------------------------------------

AvsHeader HeaderFor(int w, int h, int d, int code)
{
    // The braces set all fields to zero first, so the extents not named below are 0 and the file
    // name is empty.
    AvsHeader header{};
    header.ndim = 3;
    header.dim1 = w;
    header.dim2 = h;
    header.dim3 = d;
    header.min_ext[1] = -0.5f;
    // The extents differ from the defaults a reader would work out, and binary fractions such as
    // 3.25 for a width of 4 are written exactly in six decimals.
    header.max_ext[0] = static_cast<float>(w) - 0.75f;
    header.max_ext[1] = static_cast<float>(h);
    header.max_ext[2] = 2.125f;
    header.datatype = code;
    header.nspace = 3;
    header.veclen = 1;
    return header;
}

TEST(avs_write, HeaderAndSamples)
{
    struct Case {
        int code;
        int written_code;  // 2 is written as 3, "short"
        size_t item;
    };
    // One row for each type code that writeAVS accepts, with its bytes per sample: 24 samples take
    // from 24 bytes up to 192 for doubles.
    for (const Case& c : {Case{1, 1, 1}, Case{2, 3, 2}, Case{3, 3, 2}, Case{4, 4, 4}, Case{6, 6, 4}, Case{8, 8, 8}}) {
        SCOPED_TRACE(c.code);
        TempDir dir;
        AvsHeader h = HeaderFor(4, 3, 2, c.code);
        Volume v{};
        ASSERT_EQ(InitVolume(&v, 4, 3, 2, c.code), 1);
        const std::string samples = Pattern(24 * c.item);
        // InitVolume provides the buffer that the pattern is copied into. Its size follows from
        // the dimensions and the type code, so item has to match the code.
        std::memcpy(v.data, samples.data(), samples.size());

        const FieldWrite w = WriteField(dir / "out.fld", &h, &v);
        DestroyVolume(&v);
        EXPECT_EQ(w.result, 1);
        EXPECT_EQ(w.out, "");
        // writeAVS changes the caller's header, not a copy: after a write with code 2 the record
        // says 3.
        EXPECT_EQ(h.datatype, c.written_code);
        AvsHeader expected = HeaderFor(4, 3, 2, c.written_code);
        const std::string header = HeaderBytes(expected);
        const char* const name = c.code == 4 ? "integer" : c.code == 6 ? "float" : c.code == 8 ? "double"
                                 : c.item == 1 ? "byte"
                                               : "short";
        // The expected header comes from avs_write_header, so its type name is checked here by
        // itself. Otherwise a wrong name would appear on both sides of the comparison below and go
        // unnoticed.
        EXPECT_NE(header.find("\ndata = " + std::string(name) + "\n"), std::string::npos);
        EXPECT_EQ(ReadFile(dir / "out.fld"), header + samples);
    }
}

// Nothing is written: no file is made, and an existing one stays as it was.
TEST(avs_write, UnsupportedCodesLeaveTheOutputAlone)
{
    // The header writer has names for 0, 5, 7 and 9, so it would not stop these codes. writeAVS
    // has to refuse them itself, and before it opens the output, or an existing file would be
    // emptied.
    for (int code : {0, 5, 7, 9, -1}) {
        SCOPED_TRACE(code);
        TempDir dir;
        AvsHeader h = HeaderFor(4, 3, 2, code);
        Volume v{};
        // InitVolume takes these codes without complaint, so the refusal seen below is writeAVS's
        // own.
        ASSERT_EQ(InitVolume(&v, 4, 3, 2, code), 1);
        const FieldWrite fresh = WriteField(dir / "new.fld", &h, &v);
        WriteFile(dir / "old.fld", "previous field");
        const FieldWrite over = WriteField(dir / "old.fld", &h, &v);
        DestroyVolume(&v);
        for (const FieldWrite& w : {fresh, over}) {
            EXPECT_EQ(w.result, 0);
            EXPECT_EQ(w.out, "writeAVS: Datatype is not supported\n");
        }
        // The complete listing of the folder also rules out a leftover file under some other name.
        EXPECT_EQ(ListDir(dir.path), std::vector<std::string>{"old.fld"});
        EXPECT_EQ(ReadFile(dir / "old.fld"), "previous field");
    }
}

TEST(avs_write, OutputThatCannotBeWritten)
{
    // The first path lies in a folder that does not exist, the second is a folder itself; both
    // fail when the output is opened.
    TempDir dir;
    const std::string missing = dir / "no such dir/out.fld";
    struct Case {
        std::string path;
        std::string out;
    };
    std::vector<Case> cases = {
        {missing, "Cannot open file: " + missing + " for writing the AVS field\n"},
        {dir.path, "Cannot open file: " + dir.path + " for writing the AVS field\n"},
    };
    // A device that takes no bytes: opening works, the writes fail.
    if (Exists("/dev/full")) cases.push_back({"/dev/full", "writeAVS: Cannot write the AVS field to /dev/full\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        AvsHeader h = HeaderFor(4, 3, 2, 1);
        Volume v{};
        ASSERT_EQ(InitVolume(&v, 4, 3, 2, 1), 1);
        const FieldWrite w = WriteField(c.path, &h, &v);
        DestroyVolume(&v);
        EXPECT_EQ(w.result, 0);
        EXPECT_EQ(w.out, c.out);
    }
    // The failed open must not have created the folder on the way.
    EXPECT_FALSE(Exists(missing));
}

// --- The driver's AVS steps -------------------------------------------------

// The read step gives a field's levels as an image: bytes as they are, the
// low 8 bits of 16-bit samples, or at full range each signed sample plus
// 32768, held in the volume's own sample buffer, which the write step takes
// back for the output. The field written holds the output's levels as its
// samples again.
TEST(avs_steps, LevelsOfEachSampleTypeAndBackIntoTheField)
{
    // 3 x 2 x 2 samples, with both ends of the signed range and values whose
    // low byte differs from their high one.
    const std::vector<uint16_t> shorts = {0, 1, 255, 256, 0x7FFF, 0x8000, 0xFFFF, 0x1234, 300, 0x80FF, 2, 3};
    // The levels of the default reading: 0x1234 gives 0x34, 300 gives 44 and 0x80FF gives 255.
    std::vector<uint8_t> low(shorts.size());
    for (size_t i = 0; i < shorts.size(); ++i) low[i] = static_cast<uint8_t>(shorts[i] & 0xFF);
    std::vector<uint16_t> signed_levels(shorts.size());
    // Flipping the top bit is the same as adding 32768 to the signed value: 0x8000, the lowest
    // sample, becomes 0, 0xFFFF (-1) becomes 32767, 0 becomes 32768 and 0x7FFF becomes 65535.
    // Flipping it again gives the sample back.
    for (size_t i = 0; i < shorts.size(); ++i) signed_levels[i] = static_cast<uint16_t>(shorts[i] ^ 0x8000);
    struct Case {
        const char* what;
        std::string type, samples;
        bool full_range;
        std::vector<uint16_t> levels;  // as the read step gives them
        bool wide;                     // in samples16, with 65536 levels
        std::string written;           // the samples of the field written from those levels
    };
    // Bytes give the same levels with and without full range. Shorts read by their low bits are
    // written as shorts with a zero high byte, so the original high byte is lost; only full range
    // returns the samples unchanged.
    const Case cases[] = {
        {"bytes", "byte", Bytes(low), false, Widen(low), false, Bytes(low)},
        {"bytes at full range", "byte", Bytes(low), true, Widen(low), false, Bytes(low)},
        {"shorts, low 8 bits", "short", Shorts(shorts), false, Widen(low), false, Shorts(Widen(low))},
        {"shorts at full range", "short", Shorts(shorts), true, signed_levels, true, Shorts(shorts)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        WriteFile(dir / "in.fld", AvsFile(Keys(3, 2, 2, c.type), c.samples));
        AvsHeader header{};
        Volume volume{};
        Image image;
        testing::internal::CaptureStdout();
        const bool read = AvsReadStep((dir / "in.fld").c_str(), &header, &volume, c.full_range, &image);
        // The reader's line about the data type is dropped here; the capture still has to be ended
        // before the next one can start.
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(read);
        EXPECT_EQ(image.width, 3u);
        EXPECT_EQ(image.height, 2u);
        EXPECT_EQ(image.depth, 2u);
        EXPECT_EQ(image.levels, c.wide ? 65536 : 256);
        // Exactly one of the two sample pointers is set, matching the number of levels. These are
        // ASSERTs because the loop below reads through the pointer that should be there.
        ASSERT_EQ(image.samples16 != nullptr, c.wide);
        ASSERT_EQ(image.samples != nullptr, !c.wide);
        EXPECT_EQ(volume.data, nullptr) << "the volume's buffer holds the levels";
        std::vector<uint16_t> levels;
        for (uint64_t i = 0; i < ImageSize(image); ++i)
            levels.push_back(c.wide ? image.samples16[i] : image.samples[i]);
        EXPECT_EQ(levels, c.levels);

        // The output is an image of its own with the same levels, as after a filter that changed
        // nothing, so the samples written can be foretold from those read.
        const HeldImage output(levels, 3, 2, 2, c.wide);
        testing::internal::CaptureStdout();
        // The input image is passed along with the output because it still holds the volume's
        // buffer; the step takes that buffer back and fills it with the output's levels.
        const bool written = AvsWriteStep((dir / "out.fld").c_str(), &header, &volume, &image, output.image);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(written);
        EXPECT_EQ(volume.data, nullptr) << "the volume's samples are released";
        EXPECT_EQ(image.samples16, nullptr) << "the input's buffer went back to the volume";
        EXPECT_EQ(image.samples, nullptr) << "the input's buffer went back to the volume";
        const std::string field = ReadFile(dir / "out.fld");
        // Guards the subtraction in the next line, which would wrap round for a file shorter than
        // the samples.
        ASSERT_GE(field.size(), c.written.size());
        EXPECT_EQ(field.substr(field.size() - c.written.size()), c.written);
        // Searching for the form feeds and the samples together shows that nothing stands between
        // the header's end and the first sample.
        EXPECT_EQ(field.find(std::string("\f\f") + c.written), field.size() - c.written.size() - 2);
        ReleaseImage(&image);
    }
}

// --- Runs of the tool --------------------------------------------------------

// An input header in another layout than the one written, with extents and
// a comment, so that the output header shows what was parsed.
std::vector<std::string> RunKeys(uint64_t w, uint64_t h, uint64_t d, const char* type, int ndim = 3)
{
    // Keys with blanks, a tab and a bare '=' are mixed, and one extent has more than six decimals,
    // so an output that merely copied the input header would not match. nspace stays 3 even for
    // ndim 2, where the output must say 2.
    return {"# test volume", "ndim=" + std::to_string(ndim), "dim1=" + std::to_string(w), "dim2\t" + std::to_string(h),
            "dim3 = " + std::to_string(d), "nspace = 3", "veclen = 1", std::string("data=") + type, "field=uniform",
            "min_ext = 0.5 -1 2.25", "max_ext = 8.5 6 7.123456789", "variable 1 filetype=binary"};
}

// The header the tool must write for the field in path: what avs_write_header
// makes of the header as read.
std::string ExpectedOutputHeader(const std::string& path)
{
    AvsHeader h{};
    Volume v{};
    testing::internal::CaptureStdout();
    // Reads the input again in this process, so the file must still exist and be a field that
    // readAVS accepts. The samples are read as well and released unused.
    const int read = readAVS(path.c_str(), &h, &v);
    testing::internal::GetCapturedStdout();
    DestroyVolume(&v);
    EXPECT_EQ(read, 1);
    // Repeats the change that writeAVS makes to the code. Both 2 and 3 are written as "short", so
    // the text is the same either way.
    if (h.datatype == 2) h.datatype = 3;
    return HeaderBytes(h);
}

TestImage Terraced(uint64_t w, uint64_t h, uint64_t d)
{
    // Few grey levels, so that components of many sizes touch each other.
    return RandomImage(w, h, d, 6, 4242);
}

TEST(avs_run, ByteAndShortFieldsGiveTheReferenceOpeningForEveryThreadCount)
{
    const std::vector<TestImage> images = {BlobImage(9, 7, 6, 17), Terraced(9, 7, 6)};
    for (size_t n = 0; n < images.size(); ++n) {
        const TestImage& img = images[n];
        TempDir dir;
        WriteFile(dir / "bytes.fld", AvsFile(RunKeys(img.w, img.h, img.d, "byte"), Bytes(img.px)));
        // The same grey values as the byte field, only wider, so both runs have the same expected
        // result.
        WriteFile(dir / "shorts.fld", AvsFile(RunKeys(img.w, img.h, img.d, "short"), Shorts(Widen(img.px))));
        const std::string byte_header = ExpectedOutputHeader(dir / "bytes.fld");
        const std::string short_header = ExpectedOutputHeader(dir / "shorts.fld");
        ASSERT_NE(short_header.find("\ndata = short\n"), std::string::npos);
        for (double lambda : {4.0, 25.0}) {
            const std::vector<uint8_t> expected = ReferenceAreaOpening(img, lambda);
            // From one thread up to one for each slice, here 6. The expected files do not depend
            // on the number, so a fault at the border between two threads' slices shows as a
            // difference from the reference.
            for (uint64_t threads = 1; threads <= img.d; ++threads) {
                SCOPED_TRACE(testing::Message() << "image " << n << " lambda " << lambda << " threads " << threads);
                const std::string byte_out = dir / "bytes_out.fld";
                const std::string short_out = dir / "shorts_out.fld";
                const std::string lambda_text = std::to_string(lambda);
                const ToolResult b = RunTool({std::to_string(threads), dir / "bytes.fld", lambda_text, byte_out});
                const ToolResult s = RunTool({std::to_string(threads), dir / "shorts.fld", lambda_text, short_out});
                // Status and both streams are checked before the output file: a run that failed
                // explains itself through its own messages.
                ASSERT_EQ(b.status, 0) << b.out << b.err;
                ASSERT_EQ(s.status, 0) << s.out << s.err;
                EXPECT_EQ(b.err, "");
                EXPECT_EQ(s.err, "");
                // rfind with position 0 can only match at the start, so this asks whether the
                // output begins with the line.
                EXPECT_EQ(b.out.rfind("read AVS: DataType: Bytes\n", 0), 0u) << b.out;
                EXPECT_EQ(s.out.rfind("read AVS: DataType: Shorts\n", 0), 0u) << s.out;
                for (const std::string& out : {b.out, s.out}) {
                    EXPECT_NE(out.find("\nImage: Width=9 Height=7 Depth=6\n"), std::string::npos);
                    EXPECT_NE(out.find("\nnthreads: " + std::to_string(threads) + "\n"), std::string::npos);
                }
                // Header and samples are compared as one string, which also settles the length of
                // the file.
                EXPECT_EQ(ReadFile(byte_out), byte_header + Bytes(expected));
                EXPECT_EQ(ReadFile(short_out), short_header + Shorts(Widen(expected)));
            }
        }
    }
}

TEST(avs_run, LinesOfARun)
{
    const TestImage img = Terraced(9, 7, 6);
    TempDir dir;
    const std::string in = dir / "in.fld";
    const std::string out = dir / "result.fld";
    WriteFile(in, AvsFile(RunKeys(img.w, img.h, img.d, "short"), Shorts(Widen(img.px))));
    const ToolResult r = RunTool({"3", in, "25", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The bounds count pixels: a slice has 9 x 7 = 63 and the volume 378, so three threads get two
    // slices, or 126 pixels, each. A thread's upper bound is the lower bound of the next. The
    // texts join up to the time, the one part that differs between runs.
    const std::string head = "read AVS: DataType: Shorts\n"
                             "Filtering image '" + in + "' using attribute area with lambda=25.000000\n"
                             "Image: Width=9 Height=7 Depth=6\n"
                             "nthreads: 3\n"
                             "Thread 0, LWB = 0, UPB = 126\n"
                             "Thread 1, LWB = 126, UPB = 252\n"
                             "Thread 2, LWB = 252, UPB = 378\n"
                             "Data read, start filtering.\n"
                             "wall-clock time: ";
    const std::string tail = " s\nFiltered image written to '" + out + "'\n";
    ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
    // Makes sure that head and tail do not overlap; without it the lengths subtracted below could
    // wrap round.
    ASSERT_GE(r.out.size(), head.size() + tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    // What remains between head and tail is the time, in which only digits and a decimal point may
    // stand.
    const std::string seconds = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
    EXPECT_EQ(seconds.find_first_not_of("0123456789."), std::string::npos) << seconds;
}

TEST(avs_run, SixteenBitSamplesAreFilteredAsTheirLowEightBits)
{
    // Background 300 (grey 44) with a bright 2 x 2 spot of 0x1ff (grey 255)
    // and one sample of 256 (grey 0): lambda 1 keeps every grey value, lambda
    // 5 flattens the spot. The output holds only the 8-bit results.
    const uint64_t w = 6, h = 5, d = 4;
    std::vector<uint16_t> samples(w * h * d, 300);
    // A slice has 30 pixels, so 31 and 32 are neighbours in the first row of the second slice and
    // 37 and 38 lie just below them: a spot of four pixels.
    for (uint64_t p : {31, 32, 37, 38}) samples[p] = 0x1ff;
    samples[100] = 256;
    std::vector<uint16_t> keep(samples.size(), 44);
    for (uint64_t p : {31, 32, 37, 38}) keep[p] = 255;
    // The dark pixel stays 0 for both values of lambda, since an area opening lowers small bright
    // areas and does not fill dark ones.
    keep[100] = 0;
    std::vector<uint16_t> flattened = keep;
    // The spot has an area of 4. That is enough for lambda 1 but less than 5, so it sinks to the
    // level around it, 44.
    for (uint64_t p : {31, 32, 37, 38}) flattened[p] = 44;

    TempDir dir;
    WriteFile(dir / "in.fld", AvsFile(RunKeys(w, h, d, "short"), Shorts(samples)));
    const std::string header = ExpectedOutputHeader(dir / "in.fld");
    struct Case {
        const char* lambda;
        const std::vector<uint16_t>& out;
    };
    for (const Case& c : {Case{"1", keep}, Case{"5", flattened}}) {
        SCOPED_TRACE(c.lambda);
        const ToolResult r = RunTool({"2", dir / "in.fld", c.lambda, dir / "out.fld"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The high bytes of the input, 1 in each sample, must be gone from the output, while the
        // field is still written as shorts.
        EXPECT_EQ(ReadFile(dir / "out.fld"), header + Shorts(c.out));
    }
}

TEST(avs_run, SixteenBitFieldFiltersLikeTheByteFieldOfItsLowBits)
{
    const TestImage img = BlobImage(9, 7, 6, 99);
    std::vector<uint16_t> samples(img.count());
    // The high byte runs through 0 to 254 in a scattered order and the low byte is the grey value:
    // i = 1 gives 14 * 256 plus the pixel. The largest possible sum is 65279, so nothing is cut
    // off by the cast. Any use of the high byte would change the components and so the result.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(img.px[i] + 256 * (i * 7919 % 255));
    TempDir dir;
    WriteFile(dir / "bytes.fld", AvsFile(RunKeys(img.w, img.h, img.d, "byte"), Bytes(img.px)));
    WriteFile(dir / "shorts.fld", AvsFile(RunKeys(img.w, img.h, img.d, "short"), Shorts(samples)));
    const ToolResult b = RunTool({"3", dir / "bytes.fld", "12", dir / "bytes_out.fld"});
    const ToolResult s = RunTool({"3", dir / "shorts.fld", "12", dir / "shorts_out.fld"});
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    const std::vector<uint8_t> expected = ReferenceAreaOpening(img, 12);
    // Both outputs are compared with the reference and not with each other, so an error common to
    // the two runs is seen too.
    EXPECT_EQ(ReadFile(dir / "bytes_out.fld"), ExpectedOutputHeader(dir / "bytes.fld") + Bytes(expected));
    EXPECT_EQ(ReadFile(dir / "shorts_out.fld"), ExpectedOutputHeader(dir / "shorts.fld") + Shorts(Widen(expected)));
}

TEST(avs_run, TwoDimensionalFieldRunsOneThread)
{
    TestImage img = Terraced(9, 7, 1);
    TempDir dir;
    // The header's dim3 of 5 is not used: the slices after the first would
    // change the result if they were read.
    WriteFile(dir / "in.fld", AvsFile(RunKeys(9, 7, 5, "byte", 2), Bytes(img.px) + std::string(4 * 63, '\xff')));
    // Three threads are asked for, but there is one slice to share out. The run lowers the number
    // to one and goes on; it does not fail.
    const ToolResult r = RunTool({"3", dir / "in.fld", "6", dir / "out.fld"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err, "") << "lowering the thread count deserves a notice";
    // The search text runs from the depth to the line after the only thread's bounds, 0 to 63, so
    // a second thread line would break the match.
    EXPECT_NE(r.out.find("\nImage: Width=9 Height=7 Depth=1\nnthreads: 1\nThread 0, LWB = 0, UPB = 63\nData read"),
              std::string::npos)
        << r.out;
    const std::string written = ReadFile(dir / "out.fld");
    EXPECT_NE(written.find("\ndim3 = 1\n"), std::string::npos);
    // The input says nspace = 3; the output takes the number from ndim.
    EXPECT_NE(written.find("\nnspace = 2\n"), std::string::npos);
    EXPECT_EQ(written, ExpectedOutputHeader(dir / "in.fld") + Bytes(ReferenceAreaOpening(img, 6)));
}

TEST(avs_run, DefaultOutputName)
{
    const TestImage img = Terraced(5, 4, 3);
    TempDir dir;
    WriteFile(dir / "scan.fld", AvsFile(RunKeys(5, 4, 3, "short"), Shorts(Widen(img.px))));
    RunOptions in_dir;
    // Without an output argument the tool writes out.fld into its working folder. Setting that
    // folder keeps the file inside the temporary one and lets the input be named without a path.
    in_dir.cwd = dir.path;
    const ToolResult r = RunTool({"2", "scan.fld", "3"}, in_dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nFiltered image written to 'out.fld'\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(dir / "out.fld"),
              ExpectedOutputHeader(dir / "scan.fld") + Shorts(Widen(ReferenceAreaOpening(img, 3))));
}

TEST(avs_run, RefusedInputsEndWithStatus255)
{
    std::vector<Refusal> cases = Refusals();
    // Added here and not in Refusals(), because that list holds contents for files and this case
    // must have no file.
    cases.push_back({"missing input", "", "Cannot open the input AVS field file\n"});
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The case is recognised by its message, so the file is left out only for the entry added
        // above.
        const bool missing = c.out == "Cannot open the input AVS field file\n";
        if (!missing) WriteFile(dir / "in.fld", c.bytes);
        const ToolResult r = RunTool({"1", dir / "in.fld", "5", dir / "out.fld"});
        // An ordinary exit: a run ended by a signal would be reported as 1000 plus the signal's
        // number.
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.out) << "nothing but the reader's message";
        EXPECT_EQ(r.err, "");
        // The output may be created only after the input has been accepted.
        EXPECT_FALSE(Exists(dir / "out.fld"));
    }
}

TEST(avs_run, EmptyFieldIsRefused)
{
    TempDir dir;
    WriteFile(dir / "in.fld", AvsFile(RunKeys(9, 7, 0, "byte"), ""));
    const ToolResult r = RunTool({"1", dir / "in.fld", "5", dir / "out.fld"});
    EXPECT_EQ(r.status, 255);
    // The reader accepts a field of zero slices and prints its usual line, so the refusal comes
    // from a later step of the tool, which reports on standard error.
    EXPECT_EQ(r.out, "read AVS: DataType: Bytes\n");
    EXPECT_NE(r.err, "");
    EXPECT_FALSE(Exists(dir / "out.fld"));
}

TEST(avs_run, FailedWriteEndsWithStatus255)
{
    const TestImage img = Terraced(5, 4, 3);
    TempDir dir;
    WriteFile(dir / "in.fld", AvsFile(RunKeys(5, 4, 3, "byte"), Bytes(img.px)));
    // The parent folder is absent, so the failure comes when the output is opened, after the input
    // has been read and filtered.
    const std::string missing = dir / "missing/out.fld";
    struct Case {
        std::string path;
        std::string message;
    };
    std::vector<Case> cases = {{missing, "Cannot open file: " + missing + " for writing the AVS field\n"}};
    if (Exists("/dev/full")) cases.push_back({"/dev/full", "writeAVS: Cannot write the AVS field to /dev/full\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const ToolResult r = RunTool({"2", dir / "in.fld", "5", c.path});
        EXPECT_EQ(r.status, 255);
        ASSERT_GE(r.out.size(), c.message.size());
        // The message has to be the last thing printed, with no line after it.
        EXPECT_EQ(r.out.substr(r.out.size() - c.message.size()), c.message) << r.out;
        EXPECT_EQ(r.out.find("Filtered image written"), std::string::npos);
        // The time is printed once the filtering is done, which shows that the run got that far
        // and failed only in writing.
        EXPECT_NE(r.out.find("\nwall-clock time: "), std::string::npos);
    }
}

}  // namespace
