// The readers take a path, so each fuzz input is handed to them as an
// anonymous in-memory file reached through /proc/self/fd: nothing is left on
// disk, and parallel fuzzing jobs cannot clash.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/image.h"

struct FuzzInputFile {
    int fd = -1;
    char path[64] = {0};
};

// Creates the file and silences standard output, where the readers print
// their progress and refusals (libFuzzer reports on standard error).
inline void OpenFuzzInputFile(FuzzInputFile* file, const char* name)
{
    file->fd = memfd_create(name, 0);
    if (file->fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    std::snprintf(file->path, sizeof file->path, "/proc/self/fd/%d", file->fd);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

// Replaces the file's contents with the fuzz input.
inline void FillFuzzInputFile(const FuzzInputFile* file, const uint8_t* data, size_t size)
{
    if (ftruncate(file->fd, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(file->fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
}

// The size check the fuzz targets hand the readers, in the tool's place:
// images of fewer than 2^31 pixels are read, as the tool reads them where
// its memory check admits them on a machine of a few tens of GB; larger
// ones are refused, so that a header alone cannot make a reader allocate
// more than the fuzzer's malloc limit.
inline bool FuzzAdmit(void*, const ImageExtent& extent)
{
    return extent.width * extent.height * extent.depth < (uint64_t{1} << 31);
}

inline SizeCheck FuzzSizeCheck() { return SizeCheck{FuzzAdmit, nullptr}; }
