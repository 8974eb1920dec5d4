// Moving AVS samples between a file and memory, one z-slice at a time.
#pragma once

#include <cstdint>
#include <cstdio>

// Each returns 1 when all zdim slices of xdim x ydim items were transferred,
// and 0 as soon as one slice is not transferred whole.
int readByteData(FILE* file, void* buffer, int32_t xdim, int32_t ydim, int32_t zdim);
int readShortData(FILE* file, void* buffer, int32_t xdim, int32_t ydim, int32_t zdim);
int writeByteData(FILE* file, const void* buffer, int32_t xdim, int32_t ydim, int32_t zdim);
int writeShortData(FILE* file, const void* buffer, int32_t xdim, int32_t ydim, int32_t zdim);
