#include "io/volume.h"

#include <cstdlib>

#include "common/alloc.h"

bool InitVolume(Volume* volume, int32_t x, int32_t y, int32_t z, int32_t code)
{
    volume->xdim = x;
    volume->ydim = y;
    volume->zdim = z;
    // The caller keeps the product within MAX_PIXELS (common/image.h), so the
    // 64-bit product is exact.
    volume->nvoxels = static_cast<int64_t>(x) * y * z;
    volume->datatype = code;
    const size_t item = SampleBytes(code);
    // One item at least, so that a null result always means no memory.
    const size_t count = volume->nvoxels > 0 ? static_cast<size_t>(volume->nvoxels) : 1;
    volume->data = xcalloc(count, item);
    return volume->data != nullptr;
}

void DestroyVolume(Volume* volume)
{
    if (volume == nullptr) return;
    std::free(volume->data);
    volume->data = nullptr;
}
