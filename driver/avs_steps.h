// The AVS read and write steps of a run: the field's samples to and from the
// grey levels of the image state.
#pragma once

#include "io/avs_io.h"
#include "io/volume.h"

// Reads the field into header and volume and fills width, height, depth,
// size2D, size and the levels: gval with the samples' low 8 bits, or, for
// 16-bit samples with full_range, gval16 with the signed samples offset by
// 32768 (nlevels is then 65536; the volume's sample buffer becomes gval16
// and comes back for the output). False after a message (the volume then
// holds no samples).
bool AvsReadStep(const char* path, AvsHeader* header, Volume* volume, bool full_range);

// Copies out (or out16, offset back to signed samples) into the volume's
// samples, writes the field and releases the samples. False after a message.
bool AvsWriteStep(const char* path, AvsHeader* header, Volume* volume);
