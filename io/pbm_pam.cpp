/*
 * Reads PBM and PAM pictures with one sample a pixel into an Image, and writes an Image as raw PBM
 * or PAM. The readers start just after the magic, check the header and the pixel count, and only
 * then take in the raster. A picture of w columns and h rows is held as width w, height 1 and
 * depth h; the writers multiply height by depth to get the rows back. The public writers check the
 * samples before they touch the output, then pass a format writer to a wrapper for a path or an
 * open stream. In bilevel images sample 0 is black, the reverse of PBM's bits.
 */
#include "io/pbm_pam.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/alloc.h"
#include "common/report.h"
#include "io/file_size.h"
#include "io/output_file.h"

namespace {

constexpr uint32_t kMaxMaxval = 65535;
// A PAM header line, and the whole header, at most; netpbm's own headers
// take a few dozen bytes.
constexpr size_t kPamLineLimit = 4096;
constexpr size_t kPamHeaderLimit = size_t{1} << 16;
// Samples converted at a time when writing.
constexpr size_t kWriteChunk = size_t{1} << 15;

// EOF is not a space, so a getc result can be tested directly. Bytes taken from a std::string must
// be cast to unsigned char first, as the callers do.
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool refuse_size(const char* name, const char* format)
{
    return Fail(Voice::kFormat, "Error: Unsupported image size in '%s' (%s): the pixel count must be 1 to %llu", name,
                format, static_cast<unsigned long long>(MAX_PIXELS));
}

// Each side is bounded before the two are multiplied: without that, 2^32 by 2^32 would wrap to 0
// in 64 bits and pass the last test. A zero side is refused too, so a count that passes is at
// least 1.
bool size_fits(uint64_t w, uint64_t h) { return w > 0 && h > 0 && w <= MAX_PIXELS && h <= MAX_PIXELS && w * h <= MAX_PIXELS; }

// The raw raster of wanted bytes, after check admits extent (asked once a
// file of known length is found to hold them); null after a message.
uint8_t* read_raster(FILE* file, const char* name, const char* format, uint64_t wanted, const SizeCheck& check,
                     const ImageExtent& extent)
{
    // A negative result means that the length is not known, as for a pipe; the raster is then
    // taken to be complete until the read shows otherwise.
    const int64_t left = BytesLeft(file);
    // A 10 x 8 PBM wants 2 * 8 = 16 bytes. With 12 left in the file, got is 12, the check and the
    // read are both skipped, and the message says 12 of 16.
    uint64_t got = left >= 0 && static_cast<uint64_t>(left) < wanted ? static_cast<uint64_t>(left) : wanted;
    uint8_t* bytes = nullptr;
    if (got == wanted) {
        if (!Admits(check, extent)) return nullptr;
        // The read puts the number of bytes it got into got, so after a null result the test below
        // tells a short raster (got below wanted) from a failed allocation (got still equal to
        // wanted). The caller owns the returned bytes.
        bytes = static_cast<uint8_t*>(ReadRasterBytes(file, wanted, &got));
        if (bytes != nullptr) return bytes;
    }
    if (got == wanted)
        Fail(Voice::kFormat, "Error: Out of memory for the image '%s'", name);
    else
        Fail(Voice::kFormat, "Error: '%s' is a truncated %s image: its raster holds %llu of %llu bytes", name, format,
             static_cast<unsigned long long>(got), static_cast<unsigned long long>(wanted));
    return nullptr;
}

// Samples of an image of the given shape, one byte each, and levels 2.
bool set_bilevel(Image* image, uint64_t w, uint64_t h, uint8_t* samples)
{
    // Takes over samples, which must hold w * h bytes of 0 or 1. The rows go into depth and height
    // stays 1, the layout that ReadPamAfterMagic uses as well.
    image->width = w;
    image->height = 1;
    image->depth = h;
    image->samples = samples;
    image->levels = 2;
    return true;
}

// Fills samples with one byte a pixel. Digits may stand together or apart, so "01 1" gives 1, 0,
// 0. A '#' between them is refused like any other character, and what follows the last pixel is
// not read. On failure samples is partly filled and stays the caller's to free.
bool read_plain_bits(FILE* file, const char* name, uint64_t count, uint8_t* samples)
{
    for (uint64_t i = 0; i < count; ++i) {
        int c;
        do {
            c = std::getc(file);
        } while (c != EOF && is_space(c));
        if (c != '0' && c != '1')
            return Fail(Voice::kFormat, "Error: '%s' is a corrupt PBM image: pixel %llu of %llu is %s", name,
                        static_cast<unsigned long long>(i + 1), static_cast<unsigned long long>(count),
                        c == EOF ? "missing" : "neither 0 nor 1");
        samples[i] = c == '0' ? 1 : 0;  // a 1 is black
    }
    return true;
}

// One PAM header line into line, without its line feed; false at the end
// of the file or when the line or the header is too long.
bool read_pam_line(FILE* file, std::string* line, size_t* header_bytes)
{
    // Text cut off by the end of the file is refused even if it is a whole ENDHDR: the line feed
    // has to be there.
    line->clear();
    for (;;) {
        const int c = std::getc(file);
        if (c == EOF) return false;
        // The count runs on over all the lines of one header, line feeds included, so endless
        // comment lines are stopped here although each of them is short.
        if (++*header_bytes > kPamHeaderLimit) return false;
        if (c == '\n') return true;
        // Tested after the line feed, so a line of exactly 4096 characters still passes and one
        // more character fails.
        if (line->size() >= kPamLineLimit) return false;
        line->push_back(static_cast<char>(c));
    }
}

// A whole decimal number, nothing but blanks around it.
bool parse_number(const std::string& text, uint64_t* value)
{
    size_t at = 0;
    while (at < text.size() && is_space(static_cast<unsigned char>(text[at]))) ++at;
    // A sign or an empty value stops here, so "-5" is not a number.
    if (at == text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
    uint64_t v = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        v = v * 10 + static_cast<uint64_t>(text[at++] - '0');
        // The value is capped after each digit to keep a long run of digits from growing without
        // end. A number beyond the cap comes back as the cap and still counts as parsed; the range
        // checks of the callers have to refuse it.
        if (v > kPgmHeaderNumberCap) v = kPgmHeaderNumberCap;
    }
    while (at < text.size() && is_space(static_cast<unsigned char>(text[at]))) ++at;
    *value = v;
    // Text left over after the number fails: "12 34" stops at the 3. The value has been stored by
    // then, so callers must go by the result.
    return at == text.size();
}

std::string trimmed(const std::string& text)
{
    size_t a = 0, b = text.size();
    while (a < b && is_space(static_cast<unsigned char>(text[a]))) ++a;
    while (b > a && is_space(static_cast<unsigned char>(text[b - 1]))) --b;
    return text.substr(a, b - a);
}

// The flags tell a missing line from one that says 0. "WIDTH 0" passes the header reader and is
// refused later by size_fits.
struct PamHeader {
    uint64_t width = 0, height = 0, depth = 0, maxval = 0;
    bool has_width = false, has_height = false, has_depth = false, has_maxval = false;
    std::string tuple_type;
};

// Goes through the header line by line until ENDHDR, which leaves the file at the first byte of
// the raster. Lines may come in any order, and a repeated number line replaces the earlier one.
// Width, height, depth and tuple type are only collected here; ReadPamAfterMagic judges them.
bool read_pam_header(FILE* file, const char* name, PamHeader* h)
{
    // The magic's line ends right after it.
    if (std::getc(file) != '\n') return Fail(Voice::kFormat, "Error: Bad PAM header in '%s': no line feed after P7", name);
    std::string line;
    size_t header_bytes = 0;
    for (;;) {
        if (!read_pam_line(file, &line, &header_bytes))
            return Fail(Voice::kFormat, "Error: Bad PAM header in '%s': it ends before ENDHDR, or a line is too long",
                        name);
        size_t at = 0;
        while (at < line.size() && is_space(static_cast<unsigned char>(line[at]))) ++at;
        // Blank lines and lines whose first visible character is '#' are skipped, but they count
        // towards the header limit.
        if (at == line.size() || line[at] == '#') continue;
        size_t end = at;
        while (end < line.size() && !is_space(static_cast<unsigned char>(line[end]))) ++end;
        const std::string key = line.substr(at, end - at);
        const std::string value = line.substr(end);
        if (key == "ENDHDR") break;
        // Both pointers lead into h, so one parse below serves the four number lines; they stay
        // null for other keys.
        uint64_t* number = nullptr;
        bool* seen = nullptr;
        if (key == "WIDTH") number = &h->width, seen = &h->has_width;
        if (key == "HEIGHT") number = &h->height, seen = &h->has_height;
        if (key == "DEPTH") number = &h->depth, seen = &h->has_depth;
        if (key == "MAXVAL") number = &h->maxval, seen = &h->has_maxval;
        if (number != nullptr) {
            if (!parse_number(value, number))
                return Fail(Voice::kFormat, "Error: Bad PAM header in '%s': %s is not a number", name, key.c_str());
            *seen = true;
        } else if (key == "TUPLTYPE") {
            const std::string type = trimmed(value);
            // Repeated TUPLTYPE lines are joined with one space: GRAYSCALE given twice becomes
            // "GRAYSCALE GRAYSCALE", which the reader then refuses as a different type.
            if (!h->tuple_type.empty() && !type.empty()) h->tuple_type += ' ';
            h->tuple_type += type;
        } else {
            return Fail(Voice::kFormat, "Error: Bad PAM header in '%s': unknown header line '%.40s'", name,
                        key.c_str());
        }
    }
    const char* missing = !h->has_width ? "WIDTH" : !h->has_height ? "HEIGHT" : !h->has_depth ? "DEPTH"
                          : !h->has_maxval ? "MAXVAL" : nullptr;
    if (missing != nullptr) return Fail(Voice::kFormat, "Error: Bad PAM header in '%s': no %s line", name, missing);
    // This bound lets the reader narrow the maxval to 32 bits and add 1 for the levels, and
    // ensures that a sample fits in two bytes.
    if (h->maxval == 0 || h->maxval > kMaxMaxval)
        return Fail(Voice::kFormat, "Error: Bad PAM header in '%s': the maxval must be 1 to 65535", name);
    return true;
}

// The first sample above maxval, counted from 1; 0 when none.
template <typename T>
uint64_t first_above(const T* samples, uint64_t count, uint32_t maxval)
{
    for (uint64_t i = 0; i < count; ++i)
        if (samples[i] > maxval) return i + 1;
    return 0;
}

// samples16 is used when it is set, and samples otherwise; sample_at chooses in the same way, so
// the samples checked are the ones written.
uint64_t first_above(const Image& image, uint32_t maxval)
{
    const uint64_t count = ImageSize(image);
    return image.samples16 != nullptr ? first_above(image.samples16, count, maxval)
                                      : first_above(image.samples, count, maxval);
}

uint32_t sample_at(const Image& image, uint64_t i)
{
    return image.samples16 != nullptr ? image.samples16[i] : image.samples[i];
}

// Has to run before the output is opened, so that a refusal leaves an existing file alone. The
// writers rely on it: they narrow samples without testing them again.
bool check_output(const char* name, const char* format, uint32_t maxval, const Image& image)
{
    if (maxval == 0 || maxval > kMaxMaxval)
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': the maxval %u is not 1 to 65535", name, maxval);
    if (image.samples == nullptr && image.samples16 == nullptr)
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': there are no output samples", name);
    const uint64_t above = first_above(image, maxval);
    if (above != 0)
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': sample %llu of %llu is above the %s maxval %u",
                    name, static_cast<unsigned long long>(above), static_cast<unsigned long long>(ImageSize(image)),
                    format, maxval);
    return true;
}

bool write_pbm(FILE* file, const Image& image)
{
    const uint64_t w = image.width, rows = image.height * image.depth;
    if (std::fprintf(file, "P4\n%llu %llu\n", static_cast<unsigned long long>(w), static_cast<unsigned long long>(rows)) <= 0)
        return false;
    // Each row starts on a new byte. A width of 10 takes (10 + 7) / 8 = 2 bytes, the last 6 bits
    // being padding.
    const size_t row_bytes = static_cast<size_t>((w + 7) / 8);
    std::string row(row_bytes, '\0');
    for (uint64_t y = 0; y < rows; ++y) {
        // Bits are only ever set below, so without this the black pixels of the row before would
        // remain.
        std::memset(row.data(), 0, row_bytes);
        for (uint64_t x = 0; x < w; ++x)
            if (sample_at(image, y * w + x) == 0) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        if (std::fwrite(row.data(), 1, row_bytes, file) != row_bytes) return false;
    }
    return true;
}

bool write_pam(FILE* file, const PgmInfo& info, const Image& image)
{
    const uint64_t w = image.width, rows = image.height * image.depth;
    const uint32_t maxval = info.maxval;
    if (std::fprintf(file, "P7\nWIDTH %llu\nHEIGHT %llu\nDEPTH 1\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n",
                     static_cast<unsigned long long>(w), static_cast<unsigned long long>(rows), maxval,
                     info.black_and_white ? "BLACKANDWHITE" : "GRAYSCALE") <= 0)
        return false;
    const uint64_t count = w * rows;
    const bool wide = maxval > 255;
    // One-byte samples under a maxval of at most 255 are already the raster. The other cases,
    // 16-bit samples with a small maxval among them, are converted in chunks.
    if (!wide && image.samples != nullptr) return std::fwrite(image.samples, 1, count, file) == count;
    uint8_t chunk[2 * kWriteChunk];
    for (uint64_t at = 0; at < count; at += kWriteChunk) {
        const size_t n = count - at < kWriteChunk ? static_cast<size_t>(count - at) : kWriteChunk;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t v = sample_at(image, at + i);
            if (wide) {
                // PAM stores the high byte first whatever the host's order: 300 is written as 1,
                // 44.
                chunk[2 * i] = static_cast<uint8_t>(v >> 8);
                chunk[2 * i + 1] = static_cast<uint8_t>(v);
            } else {
                chunk[i] = static_cast<uint8_t>(v);
            }
        }
        const size_t bytes = wide ? 2 * n : n;
        if (std::fwrite(chunk, 1, bytes, file) != bytes) return false;
    }
    return true;
}

// The output is committed whether or not the writer succeeded, because CommitOutput also cleans up
// after a failed write.
template <typename Write>
bool write_to_path(const char* path, Write write)
{
    OutputFile output = OpenOutput(path);
    if (output.file == nullptr)
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': %s", path, std::strerror(output.error));
    errno = 0;
    const bool written = write(output.file);
    // Saved before CommitOutput, whose own system calls may change errno. If the writer failed,
    // this value gives the reason, or EIO when it is 0; if only the commit failed, output.error
    // does.
    const int error = errno;
    if (!CommitOutput(&output, written))
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': %s", path,
                    std::strerror(written ? output.error : error != 0 ? error : EIO));
    return true;
}

// Leaves the stream open for the caller, who owns it.
template <typename Write>
bool write_to_file(FILE* file, const char* name, Write write)
{
    // Standard output may be a regular file under a file-size limit too.
    const FileSizeSignalIgnored beyond_limit_fails;
    errno = 0;
    // The flush brings out errors that buffered writes have not shown yet, so success is not
    // reported while data is still waiting.
    const bool ok = write(file) && std::fflush(file) == 0 && !std::ferror(file);
    if (!ok)
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': %s", name,
                    std::strerror(errno != 0 ? errno : EIO));
    return true;
}

}  // namespace

bool ReadPbmAfterMagic(FILE* file, const char* name, bool plain, const SizeCheck& check, Image* image)
{
    *image = Image{};
    uint64_t w = 0, h = 0;
    SkipPnmGap(file);
    if (!ReadPnmNumber(file, &w))
        return Fail(Voice::kFormat, "Error: Bad PBM header in '%s': the width is missing or not a number", name);
    SkipPnmGap(file);
    if (!ReadPnmNumber(file, &h))
        return Fail(Voice::kFormat, "Error: Bad PBM header in '%s': the row count is missing or not a number", name);
    // Takes exactly one character. In a raw file the next byte already belongs to the raster, and
    // it may have the value of a space or a line feed.
    if (!is_space(std::getc(file)))
        return Fail(Voice::kFormat, "Error: Bad PBM header in '%s': no whitespace after the row count", name);
    if (!size_fits(w, h)) return refuse_size(name, "PBM");
    const uint64_t count = w * h;
    // The last two values are the bytes a sample and the levels. They describe the unpacked image,
    // not the packed bits of the file.
    const ImageExtent extent{w, h, 1, 1, 2};
    if (plain) {
        // The plain form asks the check here, ahead of the allocation; for the raw form
        // read_raster asks it.
        if (!Admits(check, extent)) return false;
        auto* samples = static_cast<uint8_t*>(xmalloc(count));
        if (samples == nullptr) return Fail(Voice::kFormat, "Error: Out of memory for the image '%s'", name);
        if (!read_plain_bits(file, name, count, samples)) {
            std::free(samples);
            return false;
        }
        return set_bilevel(image, w, h, samples);
    }
    const uint64_t row_bytes = (w + 7) / 8;
    uint8_t* packed = read_raster(file, name, "PBM", row_bytes * h, check, extent);
    if (packed == nullptr) return false;
    // The packed raster and the samples exist side by side until the bits are unpacked: 16 and 80
    // bytes for a 10 x 8 picture.
    auto* samples = static_cast<uint8_t*>(xmalloc(count));
    if (samples == nullptr) {
        std::free(packed);
        return Fail(Voice::kFormat, "Error: Out of memory for the image '%s'", name);
    }
    for (uint64_t y = 0; y < h; ++y) {
        const uint8_t* row = packed + y * row_bytes;
        // The leftmost pixel is the highest bit. For x = 9 the byte is row[1] and the shift 7 - 1
        // = 6; a set bit gives 0, black.
        for (uint64_t x = 0; x < w; ++x) samples[y * w + x] = ((row[x / 8] >> (7 - x % 8)) & 1u) != 0 ? 0 : 1;
    }
    std::free(packed);
    return set_bilevel(image, w, h, samples);
}

bool ReadPamAfterMagic(FILE* file, const char* name, PgmInfo* info, const SizeCheck& check, Image* image)
{
    *image = Image{};
    PamHeader h;
    if (!read_pam_header(file, name, &h)) return false;
    // The joined tuple type must match exactly, so GRAYSCALE_ALPHA is refused below.
    const bool black_and_white = h.tuple_type == "BLACKANDWHITE";
    if (!black_and_white && h.tuple_type != "GRAYSCALE") {
        if (h.tuple_type.empty())
            return Fail(Voice::kFormat,
                        "Error: '%s' is a PAM image without a tuple type; only GRAYSCALE and BLACKANDWHITE images "
                        "are read",
                        name);
        return Fail(Voice::kFormat,
                    "Error: '%s' is a PAM image of tuple type %.40s; only GRAYSCALE and BLACKANDWHITE images (one "
                    "sample a pixel) are read",
                    name, h.tuple_type.c_str());
    }
    if (h.depth != 1)
        return Fail(Voice::kFormat, "Error: '%s' is a %s PAM image of depth %llu; only one sample a pixel is read",
                    name, h.tuple_type.c_str(), static_cast<unsigned long long>(h.depth));
    if (black_and_white && h.maxval != 1)
        return Fail(Voice::kFormat, "Error: '%s' is a BLACKANDWHITE PAM image of maxval %llu; it must be 1", name,
                    static_cast<unsigned long long>(h.maxval));
    if (!size_fits(h.width, h.height)) return refuse_size(name, "PAM");
    const uint64_t count = h.width * h.height;
    const uint32_t maxval = static_cast<uint32_t>(h.maxval);
    const bool wide = maxval > 255;
    // The levels are one more than the maxval, 256 for 255, since 0 is a level too.
    const ImageExtent extent{h.width, h.height, 1, wide ? 2u : 1u, static_cast<int32_t>(maxval) + 1};
    uint8_t* bytes = read_raster(file, name, "PAM", wide ? count * 2 : count, check, extent);
    if (bytes == nullptr) return false;
    image->width = h.width;
    image->height = 1;
    image->depth = h.height;
    image->levels = static_cast<int32_t>(maxval) + 1;
    if (wide) {
        // Converted in place: sample i is built from bytes 2i and 2i + 1 and stored over the same
        // two, so no unread byte is overwritten. The bytes 1, 44 become 300. The buffer then
        // belongs to the image.
        auto* samples = reinterpret_cast<uint16_t*>(bytes);
        for (uint64_t i = 0; i < count; ++i)
            samples[i] = static_cast<uint16_t>((uint32_t{bytes[2 * i]} << 8) | bytes[2 * i + 1]);
        image->samples16 = samples;
    } else {
        image->samples = bytes;
    }
    // Only a maxval below the full range of the sample type can be exceeded, for example 200 held
    // in bytes.
    const uint64_t above = first_above(*image, maxval);
    if (above != 0) {
        ReleaseImage(image);
        return Fail(Voice::kFormat, "Error: '%s': sample %llu of %llu is above the maxval %u", name,
                    static_cast<unsigned long long>(above), static_cast<unsigned long long>(count), maxval);
    }
    // Set only once everything has passed, so a failed read leaves info as it was.
    info->maxval = maxval;
    info->black_and_white = black_and_white;
    return true;
}

// PBM has no maxval of its own; the check is given 1, so a sample other than 0 or 1 is refused
// rather than written as white.
bool WritePbm(const char* path, const Image& image)
{
    if (!check_output(path, "PBM", 1, image)) return false;
    return write_to_path(path, [&](FILE* file) { return write_pbm(file, image); });
}

bool WritePbmFile(FILE* file, const char* name, const Image& image)
{
    if (!check_output(name, "PBM", 1, image)) return false;
    return write_to_file(file, name, [&](FILE* f) { return write_pbm(f, image); });
}

bool WritePam(const char* path, const PgmInfo& info, const Image& image)
{
    if (!check_output(path, "PAM", info.maxval, image)) return false;
    return write_to_path(path, [&](FILE* file) { return write_pam(file, info, image); });
}

bool WritePamFile(FILE* file, const char* name, const PgmInfo& info, const Image& image)
{
    if (!check_output(name, "PAM", info.maxval, image)) return false;
    return write_to_file(file, name, [&](FILE* f) { return write_pam(f, info, image); });
}
