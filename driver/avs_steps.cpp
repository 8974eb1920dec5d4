#include "driver/avs_steps.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/alloc.h"
#include "common/report.h"


bool AvsReadStep(const char* path, AvsHeader* header, Volume* volume, bool full_range, Image* image,
                 const SizeCheck& check)
{
    *image = Image{};
    if (!readAVS(path, header, volume, check)) return false;
    image->width = static_cast<uint64_t>(header->dim1);
    image->height = static_cast<uint64_t>(header->dim2);
    image->depth = static_cast<uint64_t>(header->dim3);
    const uint64_t size = ImageSize(*image);
    if (IsValueCode(volume->datatype)) {
        // Integers, floats and doubles are filtered at their own type and
        // value: the volume hands its buffer over, as for full range.
        image->kind = volume->datatype == AVS_INTEGER ? SampleKind::kInt32
                      : volume->datatype == AVS_FLOAT ? SampleKind::kFloat32
                                                      : SampleKind::kFloat64;
        image->samples_any = volume->data;
        volume->data = nullptr;
        return true;
    }
    if (full_range && volume->datatype != AVS_BYTE) {
        // The samples become the levels in place: the volume hands its
        // buffer over to samples16 and takes it back for the output.
        uint16_t* const levels = static_cast<uint16_t*>(volume->data);
        volume->data = nullptr;
        FlipSigns(levels, size);
        image->samples16 = levels;
        image->levels = 65536;
        return true;
    }
    // Byte levels in the volume's buffer too, which the volume hands over to
    // samples and takes back for the output: bytes as they are, or the low 8
    // bits of each 16-bit sample packed at the buffer's start (sample i is
    // read from bytes 2i and 2i + 1 before byte i, at or below them, is
    // written), the pages of its second half given back until the output is
    // written there.
    uint8_t* const levels = static_cast<uint8_t*>(volume->data);
    volume->data = nullptr;
    if (volume->datatype != AVS_BYTE) {
        bool beyond = false;
        for (uint64_t i = 0; i < size; ++i) {
            uint16_t sample;
            std::memcpy(&sample, levels + 2 * i, sizeof sample);
            levels[i] = static_cast<uint8_t>(sample & 0xFFu);
            beyond = beyond || sample > 0xFFu;
        }
        ReleasePages(levels + size, size);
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
    if (output.samples_any != nullptr) {
        if (volume->data == nullptr) {
            volume->data = input->samples_any;
            input->samples_any = nullptr;
        }
        if (volume->data != output.samples_any)
            std::memcpy(volume->data, output.samples_any, size * SampleKindBytes(output.kind));
        const bool ok = writeAVS(path, header, volume);
        DestroyVolume(volume);
        return ok;
    }
    // The input levels are no longer needed: their buffer, the volume's own,
    // holds the output samples.
    if (volume->data == nullptr) {
        if (input->samples16 != nullptr) {
            volume->data = input->samples16;
            input->samples16 = nullptr;
        } else {
            volume->data = input->samples;
            input->samples = nullptr;
        }
    }
    if (output.samples16 != nullptr) {
        uint16_t* samples = static_cast<uint16_t*>(volume->data);
        for (uint64_t i = 0; i < size; ++i) samples[i] = output.samples16[i] ^ kSignFlip;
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
