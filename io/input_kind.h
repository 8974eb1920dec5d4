// The image file formats of the tool, and which reader an input needs, from
// its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// The format of an input, and of the output written in it. An AVS field and
// a NIfTI volume are told by their names (driver/input_type.h), the others
// by their first bytes, and a FITS file by either.
enum class ImageFormat : uint8_t { kPgm, kAvs, kPng, kTiff, kFits, kNifti };

// Bytes enough to tell the formats apart: FITS's "SIMPLE  =" is the longest.
constexpr size_t kInputKindPrefix = 9;

// The format of an input that begins with the count bytes at prefix (fewer
// than kInputKindPrefix when the input is shorter): the PNG signature gives
// kPng; a TIFF or BigTIFF header, little- or big-endian, gives kTiff;
// "SIMPLE  =" gives kFits; everything else, an empty input included, gives
// kPgm. Never kAvs or kNifti.
ImageFormat InputKindOfBytes(const uint8_t* prefix, size_t count);

// The format of the regular file at path, from its first bytes, as
// InputKindOfBytes tells it. A file that cannot be opened or read gives
// kPgm, so that the PGM reader reports it; so does anything but a regular
// file (a pipe, a device), whose bytes are not read here: such an input is
// read into memory first (ReadStreamBytes) and told by InputKindOfBytes.
ImageFormat InputKindOfPath(const char* path);
