/*
 * Judges from an image's extent alone whether its run may go ahead. MemoryCheckOf pairs AdmitRun
 * with the run's settings. AdmitRun first turns away 32- and 64-bit images with too many pixels,
 * then compares the estimate of ToolRunBytes with ProcessMemoryLimit, and a run over the limit
 * ends in RefuseRunMemory's message. Nothing is kept between calls, so the limit is read afresh
 * for each image.
 */
#include "driver/run_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <initializer_list>

#include "common/report.h"
#include "engine/run_context.h"
#include "engine/run_memory.h"

uint64_t ProcessMemoryLimit()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    // UINT64_MAX stands for a size that sysconf could not tell, so that a failed query does not
    // refuse every run. Both factors are widened before the product, which may not fit in a long.
    uint64_t limit = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : UINT64_MAX;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit r;
        if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY && r.rlim_cur < limit)
            limit = static_cast<uint64_t>(r.rlim_cur);
    }
    return limit;
}

uint64_t ToolRunBytes(const ImageExtent& extent, ImageFormat format, bool full_range, int32_t threads)
{
    const uint64_t pixels = extent.width * extent.height * extent.depth;
    // A 2-D image is held as one plane per row.
    const uint64_t planes = extent.depth == 1 && extent.height > 1 ? extent.height : extent.depth;
    // With 8 threads, a 2-D image of 512 rows counts 512 planes and keeps 8 workers, while a
    // volume of 4 planes is charged for 4.
    const uint64_t workers = static_cast<uint64_t>(threads) < planes ? static_cast<uint64_t>(threads) : planes;
    if (extent.sample_bytes >= 4)
        return pixels * RankedRunBytesPerPixel(extent.sample_bytes) + workers * WorkerBytes(65536, true) +
               kProgramBytes;
    int32_t levels = extent.levels;
    uint64_t kept = 0;
    if (format == ImageFormat::kAvs && !(full_range && extent.sample_bytes == 2)) {
        // Byte levels, in the field's own buffer: a 16-bit field's buffer
        // holds them in its first half.
        levels = 256;
        // One more byte per pixel for a 16-bit field, none for an 8-bit one.
        kept = extent.sample_bytes - 1;
    }
    return RunBytes(pixels, levels, static_cast<int32_t>(workers)) + pixels * kept + kProgramBytes;
}

bool RefuseRunMemory(const char* path, uint64_t need, uint64_t limit)
{
    // Rounded in tenths of a GB: 1,230,000,000 bytes show as 1.3 for the need but 1.2 for the
    // limit, so a refused need is not printed as the smaller number.
    const double need_gb = std::ceil(static_cast<double>(need) / 1e8) / 10;
    const double limit_gb = std::floor(static_cast<double>(limit) / 1e8) / 10;
    return Fail(Voice::kDriver, "Error: filtering '%s' needs %.1f GB; this process may use %.1f GB", path, need_gb,
                limit_gb);
}

namespace {

bool AdmitRun(void* context, const ImageExtent& extent)
{
    const RunMemoryCheck& check = *static_cast<const RunMemoryCheck*>(context);
    // Samples of 32 and 64 bits are filtered on 32-bit ranks and node
    // indices.
    const uint64_t pixels = extent.width * extent.height * extent.depth;
    if (extent.sample_bytes >= 4 && pixels > kMaxValuePixels)
        return Fail(Voice::kDriver,
                    "Error: '%s' has %llu pixels; images of 32- and 64-bit samples are filtered up to %llu pixels",
                    check.input_path, static_cast<unsigned long long>(pixels),
                    static_cast<unsigned long long>(kMaxValuePixels));
    const uint64_t need = ToolRunBytes(extent, check.format, check.full_range, check.threads);
    const uint64_t limit = ProcessMemoryLimit();
    return need <= limit || RefuseRunMemory(check.input_path, need, limit);
}

}  // namespace

SizeCheck MemoryCheckOf(RunMemoryCheck* check) { return SizeCheck{AdmitRun, check}; }
