// The output's format as its path names it: an output path that ends in
// .pgm, .pnm, .pbm, .pam, .png, .tif, .tiff or .fld (in either case) is
// written in that format, converted, where the filtered image fits it;
// any other path, "-" and a format that cannot hold the image leave the
// output in the input's format. Samples of 32 and 64 bits go only to a
// TIFF image or an AVS field of their type; a FITS image and a NIfTI
// volume stay in their own format.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "driver/image_files.h"
#include "io/avs_io.h"

// What the samples of an input mean, for writing them in another format.
struct InputMeaning {
    ImageFormat format = ImageFormat::kPgm;  // the input's format
    NetpbmKind netpbm = NetpbmKind::kPgm;    // for kPgm: PGM, PBM or PAM
    uint64_t width = 0, height = 0, planes = 1;  // the image's own shape (a 2-D image has 1 plane)
    int32_t top = 255;                       // the largest level of the input's type
    bool is_signed = false;                  // signed 16-bit samples, held plus 32768
    bool min_is_white = false;               // level 0 is white (TIFF MinIsWhite of 8 or 16 bits)
    bool bilevel = false;                    // a bitmap: PBM, a BLACKANDWHITE PAM image, a 1-bit TIFF image
    uint16_t tiff_bits = 8;                  // the bit depth of TIFF input
    SampleKind kind = SampleKind::kNone;     // samples filtered at their own value (samples_any), else kNone
};

// The meaning of an image file as ReadImageFile read it into levels, and of
// an AVS field of the given sample type (full_range: 16-bit samples at
// their signed value) of dimensions dim1 x dim2 x dim3.
InputMeaning MeaningOf(const ImageFile& file, const Image& levels);
InputMeaning MeaningOfField(int32_t datatype, bool full_range, uint64_t dim1, uint64_t dim2, uint64_t dim3);

// How the output is written.
struct OutputPlan {
    bool convert = false;        // false: in the input's format, as the input's writer writes it
    bool avs = false;            // the target is an AVS field (header, datatype)
    ImageFile file;              // otherwise the target's format and what its writer needs
    AvsHeader header = {};
    int32_t avs_datatype = AVS_BYTE;
    int32_t to_top = 255;        // the largest sample of the target
    bool wide = false;           // the target's samples are 16-bit
};

// The plan for writing an image of input's meaning at path. Where path
// names a format that cannot hold the image, a note on standard error says
// why and the plan keeps the input's format.
OutputPlan PlanOutput(const char* path, const InputMeaning& input);

// Writes output (the filtered levels, in the input's order, or the filtered
// values in samples_any) as plan says, with a plan that converts: levels
// are mapped to the target's (white kept white, levels widened to the
// target's range where it is larger), values are written as they are, with
// the target's writer. False after the writer's message.
bool WritePlannedOutput(const char* path, const InputMeaning& input, const OutputPlan& plan, const Image& output);

// --compression-level: level (0 to 9; -1: none given) becomes the zlib
// level of the PNG and Deflate-TIFF writers of the input's file and of the
// plan's target. Where the output at path is written otherwise (another
// format, a TIFF image of another compression), a note on standard error
// says that the level does not apply.
void SetCompressionLevel(int32_t level, const char* path, ImageFormat input, ImageFile* file, OutputPlan* plan);
