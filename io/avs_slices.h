// Moving AVS samples between a file and memory, one z-slice at a time.
#pragma once

#include <cstdint>
#include <cstdio>

// Each returns true when all zdim slices of xdim x ydim items were
// transferred, and false as soon as one slice is not transferred whole; the
// caller reports it.
bool readByteData(FILE* file, void* buffer, int32_t xdim, int32_t ydim, int32_t zdim);
bool readShortData(FILE* file, void* buffer, int32_t xdim, int32_t ydim, int32_t zdim);
bool writeByteData(FILE* file, const void* buffer, int32_t xdim, int32_t ydim, int32_t zdim);
bool writeShortData(FILE* file, const void* buffer, int32_t xdim, int32_t ydim, int32_t zdim);
// The same for items of item bytes (4 for integers and floats, 8 for
// doubles).
bool readItemData(FILE* file, void* buffer, size_t item, int32_t xdim, int32_t ydim, int32_t zdim);
bool writeItemData(FILE* file, const void* buffer, size_t item, int32_t xdim, int32_t ydim, int32_t zdim);
