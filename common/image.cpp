/*
 * Frees an image's sample buffers and converts 16-bit samples to levels and back with one
 * self-inverse bit flip.
 */
#include "common/image.h"

#include <cstdlib>

void FlipSigns(uint16_t* values, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) values[i] ^= kSignFlip;
}

void ReleaseImage(Image* image)
{
    std::free(image->samples);
    std::free(image->samples16);
    std::free(image->samples_any);
    image->samples_any = nullptr;
    image->samples = nullptr;
    image->samples16 = nullptr;
}
