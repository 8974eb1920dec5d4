// Grey PNG images through libspng: bit depths 1, 2, 4, 8 and 16 in (plain
// or interlaced), the same bit depth, interlace method and ancillary chunks
// out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/image.h"

// A text chunk of a PNG image.
struct PngText {
    int type = 1;                      // libspng's: 1 tEXt, 2 zTXt, 3 iTXt
    std::string keyword, text;
    bool compressed = false;           // iTXt: its text is compressed
    std::string language, translated;  // iTXt only
};

// What the writer keeps of an input image: its bit depth, interlace method
// and ancillary chunks (the chunks of other kinds, and tIME, are left out).
struct PngInfo {
    uint8_t bit_depth = 8;  // 1, 2, 4, 8 or 16
    // The writer's zlib level (0 to 9) and row filters (libspng's
    // SPNG_FILTER_CHOICE flags); -1: libspng's defaults (level 6, every
    // filter tried on each row). Not read from a file.
    int8_t compression_level = -1;
    int16_t filter_choice = -1;
    uint8_t interlace = 0;  // 0 none, 1 Adam7
    bool has_phys = false;  // a pHYs chunk: pixel size or aspect ratio
    uint32_t phys_x = 0, phys_y = 0;
    uint8_t phys_unit = 0;  // 0: aspect ratio only, 1: pixels per metre
    bool has_gama = false;
    uint32_t gama = 0;      // gamma times 100000
    bool has_chrm = false;
    uint32_t chrm[8] = {};  // white point, red, green and blue x and y, times 100000
    bool has_srgb = false;
    uint8_t srgb_intent = 0;
    bool has_sbit = false;
    uint8_t sbit = 0;       // significant bits of the grey samples
    bool has_bkgd = false;
    uint16_t bkgd = 0;      // background grey level
    bool has_trns = false;
    uint16_t trns = 0;      // the grey level that is transparent
    bool has_iccp = false;
    std::string iccp_name, iccp_profile;
    std::vector<PngText> texts;  // tEXt, zTXt and iTXt, in the order read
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
