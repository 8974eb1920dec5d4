// NIfTI-1 and NIfTI-2 volumes ('.nii', '.nii.gz') through the NIfTI
// library: 2-D and 3-D volumes of every integer and floating-point
// datatype, and 4-D series of them (each volume filtered on its own). The
// stored values are filtered: scl_slope and scl_inter, like every other
// field of the header, are kept as they are, and the output's header and
// extensions are the input's byte for byte.
#pragma once

#include <cstdint>
#include <string>

#include "common/image.h"

// What the writer needs of an input file.
struct NiftiInfo {
    std::string header;    // the input's bytes before its voxels (header, extender, extensions)
    int datatype = 0;      // the NIfTI datatype code
    bool swapped = false;  // the voxels are stored in the other byte order than the host's
    uint64_t nx = 0, ny = 0, nz = 1;
    uint64_t volumes = 1;  // the fourth dimension: volumes of nx x ny x nz
};

// Reads the volume or series at path into *image, which it replaces: nx x
// ny x (nz x volumes), the voxels in samples_any in the host's byte order
// with their kind. Refused, after a message in the format voice naming the
// file and the reason, with no samples in *image: no single-file NIfTI-1 or
// NIfTI-2 header, complex, RGB, 128-bit float or bit datatypes, more than
// four dimensions longer than 1, 2^31 voxels or more, a truncated or
// corrupt file.
bool ReadNifti(const char* path, NiftiInfo* info, Image* image);

// Writes the header bytes of info and then the voxels of image (samples_any
// of the input's kind, every volume) in the input's byte order, as a file
// at path ("-": standard output) through OpenOutput, gzip-compressed when
// path ends with ".gz". False after a message.
bool WriteNifti(const char* path, const NiftiInfo& info, const Image& image);
