#include "driver/input_type.h"

#include <cstring>

ImageFormat InputTypeOfPath(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    const char* dot = std::strchr(name, '.');
    if (dot != nullptr && dot[1] == 'f' && dot[2] == 'l') return ImageFormat::kAvs;
    return ImageFormat::kPgm;
}
