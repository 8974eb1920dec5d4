// Which reader an input needs, from its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>

enum class InputKind { Pgm, Png, Tiff };

// Bytes enough to tell the kinds apart: the PNG signature is the longest.
constexpr size_t kInputKindPrefix = 8;

// The kind of an input that begins with the count bytes at prefix (fewer
// than kInputKindPrefix when the input is shorter): the PNG signature gives
// Png; a TIFF or BigTIFF header, little- or big-endian, gives Tiff;
// everything else, an empty input included, gives Pgm.
InputKind InputKindOfBytes(const uint8_t* prefix, size_t count);

// The kind of the regular file at path, from its first bytes. A file that
// cannot be opened or read gives Pgm, so that the PGM reader reports it as
// before; so does anything but a regular file (a pipe, a device), whose
// bytes are not read here: such an input is read into memory first
// (ReadStreamBytes) and told by InputKindOfBytes.
InputKind InputKindOfPath(const char* path);
