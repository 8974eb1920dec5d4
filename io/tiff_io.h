// Grey TIFF images and stacks through libtiff: one sample a pixel of 1, 8
// or 16 bits, unsigned or (16 bits) signed, of 32 bits signed or unsigned,
// or IEEE floating point of 32 or 64 bits, striped or tiled, any compression
// libtiff decodes, classic TIFF or BigTIFF. Several pages of one size are a
// volume, page k being z-plane k.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <vector>

#include "common/image.h"
#include "io/tiff_stacks.h"
#include "io/tiff_tags.h"

// What the writer keeps of an input file (its first page; every page has
// the same size and sample layout).
struct TiffInfo {
    uint32_t pages = 1;
    uint16_t bits = 8;               // 1, 8, 16, 32 or 64 (floating point only)
    uint16_t sample_format = 1;      // 1 unsigned, 2 signed (16 and 32 bits), 3 IEEE floating point
    uint16_t photometric = 1;        // 0 min-is-white, 1 min-is-black
    uint16_t compression = 1;        // libtiff's code; 1 none
    uint16_t predictor = 1;          // 1 none, 2 horizontal differencing, 3 floating point
    int8_t compression_level = -1;   // the writer's Deflate level, 1 to 9; -1: libtiff's default (6); not read
    bool has_resolution = false;     // XResolution and YResolution
    float x_resolution = 0, y_resolution = 0;
    uint16_t resolution_unit = 2;    // 1 none, 2 inch, 3 centimetre
    bool big_endian = false;
    bool big_tiff = false;
    uint16_t fill_order = 1;         // 1-bit pages: 1 most significant bit first, 2 least
    uint32_t fax_options = 0;        // 1-bit pages: Group3Options or Group4Options
    std::vector<TiffPageTags> page_tags;  // the metadata of each page, written back with it
    TiffStacks stacks;                    // the stacks of an ImageJ hyperstack or OME-TIFF image
};

// libtiff's handle (TIFF in tiffio.h).
struct tiff;

// The TiffInfo that ReadTiff gives for an open file of pages pages that it
// reads, from the file's first directory, which becomes the current one.
// False when that directory cannot be read again.
bool DescribeTiff(struct tiff* tif, uint32_t pages, TiffInfo* info);

// Reads every page into *image, which it replaces: width x height x pages,
// the samples in samples (8 bits) or samples16 (16 bits; signed samples
// stored plus 32768, so that level 0 is the lowest value), levels 256 or
// 65536; 32-bit and floating-point samples in samples_any at their own
// value, with their kind; 1-bit pages (bilevel scans) as levels 0 and 1 in
// samples, levels 2, white as level 1 whatever the photometric
// interpretation. The samples are then the caller's (ReleaseImage frees
// them). True on success; false after a message in the format voice
// (common/report.h), with no samples in *image. libtiff's own messages are
// not printed; its first error is quoted in ours. check is asked of the
// image's extent (width x height x pages, the sample width) once every
// page's layout is read, before the samples are allocated. The stacks of a
// hyperstack (io/tiff_stacks.h) are read from the first page's
// ImageDescription; a description that does not match the pages is refused.
bool ReadTiff(const char* path, TiffInfo* info, Image* image, const SizeCheck& check = SizeCheck{});
// Whether pages uncompressed pages of rows rows of row_bytes bytes (at
// least 1) fit in a file of file_bytes bytes; ReadTiff refuses those that
// do not as truncated, whatever strips libtiff made up for them.
bool UncompressedPagesFit(uint64_t file_bytes, uint64_t row_bytes, uint64_t rows, uint64_t pages);
// The same from bytes in memory (standard input, read whole first: a TIFF
// file is read by seeking). name is the input's name in messages.
bool ReadTiffBytes(const uint8_t* data, size_t count, const char* name, TiffInfo* info, Image* image,
                   const SizeCheck& check = SizeCheck{});
// The same from an open stream, read to its end into memory first; the
// stream is left open.
bool ReadTiffStream(FILE* stream, const char* name, TiffInfo* info, Image* image,
                    const SizeCheck& check = SizeCheck{});

// Writes the image's samples (8 bits, or 1-bit pages), samples16 (16 bits,
// signed samples less 32768) or samples_any (32 and 64 bits, of a kind of
// that width) as info.pages pages of width x (height x depth / pages) with
// info's sample layout, photometric interpretation, resolution, metadata
// (io/tiff_tags.h), byte order and compression (a lossy or unwritable
// compression becomes Deflate),
// through OpenOutput ("-" is standard output). BigTIFF is used when info
// asks for it or the file would outgrow classic TIFF. True when written
// completely; false after a message in the format voice, with an existing
// file at path left as it was.
bool WriteTiff(const char* path, const TiffInfo& info, const Image& image);

// The kind of the samples of a page of bits bits of sample format
// sample_format that ReadTiff keeps at their own value (32-bit integers,
// 32- and 64-bit floating point); kNone for the others, read as levels.
SampleKind TiffValueKind(uint16_t bits, uint16_t sample_format);

// The compression WriteTiff writes info's pages with (libtiff's code), and
// whether it is Deflate, whose level info.compression_level sets.
uint16_t TiffWriteCompression(const TiffInfo& info);
bool TiffWriteDeflates(const TiffInfo& info);
