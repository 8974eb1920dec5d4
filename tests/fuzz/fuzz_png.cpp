// libFuzzer target: the PNG reader on arbitrary bytes, from memory and from
// a file. On success the image must be W x H x 1 with samples all readable
// and within the bit depth, and a small image must come back unchanged
// through the writer; on failure no samples may stay in the image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/image.h"
#include "io/png_io.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace {

FuzzInputFile input;

// Checks the image just read and releases its samples.
void CheckImage(const PngInfo& info, Image* image)
{
    const bool sixteen = info.bit_depth == 16;
    const uint64_t size = ImageSize(*image);
    if ((sixteen ? image->samples16 == nullptr : image->samples == nullptr) ||
        (sixteen ? image->samples != nullptr : image->samples16 != nullptr) || image->width == 0 ||
        image->height == 0 || image->depth != 1 || size >= (uint64_t{1} << 31) ||
        image->levels != (sixteen ? 65536 : 256))
        std::abort();
    const unsigned top = (1u << info.bit_depth) - 1u;
    for (uint64_t i = 0; i < size; ++i)
        if ((sixteen ? image->samples16[i] : image->samples[i]) > top) std::abort();
    if (size <= (1u << 16)) {
        // Round trip through the writer.
        char* bytes = nullptr;
        size_t count = 0;
        FILE* stream = open_memstream(&bytes, &count);
        if (stream == nullptr) std::abort();
        const bool written = WritePngStream(stream, "fuzz", info, *image);
        std::fclose(stream);
        if (!written) std::abort();
        PngInfo again;
        Image back;
        if (!ReadPngBytes(reinterpret_cast<const uint8_t*>(bytes), count, "fuzz", &again, &back) ||
            again.bit_depth != info.bit_depth || ImageSize(back) != size ||
            (sixteen ? std::memcmp(back.samples16, image->samples16, size * 2)
                     : std::memcmp(back.samples, image->samples, size)) != 0)
            std::abort();
        std::free(bytes);
        ReleaseImage(&back);
    }
    ReleaseImage(image);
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
    Image image;
    if (ReadPngBytes(data, size, "fuzz", &info, &image, FuzzSizeCheck())) CheckImage(info, &image);
    else if (image.samples != nullptr || image.samples16 != nullptr) std::abort();

    FillFuzzInputFile(&input, data, size);
    if (ReadPng(input.path, &info, &image, FuzzSizeCheck())) CheckImage(info, &image);
    else if (image.samples != nullptr || image.samples16 != nullptr) std::abort();
    return 0;
}
