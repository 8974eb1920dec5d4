#include "driver/avs_steps.h"

#include <cstdint>
#include <cstdio>

#include "common/alloc.h"
#include "common/report.h"
#include "engine/image_state.h"

namespace {

// A signed 16-bit sample and its level: the order of the samples, lowest
// (-32768) at level 0.
constexpr uint16_t kSignBit = 0x8000u;

}  // namespace

bool AvsReadStep(const char* path, AvsHeader* header, Volume* volume, bool full_range)
{
    if (!readAVS(path, header, volume)) return false;
    SetImageShape(static_cast<uint64_t>(header->dim1), static_cast<uint64_t>(header->dim2),
                  static_cast<uint64_t>(header->dim3));
    if (full_range && volume->datatype != AVS_BYTE) {
        // The samples become the levels in place: the volume hands its
        // buffer over to gval16 and takes it back for the output.
        gval16 = static_cast<uint16_t*>(volume->data);
        volume->data = nullptr;
        for (uint64_t i = 0; i < size; ++i) gval16[i] ^= kSignBit;
        nlevels = 65536;
        return true;
    }
    // One byte at least, so that a null result always means no memory.
    gval = static_cast<uint8_t*>(xmalloc(size > 0 ? size : 1));
    if (gval == nullptr) {
        DestroyVolume(volume);
        return Fail(Voice::kImage, "Out of memory!");
    }
    if (volume->datatype == AVS_BYTE) {
        const uint8_t* samples = static_cast<const uint8_t*>(volume->data);
        for (uint64_t i = 0; i < size; ++i) gval[i] = samples[i];
    } else {
        const uint16_t* samples = static_cast<const uint16_t*>(volume->data);
        for (uint64_t i = 0; i < size; ++i) gval[i] = static_cast<uint8_t>(samples[i] & 0xFFu);
    }
    return true;
}

bool AvsWriteStep(const char* path, AvsHeader* header, Volume* volume)
{
    if (out16 != nullptr) {
        // The input levels are no longer needed: their buffer holds the
        // output samples.
        if (volume->data == nullptr) {
            volume->data = gval16;
            gval16 = nullptr;
        }
        uint16_t* samples = static_cast<uint16_t*>(volume->data);
        for (uint64_t i = 0; i < size; ++i) samples[i] = out16[i] ^ kSignBit;
    } else if (volume->datatype == AVS_BYTE) {
        uint8_t* samples = static_cast<uint8_t*>(volume->data);
        for (uint64_t i = 0; i < size; ++i) samples[i] = out[i];
    } else {
        uint16_t* samples = static_cast<uint16_t*>(volume->data);
        for (uint64_t i = 0; i < size; ++i) samples[i] = out[i];
    }
    const bool ok = writeAVS(path, header, volume);
    DestroyVolume(volume);
    return ok;
}
