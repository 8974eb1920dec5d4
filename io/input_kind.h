// The image file formats of the tool, and which reader an input needs, from
// its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// The format of an input, and of the output written in it. An AVS field is
// told by its name (driver/input_type.h), the others by their first bytes.
enum class ImageFormat : uint8_t { kPgm, kAvs, kPng, kTiff };

// Bytes enough to tell the formats apart: the PNG signature is the longest.
constexpr size_t kInputKindPrefix = 8;

// The format of an input that begins with the count bytes at prefix (fewer
// than kInputKindPrefix when the input is shorter): the PNG signature gives
// kPng; a TIFF or BigTIFF header, little- or big-endian, gives kTiff;
// everything else, an empty input included, gives kPgm. Never kAvs.
ImageFormat InputKindOfBytes(const uint8_t* prefix, size_t count);

// The format of the regular file at path, from its first bytes, as
// InputKindOfBytes tells it. A file that cannot be opened or read gives
// kPgm, so that the PGM reader reports it; so does anything but a regular
// file (a pipe, a device), whose bytes are not read here: such an input is
// read into memory first (ReadStreamBytes) and told by InputKindOfBytes.
ImageFormat InputKindOfPath(const char* path);
