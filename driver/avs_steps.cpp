#include "driver/avs_steps.h"

#include <cstdint>
#include <cstdio>

#include "common/alloc.h"
#include "common/report.h"

namespace {

// A signed 16-bit sample and its level: the order of the samples, lowest
// (-32768) at level 0.
constexpr uint16_t kSignBit = 0x8000u;

}  // namespace

bool AvsReadStep(const char* path, AvsHeader* header, Volume* volume, bool full_range, Image* image)
{
    *image = Image{};
    if (!readAVS(path, header, volume)) return false;
    image->width = static_cast<uint64_t>(header->dim1);
    image->height = static_cast<uint64_t>(header->dim2);
    image->depth = static_cast<uint64_t>(header->dim3);
    const uint64_t size = ImageSize(*image);
    if (full_range && volume->datatype != AVS_BYTE) {
        // The samples become the levels in place: the volume hands its
        // buffer over to samples16 and takes it back for the output.
        uint16_t* const levels = static_cast<uint16_t*>(volume->data);
        volume->data = nullptr;
        for (uint64_t i = 0; i < size; ++i) levels[i] ^= kSignBit;
        image->samples16 = levels;
        image->levels = 65536;
        return true;
    }
    // One byte at least, so that a null result always means no memory.
    uint8_t* const levels = static_cast<uint8_t*>(xmalloc(size > 0 ? size : 1));
    if (levels == nullptr) {
        DestroyVolume(volume);
        return Fail(Voice::kImage, "Out of memory!");
    }
    if (volume->datatype == AVS_BYTE) {
        const uint8_t* samples = static_cast<const uint8_t*>(volume->data);
        for (uint64_t i = 0; i < size; ++i) levels[i] = samples[i];
    } else {
        const uint16_t* samples = static_cast<const uint16_t*>(volume->data);
        bool beyond = false;
        for (uint64_t i = 0; i < size; ++i) {
            levels[i] = static_cast<uint8_t>(samples[i] & 0xFFu);
            beyond = beyond || samples[i] > 0xFFu;
        }
        if (beyond)
            Report(Voice::kDriver,
                   "Note: '%s' holds short samples outside 0 to 255: they are filtered as their low 8 bits; "
                   "--full-range filters them at their value",
                   path);
    }
    image->samples = levels;
    return true;
}

bool AvsWriteStep(const char* path, AvsHeader* header, Volume* volume, Image* input, const Image& output)
{
    const uint64_t size = ImageSize(output);
    if (output.samples16 != nullptr) {
        // The input levels are no longer needed: their buffer holds the
        // output samples.
        if (volume->data == nullptr) {
            volume->data = input->samples16;
            input->samples16 = nullptr;
        }
        uint16_t* samples = static_cast<uint16_t*>(volume->data);
        for (uint64_t i = 0; i < size; ++i) samples[i] = output.samples16[i] ^ kSignBit;
    } else if (volume->datatype == AVS_BYTE) {
        uint8_t* samples = static_cast<uint8_t*>(volume->data);
        for (uint64_t i = 0; i < size; ++i) samples[i] = output.samples[i];
    } else {
        uint16_t* samples = static_cast<uint16_t*>(volume->data);
        for (uint64_t i = 0; i < size; ++i) samples[i] = output.samples[i];
    }
    const bool ok = writeAVS(path, header, volume);
    DestroyVolume(volume);
    return ok;
}
