// libFuzzer target: the FITS reader on arbitrary bytes, from memory and from
// a file, and the writer on what it read. On success the image must hold
// width x height x depth samples of a stored FITS type, all readable, and
// the writer must write it back or refuse it with its message (to
// /dev/null); on failure no samples may stay in the image.
#include <cstdint>
#include <cstdlib>

#include "common/image.h"
#include "io/fits_io.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace {

FuzzInputFile input;

void CheckImage(const FitsInfo& info, Image* image)
{
    const uint64_t size = ImageSize(*image);
    const SampleKind k = image->kind;
    const bool fits_kind = k == SampleKind::kUint8 || k == SampleKind::kInt16 || k == SampleKind::kInt32 ||
                           k == SampleKind::kInt64 || k == SampleKind::kFloat32 || k == SampleKind::kFloat64;
    if (!fits_kind || image->samples_any == nullptr || image->samples != nullptr || image->samples16 != nullptr ||
        size == 0 || size >= (uint64_t{1} << 31) || image->depth != info.planes)
        std::abort();
    const uint8_t* bytes = static_cast<const uint8_t*>(image->samples_any);
    unsigned sum = 0;
    for (uint64_t i = 0; i < size * SampleKindBytes(k); ++i) sum += bytes[i];
    volatile unsigned sink = sum;
    (void)sink;
    // A header that cfitsio reads but cannot copy (a keyword of illegal
    // characters) is refused by the writer, with its message.
    WriteFits("/dev/null", info, *image);
    ReleaseImage(image);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OpenFuzzInputFile(&input, "fuzz_fits");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FitsInfo info;
    Image image;
    if (ReadFitsBytes(data, size, "fuzz", &info, &image)) CheckImage(info, &image);
    else if (image.samples_any != nullptr) std::abort();

    FillFuzzInputFile(&input, data, size);
    if (ReadFits(input.path, &info, &image)) CheckImage(info, &image);
    else if (image.samples_any != nullptr) std::abort();
    return 0;
}
