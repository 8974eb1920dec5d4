// An image in memory as the readers give it and the writers take it: its
// shape and its samples, one or two bytes each, x fastest, then y, then z.
#pragma once

#include <cstdint>

// The largest pixel count of an image, and the largest sample count of an AVS
// field, that the P5, P2, AVS and TIFF readers take (PNG: MAX_PNG_PIXELS);
// they refuse larger inputs from the header. Far beyond what any machine's
// memory holds (the tool needs 20 bytes a pixel at least), and small enough
// that sizes in bytes never overflow. Whether a run fits is the tool's
// question, asked through a SizeCheck.
constexpr uint64_t MAX_PIXELS = (uint64_t{1} << 40) - 1;

// The largest pixel count of a PNG image that the PNG reader takes.
constexpr uint64_t MAX_PNG_PIXELS = (uint64_t{1} << 31) - 1;

// What a reader knows of an image once its header is read, before it
// allocates anything for the samples: its shape as the file gives it (a 2-D
// image: width x height x 1), the bytes of one sample as read (1, or 2 for
// 16-bit samples) and the levels the samples may take, as Image::levels.
struct ImageExtent {
    uint64_t width = 0, height = 0, depth = 0;
    uint32_t sample_bytes = 1;
    int32_t levels = 256;
};

// A check that a reader asks of an image's extent after its header (and,
// for a file of known length, after checking that the file holds the
// samples) and before it allocates the samples: admit(context, extent)
// returns false, after its own message, to refuse the image, which the
// reader then refuses with no message of its own. A check without a
// function admits every image.
struct SizeCheck {
    bool (*admit)(void* context, const ImageExtent& extent) = nullptr;
    void* context = nullptr;
};

inline bool Admits(const SizeCheck& check, const ImageExtent& extent)
{
    return check.admit == nullptr || check.admit(check.context, extent);
}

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
