// FITS images through cfitsio: the primary image, or the first image
// extension where the primary array is empty; BITPIX 8, 16, 32, 64, -32 or
// -64; 2-D or 3-D; gzip-compressed files too. The samples are kept as they
// are stored, at their own type: BZERO and BSCALE, the FITS standard's
// physical value BZERO + BSCALE x stored, keep the order of the stored
// values when BSCALE is positive (unsigned 16-bit samples are stored with
// BZERO 32768 as signed ones less 32768, in the same order) and reverse it
// when it is negative; the filter works in the physical values' order and
// the output is written back as stored values with the same BZERO and
// BSCALE, so that its physical values are the filtered ones exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/image.h"

// What the writer needs of an input file.
struct FitsInfo {
    std::string path;       // the input file, read again for its header cards and other HDUs
    std::string bytes;      // the input's bytes (decompressed) when it was read from a stream
    int hdu = 1;            // the image's HDU, 1 for the primary one
    int bitpix = 8;
    int naxis = 2;
    uint64_t planes = 1;    // NAXIS3, 1 for a 2-D image
    bool reversed = false;  // BSCALE is negative: the physical order is the stored one reversed
    bool gzip = false;      // the input was gzip-compressed
};

// Reads the image of the FITS file at path into *image, which it replaces:
// NAXIS1 x NAXIS2 x NAXIS3 (1 for a 2-D image), the stored samples in
// samples_any with their kind (uint8, int16, int32, int64, float32 or
// float64). Refused, after a message in the format voice naming the file and
// the reason, with no samples in *image: no FITS file, no image, BITPIX or
// axes other than those above (a fourth axis longer than 1, a colour cube:
// NAXIS3 = 3 with a CTYPE3 of RGB), an integer image with undefined
// (BLANK) samples, more than 2^31 - 1 pixels, a truncated or corrupt file.
bool ReadFits(const char* path, FitsInfo* info, Image* image);
// The same from bytes in memory (standard input), gzip-compressed or not.
bool ReadFitsBytes(const uint8_t* data, size_t count, const char* name, FitsInfo* info, Image* image);

// Writes image (samples_any of the input's kind) as a FITS file at path
// ("-": standard output) through OpenOutput: every HDU of the input in its
// order, each as it was, except the image's data, which is image's samples;
// gzip-compressed when path ends with ".gz". False after a message.
bool WriteFits(const char* path, const FitsInfo& info, const Image& image);

// True when the first count bytes of an input begin a FITS file ("SIMPLE  =").
bool IsFitsPrefix(const uint8_t* prefix, size_t count);
