// PGM images of any maxval (1 to 65535): "P2" and "P5" in, "P5" out.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/image.h"

// Every reader and writer returns true on success, or false after a message
// in the image voice (common/report.h: standard error, no line feed).

// The netpbm formats the tool reads: PGM ("P2", "P5"), PBM ("P1", "P4")
// and grey PAM ("P7"; io/pbm_pam.h).
enum class NetpbmKind : uint8_t { kPgm, kPbm, kPam };

// What a read found in the header besides the image's shape.
struct PgmInfo {
    uint32_t maxval = 0;                  // 1 for a PBM image
    NetpbmKind kind = NetpbmKind::kPgm;   // the format read
    bool black_and_white = false;         // a PAM image of tuple type BLACKANDWHITE
};

// Reads an image into *image, which it replaces: width, height 1 and depth
// the row count (a PGM image is held as a stack of one-row planes), its
// samples in samples (maxval up to 255) or samples16 (maxval 256 to 65535),
// and levels = maxval + 1. The samples are then the caller's (ReleaseImage
// frees them). On failure *image holds no samples.
//
// At maxval 255 a "P2" sample is taken modulo 256. At any other maxval a
// "P2" sample is an unsigned number, and a sample of either variant above
// the maxval is refused with its position. A "P5" raster holds one byte a
// sample up to maxval 255, two bytes (most significant first) above.
bool ImagePGMRead(const char* path, Image* image);
// ImagePGMRead, and the header's maxval in *info (info may be null). check
// is asked of the image's extent before its samples are allocated (after a
// raw raster of a file of known length is found whole).
bool ImagePGMReadInfo(const char* path, PgmInfo* info, Image* image, const SizeCheck& check = SizeCheck{});
// The same on a file already open for reading, such as standard input: the
// image starts at the file's current position, and name stands for the file
// in the messages. The file is left open. A file whose length is unknown (a
// pipe) is read in growing steps, never beyond the size its header gives.
bool ImagePGMReadFile(FILE* file, const char* name, PgmInfo* info, Image* image,
                      const SizeCheck& check = SizeCheck{});
// ImagePGMReadInfo and ImagePGMReadFile for any netpbm image the tool
// reads: a PGM image, or by its magic a PBM ("P1", "P4") or PAM ("P7")
// image (io/pbm_pam.h), with info->kind set to the format read. The
// messages of PBM and PAM images are in the format voice.
bool ReadNetpbm(const char* path, PgmInfo* info, Image* image, const SizeCheck& check = SizeCheck{});
bool ReadNetpbmFile(FILE* file, const char* name, PgmInfo* info, Image* image, const SizeCheck& check = SizeCheck{});
// The variant readers, for a file that begins with exactly "P2" or "P5".
bool ImagePGMAsciiRead(const char* path, Image* image);
bool ImagePGMBinRead(const char* path, Image* image);

// Writes the samples of image (samples16 when set, else samples) as a "P5"
// image of width x depth with the given maxval: one byte a sample up to 255,
// two bytes (most significant first) above. Refused before anything is
// written when the maxval is not 1 to 65535, when the image holds no samples
// or when a sample is above the maxval. The file is written through
// OpenOutput (io/output_file.h): a regular file is replaced whole or, on
// failure, left as it was; "-" is standard output. True when written
// completely.
bool ImagePGMWrite(const char* path, uint32_t maxval, const Image& image);
// The same on a file already open for writing, such as standard output; the
// file is flushed and left open, and name stands for it in the messages.
bool ImagePGMWriteFile(FILE* file, const char* name, uint32_t maxval, const Image& image);
// ImagePGMWrite at the maxval of the image's levels, image.levels - 1: the
// input's maxval for an image as ImagePGMRead gives it.
bool ImagePGMBinWrite(const char* path, const Image& image);

// Header numbers above this read as it: far above any size or maxval
// admitted, so that the checks refuse them without overflowing.
constexpr uint64_t kPgmHeaderNumberCap = uint64_t{1} << 48;

// The fields of a PGM header after its magic.
struct PgmHeaderFields {
    uint64_t width = 0, rows = 0;  // at most kPgmHeaderNumberCap
    uint32_t maxval = 0;           // 1 to 65535
    int64_t raster_offset = -1;    // the first raster byte's file position; -1 when unknown (a pipe)
};

// What is wrong with a header, in the order it is read.
enum class PgmHeaderFault { kNone, kWidth, kRows, kMaxval, kMaxvalRange, kNoWhitespace };

// Reads width, rows and maxval (whitespace and '#' comments between them)
// and the one whitespace byte after the maxval from a file that stands just
// after the magic, printing nothing. On kNone the file stands at the first
// raster byte; the size checks are the caller's.
PgmHeaderFault ScanPgmHeader(FILE* file, PgmHeaderFields* fields);

// The pieces of a netpbm header that the PBM and PAM readers share with the
// PGM reader. SkipPnmGap skips whitespace and '#' comments (each up to and
// including its line feed); ReadPnmNumber reads an unsigned decimal number,
// saturated to kPgmHeaderNumberCap, and is false when no digit comes first.
void SkipPnmGap(FILE* file);
bool ReadPnmNumber(FILE* file, uint64_t* value);

// Reads wanted raster bytes into a new array (xmalloc; the caller frees
// it): in one block when the file's length is known and it holds them, in
// growing steps otherwise (a pipe), so that a header cannot make the reader
// allocate more than the input holds and a little more. Null, printing
// nothing, when the file holds fewer bytes (*got: how many it holds, or
// how many were read) or when memory runs out (*got = wanted).
void* ReadRasterBytes(FILE* file, uint64_t wanted, uint64_t* got);
