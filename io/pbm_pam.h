// netpbm's bitmaps (PBM: "P1", "P4") and grey PAM images ("P7" of tuple
// type GRAYSCALE or BLACKANDWHITE, one sample a pixel), read and written
// back in kind. The levels are those of netpbm's converters (pbmtopgm):
// white is the bright level. A PBM bit 1 is black, so it reads as level 0
// and a bit 0 as level 1; a PAM sample is its level (BLACKANDWHITE: 1 is
// white). The netpbm reader of io/pgm.h tells these files by their magic;
// every function here returns true, or false after a message in the format
// voice (common/report.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/image.h"
#include "io/pgm.h"

// Reads the header and raster of a PBM image from a file that stands just
// after its magic ("P1": plain, "P4": raw) into *image: width x 1 x rows
// (rows as planes, as a PGM image), byte samples 0 and 1, levels 2. On
// failure *image holds no samples. check is asked of the image's extent
// before its samples are allocated.
bool ReadPbmAfterMagic(FILE* file, const char* name, bool plain, const SizeCheck& check, Image* image);

// Reads the header and raster of a PAM image from a file that stands just
// after its magic "P7": info->maxval and info->black_and_white, and the
// samples as a PGM image of that maxval holds them. Other tuple types and
// depths are refused with the reason. check is asked of the image's extent
// before its samples are allocated.
bool ReadPamAfterMagic(FILE* file, const char* name, PgmInfo* info, const SizeCheck& check, Image* image);

// Writes the image's levels 0 and 1 (samples, or samples16) as a raw "P4"
// bitmap of width x depth: level 0 as a black bit. Refused before anything
// is written when a sample is above 1. Through OpenOutput (io/output_file.h)
// like the PGM writer; the File variant writes an open file, which it
// flushes and leaves open.
bool WritePbm(const char* path, const Image& image);
bool WritePbmFile(FILE* file, const char* name, const Image& image);

// Writes the samples as a "P7" image of width x depth, DEPTH 1, at
// info.maxval, of tuple type BLACKANDWHITE when info.black_and_white (maxval
// 1) and GRAYSCALE otherwise. Refused before anything is written when a
// sample is above the maxval.
bool WritePam(const char* path, const PgmInfo& info, const Image& image);
bool WritePamFile(FILE* file, const char* name, const PgmInfo& info, const Image& image);
