// An image in memory as the readers give it and the writers take it: its
// shape and its samples, x fastest, then y, then z.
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

// The type of the samples of samples_any: every integer width, signed or
// not, and IEEE floating point of 32 and 64 bits. kNone: samples_any unset.
enum class SampleKind : uint8_t {
    kNone,
    kUint8,
    kInt8,
    kUint16,
    kInt16,
    kUint32,
    kInt32,
    kUint64,
    kInt64,
    kFloat32,
    kFloat64,
};

// Bytes of one sample of the kind (0 for kNone).
constexpr uint32_t SampleKindBytes(SampleKind kind)
{
    switch (kind) {
    case SampleKind::kUint8:
    case SampleKind::kInt8: return 1;
    case SampleKind::kUint16:
    case SampleKind::kInt16: return 2;
    case SampleKind::kUint32:
    case SampleKind::kInt32:
    case SampleKind::kFloat32: return 4;
    case SampleKind::kUint64:
    case SampleKind::kInt64:
    case SampleKind::kFloat64: return 8;
    case SampleKind::kNone: break;
    }
    return 0;
}

// The kind's name in messages: "uint8", "int8", ..., "float32", "float64".
constexpr const char* SampleKindName(SampleKind kind)
{
    switch (kind) {
    case SampleKind::kUint8: return "uint8";
    case SampleKind::kInt8: return "int8";
    case SampleKind::kUint16: return "uint16";
    case SampleKind::kInt16: return "int16";
    case SampleKind::kUint32: return "uint32";
    case SampleKind::kInt32: return "int32";
    case SampleKind::kUint64: return "uint64";
    case SampleKind::kInt64: return "int64";
    case SampleKind::kFloat32: return "float32";
    case SampleKind::kFloat64: return "float64";
    case SampleKind::kNone: break;
    }
    return "no";
}

// At most one of samples, samples16 and samples_any is set. Signed 16-bit samples are
// held plus 32768, so that 0 is the lowest value of their order. levels is
// the number of levels the samples may take: 256 for bytes, the maxval + 1 of
// a PGM image, 65536 for other 16-bit samples. A reader's samples are the
// caller's, allocated with malloc (ReleaseImage frees them); a writer only
// reads them. samples_any holds the samples of the formats that keep them
// at their own type and value (FITS, NIfTI, and 32-bit and floating-point
// TIFF and AVS samples), kind telling their type, in the host's byte order;
// such an image is filtered through the engine's ranks of its values
// (engine/value_ranks.h) and levels is then unused.
struct Image {
    uint64_t width = 0, height = 0, depth = 0;
    uint8_t* samples = nullptr;
    uint16_t* samples16 = nullptr;
    int32_t levels = 256;
    SampleKind kind = SampleKind::kNone;
    void* samples_any = nullptr;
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
