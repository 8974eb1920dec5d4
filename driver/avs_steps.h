// The AVS read and write steps of a run: the field's samples to and from the
// 8-bit grey values.
#pragma once

#include "io/avs_io.h"
#include "io/volume.h"

// Reads the field into header and volume and fills width, height, depth,
// size2D, size and gval. False after a message (the volume then holds no
// samples).
bool AvsReadStep(const char* path, AvsHeader* header, Volume* volume);

// Copies out into the volume's samples, writes the field and releases the
// samples. False after a message.
bool AvsWriteStep(const char* path, AvsHeader* header, Volume* volume);
