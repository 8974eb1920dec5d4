// Whether a run of the tool fits in the memory the process may use, asked
// by the readers once an image's header is read and before anything is
// allocated for it (a SizeCheck, common/image.h).
#pragma once

#include <cstdint>

#include "common/image.h"
#include "io/input_kind.h"

// What the process itself takes besides the run's arrays and workers: its
// code, libraries, standard streams and small allocations.
constexpr uint64_t kProgramBytes = uint64_t{64} << 20;

// The most pixels of an image of 32- or 64-bit samples: such images are
// filtered on 32-bit ranks and node indices. The memory check refuses a
// larger one before anything is allocated for it.
constexpr uint64_t kMaxValuePixels = (uint64_t{1} << 31) - 1;

// The memory the process may use: the physical memory (sysconf), lowered to
// the soft limits on its address space and its data (RLIMIT_AS,
// RLIMIT_DATA) where they are set.
uint64_t ProcessMemoryLimit();

// The bytes the tool's run needs for an input of this extent in this format
// (kAvs or any image format) on threads workers (lowered, as the run lowers
// them, to the image's planes): the run's own (engine/run_memory.h), the
// second half of a 16-bit AVS field's buffer whose first half holds byte
// levels (the samples of the output are written back into the whole
// buffer), and kProgramBytes.
uint64_t ToolRunBytes(const ImageExtent& extent, ImageFormat format, bool full_range, int32_t threads);

// The refusal of a run that needs need bytes where the process may use
// limit: "Error: filtering '<path>' needs 77.3 GB; this process may use
// 8.0 GB" on standard error (GB: 10^9 bytes, one decimal, rounded up for
// the need and down for the limit). Returns false.
bool RefuseRunMemory(const char* path, uint64_t need, uint64_t limit);

// The tool's run, as the memory check sees it.
struct RunMemoryCheck {
    const char* input_path = nullptr;
    ImageFormat format = ImageFormat::kPgm;
    bool full_range = false;
    int32_t threads = 1;
};

// The SizeCheck of the tool for the run check describes (check must outlive
// the read): refuses, with RefuseRunMemory's message, an image whose run
// needs more than ProcessMemoryLimit.
SizeCheck MemoryCheckOf(RunMemoryCheck* check);
