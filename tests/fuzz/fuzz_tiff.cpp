// libFuzzer target: the TIFF reader on arbitrary bytes, from memory and from
// a file. On success the image must be W x H x pages with every sample
// readable (1-bit pages as levels 0 and 1, 8- and 16-bit ones as levels,
// 32- and 64-bit ones at their own type), the metadata of every page and a
// stack layout that makes the pages; on failure no samples may stay in the
// image. A file that the plane probe of areaopen-mpi takes must be one the
// reader reads, and its planes read apart the reader's samples.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/image.h"
#include "io/plane_io.h"
#include "io/tiff_io.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace {

FuzzInputFile input;

// Checks the image just read and releases its samples.
void CheckImage(const TiffInfo& info, Image* image)
{
    const uint64_t size = ImageSize(*image);
    if (info.bits == 32 || info.bits == 64) {
        // Kept at their own type: 32-bit integers, 32- and 64-bit floats.
        if (image->samples_any == nullptr || SampleKindBytes(image->kind) * 8 != info.bits ||
            image->samples != nullptr || image->samples16 != nullptr || image->width == 0 || image->height == 0 ||
            image->depth != info.pages || size >= (uint64_t{1} << 31) || info.page_tags.size() != info.pages)
            std::abort();
        const uint8_t* bytes = static_cast<const uint8_t*>(image->samples_any);
        unsigned sum = 0;
        for (uint64_t i = 0; i < size * (info.bits / 8); ++i) sum += bytes[i];
        volatile unsigned sink = sum;
        (void)sink;
        ReleaseImage(image);
        return;
    }
    const bool sixteen = info.bits == 16;
    if ((info.bits != 1 && info.bits != 8 && info.bits != 16) ||
        (sixteen ? image->samples16 == nullptr : image->samples == nullptr) ||
        (sixteen ? image->samples != nullptr : image->samples16 != nullptr) || image->width == 0 ||
        image->height == 0 || image->depth != info.pages || size >= (uint64_t{1} << 31) ||
        image->levels != (sixteen ? 65536 : info.bits == 1 ? 2 : 256) || info.page_tags.size() != info.pages ||
        uint64_t{info.stacks.channels} * info.stacks.slices * info.stacks.frames !=
            (info.stacks.channels * info.stacks.frames > 1 ? info.pages : uint64_t{1}))
        std::abort();
    unsigned sum = 0;
    for (uint64_t i = 0; i < size; ++i) {
        const unsigned v = sixteen ? image->samples16[i] : image->samples[i];
        if (info.bits == 1 && v > 1) std::abort();
        sum += v;
    }
    volatile unsigned sink = sum;
    (void)sink;
    ReleaseImage(image);
}

// The plane reads of areaopen-mpi on the file at path: a file that
// ProbeRawTiff takes is one that ReadTiff reads (read; image its samples),
// unless too large for the size check, and its planes read in two parts are
// the reader's samples.
void CheckPlanes(const char* path, bool read, const Image& image)
{
    RawLayout layout = {};
    TiffInfo info;
    if (ProbeRawTiff(path, &layout, &info) != 1) return;
    const uint64_t plane = layout.width * layout.height, planes = layout.depth;
    const uint64_t bytes = static_cast<uint64_t>(layout.sample_bytes);
    if (plane * planes >= (uint64_t{1} << 31)) return;
    if (!read || ImageSize(image) != plane * planes) std::abort();
    const void* const samples = bytes >= 4   ? image.samples_any
                                : bytes == 2 ? static_cast<const void*>(image.samples16)
                                             : static_cast<const void*>(image.samples);
    const uint16_t flip = bytes == 2 && info.sample_format == 2 ? 0x8000 : 0;
    std::vector<unsigned char> got(plane * planes * bytes);
    const uint64_t cuts[] = {0, planes / 2, planes};
    for (int k = 0; k < 2; ++k) {
        unsigned char* const at = got.data() + cuts[k] * plane * bytes;
        const bool ok = bytes >= 4   ? ReadPlaneSamples(path, layout, cuts[k], cuts[k + 1], at)
                        : bytes == 2 ? ReadPlanes16(path, layout, cuts[k], cuts[k + 1], flip,
                                                    reinterpret_cast<uint16_t*>(at))
                                     : ReadPlanes(path, layout, cuts[k], cuts[k + 1], at);
        if (!ok) std::abort();
    }
    if (samples == nullptr || std::memcmp(got.data(), samples, got.size()) != 0) std::abort();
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
    Image image;
    if (ReadTiffBytes(data, size, "fuzz", &info, &image, FuzzSizeCheck())) CheckImage(info, &image);
    else if (image.samples != nullptr || image.samples16 != nullptr || image.samples_any != nullptr) std::abort();

    FillFuzzInputFile(&input, data, size);
    const bool read = ReadTiff(input.path, &info, &image, FuzzSizeCheck());
    CheckPlanes(input.path, read, image);
    if (read) CheckImage(info, &image);
    else if (image.samples != nullptr || image.samples16 != nullptr || image.samples_any != nullptr) std::abort();
    return 0;
}
