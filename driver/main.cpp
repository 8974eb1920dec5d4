// areaopen: area opening of a grey-scale image or volume on a max-tree built
// by several threads.
//
//   areaopen <nthreads> <input image> <lambda> [output image]

#include <sys/times.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/avs_steps.h"
#include "driver/build_tree.h"
#include "driver/input_type.h"
#include "engine/hqueue.h"
#include "engine/image_state.h"
#include "io/avs_io.h"
#include "io/pgm.h"

namespace {

// The exit status of a run that failed: the shell sees 255.
constexpr int kFailedRun = -1;

// The thread count as the command line gives it: a base-10 integer prefix
// (0 without one), saturated to the 32-bit range and capped at MAX_THREADS.
int32_t parse_thread_count(const char* text)
{
    const long v = std::strtol(text, nullptr, 10);
    if (v > MAX_THREADS) return MAX_THREADS;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Releases whatever a run had allocated before it failed; every pointer not
// yet allocated is null. Returns kFailedRun.
int end_failed_run(ThreadData* thdata, Volume* volume)
{
    FreeThreadData(thdata, nthreads);
    DestroyVolume(volume);
    ReleaseImageArrays();
    return kFailedRun;
}

}  // namespace

int main(int argc, char** argv)
{
    const int64_t tick_rate = sysconf(_SC_CLK_TCK);

    if (argc < 4) {
        std::printf("Usage: %s <nthreads> <input image> <lambda>  [output image] \n", argv[0]);
        return 0;
    }

    nthreads = parse_thread_count(argv[1]);
    if (nthreads < 1) {
        std::fprintf(stderr, "Error: the thread count '%s' is not a number from 1 to %d\n", argv[1], MAX_THREADS);
        return kFailedRun;
    }
    const char* input_path = argv[2];
    const uint8_t imgftype = InputTypeOfPath(input_path);
    lambda = std::strtod(argv[3], nullptr);
    const char* output_path = argc > 4 ? argv[4] : (imgftype == IMG_AVS ? "out.fld" : "out.pgm");

    // For AVS input: the header and the samples, kept for the write.
    AvsHeader header = {};
    Volume volume = {};
    if (imgftype == IMG_PGM) {
        if (!ImagePGMRead(input_path)) return kFailedRun;
    } else {
        if (!AvsReadStep(input_path, &header, &volume)) return kFailedRun;
        if (size == 0) {
            std::fprintf(stderr, "Error: the image '%s' has no pixels\n", input_path);
            return end_failed_run(nullptr, &volume);
        }
    }
    if (static_cast<uint64_t>(nthreads) > depth) {
        std::fprintf(stderr, "Note: %d threads lowered to %llu, the number of planes of the image\n", nthreads,
                     static_cast<unsigned long long>(depth));
        nthreads = static_cast<int32_t>(depth);
    }

    std::printf("Filtering image '%s' using attribute area with lambda=%f\n", input_path, lambda);
    std::printf("Image: Width=%ld Height=%ld Depth=%ld\n", static_cast<long>(width), static_cast<long>(height),
                static_cast<long>(depth));
    std::printf("nthreads: %d\n", nthreads);

    switch (AllocateImageArrays()) {
    case ArrayFailure::kNone:
        break;
    case ArrayFailure::kNode:
        std::fputs("out of memory! \n", stderr);
        return end_failed_run(nullptr, &volume);
    case ArrayFailure::kReached:
        std::fputs("out of memory!\n", stderr);
        return end_failed_run(nullptr, &volume);
    case ArrayFailure::kOut:
        std::fputs("Can't create output image! \n", stderr);
        return end_failed_run(nullptr, &volume);
    }

    ThreadData* thdata = MakeThreadData(nthreads);
    bool queues_ok = thdata != nullptr;
    for (int32_t t = 0; queues_ok && t < nthreads; ++t) queues_ok = thdata[t].queue != nullptr;
    if (!queues_ok) {
        std::fputs("\nError: not enough memory for the threads' queues; nothing was filtered\n", stderr);
        return end_failed_run(thdata, &volume);
    }

    std::printf("Data read, start filtering.\n");
    std::fflush(stdout);
    struct tms tstruct;
    const clock_t start = times(&tstruct);
    if (BuildTreeAndFilter(thdata, nthreads) != 0) {
        // Workers already started wait at the barrier for ever and may still
        // use the shared arrays: end the process without releasing them.
        std::fflush(stdout);
        _exit(kFailedRun);
    }
    const clock_t end = times(&tstruct);
    std::printf("wall-clock time: %f s\n",
                static_cast<double>(static_cast<float>(end - start) / static_cast<float>(tick_rate)));

    bool written;
    if (imgftype == IMG_PGM) {
        written = ImagePGMBinWrite(output_path) == 0;
    } else {
        written = AvsWriteStep(output_path, &header, &volume) == 1;
    }
    if (written) std::printf("Filtered image written to '%s'\n", output_path);

    FreeThreadData(thdata, nthreads);
    ReleaseImageArrays();
    return written ? 0 : kFailedRun;
}
