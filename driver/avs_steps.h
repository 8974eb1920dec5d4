// The AVS read and write steps of a run: the field's samples to and from
// the levels of an image value.
#pragma once

#include "common/image.h"
#include "io/avs_io.h"
#include "io/volume.h"

// Reads the field into header and volume, and its levels into *image, which
// it replaces: the shape dim1 x dim2 x dim3 and either samples, the bytes or
// the 16-bit samples' low 8 bits, or, for 16-bit samples with full_range,
// samples16, the signed samples offset by 32768, with levels 65536; integer,
// float and double samples become samples_any, of kind kInt32, kFloat32 or
// kFloat64, whatever full_range. The volume's sample buffer becomes samples,
// samples16 or samples_any (byte levels of 16-bit samples fill its first
// half), and the volume holds no samples until AvsWriteStep takes the buffer
// back. The image's samples are the caller's (ReleaseImage frees them).
// False after a message (the volume and
// the image then hold no samples). The reader asks check of the field's
// extent before it allocates the samples.
bool AvsReadStep(const char* path, AvsHeader* header, Volume* volume, bool full_range, Image* image,
                 const SizeCheck& check = SizeCheck{});

// Copies the samples of output (samples_any as they are, samples16 offset
// back to signed samples, or samples) into the volume's samples, writes the
// field and releases the volume's samples. A volume that holds no samples
// (after AvsReadStep) takes input's buffer for them (samples_any, samples16,
// or else samples), and that pointer of input is then null; input may be
// null when the volume holds its samples. False after a message.
bool AvsWriteStep(const char* path, AvsHeader* header, Volume* volume, Image* input, const Image& output);
