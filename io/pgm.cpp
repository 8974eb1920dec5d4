#include "io/pgm.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/alloc.h"
#include "common/report.h"
#include "engine/image_state.h"
#include "io/closing_file.h"
#include "io/file_size.h"
#include "io/output_file.h"

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Skips whitespace and '#' comments (each up to and including its line feed)
// between two header tokens.
void skip_header_gap(FILE* file)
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

// Reads an unsigned decimal number. Returns false when no digit comes first;
// values above the pixel limit are saturated to limit + 1 so that they are
// refused by the size check without overflowing.
bool read_header_number(FILE* file, uint64_t* value)
{
    int c = std::getc(file);
    if (c == EOF || !std::isdigit(c)) {
        if (c != EOF) std::ungetc(c, file);
        return false;
    }
    uint64_t v = 0;
    do {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > MAX_PIXELS) v = MAX_PIXELS + 1;
        c = std::getc(file);
    } while (c != EOF && std::isdigit(c));
    if (c != EOF) std::ungetc(c, file);
    *value = v;
    return true;
}

// Reads the header after checking that the file starts with magic. On success
// the file stands at the first raster byte and width, height, depth and size
// are set.
bool read_header(FILE* file, const char* magic, const char* path)
{
    char start[2];
    if (std::fread(start, 1, 2, file) != 2 || start[0] != magic[0] || start[1] != magic[1])
        return Fail(Voice::kImage, "Error: Bad PGM header in %s: the file must begin with %s !", path, magic);
    uint64_t w = 0, h = 0, maxval = 0;
    skip_header_gap(file);
    if (!read_header_number(file, &w))
        return Fail(Voice::kImage, "Error: Bad PGM header in %s: the width is missing or not a number !", path);
    skip_header_gap(file);
    if (!read_header_number(file, &h))
        return Fail(Voice::kImage, "Error: Bad PGM header in %s: the row count is missing or not a number !", path);
    skip_header_gap(file);
    if (!read_header_number(file, &maxval) || maxval != 255)
        return Fail(Voice::kImage, "Error: Bad PGM header in %s: only a maxval of 255 is supported !", path);
    if (!is_space(std::getc(file)))
        return Fail(Voice::kImage, "Error: Bad PGM header in %s: no whitespace after the maxval !", path);
    if (w == 0 || h == 0 || w > MAX_PIXELS || h > MAX_PIXELS || w * h > MAX_PIXELS)
        return Fail(Voice::kImage,
                    "Error: Unsupported image size in %s: the pixel count must be 1 to 2147483647 !", path);
    // A PGM image is a stack of one-row planes, so that slabs are bands of
    // rows.
    SetImageShape(w, 1, h);
    return true;
}

// Reads one signed decimal sample and gives its value modulo 256.
bool read_ascii_sample(FILE* file, uint8_t* sample)
{
    int c;
    do {
        c = std::getc(file);
    } while (c != EOF && is_space(c));
    bool negative = false;
    if (c == '-' || c == '+') {
        negative = c == '-';
        c = std::getc(file);
    }
    if (c == EOF || !std::isdigit(c)) return false;
    unsigned v = 0;
    do {
        v = (v * 10 + static_cast<unsigned>(c - '0')) & 0xFFu;
        c = std::getc(file);
    } while (c != EOF && std::isdigit(c));
    if (c != EOF) std::ungetc(c, file);
    *sample = static_cast<uint8_t>(negative ? (256u - v) & 0xFFu : v);
    return true;
}

bool refuse_truncated(const char* path, uint64_t got)
{
    return Fail(Voice::kImage, "Error: Truncated raster in %s: %llu of %llu bytes !", path,
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(size));
}

// Reads the header of a variant's open file and allocates the samples.
// False after a message.
bool start_variant(FILE* file, const char* path, const char* magic)
{
    if (!read_header(file, magic, path)) return false;
    // A raw raster must hold a byte per sample: refuse a short file before
    // allocating what its header claims.
    const int64_t left = BytesLeft(file);
    if (magic[1] == '5' && left >= 0 && static_cast<uint64_t>(left) < size)
        return refuse_truncated(path, static_cast<uint64_t>(left));
    gval = static_cast<uint8_t*>(xmalloc(size));
    if (gval == nullptr) return Fail(Voice::kImage, "Out of memory!");
    return true;
}

void drop_samples()
{
    std::free(gval);
    gval = nullptr;
}

}  // namespace

bool ImagePGMRead(const char* path)
{
    char token[4] = {0};
    int got;
    {
        const ClosingFile in(std::fopen(path, "rb"));
        if (in.file == nullptr) return Fail(Voice::kImage, "Error: Can't read the image: %s !", path);
        got = std::fscanf(in.file, "%3s", token);
    }
    if (got == 1 && std::strcmp(token, "P2") == 0) return ImagePGMAsciiRead(path);
    if (got == 1 && std::strcmp(token, "P5") == 0) return ImagePGMBinRead(path);
    return Fail(Voice::kImage, "Unknown type of the image!");
}

bool ImagePGMAsciiRead(const char* path)
{
    const ClosingFile in(std::fopen(path, "rb"));
    if (in.file == nullptr) return Fail(Voice::kImage, "Error: Can't read the ASCII file: %s !", path);
    if (!start_variant(in.file, path, "P2")) return false;
    for (uint64_t i = 0; i < size; ++i) {
        if (!read_ascii_sample(in.file, &gval[i])) {
            drop_samples();
            return Fail(Voice::kImage, "Error: Bad or missing sample %llu of %llu in %s !",
                        static_cast<unsigned long long>(i + 1), static_cast<unsigned long long>(size), path);
        }
    }
    return true;
}

bool ImagePGMBinRead(const char* path)
{
    const ClosingFile in(std::fopen(path, "rb"));
    if (in.file == nullptr) return Fail(Voice::kImage, "Error: Can't read the binary file: %s !", path);
    if (!start_variant(in.file, path, "P5")) return false;
    const size_t got = std::fread(gval, 1, size, in.file);
    if (got != size) {
        drop_samples();
        return refuse_truncated(path, got);
    }
    return true;
}

bool ImagePGMBinWrite(const char* path)
{
    ClosingFile file(std::fopen(path, "wb"));
    if (file.file == nullptr) return Fail(Voice::kImage, "Error: Can't write the image: %s !", path);
    bool ok = std::fprintf(file.file, "P5\n%ld %ld\n255\n", static_cast<long>(width), static_cast<long>(depth)) > 0;
    ok = ok && std::fwrite(out, 1, size, file.file) == size;
    if (!FinishOutput(file.release(), path, ok)) return Fail(Voice::kImage, "Error: Can't write the image: %s !", path);
    return true;
}
