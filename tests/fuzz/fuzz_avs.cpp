// libFuzzer target: readAVS (header and samples) on arbitrary file contents.
// On success the volume must hold dim1 x dim2 x dim3 samples of the header's
// type, all readable; on failure no samples may stay allocated.
#include <cstdint>
#include <cstdlib>

#include "common/image.h"
#include "io/avs_io.h"
#include "io/volume.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace {
FuzzInputFile input;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OpenFuzzInputFile(&input, "fuzz_avs");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FillFuzzInputFile(&input, data, size);
    AvsHeader header = {};
    Volume volume = {};
    if (readAVS(input.path, &header, &volume, FuzzSizeCheck())) {
        const int64_t voxels = static_cast<int64_t>(header.dim1) * header.dim2 * header.dim3;
        const int64_t item = static_cast<int64_t>(SampleBytes(header.datatype));
        if (volume.data == nullptr || header.dim1 < 1 || header.dim2 < 1 || header.dim3 < 0 ||
            voxels > static_cast<int64_t>(MAX_PIXELS) || volume.nvoxels != voxels || volume.datatype != header.datatype ||
            !IsSampleCode(header.datatype) ||
            (header.ndim == 2 && header.dim3 != 1))
            std::abort();
        // The samples come from the input itself, after the header.
        if (voxels * item > static_cast<int64_t>(size)) std::abort();
        const unsigned char* bytes = static_cast<const unsigned char*>(volume.data);
        unsigned sum = 0;
        for (int64_t i = 0; i < voxels * item; ++i) sum += bytes[i];
        volatile unsigned sink = sum;
        (void)sink;
        DestroyVolume(&volume);
    } else if (volume.data != nullptr) {
        std::abort();
    }
    return 0;
}
