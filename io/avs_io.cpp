/*
 * Reads and writes AVS field files: a text header of key and value lines, two form feeds, then the
 * raw samples. readAVS parses the header with read_header, checks the dimensions and the bytes
 * left, asks the caller's size check, and only then allocates the volume and fills it. writeAVS
 * sends avs_write_header and the sample writer into one output that is committed or dropped as a
 * whole. The parser walks each line with strtok, so its branches must take the tokens in the order
 * in which they stand.
 */
#include "io/avs_io.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/image.h"
#include "common/report.h"
#include "io/closing_file.h"
#include "io/file_size.h"
#include "io/output_file.h"
#include "io/avs_slices.h"

// Indexed by the datatype code, so the order of the names is tied to the numeric values of the
// codes. Two neighbouring codes share a name: 4 and 5, for example, both write integer. data_code
// reads the same five names back, so a name added here must be added there too.
const char* const avs_data_out[10] = {"byte",    "byte",  "short", "short",  "integer",
                                      "integer", "float", "float", "double", "double"};
const char avs_end_head[3] = {'\f', '\f', '\0'};

namespace {

// Header lines are read in pieces of at most 254 characters.
constexpr int kLineBuffer = 255;
// The equals sign counts as a blank, so "ndim=3" and "ndim = 3" give the same two tokens. The line
// feed is in the set because fgets leaves it on the line.
const char* const kDelimiters = " =\n\t";

// Signed decimal conversion that stops at the first non-digit and gives 0
// for a token without a number; out-of-range values saturate.
int32_t to_int(const char* token)
{
    // "12abc" gives 12 and "abc" gives 0; where long has 64 bits, "3000000000" is cut to
    // 2147483647 by the next test.
    const long v = std::strtol(token, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool refuse_no_value(const char* key) { return Fail(Voice::kAvs, "AVS file header: no value for %s", key); }

bool refuse_short_data(const AvsHeader* h)
{
    return Fail(Voice::kAvs, "read AVS: The data section is shorter than %d x %d x %d samples", h->dim1, h->dim2,
                h->dim3);
}

int data_code(const char* name)
{
    if (std::strcmp(name, "byte") == 0) return AVS_BYTE;
    if (std::strcmp(name, "short") == 0) return AVS_SHORT;
    if (std::strcmp(name, "integer") == 0) return AVS_INTEGER;
    if (std::strcmp(name, "float") == 0) return AVS_FLOAT;
    if (std::strcmp(name, "double") == 0) return AVS_DOUBLE;
    return -1;
}

// Records which keys the header has set. The values cannot tell this: read_header gives dimensions
// and extents no starting value, and a dimension given as 0 is still present.
struct SeenKeys {
    bool ndim = false, dim1 = false, dim2 = false, dim3 = false;
    bool veclen = false, min_ext = false, max_ext = false;
};

// Checks that the dimensions are present and fills in the keys that have a
// natural default. False after refusing the header.
bool finish_header(AvsHeader* h, const SeenKeys& seen)
{
    const char* missing = !seen.ndim                      ? "ndim"
                          : !seen.dim1                    ? "dim1"
                          : !seen.dim2                    ? "dim2"
                          : (h->ndim >= 3 && !seen.dim3) ? "dim3"
                                                          : nullptr;
    if (missing != nullptr) return Fail(Voice::kAvs, "AVS file header has no %s", missing);
    if (!seen.veclen) h->veclen = 1;
    if (!seen.min_ext) h->min_ext[0] = h->min_ext[1] = h->min_ext[2] = 0.0f;
    // The default extent runs in sample indices: 64 samples along dim1 end at 63. A
    // two-dimensional field gets 0 on the third axis, because dim3 may not have been set.
    if (!seen.max_ext) {
        // In 64 bits: a dimension may be INT32_MIN here (readAVS refuses it).
        h->max_ext[0] = static_cast<float>(int64_t{h->dim1} - 1);
        h->max_ext[1] = static_cast<float>(int64_t{h->dim2} - 1);
        h->max_ext[2] = h->ndim >= 3 ? static_cast<float>(int64_t{h->dim3} - 1) : 0.0f;
    }
    return true;
}

// Reads the header of a file open at its start; on success the file stands
// at the first sample. False after a message; the file stays open.
bool read_header(FILE* file, AvsHeader* header)
{
    char line[kLineBuffer];
    if (std::fgets(line, kLineBuffer, file) == nullptr || std::strncmp(line, "# AVS field file", 16) != 0)
        return Fail(Voice::kAvs, "This is not a valid AVS field file");

    header->datatype = AVS_BYTE;
    header->filetype = 0;
    header->filename[0] = '\0';
    SeenKeys seen;

    for (;;) {
        // The offset is taken before each line because fgets runs on past the two form feeds into
        // the samples, up to the next line feed byte. Seeking to start + 2 undoes that: with the
        // marker at offset 200 the first sample is at 202. When the file ends without a marker,
        // the position lands past the end, for which BytesLeft gives 0.
        const long start = std::ftell(file);
        if (std::fgets(line, kLineBuffer, file) == nullptr || (line[0] == '\f' && line[1] == '\f')) {
            std::fseek(file, start + 2, SEEK_SET);
            return finish_header(header, seen);
        }
        const char* key = std::strtok(line, kDelimiters);
        // Blank lines stop here. A comment line starting with "# " goes on with the key "#", which
        // matches no branch below, so it is skipped like an unknown key.
        if (key == nullptr) continue;

        if (std::strcmp(key, "ndim") == 0 || std::strcmp(key, "dim1") == 0 || std::strcmp(key, "dim2") == 0 ||
            std::strcmp(key, "dim3") == 0 || std::strcmp(key, "nspace") == 0 || std::strcmp(key, "veclen") == 0) {
            const char* value = std::strtok(nullptr, kDelimiters);
            if (value == nullptr) return refuse_no_value(key);
            const int32_t v = to_int(value);
            if (key[0] == 'n' && key[1] == 'd') {
                if (v <= 1) return Fail(Voice::kAvs, "AVS file must have 2D or 3D data");
                header->ndim = v;
                seen.ndim = true;
            } else if (std::strcmp(key, "dim1") == 0) {
                header->dim1 = v;
                seen.dim1 = true;
            } else if (std::strcmp(key, "dim2") == 0) {
                header->dim2 = v;
                seen.dim2 = true;
            } else if (std::strcmp(key, "dim3") == 0) {
                header->dim3 = v;
                seen.dim3 = true;
            } else if (key[0] == 'n') {
                header->nspace = v;
            } else {
                header->veclen = v;
                seen.veclen = true;
                if (v != 1) Report(Voice::kAvs, "AVS file must should scalar data");
            }
        } else if (std::strcmp(key, "data") == 0) {
            const char* value = std::strtok(nullptr, kDelimiters);
            if (value == nullptr) return refuse_no_value(key);
            const int code = data_code(value);
            if (code < 0) return Fail(Voice::kAvs, "AVS file data type not recognised");
            header->datatype = code;
        } else if (std::strcmp(key, "field") == 0) {
            const char* value = std::strtok(nullptr, kDelimiters);
            if (value == nullptr) return refuse_no_value(key);
            if (std::strcmp(value, "uniform") != 0) return Fail(Voice::kAvs, "AVS file must have uniform data");
        } else if (std::strcmp(key, "min_ext") == 0 || std::strcmp(key, "max_ext") == 0) {
            // The second letter separates min_ext from max_ext. The three numbers go into a local
            // array first, so a line with too few of them leaves the extent in the header
            // untouched.
            float* ext = key[1] == 'i' ? header->min_ext : header->max_ext;
            float values[3];
            for (float& v : values) {
                const char* value = std::strtok(nullptr, kDelimiters);
                if (value == nullptr) return refuse_no_value(key);
                v = static_cast<float>(std::strtod(value, nullptr));
            }
            std::memcpy(ext, values, sizeof values);
            (key[1] == 'i' ? seen.min_ext : seen.max_ext) = true;
        } else if (std::strcmp(key, "variable") == 0) {
            // Only variable 1 is used. Lines for other numbers are reported and dropped, so a
            // later variable 2 cannot replace the file name. The line feed may stay on this token;
            // to_int stops at it.
            const char* number = std::strtok(nullptr, " =");
            if (number == nullptr) return refuse_no_value(key);
            if (to_int(number) != 1) {
                Report(Voice::kAvs, "AVS file should contain scalar data\nignoring other values");
                continue;
            }
            const char* token;
            while ((token = std::strtok(nullptr, kDelimiters)) != nullptr) {
                if (std::strcmp(token, "file") == 0) {
                    const char* value = std::strtok(nullptr, kDelimiters);
                    if (value == nullptr) return refuse_no_value(token);
                    std::strncpy(header->filename, value, AVS_FILENAME_LENGTH - 1);
                    header->filename[AVS_FILENAME_LENGTH - 1] = '\0';
                } else if (std::strcmp(token, "filetype") == 0) {
                    const char* value = std::strtok(nullptr, kDelimiters);
                    if (value == nullptr) return refuse_no_value(token);
                    if (std::strcmp(value, "binary") != 0) {
                        header->filetype = 1;
                        return Fail(Voice::kAvs, "AVS reader can only handle binary data at the moment");
                    }
                    header->filetype = 0;
                }
            }
        }
    }
}

}  // namespace

bool avs_read_header(FILE* file, AvsHeader* header)
{
    // Owns the file while the header is parsed: the early return closes it, and release leaves it
    // open for the caller on success.
    ClosingFile in(file);
    if (!read_header(file, header)) return false;
    in.release();
    return true;
}

bool avs_write_header(FILE* file, const AvsHeader* header)
{
    std::fputs("# AVS field file\n", file);
    std::fputs("# Output generated by avs_io routine\n", file);
    std::fprintf(file, "ndim = %d\n", header->ndim);
    std::fprintf(file, "dim1 = %d\n", header->dim1);
    std::fprintf(file, "dim2 = %d\n", header->dim2);
    std::fprintf(file, "dim3 = %d\n", header->dim3);
    std::fprintf(file, "nspace = %d\n", header->ndim);
    std::fputs("veclen = 1\n", file);
    // The code is an index into avs_data_out, so it is checked before the lookup. The lines above
    // have been written by then; writeAVS drops them by committing with false.
    if (header->datatype < 0 || header->datatype > AVS_LAST_CODE)
        return Fail(Voice::kAvs, "AVS files don't support current datatype %d", header->datatype);
    std::fprintf(file, "data = %s\n", avs_data_out[header->datatype]);
    std::fputs("field = uniform\n", file);
    std::fprintf(file, "min_ext = %f %f %f\n", header->min_ext[0], header->min_ext[1], header->min_ext[2]);
    std::fprintf(file, "max_ext = %f %f %f\n", header->max_ext[0], header->max_ext[1], header->max_ext[2]);
    std::fputs(avs_end_head, file);
    return true;
}

bool readAVS(const char* path, AvsHeader* header, Volume* volume, const SizeCheck& check)
{
    const ClosingFile in(std::fopen(path, "rb"));
    FILE* file = in.file;
    if (file == nullptr) return Fail(Voice::kAvs, "Cannot open the input AVS field file");
    if (!read_header(file, header)) return false;
    // Has to come before the size checks: a 2-D header may carry no dim3 or a different one, and
    // the sizes below are multiplied by it.
    if (header->ndim == 2) header->dim3 = 1;

    // Each dimension fits in 31 bits, so the slice fits in 64; the volume is
    // multiplied out only once it is known not to pass MAX_PIXELS.
    constexpr int64_t kMaxSamples = static_cast<int64_t>(MAX_PIXELS);
    const int64_t plane = static_cast<int64_t>(header->dim1) * header->dim2;
    // Dividing the limit avoids an overflowing product. With a limit of 2147483647, a 2048 x 2048
    // x 512 field has a plane of 4194304 against a quotient of 4194303 and is refused. The dim3 >
    // 0 test keeps the division from meeting a zero.
    if (header->dim1 < 1 || header->dim2 < 1 || header->dim3 < 0 || plane > kMaxSamples ||
        (header->dim3 > 0 && plane > kMaxSamples / header->dim3))
        return Fail(Voice::kAvs, "read AVS: Unsupported dimensions %d x %d x %d (each at least 1, at most %lld samples)",
                    header->dim1, header->dim2, header->dim3, static_cast<long long>(kMaxSamples));
    const int32_t code = header->datatype;
    if (!IsSampleCode(code)) return Fail(Voice::kAvs, "read AVS: Wrong datatype");
    // Refuse a short data section before allocating what the header claims.
    const int64_t left = BytesLeft(file);
    // BytesLeft counts from the current position, so read_header must have left the file at the
    // first sample. An unknown length gives -1 and passes; a short file then shows up only when a
    // slice cannot be read.
    if (left >= 0 && left < plane * header->dim3 * static_cast<int64_t>(SampleBytes(code)))
        return refuse_short_data(header);
    const ImageExtent extent{static_cast<uint64_t>(header->dim1), static_cast<uint64_t>(header->dim2),
                             static_cast<uint64_t>(header->dim3), static_cast<uint32_t>(SampleBytes(code)),
                             code == AVS_BYTE ? 256 : 65536};
    if (!Admits(check, extent)) return false;
    if (!InitVolume(volume, header->dim1, header->dim2, header->dim3, code))
        return Fail(Voice::kAvs, "read AVS: Out of memory for the samples");
    const bool ok = code == AVS_BYTE ? readByteData(file, volume->data, header->dim1, header->dim2, header->dim3)
                    : IsValueCode(code)
                        ? readItemData(file, volume->data, SampleBytes(code), header->dim1, header->dim2, header->dim3)
                        : readShortData(file, volume->data, header->dim1, header->dim2, header->dim3);
    // The volume is allocated by now, and a partly filled one must not reach the caller, so it is
    // destroyed before the refusal.
    if (!ok) {
        DestroyVolume(volume);
        return refuse_short_data(header);
    }
    Progress(code == AVS_BYTE      ? "read AVS: DataType: Bytes\n"
             : code == AVS_INTEGER ? "read AVS: DataType: Integers\n"
             : code == AVS_FLOAT   ? "read AVS: DataType: Floats\n"
             : code == AVS_DOUBLE  ? "read AVS: DataType: Doubles\n"
                                   : "read AVS: DataType: Shorts\n");
    return true;
}

bool writeAVS(const char* path, AvsHeader* header, const Volume* volume)
{
    OutputFile output = OpenOutput(path);
    FILE* file = output.file;
    if (file == nullptr) return Fail(Voice::kAvs, "Cannot open file: %s for writing the AVS field", path);
    bool ok;
    if (header->datatype == AVS_BYTE) {
        ok = avs_write_header(file, header) &&
             writeByteData(file, volume->data, header->dim1, header->dim2, header->dim3);
    } else if (header->datatype == AVS_SHORT_ALT || header->datatype == AVS_SHORT) {
        // Both short codes go out as AVS_SHORT. The change is made in the caller's header, which
        // is why header is not const, and it remains after the call.
        header->datatype = AVS_SHORT;
        ok = avs_write_header(file, header) &&
             writeShortData(file, volume->data, header->dim1, header->dim2, header->dim3);
    } else if (IsValueCode(header->datatype)) {
        ok = avs_write_header(file, header) && writeItemData(file, volume->data, SampleBytes(header->datatype),
                                                             header->dim1, header->dim2, header->dim3);
    } else {
        // Nothing is written: an existing file stays as it was.
        CommitOutput(&output, false);
        return Fail(Voice::kAvs, "writeAVS: Datatype is not supported");
    }
    // ok is false when the header or a slice failed, and CommitOutput then drops the output. A
    // commit that fails by itself gets the same message.
    if (!CommitOutput(&output, ok)) return Fail(Voice::kAvs, "writeAVS: Cannot write the AVS field to %s", path);
    return true;
}
