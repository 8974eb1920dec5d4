// Contents of input files for the tests: PGM images of any maxval (built and
// parsed), AVS field files, and PNG and TIFF files made by the tool's own
// writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/avs_io.h"
#include "tests/harness.h"

// A grey netpbm image: w x h samples, row by row.
struct GreyImage {
    uint32_t w = 0, h = 0;
    uint32_t maxval = 255;
    std::vector<uint16_t> px;
};

// Samples in [0, maxval], reproducible from seed, in runs of 1 to max_run
// equal values so that compressors have work to do.
GreyImage RandomGrey(uint32_t w, uint32_t h, uint32_t maxval, uint32_t seed, uint32_t max_run = 6);

// The image as a raw "P5" file (two bytes a sample, most significant
// first, when maxval is above 255).
std::string P5Bytes(const GreyImage& img);

// Parses the raw "P5" and plain "P2" images in bytes, one after another (as
// ImageMagick writes the pages of a stack). False when bytes hold anything
// else.
bool ParsePgm(const std::string& bytes, std::vector<GreyImage>* images);

// All pages as one volume (one page: a 2-D image held as rows of planes, as
// the tool holds it).
TestImage16 PagesAsVolume(const std::vector<GreyImage>& images);

// A "P5" or a "P2" file of the image at maxval 255 (h must be 1: rows are
// planes).
std::string PgmBytes(const TestImage& img);
// A "P5" file of the levels of img at maxval (h must be 1).
std::string PgmBytes(const TestImage16& img, uint32_t maxval);
std::string P2Bytes(const TestImage& img);

// A grey PNG file of bits 8 or 16 (levels below 2^bits), w columns and d
// rows (h must be 1: rows are planes), written by the tool's PNG writer.
std::string PngBytes(const TestImage16& img, int bits);
// A TIFF file of bits 8 or 16 with d pages of w x h, in libtiff's
// compression code (1 none, 8 Deflate), written by the tool's TIFF writer.
std::string TiffBytes(const TestImage16& img, int bits, uint16_t compression);
// A TIFF file of samples of kind (32-bit integers, 32- or 64-bit floating
// point), in the host's order, with d pages of w x h, in the byte order and
// compression asked for, written by the tool's TIFF writer.
std::string ValueTiffBytes(const void* samples, SampleKind kind, uint64_t w, uint64_t h, uint64_t d,
                           bool big_endian = false, uint16_t compression = 1);
template <typename V>
std::string ValueTiffBytes(const ValueImage<V>& img, bool big_endian = false, uint16_t compression = 1)
{
    return ValueTiffBytes(img.px.data(), KindOf<V>(), img.w, img.h, img.d, big_endian, compression);
}

// An AVS field file: the first line, the given header lines, the two form
// feeds and then the samples.
std::string AvsFile(const std::vector<std::string>& lines, const std::string& samples);

// The standard header lines of a field of the given dimensions and type name.
std::vector<std::string> AvsLines(int ndim, int d1, int d2, int d3, const std::string& type);

// lines with one more line at the end.
std::vector<std::string> With(std::vector<std::string> lines, const std::string& extra);

// What avs_write_header does with h: its result, its standard output and
// the bytes it writes.
struct AvsHeaderWrite {
    bool result = false;
    std::string out;
    std::string bytes;
};
AvsHeaderWrite WriteAvsHeader(const AvsHeader& h);
