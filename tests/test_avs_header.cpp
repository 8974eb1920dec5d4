// The AVS field header: avs_read_header and avs_write_header.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/avs_io.h"
#include "tests/harness.h"
#include "tests/support/input_files.h"

namespace {

// Seventeen bytes with the line feed. The tests glue header pieces together, so each piece ends
// its own line; that keeps the next piece at the start of a line, where a key or the form feeds
// are looked for.
const std::string kFirstLine = "# AVS field file\n";
// The two form feeds that end a header. The byte right after them is the first sample, whatever
// its value.
const std::string kEnd = "\f\f";
// The dimension keys every accepted header needs.
const std::string kDims = "ndim = 3\ndim1 = 4\ndim2 = 3\ndim3 = 2\n";

// A record with a recognisable value in every field, to see which fields the
// reader touches.
AvsHeader Sentinel()
{
    // The memset comes before the assignments so that padding and the unused tail of filename hold
    // fixed bytes too. SameRecord compares whole records with memcmp, and stray bytes there would
    // make two equal sentinels differ.
    AvsHeader h;
    std::memset(&h, 0, sizeof h);
    // No header text in these tests gives an integer field the value -7, so a -7 after a read
    // means that the reader left the field alone.
    h.ndim = h.dim1 = h.dim2 = h.dim3 = -7;
    h.datatype = h.filetype = h.nspace = h.veclen = -7;
    for (int i = 0; i < 3; ++i) h.min_ext[i] = h.max_ext[i] = -7.5f;
    std::strcpy(h.filename, "sentinel");
    return h;
}

// What one call of the reader left behind. pos and next are filled in only when closed is false;
// after a refusal they keep -1 and EOF.
struct HeaderRead {
    int result = -1;
    std::string out;     // standard output of the call
    AvsHeader h{};       // the record after the call
    bool closed = false; // the reader closed the file
    long pos = -1;       // file position after the call (file still open)
    int next = EOF;      // the byte at that position
};

// Runs avs_read_header on a file holding bytes.
HeaderRead ReadHeader(const std::string& bytes, const AvsHeader& initial = Sentinel())
{
    HeaderRead r;
    const TempDir dir;
    const std::string path = dir / "header.fld";
    WriteFile(path, bytes);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return r;
    }
    // The descriptor number is taken while the stream is open. Once the reader has closed the
    // stream, the FILE pointer may not be used again, not even to ask for its descriptor.
    const int fd = fileno(file);
    r.h = initial;
    testing::internal::CaptureStdout();
    r.result = avs_read_header(file, &r.h);
    // fcntl on a closed descriptor fails with EBADF, which tells a closed file from an open one
    // without touching the stream. It must run straight after the call: anything that opens a file
    // in between, such as fetching the captured output, could be given the same number, and the
    // file would look open.
    r.closed = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    r.out = testing::internal::GetCapturedStdout();
    if (!r.closed) {
        // The position is taken before the byte is read, because fgetc moves it on by one.
        r.pos = std::ftell(file);
        r.next = std::fgetc(file);
        std::fclose(file);
    }
    return r;
}

// The header was accepted without a message, with these dimensions.
void ExpectAcceptedWithDims(const HeaderRead& r, int32_t ndim, int32_t dim1, int32_t dim2, int32_t dim3)
{
    // The checks are EXPECTs, so a wrong result still shows which dimensions were read, and the
    // reader's own message is printed with it.
    EXPECT_EQ(r.result, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.h.ndim, ndim);
    EXPECT_EQ(r.h.dim1, dim1);
    EXPECT_EQ(r.h.dim2, dim2);
    EXPECT_EQ(r.h.dim3, dim3);
}

// A comment of length characters, without a line end.
std::string Comment(size_t length)
{
    // The '#' replaces the first character and is part of the count, so Comment(254) is 254
    // characters in all. length must be at least 1, as text[0] is written without a check.
    std::string text(length, 'c');
    text[0] = '#';
    return text;
}

// A comparison of bytes, padding included, so both records must go back to Sentinel. It is
// stricter than comparing the fields: a change to one byte of the file name beyond its terminator
// also counts.
bool SameRecord(const AvsHeader& a, const AvsHeader& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// --- The first line and the end of the header -------------------------------

TEST(avs_header_read, FirstLineMustBeginWithTheMagicText)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Apart from the empty file, each case goes on with complete dimension keys and the form
    // feeds, so only the first line can be the cause of the refusal.
    const std::vector<Case> cases = {
        {"empty file", ""},
        {"one character short", "# AVS field fil\n" + kDims + kEnd},
        {"no blank after #", "#AVS field file\n" + kDims + kEnd},
        {"leading blank", " # AVS field file\n" + kDims + kEnd},
        {"other case", "# avs field file\n" + kDims + kEnd},
        {"magic on the second line", "\n" + kFirstLine + kDims + kEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeaderRead r = ReadHeader(c.bytes);
        EXPECT_EQ(r.result, 0);
        // The reader reports on standard output, and the text is compared in full: a second
        // message, or a line about a missing key, would fail the test.
        EXPECT_EQ(r.out, "This is not a valid AVS field file\n");
        EXPECT_TRUE(r.closed);
        EXPECT_TRUE(SameRecord(r.h, Sentinel())) << "a refused first line must leave the record untouched";
    }
}

TEST(avs_header_read, TextAfterTheMagicOnTheFirstLineIsNotRead)
{
    // ndim=1 on the first line would be refused with the 2D/3D message if it
    // were read as a key.
    const HeaderRead r = ReadHeader("# AVS field file ndim=1 (made by hand)\n" + kDims + kEnd + "DATA");
    // The record must end with the 3 of the key line below. An ndim of 1 taken from the first line
    // would have been refused at once, before that line was reached.
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.h.ndim, 3);
}

TEST(avs_header_read, FormFeedsRightAfterTheFirstLineReadNoKeys)
{
    // Only the type code, the file type and the file name get values before
    // the keys; without any key the header has no ndim and is refused. The
    // key text on the first line is not read either.
    const HeaderRead r = ReadHeader("# AVS field file ndim=3 dim1=4 dim2=3 dim3=2\n" + kEnd + "DATA");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "AVS file header has no ndim\n");
    EXPECT_TRUE(r.closed);
    // The name is checked as a string only. The bytes behind its terminator are not fixed by this
    // test, which is why the name is taken out of the whole-record comparison below.
    EXPECT_STREQ(r.h.filename, "");
    AvsHeader expected = Sentinel();
    // These are the values set before any key is read: type code 1, which the key line "data =
    // byte" also gives, and file type 0, which stands for binary samples.
    expected.datatype = 1;
    expected.filetype = 0;
    // Works on a copy with the expected name put in, so that memcmp judges each field but the file
    // name.
    AvsHeader got = r.h;
    std::memcpy(got.filename, expected.filename, sizeof got.filename);
    EXPECT_TRUE(SameRecord(got, expected)) << "no other field may change";
}

TEST(avs_header_read, FileStandsAtTheByteAfterTheFormFeeds)
{
    struct Case {
        const char* name;
        std::string header;  // everything before the two form feeds
        std::string data;    // everything after them
    };
    // The samples begin with bytes that a line reader could swallow: a line feed, more form feeds,
    // a carriage return with line feed, a zero. The zero case passes its length to std::string, as
    // the text would otherwise end at the zero and be empty.
    const std::vector<Case> cases = {
        {"plain", kFirstLine + kDims, "ABC"},
        {"first sample is a line feed", kFirstLine + kDims, "\nAB"},
        {"first samples are form feeds", kFirstLine + kDims, "\f\f\fA"},
        {"first sample is a carriage return", kFirstLine + kDims, "\r\nA"},
        {"first sample is a zero byte", kFirstLine + kDims, std::string("\0\1", 2)},
        {"comments and blank lines", kFirstLine + "# a comment\n\n   \n" + kDims + "# more\n", "Z"},
        {"carriage-return line ends", kFirstLine + "ndim = 3\r\ndim1 = 4\r\ndim2 = 3\r\ndim3 = 2\r\n", "Q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeaderRead r = ReadHeader(c.header + kEnd + c.data);
        ASSERT_EQ(r.result, 1);
        EXPECT_EQ(r.out, "");
        // The offset counts each header byte and the two form feeds. In the plain case that is 17
        // bytes of first line and 36 of keys, 53 in all, so the file stands at 55 and the next
        // byte is 'A'.
        EXPECT_EQ(r.pos, static_cast<long>(c.header.size() + 2));
        // fgetc returns the byte as an unsigned char widened to int, so the expected character is
        // converted the same way; a plain char may be negative.
        EXPECT_EQ(r.next, static_cast<unsigned char>(c.data[0]));
    }
}

TEST(avs_header_read, HeaderWithoutFormFeedsEndsPastTheEndOfTheFile)
{
    const std::string bytes = kFirstLine + kDims;
    const HeaderRead r = ReadHeader(bytes);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.h.dim3, 2);
    // The position is set two bytes on even though no form feeds are there: the file has 53 bytes
    // and the position is 55. The header itself is accepted, and the lack of samples shows only
    // when something is read from there.
    EXPECT_EQ(r.pos, static_cast<long>(bytes.size() + 2));
    EXPECT_EQ(r.next, EOF);
}

// --- Keys --------------------------------------------------------------------

TEST(avs_header_read, NdimOfOneOrLessIsRefused)
{
    // The value is converted like a C integer, up to the first character that does not fit: "two"
    // gives 0 and "1.9" gives 1. In "ndim = \r\n" the carriage return counts as a value, so the
    // line converts to 0 and gets this message instead of the one for a missing value.
    const std::vector<std::string> lines = {
        "ndim = 1\n",     "ndim = 0\n",         "ndim = -3\n",
        "ndim = two\n",   "ndim = 1.9\n",       "ndim = \r\n",
        "ndim=1\n",       "ndim = 3\nndim = 1\n",  // a later line overrides
        "ndim = 1\nndim = 3\n",                     // refused at once, not at the end
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // The other dimensions come first and are complete, so the refusal cannot be due to a
        // missing key.
        const HeaderRead r = ReadHeader(kFirstLine + "dim1 = 4\ndim2 = 3\ndim3 = 2\n" + line + kEnd);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out, "AVS file must have 2D or 3D data\n");
        EXPECT_TRUE(r.closed);
    }
}

TEST(avs_header_read, KeySpellings)
{
    struct Case {
        const char* name;
        std::string body;
        int ndim, dim1, dim2, dim3;
    };
    // Blanks, tabs and '=' separate tokens in any mixture, and a key must match as a whole token
    // in lower case. That is why "dim3\r" is an unknown key and its 9 is ignored. Presence is what
    // the reader checks here, not range: "dim3 = six" is accepted as 0. In the last case dim3
    // keeps the -7 of the sentinel.
    const std::vector<Case> cases = {
        {"blanks around =", "ndim = 3\ndim1 = 4\ndim2 = 5\ndim3 = 6\n", 3, 4, 5, 6},
        {"no blanks", "ndim=3\ndim1=4\ndim2=5\ndim3=6\n", 3, 4, 5, 6},
        {"tabs", "ndim\t3\n\tdim1\t=\t4\ndim2\t\t5\ndim3 =\t6\n", 3, 4, 5, 6},
        {"blank only", "ndim 3\ndim1 4\ndim2 5\ndim3 6\n", 3, 4, 5, 6},
        {"several =", "ndim==3\ndim1 == 4\ndim2 =5\ndim3= 6\n", 3, 4, 5, 6},
        {"ndim 4, dim4 ignored", "ndim = 4\ndim1 = 4\ndim2 = 5\ndim3 = 6\ndim4 = 9\n", 4, 4, 5, 6},
        {"Ndim and ndims ignored", "ndim = 3\nNdim = 1\nndims = 0\nNDIM=1\ndim1 = 4\ndim2 = 5\ndim3 = 6\n", 3, 4, 5, 6},
        {"Dim1 and dim ignored", "ndim = 3\ndim1 = 4\nDim1 = 8\ndim = 8\ndim2 = 5\ndim3 = 6\n", 3, 4, 5, 6},
        {"later line overrides", "ndim = 3\ndim1 = 9\ndim2 = 5\ndim3 = 6\ndim1 = 4\n", 3, 4, 5, 6},
        {"any order", "dim3 = 6\ndim2 = 5\ndim1 = 4\nndim = 3\n", 3, 4, 5, 6},
        {"number stops at a non-digit", "ndim = 3d\ndim1 = 4x4\ndim2 = +5\ndim3 = 6.9\n", 3, 4, 5, 6},
        {"no number converts to 0", "ndim = 3\ndim1 = 4\ndim2 = 5\ndim3 = six\n", 3, 4, 5, 0},
        {"comment line with a key", "ndim = 3\ndim1 = 4\ndim2 = 5\ndim3 = 6\n# dim1 = 99\n", 3, 4, 5, 6},
        {"key followed by a carriage return", "ndim = 3\ndim1 = 4\ndim2 = 5\ndim3 = 6\ndim3\r = 9\n", 3, 4, 5, 6},
        {"carriage-return line ends", "ndim = 3\r\ndim1 = 4\r\ndim2 = 5\r\ndim3 = 6\r\n", 3, 4, 5, 6},
        {"ndim 2 needs no dim3", "ndim = 2\ndim1 = 4\ndim2 = 5\n", 2, 4, 5, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeaderRead r = ReadHeader(kFirstLine + c.body + kEnd + "D");
        ExpectAcceptedWithDims(r, c.ndim, c.dim1, c.dim2, c.dim3);
        // After unknown keys and comments the reader must still find the form feeds; the first
        // sample shows that it stopped in the right place.
        EXPECT_EQ(r.next, 'D');
    }
}

TEST(avs_header_read, NumbersOnCarriageReturnLinesStillConvert)
{
    const HeaderRead r = ReadHeader(kFirstLine +
                                    "ndim = 3\r\ndim1 = 4\r\ndim2 = 3\r\ndim3 = 2\r\nnspace = 3\r\nveclen = 1\r\n"
                                    "min_ext = 0.5 1.5 2.5\r\nmax_ext = -1 -2 -3.25\r\n" +
                                    kEnd);
    ASSERT_EQ(r.result, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.h.nspace, 3);
    EXPECT_EQ(r.h.veclen, 1);
    // The third number is the one to check: it stands last on the line and carries the carriage
    // return, which the conversion must stop at.
    EXPECT_FLOAT_EQ(r.h.min_ext[2], 2.5f);
    EXPECT_FLOAT_EQ(r.h.max_ext[2], -3.25f);
}

TEST(avs_header_read, DataTypeNames)
{
    struct Case {
        std::string line;
        int code;  // -1: refused
    };
    // Type names are compared as whole tokens, case included. The carriage return stays part of
    // the token, so "byte\r" is refused although numbers on such lines convert. A later data line
    // is checked as well: "char" is refused after a valid "byte".
    const std::vector<Case> cases = {
        {"data = byte\n", 1},     {"data = short\n", 3},     {"data = integer\n", 4},
        {"data = float\n", 6},    {"data = double\n", 8},    {"data=short\n", 3},
        {"data\tfloat\n", 6},     {"data = Byte\n", -1},     {"data = bytes\n", -1},
        {"data = int\n", -1},     {"data = xfloat\n", -1},   {"data = byte\r\n", -1},
        {"data = short\r\n", -1}, {"data = byte\ndata = char\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const HeaderRead r = ReadHeader(kFirstLine + kDims + c.line + kEnd);
        if (c.code < 0) {
            // A refusal also closes the file, so a caller must not close it again or read on from
            // it.
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.out, "AVS file data type not recognised\n");
            EXPECT_TRUE(r.closed);
        } else {
            EXPECT_EQ(r.result, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.h.datatype, c.code);
        }
    }
}

TEST(avs_header_read, FieldMustBeUniform)
{
    struct Case {
        std::string line;
        bool accepted;
    };
    // A tab after the word is a separator and does no harm, while a carriage return belongs to the
    // word and makes it a different one, as with the type names.
    const std::vector<Case> cases = {
        {"field = uniform\n", true},    {"field=uniform\n", true},      {"field\tuniform\t\n", true},
        {"field = Uniform\n", false},   {"field = rectilinear\n", false}, {"field = uniform\r\n", false},
        {"field = uniforms\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const HeaderRead r = ReadHeader(kFirstLine + kDims + c.line + kEnd);
        EXPECT_EQ(r.result, c.accepted ? 1 : 0);
        EXPECT_EQ(r.out, c.accepted ? "" : "AVS file must have uniform data\n");
        EXPECT_EQ(r.closed, !c.accepted);
    }
}

TEST(avs_header_read, VeclenOtherThanOneOnlyWarns)
{
    struct Case {
        std::string line;
        int veclen;
        std::string out;
    };
    // The value is stored as it was read, with or without the warning. In the case with no line at
    // all the 1 must come from the reader's default, since the record held -7 before.
    const std::vector<Case> cases = {
        {"veclen = 1\n", 1, ""},
        {"veclen = 2\n", 2, "AVS file must should scalar data\n"},
        {"veclen = 0\n", 0, "AVS file must should scalar data\n"},
        {"veclen = 1\r\n", 1, ""},
        {"", 1, ""},  // a missing veclen means one value per sample
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The type line stands behind the veclen line on purpose: its code 3 differs from the
        // default 1, so it can only come from a reader that went on.
        const HeaderRead r = ReadHeader(kFirstLine + kDims + c.line + "data = short\n" + kEnd + "S");
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.h.veclen, c.veclen);
        EXPECT_EQ(r.h.datatype, 3) << "reading goes on after the warning";
        EXPECT_EQ(r.next, 'S');
    }
}

TEST(avs_header_read, VariableLine)
{
    const std::string kWarning = "AVS file should contain scalar data\nignoring other values\n";
    const std::string kNotBinary = "AVS reader can only handle binary data at the moment\n";
    struct Case {
        std::string line;
        int result;
        std::string out;
        int filetype;
        std::string filename;
    };
    // Tokens the reader does not know, such as skip or offset and their numbers, are passed over.
    // A refusal does not undo what was stored before it: file type 1 stays in the record, and so
    // does "a.dat" when it stood ahead of the refused file type.
    const std::vector<Case> cases = {
        {"variable 1 file=img.dat filetype=binary\n", 1, "", 0, "img.dat"},
        {"variable 1 filetype = binary file = a.dat skip=3\n", 1, "", 0, "a.dat"},
        {"variable=1 offset=0 file=x.dat\n", 1, "", 0, "x.dat"},
        {"variable 1 file=a.dat\nvariable 1 file=b.dat\n", 1, "", 0, "b.dat"},
        // Any other number warns and the rest of the line is not looked at.
        {"variable 2 filetype=ascii\n", 1, kWarning, 0, ""},
        {"variable 0 file=x.dat\n", 1, kWarning, 0, ""},
        // The number is delimited by blanks and '=' only: "1\tfile" is 1,
        // and then "x.dat" is an unknown token.
        {"variable 1\tfile=x.dat\n", 1, "", 0, ""},
        {"variable 2\tfile=x.dat\n", 1, kWarning, 0, ""},
        {"variable 1 filetype=ascii\n", 0, kNotBinary, 1, ""},
        {"variable 1 filetype=Binary\n", 0, kNotBinary, 1, ""},
        {"variable 1 filetype=binary\r\n", 0, kNotBinary, 1, ""},
        {"variable 1 file=a.dat filetype=ascii\n", 0, kNotBinary, 1, "a.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const HeaderRead r = ReadHeader(kFirstLine + kDims + c.line + kEnd);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.out, c.out);
        // The warning leaves the file open and the header accepted; only a file type other than
        // "binary" closes it.
        EXPECT_EQ(r.closed, c.result == 0);
        EXPECT_EQ(r.h.filetype, c.filetype);
        EXPECT_STREQ(r.h.filename, c.filename.c_str());
    }
}

TEST(avs_header_read, MissingDimensionsAreRefused)
{
    struct Case {
        std::string body;
        std::string missing;
    };
    // The check goes through ndim, dim1, dim2 and dim3 in that order and names one key. With ndim
    // 2 it stops at dim2; with 3 or 4 it includes dim3. A key in a comment or in another case does
    // not count as given.
    const std::vector<Case> cases = {
        {"dim1 = 4\ndim2 = 3\ndim3 = 2\n", "ndim"},
        {"ndim = 3\ndim2 = 3\ndim3 = 2\n", "dim1"},
        {"ndim = 3\ndim1 = 4\ndim3 = 2\n", "dim2"},
        {"ndim = 3\ndim1 = 4\ndim2 = 3\n", "dim3"},
        {"ndim = 4\ndim1 = 4\ndim2 = 3\n", "dim3"},
        {"ndim = 2\ndim1 = 4\n", "dim2"},
        {"dim3 = 2\n", "ndim"},  // the first missing key is named
        {"ndim = 3\ndim3 = 2\n", "dim1"},
        {"ndim = 3\n# dim1 = 4\nDim2 = 3\ndim3 = 2\n", "dim1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A header can end at the form feeds or at the end of the file, and the check for missing
        // keys must be made on both ways out.
        for (const std::string& end : {kEnd + "DATA", std::string()}) {  // with and without the form feeds
            const HeaderRead r = ReadHeader(kFirstLine + c.body + end);
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.out, "AVS file header has no " + c.missing + "\n");
            EXPECT_TRUE(r.closed);
        }
    }
}

TEST(avs_header_read, KeysWithoutValuesAreRefused)
{
    struct Case {
        std::string line;
        std::string key;
    };
    // A line of separators only, such as "dim1 = \t", holds no value. The extents need three
    // numbers, so "min_ext = 1 2" counts as having none. On a variable line the message names the
    // inner key, file or filetype.
    const std::vector<Case> cases = {
        {"ndim\n", "ndim"},
        {"ndim =\n", "ndim"},
        {"dim1 = \t\n", "dim1"},
        {"dim3\n", "dim3"},
        {"nspace\n", "nspace"},
        {"veclen=\n", "veclen"},
        {"data\n", "data"},
        {"field =\n", "field"},
        {"min_ext = 1 2\n", "min_ext"},
        {"min_ext\n", "min_ext"},
        {"max_ext = 1\n", "max_ext"},
        {"variable\n", "variable"},
        {"variable 1 file\n", "file"},
        {"variable 1 file=a.dat filetype\n", "filetype"},
        {"variable 1 filetype=binary file =\n", "file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The dimensions were already given by kDims, yet "ndim" without a value is refused: an
        // earlier value does not make up for an empty line.
        const HeaderRead r = ReadHeader(kFirstLine + kDims + c.line + kEnd);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out, "AVS file header: no value for " + c.key + "\n");
        EXPECT_TRUE(r.closed);
    }
}

TEST(avs_header_read, ExtentsAndTheirDefaults)
{
    struct Case {
        const char* name;
        std::string body;
        float min_ext[3];
        float max_ext[3];
    };
    // Without the keys, min_ext is 0 and max_ext is each dimension less 1, so 4 x 3 x 2 gives 3,
    // 2, 1. Each key has its default on its own. With ndim 2 the third maximum is 0, even though
    // dim3 = 9 was given. Dimensions that follow the extents still count, so the defaults have to
    // wait for the end of the header.
    const std::vector<Case> cases = {
        {"both given", kDims + "min_ext = 0.1 -2 3e2\nmax_ext=4.5 5.25 -6\n", {0.1f, -2.0f, 300.0f}, {4.5f, 5.25f, -6.0f}},
        {"none given, 3-D", kDims, {0, 0, 0}, {3, 2, 1}},
        {"none given, 2-D", "ndim = 2\ndim1 = 4\ndim2 = 3\ndim3 = 9\n", {0, 0, 0}, {3, 2, 0}},
        {"none given, 4-D", "ndim = 4\ndim1 = 4\ndim2 = 3\ndim3 = 2\n", {0, 0, 0}, {3, 2, 1}},
        {"only min_ext", kDims + "min_ext = 1 1 1\n", {1, 1, 1}, {3, 2, 1}},
        {"only max_ext", kDims + "max_ext = 8 8 8\n", {0, 0, 0}, {8, 8, 8}},
        {"dims after the extents", "min_ext 1 2 3\nndim 3\ndim1 10\ndim2 20\ndim3 30\n", {1, 2, 3}, {9, 19, 29}},
        {"a fourth number is ignored", kDims + "min_ext = 1 2 3 4\n", {1, 2, 3}, {3, 2, 1}},
        {"tabs and carriage return", kDims + "min_ext\t1\t2\t3\r\n", {1, 2, 3}, {3, 2, 1}},
        // The default is computed without overflow: dim1 - 1 lies below INT32_MIN.
        {"lowest dim1", "ndim 3\ndim1 -2147483648\ndim2 3\ndim3 2\n", {0, 0, 0}, {-2147483648.0f, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeaderRead r = ReadHeader(kFirstLine + c.body + kEnd);
        ASSERT_EQ(r.result, 1) << r.out;
        for (int i = 0; i < 3; ++i) {
            // Compared exactly, not within a tolerance. For the lowest dim1 the default is
            // -2147483649, which a float rounds to -2147483648.
            EXPECT_EQ(r.h.min_ext[i], c.min_ext[i]) << i;
            EXPECT_EQ(r.h.max_ext[i], c.max_ext[i]) << i;
        }
    }
}

TEST(avs_header_read, FieldsWithoutDefaultsKeepTheirValues)
{
    // nspace has no default; ndim 2 needs no dim3. Both keep what the record
    // held before the call.
    const HeaderRead r = ReadHeader(kFirstLine + "ndim = 2\ndim1 = 4\ndim2 = 3\n" + kEnd);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.h.nspace, -7);
    EXPECT_EQ(r.h.dim3, -7);
    // These three fields do have defaults, and the sentinel's values must be gone even though no
    // line mentions them.
    EXPECT_EQ(r.h.datatype, 1);
    EXPECT_EQ(r.h.filetype, 0);
    EXPECT_STREQ(r.h.filename, "");
}

TEST(avs_header_read, LongLinesAreReadInPiecesOf254)
{
    // Just enough to fill one piece; what follows on the same line then starts a new piece. With
    // 253 characters the piece takes the 'd' of "dim3" too, the next begins with "im3", and dim3
    // keeps its 2.
    const std::string comment254 = Comment(254);
    const std::string comment253 = Comment(253);
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        std::string out;
        int dim3;
    };
    // The same cut falls inside key lines and the first line: "dim1 = 4" and 246 blanks make 254
    // characters, as do the 16 of the magic text and 238 dashes. A key after such a cut is read
    // like a key on its own line.
    const std::vector<Case> cases = {
        // The second piece of the comment line is a line of its own.
        {"key starts a piece", kFirstLine + kDims + comment254 + "dim3 = 7\n" + kEnd, 1, "", 7},
        {"key split between pieces", kFirstLine + kDims + comment253 + "dim3 = 7\n" + kEnd, 1, "", 2},
        {"a piece of a key line", kFirstLine + kDims + "dim1 = 4" + std::string(246, ' ') + "dim3 = 7\n" + kEnd, 1,
         "", 7},
        {"ndim in the second piece of the first line",
         "# AVS field file" + std::string(238, '-') + "ndim = 1\n" + kDims + kEnd, 0,
         "AVS file must have 2D or 3D data\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeaderRead r = ReadHeader(c.bytes);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.out, c.out);
        // A refused header stops before the dimension lines, so its dim3 says nothing and is not
        // compared.
        if (c.result == 1) {
            EXPECT_EQ(r.h.dim3, c.dim3);
        }
    }
}

TEST(avs_header_read, FormFeedsStartingAPieceEndTheHeader)
{
    // The form feeds follow 254 characters of a comment on the same line:
    // they begin the second piece, so they end the header there.
    const std::string header = kFirstLine + kDims + Comment(254);
    const HeaderRead r = ReadHeader(header + kEnd + "\nDATA");
    ASSERT_EQ(r.result, 1);
    // 53 bytes of first line and keys and 254 of comment put the form feeds at 307, so the samples
    // start at 309. The line feed there is a sample, not the end of the comment line.
    EXPECT_EQ(r.pos, static_cast<long>(header.size() + 2));
    EXPECT_EQ(r.next, '\n');
}

// --- Writing -----------------------------------------------------------------

AvsHeader SampleHeader()
{
    // nspace 7 and veclen 3 contradict what a written header holds, so a writer that copied them
    // would be noticed. One extent has seven decimals, to show the rounding of the text.
    AvsHeader h = Sentinel();
    h.ndim = 3;
    h.dim1 = 4;
    h.dim2 = 3;
    h.dim3 = 2;
    h.min_ext[0] = 0.0f;
    h.min_ext[1] = -1.5f;
    h.min_ext[2] = 0.1234567f;
    h.max_ext[0] = 3.0f;
    h.max_ext[1] = 2.0f;
    h.max_ext[2] = 1000.25f;
    h.datatype = 1;
    h.filetype = 0;
    h.nspace = 7;
    h.veclen = 3;
    return h;
}

// The part of a written header that comes before the type line. It belongs to SampleHeader's
// dimensions and serves both the complete header and the one cut short by an unsupported type.
const std::string kWrittenUpToVeclen =
    "# AVS field file\n"
    "# Output generated by avs_io routine\n"
    "ndim = 3\n"
    "dim1 = 4\n"
    "dim2 = 3\n"
    "dim3 = 2\n"
    "nspace = 3\n"
    "veclen = 1\n";

TEST(avs_header_write, ByteLayout)
{
    const AvsHeaderWrite w = WriteAvsHeader(SampleHeader());
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(w.out, "");
    // nspace and veclen are not taken from the record.
    EXPECT_EQ(w.bytes, kWrittenUpToVeclen +
                           "data = byte\n"
                           "field = uniform\n"
                           "min_ext = 0.000000 -1.500000 0.123457\n"
                           "max_ext = 3.000000 2.000000 1000.250000\n"
                           "\f\f");
}

TEST(avs_header_write, NspaceIsWrittenAsNdim)
{
    AvsHeader h = SampleHeader();
    h.ndim = 2;
    h.nspace = 3;
    const AvsHeaderWrite w = WriteAvsHeader(h);
    // The line feed in front ties the match to the start of a line, so text inside another line
    // cannot satisfy it.
    EXPECT_NE(w.bytes.find("\nndim = 2\n"), std::string::npos);
    EXPECT_NE(w.bytes.find("\nnspace = 2\n"), std::string::npos);
}

TEST(avs_header_write, TypeNames)
{
    // The index is the type code; each name covers two codes. The reader gives one code for a
    // name, so 2 is written as "short" and comes back as 3, and 5 comes back as 4.
    const char* const names[10] = {"byte",  "byte",  "short",  "short",  "integer",
                                   "integer", "float", "float", "double", "double"};
    for (int code = 0; code < 10; ++code) {
        SCOPED_TRACE(code);
        AvsHeader h = SampleHeader();
        h.datatype = code;
        const AvsHeaderWrite w = WriteAvsHeader(h);
        EXPECT_EQ(w.result, 1);
        EXPECT_EQ(w.out, "");
        // The lines before and after are part of the search text, so the place of the type line is
        // checked along with its name.
        EXPECT_NE(w.bytes.find("\nveclen = 1\ndata = " + std::string(names[code]) + "\nfield = uniform\n"),
                  std::string::npos);
    }
}

TEST(avs_header_write, CodesOutsideZeroToNineAreRefusedAfterVeclen)
{
    // -1 and 10 are the nearest codes on either side of the range; INT_MIN and INT_MAX would reach
    // far outside a table if the code were used as an index before the check.
    for (int code : {-1, 10, 11, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(code);
        AvsHeader h = SampleHeader();
        h.datatype = code;
        const AvsHeaderWrite w = WriteAvsHeader(h);
        EXPECT_EQ(w.result, 0);
        EXPECT_EQ(w.out, "AVS files don't support current datatype " + std::to_string(code) + "\n");
        // The lines written before the refusal stay in the file. A caller that wants no partial
        // output has to check the type before it calls the writer.
        EXPECT_EQ(w.bytes, kWrittenUpToVeclen);
    }
}

TEST(avs_header_write, WrittenHeaderReadsBack)
{
    struct Case {
        int ndim, dim1, dim2, dim3, code;
        float min_ext[3], max_ext[3];
    };
    // Only codes 1 and 3 are used, because these come back unchanged from their names. The second
    // case has extents that six decimals cannot hold: 1e-7 is written as 0.000000 and reads back
    // as 0.
    const std::vector<Case> cases = {
        {3, 4, 3, 2, 1, {0, 0, 0}, {3, 2, 1}},
        {3, 9, 7, 6, 3, {0.1234567f, -2.5f, 1e-7f}, {8.9999999f, 123456.789f, -0.0000005f}},
        {2, 640, 480, 1, 1, {-1, -1, 0}, {1, 1, 0}},
        {4, 2, 2, 2, 3, {0, 0, 0}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ndim << "-D " << c.dim1 << "x" << c.dim2 << "x" << c.dim3 << " code "
                                        << c.code);
        AvsHeader h = Sentinel();
        h.ndim = c.ndim;
        h.dim1 = c.dim1;
        h.dim2 = c.dim2;
        h.dim3 = c.dim3;
        h.datatype = c.code;
        std::memcpy(h.min_ext, c.min_ext, sizeof h.min_ext);
        std::memcpy(h.max_ext, c.max_ext, sizeof h.max_ext);
        const AvsHeaderWrite w = WriteAvsHeader(h);
        ASSERT_EQ(w.result, 1);

        const HeaderRead r = ReadHeader(w.bytes + "SAMPLES");
        ExpectAcceptedWithDims(r, c.ndim, c.dim1, c.dim2, c.dim3);
        EXPECT_EQ(r.h.datatype, c.code);
        // The record had -7 in nspace, veclen and filetype. The values read back come from the
        // text and the reader's default, not from the record that was written.
        EXPECT_EQ(r.h.nspace, c.ndim);
        EXPECT_EQ(r.h.veclen, 1);
        EXPECT_EQ(r.h.filetype, 0);
        // The extents come back as their six-decimal text.
        for (int i = 0; i < 3; ++i) {
            // Even the largest float takes at most 47 characters with %f: a sign, 39 digits, the
            // point and six decimals.
            char text[64];
            std::snprintf(text, sizeof text, "%f", static_cast<double>(c.min_ext[i]));
            EXPECT_EQ(r.h.min_ext[i], std::strtof(text, nullptr)) << text;
            std::snprintf(text, sizeof text, "%f", static_cast<double>(c.max_ext[i]));
            EXPECT_EQ(r.h.max_ext[i], std::strtof(text, nullptr)) << text;
        }
        // The size of the written bytes includes the form feeds, so samples appended right after
        // the writer's output are found at the first byte.
        EXPECT_EQ(r.pos, static_cast<long>(w.bytes.size()));
        EXPECT_EQ(r.next, 'S');
    }
}

}  // namespace
