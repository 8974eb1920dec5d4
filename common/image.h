// An image in memory as the readers give it and the writers take it: its
// shape and its samples, one or two bytes each, x fastest, then y, then z.
#pragma once

#include <cstdint>

// The largest pixel count of an image, and the largest sample count of an AVS
// field (and of one of its slices); the readers refuse larger inputs.
constexpr uint64_t MAX_PIXELS = (uint64_t{1} << 31) - 1;

// At most one of samples and samples16 is set. Signed 16-bit samples are
// held plus 32768, so that 0 is the lowest value of their order. levels is
// the number of levels the samples may take: 256 for bytes, the maxval + 1 of
// a PGM image, 65536 for other 16-bit samples. A reader's samples are the
// caller's, allocated with malloc (ReleaseImage frees them); a writer only
// reads them.
struct Image {
    uint64_t width = 0, height = 0, depth = 0;
    uint8_t* samples = nullptr;
    uint16_t* samples16 = nullptr;
    int32_t levels = 256;
};

inline uint64_t ImageSize(const Image& image) { return image.width * image.height * image.depth; }

// A signed 16-bit sample's level is its bits with the sign bit flipped, so
// that -32768 is level 0 and 32767 level 65535; the same flip turns a level
// back into its sample's bits.
constexpr uint16_t kSignFlip = 0x8000u;

// Flips the sign bit of count values in place: samples to levels or back.
void FlipSigns(uint16_t* values, uint64_t count);

// Frees the samples and sets them to null; the shape stays.
void ReleaseImage(Image* image);
