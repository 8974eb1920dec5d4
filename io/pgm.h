// PGM images of any maxval (1 to 65535): "P2" and "P5" in, "P5" out.
#pragma once

#include <cstdint>
#include <cstdio>

// Every function returns true on success, or false after a message in the
// image voice (common/report.h: standard error, no line feed).

// What a read found in the header besides the image's shape.
struct PgmInfo {
    uint32_t maxval = 0;
};

// Read an image into width, height (1), depth (rows) and size, and its
// samples into gval (maxval up to 255) or gval16 (maxval 256 to 65535); sets
// nlevels to maxval + 1. The samples are then the caller's
// (ReleaseImageArrays frees them). On failure gval and gval16 stay null.
//
// A maxval of 255 is read as it always was: "P2" samples are taken modulo
// 256. At any other maxval a "P2" sample is an unsigned number, and a sample
// of either variant above the maxval is refused with its position. A "P5"
// raster holds one byte a sample up to maxval 255, two bytes (most
// significant first) above.
bool ImagePGMRead(const char* path);
// ImagePGMRead, and the header's maxval in *info (info may be null).
bool ImagePGMReadInfo(const char* path, PgmInfo* info);
// The same on a file already open for reading, such as standard input: the
// image starts at the file's current position, and name stands for the file
// in the messages. The file is left open. A file whose length is unknown (a
// pipe) is read in growing steps, never beyond the size its header gives.
bool ImagePGMReadFile(FILE* file, const char* name, PgmInfo* info);
// The variant readers, for a file that begins with exactly "P2" or "P5".
bool ImagePGMAsciiRead(const char* path);
bool ImagePGMBinRead(const char* path);

// Writes out (or out16, whichever is set) as a "P5" image of width x depth
// with the given maxval: one byte a sample up to 255, two bytes (most
// significant first) above. Refused before anything is written when the
// maxval is not 1 to 65535, when neither output array is set or when an
// output level is above the maxval. The file is written through OpenOutput
// (io/output_file.h): a regular file is replaced whole or, on failure, left
// as it was; "-" is standard output. True when written completely.
bool ImagePGMWrite(const char* path, uint32_t maxval);
// The same on a file already open for writing, such as standard output; the
// file is flushed and left open, and name stands for it in the messages.
bool ImagePGMWriteFile(FILE* file, const char* name, uint32_t maxval);
// ImagePGMWrite at the maxval of the run's levels, nlevels - 1: 255 unless a
// reader or the driver has set nlevels, and the input's maxval after
// ImagePGMRead.
bool ImagePGMBinWrite(const char* path);

// Header numbers above this read as it: far above any size or maxval
// admitted, so that the checks refuse them without overflowing.
constexpr uint64_t kPgmHeaderNumberCap = uint64_t{1} << 42;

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
