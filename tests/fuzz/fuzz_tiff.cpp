// libFuzzer target: the TIFF reader on arbitrary bytes, from memory and from
// a file. On success the shared state must describe a W x H x pages image
// whose samples are all readable; on failure nothing may stay allocated.
#include <cstdint>
#include <cstdlib>

#include "engine/image_state.h"
#include "io/tiff_io.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace {

FuzzInputFile input;

void CheckImage(const TiffInfo& info)
{
    const bool sixteen = info.bits == 16;
    if ((info.bits != 8 && info.bits != 16) || (sixteen ? gval16 == nullptr : gval == nullptr) ||
        (sixteen ? gval != nullptr : gval16 != nullptr) || width == 0 || height == 0 || depth != info.pages ||
        size != width * height * depth || size >= (uint64_t{1} << 31))
        std::abort();
    unsigned sum = 0;
    for (uint64_t i = 0; i < size; ++i) sum += sixteen ? gval16[i] : gval[i];
    volatile unsigned sink = sum;
    (void)sink;
    ReleaseImageArrays();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OpenFuzzInputFile(&input, "fuzz_tiff");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TiffInfo info;
    if (ReadTiffBytes(data, size, "fuzz", &info)) CheckImage(info);
    else if (gval != nullptr || gval16 != nullptr) std::abort();

    FillFuzzInputFile(&input, data, size);
    if (ReadTiff(input.path, &info)) CheckImage(info);
    else if (gval != nullptr || gval16 != nullptr) std::abort();
    return 0;
}
