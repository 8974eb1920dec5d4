// The samples of an AVS field in memory.
#pragma once

#include <cstddef>
#include <cstdint>

// Sample type codes of an AVS field, in its header and in its Volume: the
// index of the type's name in the header writer's table (avs_data_out).
constexpr int32_t AVS_BYTE = 1;        // bytes
constexpr int32_t AVS_SHORT_ALT = 2;   // 16-bit samples too, written back as AVS_SHORT
constexpr int32_t AVS_SHORT = 3;       // 16-bit samples
constexpr int32_t AVS_INTEGER = 4;     // signed 32-bit integers
constexpr int32_t AVS_FLOAT = 6;       // IEEE single precision
constexpr int32_t AVS_DOUBLE = 8;      // IEEE double precision
// The largest code the header writer has a name for.
constexpr int32_t AVS_LAST_CODE = 9;

// True for the codes whose samples the tool reads and writes.
inline bool IsSampleCode(int32_t code)
{
    return code == AVS_BYTE || code == AVS_SHORT_ALT || code == AVS_SHORT || code == AVS_INTEGER ||
           code == AVS_FLOAT || code == AVS_DOUBLE;
}

// Bytes per sample: 1 for AVS_BYTE, 4 for integers and floats, 8 for
// doubles, 2 for any other code.
inline size_t SampleBytes(int32_t code)
{
    if (code == AVS_BYTE) return 1;
    if (code == AVS_INTEGER || code == AVS_FLOAT) return 4;
    if (code == AVS_DOUBLE) return 8;
    return 2;
}

// True for the codes whose samples are filtered at their own type and value
// (integer, float, double).
inline bool IsValueCode(int32_t code) { return code == AVS_INTEGER || code == AVS_FLOAT || code == AVS_DOUBLE; }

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
