// The input's format as its path tells it.
#pragma once

#include "io/input_kind.h"

// The content comes first: a regular file at path whose first bytes are the
// PNG signature or a TIFF or BigTIFF header gives ImageFormat::kPng or
// ImageFormat::kTiff, whatever its name ('cells.fluo.tif'). Any other input
// gives ImageFormat::kAvs when the first '.' of the file's own name (the
// path's last component) is followed by "fl", as in 'brain.fld' or
// 'data.v2/brain.fl', and ImageFormat::kPgm otherwise, also for a name
// without a '.'. The folders in front of the name do not count. Which
// format an input that is not a field holds is told by its first bytes
// (driver/image_files.h).
//
// Before that rule, the end of the name tells FITS and NIfTI files:
// ImageFormat::kFits for '.fits', '.fit', '.fts' and '.fits.gz',
// ImageFormat::kNifti for '.nii' and '.nii.gz'.
ImageFormat InputTypeOfPath(const char* path);
