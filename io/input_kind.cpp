#include "io/input_kind.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "io/closing_file.h"

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool starts_with(const uint8_t* prefix, size_t count, const void* magic, size_t length)
{
    return count >= length && std::memcmp(prefix, magic, length) == 0;
}

}  // namespace

ImageFormat InputKindOfBytes(const uint8_t* prefix, size_t count)
{
    if (starts_with(prefix, count, kPngSignature, sizeof kPngSignature)) return ImageFormat::kPng;
    // Byte order mark, then the version: 42 for TIFF, 43 for BigTIFF, in the
    // byte order just named.
    if (starts_with(prefix, count, "II*\0", 4) || starts_with(prefix, count, "MM\0*", 4) ||
        starts_with(prefix, count, "II+\0", 4) || starts_with(prefix, count, "MM\0+", 4))
        return ImageFormat::kTiff;
    if (starts_with(prefix, count, "SIMPLE  =", 9)) return ImageFormat::kFits;
    return ImageFormat::kPgm;
}

ImageFormat InputKindOfPath(const char* path)
{
    const ClosingFile in(std::fopen(path, "rb"));
    if (in.file == nullptr) return ImageFormat::kPgm;
    // Reading from a pipe would take its first bytes away from the reader.
    struct stat st;
    if (fstat(fileno(in.file), &st) != 0 || !S_ISREG(st.st_mode)) return ImageFormat::kPgm;
    uint8_t prefix[kInputKindPrefix];
    const size_t count = std::fread(prefix, 1, sizeof prefix, in.file);
    return InputKindOfBytes(prefix, count);
}
