/*
 * Tries the first bytes, then the end of the name, then the text after its first '.', and falls
 * back to kPgm.
 */
#include "driver/input_type.h"

#include <cstring>
#include <initializer_list>

namespace {

bool EndsWith(const char* name, const char* end)
{
    const size_t n = std::strlen(name), m = std::strlen(end);
    // Strictly longer: a file named just ".fits" has no stem and does not match.
    return n > m && std::strcmp(name + n - m, end) == 0;
}

}  // namespace

ImageFormat InputTypeOfPath(const char* path)
{
    // "-" is standard input, never a file of that name.
    const ImageFormat by_content = std::strcmp(path, "-") != 0 ? InputKindOfPath(path) : ImageFormat::kPgm;
    if (by_content == ImageFormat::kPng || by_content == ImageFormat::kTiff) return by_content;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    for (const char* end : {".fits", ".fit", ".fts", ".fits.gz"})
        if (EndsWith(name, end)) return ImageFormat::kFits;
    for (const char* end : {".nii", ".nii.gz"})
        if (EndsWith(name, end)) return ImageFormat::kNifti;
    const char* dot = std::strchr(name, '.');
    // The tests run left to right, so a name ending in '.' stops at its terminator and dot[2] is
    // not read.
    if (dot != nullptr && dot[1] == 'f' && dot[2] == 'l') return ImageFormat::kAvs;
    return ImageFormat::kPgm;
}
