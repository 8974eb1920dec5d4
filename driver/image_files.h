// The read and write steps of a run for PGM, PBM, PAM, PNG and TIFF images:
// the format is told by the input's first bytes, and the output is written
// in the input's format. "-" is standard input or standard output.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "io/fits_io.h"
#include "io/input_kind.h"
#include "io/nifti_io.h"
#include "io/pgm.h"
#include "io/png_io.h"
#include "io/tiff_io.h"

// What a run keeps of its input image for writing the output.
struct ImageFile {
    ImageFormat type = ImageFormat::kPgm;  // kPgm (also PBM and PAM: pgm.kind), kPng, kTiff, kFits or kNifti
    PgmInfo pgm;
    PngInfo png;
    TiffInfo tiff;
    FitsInfo fits;
    NiftiInfo nifti;
};

// Reads the image at path ("-": standard input) into *image, which it
// replaces, and what the output repeats of it into *file. A regular file is
// told by the end of its name as FITS or NIfTI (driver/input_type.h), else
// by its first bytes, and read by its reader; a pipe or standard input
// is read in one pass, whole into memory first when its first byte may
// begin a PNG or TIFF file. A 2-D PNG or TIFF image is held as a PGM image
// is, width x 1 x rows: one plane per row. The samples are then the
// caller's (ReleaseImage frees them). False after the reader's message,
// with no samples in *image. The reader asks check of the image's extent
// before it allocates the samples.
bool ReadImageFile(const char* path, ImageFile* file, Image* image, const SizeCheck& check = SizeCheck{});

// Writes the samples of output (samples or samples16) at path ("-":
// standard output) in the input's format, as file describes it. False after
// the writer's message.
bool WriteImageFile(const char* path, const ImageFile& file, const Image& output);

// The largest value of the input's type: the maxval of a PGM image (1 for
// PBM), 2^bits - 1 for PNG and TIFF.
int32_t TopLevel(const ImageFile& file);

// True for an image of one plane of rows (every PGM and PNG image, a TIFF
// file of one page, a FITS image of one plane, a NIfTI volume of one
// slice); false for a TIFF stack of several pages and for volumes.
bool IsTwoD(const ImageFile& file);

// True when the input's samples are filtered in the reverse of their stored
// order: a FITS image with a negative BSCALE.
bool ValuesReversed(const ImageFile& file);

// The volumes of a NIfTI series (its fourth dimension), each filtered on
// its own: the image holds them one after another; 1 for every other input.
uint64_t SeriesVolumes(const ImageFile& file);

// The default output name for the input's format: out.pgm, out.png,
// out.tif, out.fits, out.nii or out.fld.
const char* DefaultOutputName(ImageFormat type);
// The same for an image file read by ReadImageFile: out.pbm and out.pam for
// PBM and PAM input.
const char* DefaultOutputName(const ImageFile& file);
