// libFuzzer target: the NIfTI reader on arbitrary file contents, and the
// writer on what it read. The NIfTI library tells files by their names, so
// each input is written to a file named '.nii' of this process. On success
// the image must hold nx x ny x (nz x volumes) voxels of an integer or
// floating-point kind, all readable, and the writer must write them back
// (to /dev/null); on failure no samples may stay in the image.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/image.h"
#include "io/nifti_io.h"

namespace {

char path[64] = "/tmp/fuzz_nifti_XXXXXX.nii";

void CheckImage(const NiftiInfo& info, Image* image)
{
    const uint64_t size = ImageSize(*image);
    if (image->kind == SampleKind::kNone || image->samples_any == nullptr || size == 0 ||
        size >= (uint64_t{1} << 31) || image->width != info.nx || image->height != info.ny ||
        image->depth != info.nz * info.volumes)
        std::abort();
    const uint8_t* bytes = static_cast<const uint8_t*>(image->samples_any);
    unsigned sum = 0;
    for (uint64_t i = 0; i < size * SampleKindBytes(image->kind); ++i) sum += bytes[i];
    volatile unsigned sink = sum;
    (void)sink;
    if (!WriteNifti("/dev/null", info, *image)) std::abort();
    ReleaseImage(image);
}

void RemoveFile() { unlink(path); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const int fd = mkstemps(path, 4);
    if (fd < 0) std::abort();
    close(fd);
    std::atexit(RemoveFile);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) std::abort();
    NiftiInfo info;
    Image image;
    if (ReadNifti(path, &info, &image)) CheckImage(info, &image);
    else if (image.samples_any != nullptr) std::abort();
    return 0;
}
