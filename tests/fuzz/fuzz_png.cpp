// libFuzzer target: the PNG reader on arbitrary bytes, from memory and from
// a file. On success the shared state must describe a W x H x 1 image whose
// samples are all readable and within the bit depth, and a small image must
// come back unchanged through the writer; on failure nothing may stay
// allocated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/image_state.h"
#include "io/png_io.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace {

FuzzInputFile input;

// Checks the image just read and releases it.
void CheckImage(const PngInfo& info)
{
    const bool sixteen = info.bit_depth == 16;
    if ((sixteen ? gval16 == nullptr : gval == nullptr) || (sixteen ? gval != nullptr : gval16 != nullptr) || width == 0 ||
        height == 0 || depth != 1 || size != width * height || size >= (uint64_t{1} << 31))
        std::abort();
    const unsigned top = (1u << info.bit_depth) - 1u;
    for (uint64_t i = 0; i < size; ++i)
        if ((sixteen ? gval16[i] : gval[i]) > top) std::abort();
    if (size <= (1u << 16)) {
        // Round trip through the writer.
        char* bytes = nullptr;
        size_t count = 0;
        FILE* stream = open_memstream(&bytes, &count);
        if (stream == nullptr) std::abort();
        out = gval;
        out16 = gval16;
        const bool written = WritePngStream(stream, "fuzz", info);
        std::fclose(stream);
        out = nullptr;
        out16 = nullptr;
        if (!written) std::abort();
        uint8_t* first = gval;
        uint16_t* first16 = gval16;
        const uint64_t first_size = size;
        gval = nullptr;
        gval16 = nullptr;
        PngInfo again;
        if (!ReadPngBytes(reinterpret_cast<const uint8_t*>(bytes), count, "fuzz", &again) ||
            again.bit_depth != info.bit_depth || size != first_size ||
            (sixteen ? std::memcmp(gval16, first16, size * 2) : std::memcmp(gval, first, size)) != 0)
            std::abort();
        std::free(bytes);
        std::free(first);
        std::free(first16);
    }
    ReleaseImageArrays();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OpenFuzzInputFile(&input, "fuzz_png");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PngInfo info;
    if (ReadPngBytes(data, size, "fuzz", &info)) CheckImage(info);
    else if (gval != nullptr || gval16 != nullptr) std::abort();

    FillFuzzInputFile(&input, data, size);
    if (ReadPng(input.path, &info)) CheckImage(info);
    else if (gval != nullptr || gval16 != nullptr) std::abort();
    return 0;
}
