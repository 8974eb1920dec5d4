#include "driver/avs_steps.h"

#include <cstdint>
#include <cstdio>

#include "common/alloc.h"
#include "engine/image_state.h"

int AvsReadStep(const char* path, AvsHeader* header, Volume* volume)
{
    if (!readAVS(path, header, volume)) return 0;
    SetImageShape(static_cast<uint64_t>(header->dim1), static_cast<uint64_t>(header->dim2),
                  static_cast<uint64_t>(header->dim3));
    // One byte at least, so that a null result always means no memory.
    gval = static_cast<uint8_t*>(xmalloc(size > 0 ? size : 1));
    if (gval == nullptr) {
        std::fputs("Out of memory!", stderr);
        DestroyVolume(volume);
        return 0;
    }
    if (volume->datatype == AVS_BYTE) {
        const uint8_t* samples = static_cast<const uint8_t*>(volume->data);
        for (uint64_t i = 0; i < size; ++i) gval[i] = samples[i];
    } else {
        const uint16_t* samples = static_cast<const uint16_t*>(volume->data);
        for (uint64_t i = 0; i < size; ++i) gval[i] = static_cast<uint8_t>(samples[i] & 0xFFu);
    }
    return 1;
}

int AvsWriteStep(const char* path, AvsHeader* header, Volume* volume)
{
    if (volume->datatype == AVS_BYTE) {
        uint8_t* samples = static_cast<uint8_t*>(volume->data);
        for (uint64_t i = 0; i < size; ++i) samples[i] = out[i];
    } else {
        uint16_t* samples = static_cast<uint16_t*>(volume->data);
        for (uint64_t i = 0; i < size; ++i) samples[i] = out[i];
    }
    const int ok = writeAVS(path, header, volume);
    DestroyVolume(volume);
    return ok;
}
