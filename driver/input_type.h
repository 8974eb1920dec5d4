// The input's type from its path.
#pragma once

#include <cstdint>

// Input type codes.
constexpr uint8_t IMG_PGM = 2;
constexpr uint8_t IMG_AVS = 3;
constexpr uint8_t IMG_PNG = 4;
constexpr uint8_t IMG_TIFF = 5;

// IMG_AVS when the first '.' of the file's own name (the path's last
// component) is followed by "fl", as in 'brain.fld' or 'data.v2/brain.fl';
// IMG_PGM otherwise, also for a name without a '.'. The folders in front of
// the name do not count. Which of PGM, PNG and TIFF an input that is not a
// field holds is told by its first bytes (driver/image_files.h).
uint8_t InputTypeOfPath(const char* path);
