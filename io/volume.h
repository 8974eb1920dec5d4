// The samples of an AVS field in memory.
#pragma once

#include <cstdint>

struct Volume {
    int64_t xdim;
    int64_t ydim;
    int64_t zdim;
    int64_t nvoxels;
    int32_t datatype;
    void* data;  // nvoxels bytes for code 1, nvoxels 16-bit items otherwise
};

// Fills the record and allocates zero-filled samples. Returns 1, or 0 when
// the samples cannot be allocated (data is then null).
int InitVolume(Volume* volume, int32_t x, int32_t y, int32_t z, int32_t code);

// Releases the samples only; null is accepted.
void DestroyVolume(Volume* volume);
