/*
 * Copies samples between a file and one contiguous buffer, a z-slice per fread or fwrite. The
 * byte, short and item functions differ only in the item size they hand to read_slices or
 * write_slices. The bytes move as they are, with no change of byte order.
 */
#include "io/avs_slices.h"

namespace {

bool read_slices(FILE* file, void* buffer, size_t item, int32_t xdim, int32_t ydim, int32_t zdim)
{
    // Both factors are widened first, so 50000 x 50000 does not overflow 32-bit arithmetic.
    const size_t slice = static_cast<size_t>(xdim) * static_cast<size_t>(ydim);
    unsigned char* at = static_cast<unsigned char*>(buffer);
    for (int32_t z = 0; z < zdim; ++z) {
        // A short count, at the end of the file or on an error, stops the loop; slices read before
        // it stay in the buffer.
        if (std::fread(at, item, slice, file) != slice) return false;
        at += slice * item;
    }
    return true;
}

bool write_slices(FILE* file, const void* buffer, size_t item, int32_t xdim, int32_t ydim, int32_t zdim)
{
    const size_t slice = static_cast<size_t>(xdim) * static_cast<size_t>(ydim);
    const unsigned char* at = static_cast<const unsigned char*>(buffer);
    for (int32_t z = 0; z < zdim; ++z) {
        if (std::fwrite(at, item, slice, file) != slice) return false;
        at += slice * item;
    }
    return true;
}

}  // namespace

bool readByteData(FILE* file, void* buffer, int32_t xdim, int32_t ydim, int32_t zdim)
{
    return read_slices(file, buffer, 1, xdim, ydim, zdim);
}

bool readShortData(FILE* file, void* buffer, int32_t xdim, int32_t ydim, int32_t zdim)
{
    return read_slices(file, buffer, 2, xdim, ydim, zdim);
}

bool writeByteData(FILE* file, const void* buffer, int32_t xdim, int32_t ydim, int32_t zdim)
{
    return write_slices(file, buffer, 1, xdim, ydim, zdim);
}

bool writeShortData(FILE* file, const void* buffer, int32_t xdim, int32_t ydim, int32_t zdim)
{
    return write_slices(file, buffer, 2, xdim, ydim, zdim);
}

bool readItemData(FILE* file, void* buffer, size_t item, int32_t xdim, int32_t ydim, int32_t zdim)
{
    return read_slices(file, buffer, item, xdim, ydim, zdim);
}

bool writeItemData(FILE* file, const void* buffer, size_t item, int32_t xdim, int32_t ydim, int32_t zdim)
{
    return write_slices(file, buffer, item, xdim, ydim, zdim);
}
