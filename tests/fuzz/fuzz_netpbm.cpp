// libFuzzer target: the PBM and PAM readers on arbitrary file contents,
// through the netpbm reader from a file and from a stream of unknown length
// (as from a pipe). On success a PBM image must be W x 1 x H of byte
// levels 0 and 1 (levels 2), a PAM image that of its maxval (samples16 above
// 255); both reads must agree; and the image written back in kind must read
// back the same. On failure no samples may stay in the image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/image.h"
#include "io/pbm_pam.h"
#include "io/pgm.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace {

FuzzInputFile input;

struct Result {
    bool ok = false;
    PgmInfo info;
    uint64_t w = 0, h = 0;
    bool wide = false;
    std::vector<uint16_t> samples;
};

bool Same(const Result& a, const Result& b)
{
    return a.ok == b.ok && a.info.kind == b.info.kind && a.info.maxval == b.info.maxval &&
           a.info.black_and_white == b.info.black_and_white && a.w == b.w && a.h == b.h && a.samples == b.samples;
}

Result Take(bool ok, const PgmInfo& info, Image* image)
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
    if (info.maxval < 1 || info.maxval > 65535 || image->levels != static_cast<int32_t>(info.maxval) + 1) std::abort();
    if (info.kind == NetpbmKind::kPbm && (info.maxval != 1 || image->samples == nullptr)) std::abort();
    if (info.black_and_white && (info.kind != NetpbmKind::kPam || info.maxval != 1)) std::abort();
    if ((image->samples16 != nullptr) != (info.maxval > 255)) std::abort();
    r.info = info;
    r.w = image->width;
    r.h = image->depth;
    r.wide = image->samples16 != nullptr;
    r.samples.resize(size);
    for (uint64_t i = 0; i < size; ++i) {
        const uint16_t v = r.wide ? image->samples16[i] : image->samples[i];
        if (v > info.maxval) std::abort();
        r.samples[i] = v;
    }
    ReleaseImage(image);
    return r;
}

Result ReadStream(const uint8_t* data, size_t n)
{
    FILE* stream = fmemopen(const_cast<uint8_t*>(data), n, "rb");
    if (stream == nullptr) std::abort();
    PgmInfo info;
    Image image;
    const bool ok = ReadNetpbmFile(stream, "-", &info, &image, FuzzSizeCheck());
    std::fclose(stream);
    return Take(ok, info, &image);
}

// Writes the image back in kind and reads it again.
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
    const bool ok = r.info.kind == NetpbmKind::kPbm ? WritePbmFile(sink, "-", output)
                    : r.info.kind == NetpbmKind::kPam ? WritePamFile(sink, "-", r.info, output)
                                                      : ImagePGMWriteFile(sink, "-", r.info.maxval, output);
    std::fclose(sink);
    if (!ok) std::abort();
    const Result back = ReadStream(reinterpret_cast<const uint8_t*>(written), written_size);
    std::free(written);
    if (!Same(back, r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OpenFuzzInputFile(&input, "fuzz_netpbm");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FillFuzzInputFile(&input, data, size);
    PgmInfo info;
    Image image;
    const Result file = Take(ReadNetpbm(input.path, &info, &image, FuzzSizeCheck()), info, &image);
    if (size > 0 && !Same(ReadStream(data, size), file)) std::abort();
    if (file.ok) CheckWriteBack(file);
    return 0;
}
