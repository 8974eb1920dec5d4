// The samples of an AVS field in memory.
#pragma once

#include <cstddef>
#include <cstdint>

// Sample type codes of an AVS field, in its header and in its Volume.
constexpr int32_t AVS_BYTE = 1;        // bytes
constexpr int32_t AVS_SHORT_ALT = 2;   // 16-bit samples too, written back as AVS_SHORT
constexpr int32_t AVS_SHORT = 3;       // 16-bit samples
// Recognised in a header but refused as samples.
constexpr int32_t AVS_INTEGER = 4;
constexpr int32_t AVS_FLOAT = 6;
constexpr int32_t AVS_DOUBLE = 7;
// The largest code the header writer has a name for.
constexpr int32_t AVS_LAST_CODE = 7;

// True for the codes whose samples the tool reads and writes.
inline bool IsSampleCode(int32_t code) { return code == AVS_BYTE || code == AVS_SHORT_ALT || code == AVS_SHORT; }

// Bytes per sample: 1 for AVS_BYTE, 2 for any other code.
inline size_t SampleBytes(int32_t code) { return code == AVS_BYTE ? 1 : 2; }

struct Volume {
    int64_t xdim;
    int64_t ydim;
    int64_t zdim;
    int64_t nvoxels;
    int32_t datatype;
    void* data;  // nvoxels items of SampleBytes(datatype) bytes
};

// Fills the record and allocates zero-filled samples. Returns true, or false
// when the samples cannot be allocated (data is then null); the caller
// reports it.
bool InitVolume(Volume* volume, int32_t x, int32_t y, int32_t z, int32_t code);

// Releases the samples only; null is accepted.
void DestroyVolume(Volume* volume);
