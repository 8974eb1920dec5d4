// Grey PNG images through libspng: bit depths 1, 2, 4, 8 and 16 in (plain
// or interlaced), the same bit depth out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/image.h"

// What the writer keeps of an input image.
struct PngInfo {
    uint8_t bit_depth = 8;  // 1, 2, 4, 8 or 16
    bool has_phys = false;  // a pHYs chunk: pixel size or aspect ratio
    uint32_t phys_x = 0, phys_y = 0;
    uint8_t phys_unit = 0;  // 0: aspect ratio only, 1: pixels per metre
};

// Reads a grey PNG image into *image, which it replaces: width x height x 1,
// the samples as stored in samples (bit depths up to 8) or samples16 (16
// bits), levels 256 or 65536. The samples are then the caller's
// (ReleaseImage frees them). True on success; false after a message in the
// format voice (common/report.h), with no samples in *image. name is the
// input's name in messages. Images of more than MAX_PNG_PIXELS pixels are
// refused; check is asked of the image's extent before its samples are
// allocated.
bool ReadPng(const char* path, PngInfo* info, Image* image, const SizeCheck& check = SizeCheck{});
// The same from an open stream, from its current position to the image's
// end (standard input, for one); the stream is left open.
bool ReadPngStream(FILE* stream, const char* name, PngInfo* info, Image* image, const SizeCheck& check = SizeCheck{});
// The same from bytes in memory.
bool ReadPngBytes(const uint8_t* data, size_t count, const char* name, PngInfo* info, Image* image,
                  const SizeCheck& check = SizeCheck{});

// Writes the image's samples (samples16 for 16 bits) as a grey PNG image of
// info's bit depth, width columns and height x depth rows, through
// OpenOutput ("-" is standard output). True when written completely; false
// after a message in the format voice, with an existing file at path left as
// it was.
bool WritePng(const char* path, const PngInfo& info, const Image& image);
// The same to an open stream, which is left open and not flushed.
bool WritePngStream(FILE* stream, const char* name, const PngInfo& info, const Image& image);
