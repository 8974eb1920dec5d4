// An image in memory as the readers give it and the writers take it: its
// shape and its samples, x fastest, then y, then z.
#pragma once

#include <cstdint>

// The largest pixel count of an image, and the largest sample count of an AVS
// field (and of one of its slices); the readers refuse larger inputs.
constexpr uint64_t MAX_PIXELS = (uint64_t{1} << 31) - 1;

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

// Frees the samples and sets them to null; the shape stays.
void ReleaseImage(Image* image);
