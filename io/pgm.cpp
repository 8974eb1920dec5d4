#include "io/pgm.h"

#include <bit>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/alloc.h"
#include "common/image.h"
#include "common/report.h"
#include "io/closing_file.h"
#include "io/file_size.h"
#include "io/output_file.h"
#include "io/pbm_pam.h"

namespace {

// The largest maxval; above 255 a raw sample takes two bytes.
constexpr uint32_t kMaxMaxval = 65535;
constexpr uint32_t kByteMaxval = 255;
// First allocation when reading a raw raster of unknown length; it then
// doubles up to the size the header gives.
constexpr size_t kFirstReadBytes = size_t{1} << 20;
// Samples converted at a time when writing two-byte samples.
constexpr size_t kWriteChunk = size_t{1} << 15;

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

void SkipPnmGap(FILE* file)
{
    int c;
    while ((c = std::getc(file)) != EOF) {
        if (c == '#') {
            while ((c = std::getc(file)) != EOF && c != '\n') {
            }
            if (c == EOF) return;
        } else if (!is_space(c)) {
            std::ungetc(c, file);
            return;
        }
    }
}

bool ReadPnmNumber(FILE* file, uint64_t* value)
{
    int c = std::getc(file);
    if (c == EOF || !std::isdigit(c)) {
        if (c != EOF) std::ungetc(c, file);
        return false;
    }
    uint64_t v = 0;
    do {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > kPgmHeaderNumberCap) v = kPgmHeaderNumberCap;
        c = std::getc(file);
    } while (c != EOF && std::isdigit(c));
    if (c != EOF) std::ungetc(c, file);
    *value = v;
    return true;
}

void* ReadRasterBytes(FILE* file, uint64_t wanted, uint64_t* got)
{
    const int64_t left = BytesLeft(file);
    if (left >= 0 && static_cast<uint64_t>(left) < wanted) {
        *got = static_cast<uint64_t>(left);
        return nullptr;
    }
    *got = wanted;
    size_t capacity = left >= 0 || wanted < kFirstReadBytes ? wanted : kFirstReadBytes;
    auto* bytes = static_cast<uint8_t*>(xmalloc(capacity > 0 ? capacity : 1));
    if (bytes == nullptr) return nullptr;
    size_t read = 0;
    for (;;) {
        read += std::fread(bytes + read, 1, capacity - read, file);
        if (read == wanted) return bytes;
        if (read < capacity) break;  // end of file or a read error
        const size_t grown = capacity > wanted / 2 ? wanted : capacity * 2;
        auto* larger = static_cast<uint8_t*>(std::realloc(bytes, grown));
        if (larger == nullptr) {
            std::free(bytes);
            return nullptr;
        }
        bytes = larger;
        capacity = grown;
    }
    std::free(bytes);
    *got = read;
    return nullptr;
}

PgmHeaderFault ScanPgmHeader(FILE* file, PgmHeaderFields* fields)
{
    uint64_t m = 0;
    SkipPnmGap(file);
    if (!ReadPnmNumber(file, &fields->width)) return PgmHeaderFault::kWidth;
    SkipPnmGap(file);
    if (!ReadPnmNumber(file, &fields->rows)) return PgmHeaderFault::kRows;
    SkipPnmGap(file);
    if (!ReadPnmNumber(file, &m)) return PgmHeaderFault::kMaxval;
    if (m == 0 || m > kMaxMaxval) return PgmHeaderFault::kMaxvalRange;
    if (!is_space(std::getc(file))) return PgmHeaderFault::kNoWhitespace;
    fields->maxval = static_cast<uint32_t>(m);
    fields->raster_offset = std::ftell(file);
    return PgmHeaderFault::kNone;
}

namespace {

// Reads the header from just after the magic. On success the file stands at
// the first raster byte, the image's shape is set and *maxval holds the
// maxval.
bool read_header_after_magic(FILE* file, const char* path, Image* image, uint32_t* maxval)
{
    PgmHeaderFields fields;
    switch (ScanPgmHeader(file, &fields)) {
    case PgmHeaderFault::kNone:
        break;
    case PgmHeaderFault::kWidth:
        return Fail(Voice::kImage, "Error: Bad PGM header in %s: the width is missing or not a number !", path);
    case PgmHeaderFault::kRows:
        return Fail(Voice::kImage, "Error: Bad PGM header in %s: the row count is missing or not a number !", path);
    case PgmHeaderFault::kMaxval:
        return Fail(Voice::kImage, "Error: Bad PGM header in %s: the maxval is missing or not a number !", path);
    case PgmHeaderFault::kMaxvalRange:
        return Fail(Voice::kImage, "Error: Bad PGM header in %s: the maxval must be 1 to 65535 !", path);
    case PgmHeaderFault::kNoWhitespace:
        return Fail(Voice::kImage, "Error: Bad PGM header in %s: no whitespace after the maxval !", path);
    }
    const uint64_t w = fields.width, h = fields.rows;
    if (w == 0 || h == 0 || w > MAX_PIXELS || h > MAX_PIXELS / w)
        return Fail(Voice::kImage, "Error: Unsupported image size in %s: the pixel count must be 1 to %llu !", path,
                    static_cast<unsigned long long>(MAX_PIXELS));
    // A PGM image is a stack of one-row planes, so that slabs are bands of
    // rows.
    image->width = w;
    image->height = 1;
    image->depth = h;
    *maxval = fields.maxval;
    return true;
}

// Skips whitespace, then reads an optional sign and one or more digits,
// handing each digit to add_digit, and puts back the character after them.
// Returns false when no digit comes first. A '+' is always taken as a sign;
// a '-' only when negative is given, which then tells whether it was there.
template <typename AddDigit>
bool read_decimal_sample(FILE* file, bool* negative, AddDigit add_digit)
{
    int c;
    do {
        c = std::getc(file);
    } while (c != EOF && is_space(c));
    if (c == '+' || (c == '-' && negative != nullptr)) {
        if (negative != nullptr) *negative = c == '-';
        c = std::getc(file);
    }
    if (c == EOF || !std::isdigit(c)) return false;
    do {
        add_digit(static_cast<unsigned>(c - '0'));
        c = std::getc(file);
    } while (c != EOF && std::isdigit(c));
    if (c != EOF) std::ungetc(c, file);
    return true;
}

// Reads one signed decimal sample and gives its value modulo 256: the plain
// samples of a maxval-255 image.
bool read_ascii_sample(FILE* file, uint8_t* sample)
{
    bool negative = false;
    unsigned v = 0;
    if (!read_decimal_sample(file, &negative, [&](unsigned digit) { v = (v * 10 + digit) & 0xFFu; })) return false;
    *sample = static_cast<uint8_t>(negative ? (256u - v) & 0xFFu : v);
    return true;
}

// Reads one unsigned decimal sample (an optional '+' in front) at its value,
// saturated to 65536 so that any longer number is above every maxval.
bool read_exact_sample(FILE* file, uint32_t* sample)
{
    uint32_t v = 0;
    const auto add_digit = [&](unsigned digit) {
        v = v * 10 + digit;
        if (v > kMaxMaxval) v = kMaxMaxval + 1;
    };
    if (!read_decimal_sample(file, nullptr, add_digit)) return false;
    *sample = v;
    return true;
}

bool refuse_truncated(const char* path, uint64_t got, uint64_t wanted)
{
    return Fail(Voice::kImage, "Error: Truncated raster in %s: %llu of %llu bytes !", path,
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(wanted));
}

// The extent of the image whose shape *image holds, for the size check.
ImageExtent extent_of(const Image& image, uint32_t maxval)
{
    return ImageExtent{image.width, image.height, image.depth, maxval > kByteMaxval ? 2u : 1u,
                       static_cast<int32_t>(maxval) + 1};
}

// Reads the bytes of a raw raster into a new array of wanted bytes
// (ReadRasterBytes). The size check is asked before the array is allocated,
// after a file of known length is found to hold them. Null after a message
// (the check's own, when it refuses).
void* read_raw_bytes(FILE* file, const char* path, uint64_t wanted, const SizeCheck& check,
                     const ImageExtent& extent)
{
    const int64_t left = BytesLeft(file);
    if (left >= 0 && static_cast<uint64_t>(left) < wanted) {
        refuse_truncated(path, static_cast<uint64_t>(left), wanted);
        return nullptr;
    }
    if (!Admits(check, extent)) return nullptr;
    uint64_t got = 0;
    void* bytes = ReadRasterBytes(file, wanted, &got);
    if (bytes != nullptr) return bytes;
    if (got == wanted)
        Fail(Voice::kImage, "Out of memory!");
    else
        refuse_truncated(path, got, wanted);
    return nullptr;
}

// The first of count samples above maxval, as a count from 1; 0 when there
// is none.
template <typename T>
uint64_t first_above(const T* samples, uint64_t count, uint32_t maxval)
{
    for (uint64_t i = 0; i < count; ++i)
        if (samples[i] > maxval) return i + 1;
    return 0;
}

// Refuses the image read into *image, whose samples are released.
bool refuse_above(const char* path, Image* image, uint64_t position, uint32_t maxval)
{
    ReleaseImage(image);
    return Fail(Voice::kImage, "Error: Sample %llu of %llu in %s is above the maxval %u !",
                static_cast<unsigned long long>(position), static_cast<unsigned long long>(ImageSize(*image)), path,
                maxval);
}

// Big-endian 16-bit sample of a level.
uint16_t big_endian(uint16_t v)
{
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(v);
    return v;
}

// The raw raster after the header of the image whose shape *image holds:
// bytes into samples, two-byte samples into samples16.
bool read_raw_raster(FILE* file, const char* path, uint32_t maxval, const SizeCheck& check, Image* image)
{
    const uint64_t count = ImageSize(*image);
    const ImageExtent extent = extent_of(*image, maxval);
    if (maxval <= kByteMaxval) {
        image->samples = static_cast<uint8_t*>(read_raw_bytes(file, path, count, check, extent));
        if (image->samples == nullptr) return false;
        const uint64_t above = maxval < kByteMaxval ? first_above(image->samples, count, maxval) : 0;
        return above == 0 || refuse_above(path, image, above, maxval);
    }
    image->samples16 = static_cast<uint16_t*>(read_raw_bytes(file, path, count * 2, check, extent));
    if (image->samples16 == nullptr) return false;
    uint16_t* const samples = image->samples16;
    for (uint64_t i = 0; i < count; ++i) samples[i] = big_endian(samples[i]);
    const uint64_t above = maxval < kMaxMaxval ? first_above(samples, count, maxval) : 0;
    return above == 0 || refuse_above(path, image, above, maxval);
}

// Refuses the image read into *image, whose samples are released.
bool refuse_bad_sample(const char* path, Image* image, uint64_t index)
{
    ReleaseImage(image);
    return Fail(Voice::kImage, "Error: Bad or missing sample %llu of %llu in %s !",
                static_cast<unsigned long long>(index + 1), static_cast<unsigned long long>(ImageSize(*image)), path);
}

// The plain raster after the header of the image whose shape *image holds:
// at maxval 255 each sample modulo 256, at any other maxval each at its
// value.
bool read_plain_raster(FILE* file, const char* path, uint32_t maxval, const SizeCheck& check, Image* image)
{
    const uint64_t count = ImageSize(*image);
    const bool wide = maxval > kByteMaxval;
    if (!Admits(check, extent_of(*image, maxval))) return false;
    void* samples = xmalloc(count * (wide ? 2 : 1));
    if (samples == nullptr) return Fail(Voice::kImage, "Out of memory!");
    uint16_t* const samples16 = wide ? static_cast<uint16_t*>(samples) : nullptr;
    uint8_t* const samples8 = wide ? nullptr : static_cast<uint8_t*>(samples);
    image->samples16 = samples16;
    image->samples = samples8;
    if (maxval == kByteMaxval) {
        for (uint64_t i = 0; i < count; ++i)
            if (!read_ascii_sample(file, &samples8[i])) return refuse_bad_sample(path, image, i);
        return true;
    }
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t v;
        if (!read_exact_sample(file, &v)) return refuse_bad_sample(path, image, i);
        if (v > maxval) return refuse_above(path, image, i + 1, maxval);
        if (wide)
            samples16[i] = static_cast<uint16_t>(v);
        else
            samples8[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// Reads header and raster of an open file that stands just after its magic.
bool read_after_magic(FILE* file, const char* path, bool plain, PgmInfo* info, const SizeCheck& check, Image* image)
{
    uint32_t maxval = 0;
    if (!read_header_after_magic(file, path, image, &maxval)) return false;
    if (!(plain ? read_plain_raster(file, path, maxval, check, image)
                : read_raw_raster(file, path, maxval, check, image)))
        return false;
    image->levels = static_cast<int32_t>(maxval) + 1;
    if (info != nullptr) info->maxval = maxval;
    return true;
}

// A variant reader: the file must begin with exactly magic.
bool read_variant(FILE* file, const char* path, const char* magic, Image* image)
{
    char start[2];
    if (std::fread(start, 1, 2, file) != 2 || start[0] != magic[0] || start[1] != magic[1])
        return Fail(Voice::kImage, "Error: Bad PGM header in %s: the file must begin with %s !", path, magic);
    return read_after_magic(file, path, magic[1] == '2', nullptr, SizeCheck{}, image);
}

// Writes the raster of the image's width x depth samples at maxval from
// samples or samples16: bytes as they are, other widths converted a chunk at
// a time.
bool write_raster(FILE* file, uint32_t maxval, const Image& image)
{
    const uint64_t size = ImageSize(image);
    const uint8_t* const samples8 = image.samples;
    const uint16_t* const samples16 = image.samples16;
    if (maxval <= kByteMaxval && samples8 != nullptr) return std::fwrite(samples8, 1, size, file) == size;
    const bool wide = maxval > kByteMaxval;
    uint16_t chunk16[kWriteChunk];
    uint8_t chunk8[kWriteChunk];
    for (uint64_t at = 0; at < size; at += kWriteChunk) {
        const size_t n = size - at < kWriteChunk ? size - at : kWriteChunk;
        if (wide && samples16 != nullptr) {
            for (size_t i = 0; i < n; ++i) chunk16[i] = big_endian(samples16[at + i]);
        } else if (wide) {
            for (size_t i = 0; i < n; ++i) chunk16[i] = big_endian(samples8[at + i]);
        } else {
            for (size_t i = 0; i < n; ++i) chunk8[i] = static_cast<uint8_t>(samples16[at + i]);
        }
        const bool written = wide ? std::fwrite(chunk16, 2, n, file) == n : std::fwrite(chunk8, 1, n, file) == n;
        if (!written) return false;
    }
    return true;
}

// Checks, before anything is written, that the image can be written at
// maxval. False after a message.
bool check_output(const char* name, uint32_t maxval, const Image& image)
{
    if (maxval == 0 || maxval > kMaxMaxval)
        return Fail(Voice::kImage, "Error: Can't write the image: %s: the maxval %u is not 1 to 65535 !", name, maxval);
    if (image.samples == nullptr && image.samples16 == nullptr)
        return Fail(Voice::kImage, "Error: Can't write the image: %s: there are no output samples !", name);
    const uint64_t size = ImageSize(image);
    const uint64_t above = image.samples16 != nullptr
                               ? (maxval < kMaxMaxval ? first_above(image.samples16, size, maxval) : 0)
                               : (maxval < kByteMaxval ? first_above(image.samples, size, maxval) : 0);
    if (above != 0)
        return Fail(Voice::kImage, "Error: Can't write the image: %s: sample %llu of %llu is above the maxval %u !",
                    name, static_cast<unsigned long long>(above), static_cast<unsigned long long>(size), maxval);
    return true;
}

bool write_image(FILE* file, uint32_t maxval, const Image& image)
{
    return std::fprintf(file, "P5\n%ld %ld\n%u\n", static_cast<long>(image.width), static_cast<long>(image.depth),
                        maxval) > 0 &&
           write_raster(file, maxval, image);
}

// Reads the magic, then the image: a PGM image, or with every_kind a PBM or
// PAM image too.
bool read_netpbm(FILE* file, const char* name, bool every_kind, PgmInfo* info, const SizeCheck& check,
                 Image* image)
{
    *image = Image{};
    // The magic is the first token of at most three characters after any
    // whitespace, and must be exactly "P2" or "P5" (a NUL ends a token).
    bool blank_first = false;
    int c1;
    while ((c1 = std::getc(file)) != EOF && is_space(c1)) blank_first = true;
    const int c2 = c1 == EOF ? EOF : std::getc(file);
    const int c3 = c2 == EOF || is_space(c2) ? EOF : std::getc(file);
    const bool pgm = c2 == '2' || c2 == '5';
    const bool other = every_kind && (c2 == '1' || c2 == '4' || c2 == '7');
    if (c1 != 'P' || !(pgm || other) || (c3 != EOF && !is_space(c3) && c3 != '\0'))
        return Fail(Voice::kImage, "Unknown type of the image!");
    if (c3 != EOF) std::ungetc(c3, file);
    if (blank_first)
        return Fail(Voice::kImage, "Error: Bad PGM header in %s: the file must begin with P%c !", name, c2);
    PgmInfo found;
    bool ok;
    if (c2 == '7') {
        found.kind = NetpbmKind::kPam;
        ok = ReadPamAfterMagic(file, name, &found, check, image);
    } else if (c2 == '1' || c2 == '4') {
        found.kind = NetpbmKind::kPbm;
        found.maxval = 1;
        ok = ReadPbmAfterMagic(file, name, c2 == '1', check, image);
    } else {
        ok = read_after_magic(file, name, c2 == '2', &found, check, image);
    }
    if (ok && info != nullptr) *info = found;
    return ok;
}

}  // namespace

bool ImagePGMRead(const char* path, Image* image) { return ImagePGMReadInfo(path, nullptr, image); }

bool ImagePGMReadInfo(const char* path, PgmInfo* info, Image* image, const SizeCheck& check)
{
    *image = Image{};
    const ClosingFile in(std::fopen(path, "rb"));
    if (in.file == nullptr) return Fail(Voice::kImage, "Error: Can't read the image: %s !", path);
    return ImagePGMReadFile(in.file, path, info, image, check);
}

bool ImagePGMReadFile(FILE* file, const char* name, PgmInfo* info, Image* image, const SizeCheck& check)
{
    return read_netpbm(file, name, false, info, check, image);
}

bool ReadNetpbm(const char* path, PgmInfo* info, Image* image, const SizeCheck& check)
{
    *image = Image{};
    const ClosingFile in(std::fopen(path, "rb"));
    if (in.file == nullptr) return Fail(Voice::kImage, "Error: Can't read the image: %s !", path);
    return ReadNetpbmFile(in.file, path, info, image, check);
}

bool ReadNetpbmFile(FILE* file, const char* name, PgmInfo* info, Image* image, const SizeCheck& check)
{
    return read_netpbm(file, name, true, info, check, image);
}

bool ImagePGMAsciiRead(const char* path, Image* image)
{
    *image = Image{};
    const ClosingFile in(std::fopen(path, "rb"));
    if (in.file == nullptr) return Fail(Voice::kImage, "Error: Can't read the ASCII file: %s !", path);
    return read_variant(in.file, path, "P2", image);
}

bool ImagePGMBinRead(const char* path, Image* image)
{
    *image = Image{};
    const ClosingFile in(std::fopen(path, "rb"));
    if (in.file == nullptr) return Fail(Voice::kImage, "Error: Can't read the binary file: %s !", path);
    return read_variant(in.file, path, "P5", image);
}

bool ImagePGMWrite(const char* path, uint32_t maxval, const Image& image)
{
    if (!check_output(path, maxval, image)) return false;
    OutputFile output = OpenOutput(path);
    if (output.file == nullptr || !CommitOutput(&output, write_image(output.file, maxval, image)))
        return Fail(Voice::kImage, "Error: Can't write the image: %s !", path);
    return true;
}

bool ImagePGMWriteFile(FILE* file, const char* name, uint32_t maxval, const Image& image)
{
    if (!check_output(name, maxval, image)) return false;
    // Standard output may be a regular file under a file-size limit too.
    const FileSizeSignalIgnored beyond_limit_fails;
    const bool ok = write_image(file, maxval, image) && std::fflush(file) == 0 && !std::ferror(file);
    if (!ok) return Fail(Voice::kImage, "Error: Can't write the image: %s !", name);
    return true;
}

bool ImagePGMBinWrite(const char* path, const Image& image)
{
    return ImagePGMWrite(path, static_cast<uint32_t>(image.levels - 1), image);
}
