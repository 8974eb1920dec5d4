// libFuzzer target: the PGM reader on arbitrary file contents. On success
// the shared state must describe a W x 1 x H image whose samples are all
// readable; on failure nothing may stay allocated.
#include <cstdint>
#include <cstdlib>

#include "engine/image_state.h"
#include "io/pgm.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace {
FuzzInputFile input;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OpenFuzzInputFile(&input, "fuzz_pgm");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FillFuzzInputFile(&input, data, size);
    gval = nullptr;
    width = height = depth = ::size = 0;
    if (ImagePGMRead(input.path)) {
        if (gval == nullptr || height != 1 || width == 0 || depth == 0 || ::size != width * depth ||
            ::size > MAX_PIXELS)
            std::abort();
        // A raster that claims more samples than the input holds cannot have
        // been read whole.
        if (::size > size) std::abort();
        // Touch every sample so that a buffer shorter than size is caught.
        unsigned sum = 0;
        for (uint64_t i = 0; i < ::size; ++i) sum += gval[i];
        volatile unsigned sink = sum;
        (void)sink;
        std::free(gval);
        gval = nullptr;
    } else if (gval != nullptr) {
        std::abort();
    }
    return 0;
}
