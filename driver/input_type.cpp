#include "driver/input_type.h"

#include <cstring>

ImageFormat InputTypeOfPath(const char* path)
{
    // "-" is standard input, never a file of that name.
    const ImageFormat by_content = std::strcmp(path, "-") != 0 ? InputKindOfPath(path) : ImageFormat::kPgm;
    if (by_content == ImageFormat::kPng || by_content == ImageFormat::kTiff) return by_content;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    const char* dot = std::strchr(name, '.');
    if (dot != nullptr && dot[1] == 'f' && dot[2] == 'l') return ImageFormat::kAvs;
    return ImageFormat::kPgm;
}
