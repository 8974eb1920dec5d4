// libFuzzer target: the PGM reader on arbitrary file contents, from a file
// of known length and from a stream of unknown length (as from a pipe). On
// success the image must be W x 1 x H with samples all readable and at most
// the maxval, in samples up to maxval 255 and in samples16 above, and levels
// maxval + 1; both reads must agree; and the image written at its maxval
// must read back the same. On failure no samples may stay in the image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/image.h"
#include "io/pgm.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace {

FuzzInputFile input;

struct Result {
    bool ok = false;
    uint32_t maxval = 0;
    uint64_t w = 0, h = 0;
    bool wide = false;
    std::vector<uint16_t> samples;
};

// Checks and takes what a read gave in *image, then frees its samples.
Result Take(bool ok, const PgmInfo& info, Image* image, size_t input_size, bool raw)
{
    Result r;
    r.ok = ok;
    if (!ok) {
        if (image->samples != nullptr || image->samples16 != nullptr) std::abort();
        return r;
    }
    const uint64_t size = ImageSize(*image);
    if ((image->samples == nullptr) == (image->samples16 == nullptr)) std::abort();
    if (image->height != 1 || image->width == 0 || image->depth == 0 || size > MAX_PIXELS) std::abort();
    if (info.maxval < 1 || info.maxval > 65535 || image->levels != static_cast<int32_t>(info.maxval) + 1)
        std::abort();
    if ((image->samples16 != nullptr) != (info.maxval > 255)) std::abort();
    // A raster that claims more samples than the input holds cannot have
    // been read whole: a plain sample takes at least a character, a raw one
    // its byte or two.
    if (size * (raw && image->samples16 != nullptr ? 2 : 1) > input_size) std::abort();
    r.maxval = info.maxval;
    r.w = image->width;
    r.h = image->depth;
    r.wide = image->samples16 != nullptr;
    r.samples.resize(size);
    // Touch every sample so that a buffer shorter than size is caught.
    for (uint64_t i = 0; i < size; ++i) {
        const uint16_t v = r.wide ? image->samples16[i] : image->samples[i];
        if (v > info.maxval) std::abort();
        r.samples[i] = v;
    }
    ReleaseImage(image);
    return r;
}

// The same bytes as a stream without a file descriptor, whose length the
// reader cannot know.
Result ReadStream(const uint8_t* data, size_t n)
{
    FILE* stream = fmemopen(const_cast<uint8_t*>(data), n, "rb");
    if (stream == nullptr) std::abort();
    PgmInfo info;
    Image image;
    const bool ok = ImagePGMReadFile(stream, "-", &info, &image, FuzzSizeCheck());
    std::fclose(stream);
    return Take(ok, info, &image, n, n >= 2 && data[0] == 'P' && data[1] == '5');
}

// Writes the image at its maxval and reads it back.
void CheckWriteBack(const Result& r)
{
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> wide;
    if (r.wide)
        wide = r.samples;
    else
        bytes.assign(r.samples.begin(), r.samples.end());
    Image output;
    output.width = r.w;
    output.height = 1;
    output.depth = r.h;
    output.samples = r.wide ? nullptr : bytes.data();
    output.samples16 = r.wide ? wide.data() : nullptr;
    char* written = nullptr;
    size_t written_size = 0;
    FILE* sink = open_memstream(&written, &written_size);
    if (sink == nullptr) std::abort();
    const bool ok = ImagePGMWriteFile(sink, "-", r.maxval, output);
    std::fclose(sink);
    if (!ok) std::abort();
    const Result back = ReadStream(reinterpret_cast<const uint8_t*>(written), written_size);
    std::free(written);
    if (!back.ok || back.maxval != r.maxval || back.w != r.w || back.h != r.h || back.samples != r.samples)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OpenFuzzInputFile(&input, "fuzz_pgm");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FillFuzzInputFile(&input, data, size);
    PgmInfo info;
    Image image;
    const bool raw = size >= 2 && data[0] == 'P' && data[1] == '5';
    const bool read = ImagePGMReadInfo(input.path, &info, &image, FuzzSizeCheck());
    const Result file = Take(read, info, &image, size, raw);
    if (size > 0) {
        const Result stream = ReadStream(data, size);
        if (stream.ok != file.ok || stream.maxval != file.maxval || stream.w != file.w || stream.h != file.h ||
            stream.samples != file.samples)
            std::abort();
    }
    if (file.ok) CheckWriteBack(file);
    return 0;
}
