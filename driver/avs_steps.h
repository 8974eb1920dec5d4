// The AVS read and write steps of a run: the field's samples to and from
// the levels of an image value.
#pragma once

#include "common/image.h"
#include "io/avs_io.h"
#include "io/volume.h"

// Reads the field into header and volume, and its levels into *image, which
// it replaces: the shape dim1 x dim2 x dim3 and either samples, the
// samples' low 8 bits, or, for 16-bit samples with full_range, samples16,
// the signed samples offset by 32768, with levels 65536 (the volume's
// sample buffer then becomes samples16, and the volume holds no samples
// until AvsWriteStep takes the buffer back); integer, float and double
// samples become samples_any in the same way, of kind kInt32, kFloat32 or
// kFloat64, whatever full_range. The image's samples are the
// caller's (ReleaseImage frees them). False after a message (the volume and
// the image then hold no samples). The reader asks check of the field's
// extent before it allocates the samples.
bool AvsReadStep(const char* path, AvsHeader* header, Volume* volume, bool full_range, Image* image,
                 const SizeCheck& check = SizeCheck{});

// Copies the samples of output (samples_any as they are, samples16 offset
// back to signed samples, or samples) into the volume's samples, writes the
// field and releases the volume's samples. A volume that holds no samples
// (after a full-range or value read) takes input's samples16 (samples_any)
// buffer for them, and that pointer of input is then null; input may be null when the volume holds its samples. False
// after a message.
bool AvsWriteStep(const char* path, AvsHeader* header, Volume* volume, Image* input, const Image& output);
