#include "io/pgm.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/alloc.h"
#include "engine/image_state.h"
#include "io/file_size.h"
#include "io/output_file.h"

namespace {

struct FileCloser {
    FILE* file;
    ~FileCloser()
    {
        if (file != nullptr) std::fclose(file);
    }
};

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
    if (std::fread(start, 1, 2, file) != 2 || start[0] != magic[0] || start[1] != magic[1]) {
        std::fprintf(stderr, "Error: Bad PGM header in %s: the file must begin with %s !", path, magic);
        return false;
    }
    uint64_t w = 0, h = 0, maxval = 0;
    skip_header_gap(file);
    if (!read_header_number(file, &w)) {
        std::fprintf(stderr, "Error: Bad PGM header in %s: the width is missing or not a number !", path);
        return false;
    }
    skip_header_gap(file);
    if (!read_header_number(file, &h)) {
        std::fprintf(stderr, "Error: Bad PGM header in %s: the row count is missing or not a number !", path);
        return false;
    }
    skip_header_gap(file);
    if (!read_header_number(file, &maxval) || maxval != 255) {
        std::fprintf(stderr, "Error: Bad PGM header in %s: only a maxval of 255 is supported !", path);
        return false;
    }
    if (!is_space(std::getc(file))) {
        std::fprintf(stderr, "Error: Bad PGM header in %s: no whitespace after the maxval !", path);
        return false;
    }
    if (w == 0 || h == 0 || w > MAX_PIXELS || h > MAX_PIXELS || w * h > MAX_PIXELS) {
        std::fprintf(stderr, "Error: Unsupported image size in %s: the pixel count must be 1 to 2147483647 !", path);
        return false;
    }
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

void report_truncated(const char* path, uint64_t got)
{
    std::fprintf(stderr, "Error: Truncated raster in %s: %llu of %llu bytes !", path,
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(size));
}

// Opens a variant's file, reads its header and allocates the samples.
// Returns the open file, or null after a message.
FILE* open_variant(const char* path, const char* magic, const char* open_message)
{
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, open_message, path);
        return nullptr;
    }
    if (!read_header(file, magic, path)) {
        std::fclose(file);
        return nullptr;
    }
    // A raw raster must hold a byte per sample: refuse a short file before
    // allocating what its header claims.
    const int64_t left = BytesLeft(file);
    if (magic[1] == '5' && left >= 0 && static_cast<uint64_t>(left) < size) {
        report_truncated(path, static_cast<uint64_t>(left));
        std::fclose(file);
        return nullptr;
    }
    gval = static_cast<uint8_t*>(xmalloc(size));
    if (gval == nullptr) {
        std::fputs("Out of memory!", stderr);
        std::fclose(file);
        return nullptr;
    }
    return file;
}

void drop_samples()
{
    std::free(gval);
    gval = nullptr;
}

}  // namespace

short ImagePGMRead(const char* path)
{
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "Error: Can't read the image: %s !", path);
        return 0;
    }
    char token[4] = {0};
    const int got = std::fscanf(file, "%3s", token);
    std::fclose(file);
    if (got == 1 && std::strcmp(token, "P2") == 0) return static_cast<short>(ImagePGMAsciiRead(path));
    if (got == 1 && std::strcmp(token, "P5") == 0) return static_cast<short>(ImagePGMBinRead(path));
    std::fputs("Unknown type of the image!", stderr);
    return 0;
}

int ImagePGMAsciiRead(const char* path)
{
    FILE* file = open_variant(path, "P2", "Error: Can't read the ASCII file: %s !");
    if (file == nullptr) return 0;
    FileCloser closer{file};
    for (uint64_t i = 0; i < size; ++i) {
        if (!read_ascii_sample(file, &gval[i])) {
            std::fprintf(stderr, "Error: Bad or missing sample %llu of %llu in %s !",
                         static_cast<unsigned long long>(i + 1), static_cast<unsigned long long>(size), path);
            drop_samples();
            return 0;
        }
    }
    return 1;
}

int ImagePGMBinRead(const char* path)
{
    FILE* file = open_variant(path, "P5", "Error: Can't read the binary file: %s !");
    if (file == nullptr) return 0;
    FileCloser closer{file};
    const size_t got = std::fread(gval, 1, size, file);
    if (got != size) {
        report_truncated(path, got);
        drop_samples();
        return 0;
    }
    return 1;
}

int ImagePGMBinWrite(const char* path)
{
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "Error: Can't write the image: %s !", path);
        return -1;
    }
    bool ok = std::fprintf(file, "P5\n%ld %ld\n255\n", static_cast<long>(width), static_cast<long>(depth)) > 0;
    ok = ok && std::fwrite(out, 1, size, file) == size;
    if (!FinishOutput(file, path, ok)) {
        std::fprintf(stderr, "Error: Can't write the image: %s !", path);
        return -1;
    }
    return 0;
}
