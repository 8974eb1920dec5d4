// areaopen: area opening of a grey-scale image or volume on a max-tree built
// by several threads.
//
//   areaopen [options] <nthreads> <input image> <lambda> [output image]
//
// Every step of the run returns true, or false after its message (in the
// driver's voice of common/report.h, or in the voice of the reader or writer
// it calls); a failed step ends the run with kFailedRun.

#include <sys/times.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/report.h"
#include "driver/avs_steps.h"
#include "driver/build_tree.h"
#include "driver/image_files.h"
#include "driver/input_type.h"
#include "driver/level_order.h"
#include "driver/options.h"
#include "engine/hqueue.h"
#include "engine/image_state.h"
#include "io/avs_io.h"
#include "io/pgm.h"

namespace {

// The exit status of a run that failed: the shell sees 255.
constexpr int kFailedRun = -1;

// What a run keeps besides the shared image state.
struct Run {
    const char* input_path;
    const char* output_path;
    ImageFormat input_type;  // the input's format, and the output's
    ImageFile image;       // PGM, PNG or TIFF input: what its output repeats
    AvsHeader header;      // AVS input: the header, repeated in the output
    Volume volume;         // AVS input: the samples, reused for the output
    ThreadData* thdata;    // one record per worker
    CommandOptions options;    // the options of the command line
    int32_t top_level;     // the largest level of the input's type
    int image_stdout;      // output "-": standard output, kept apart from the progress lines; else -1
};

// With the output "-" the image stream has standard output to itself: the
// progress lines and messages printed there go to standard error instead,
// except while the writer runs.
void progress_to_stderr(Run* run)
{
    if (std::strcmp(run->output_path, "-") != 0) return;
    std::fflush(stdout);
    run->image_stdout = dup(STDOUT_FILENO);
    if (run->image_stdout >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
}

void stdout_to(int fd)
{
    std::fflush(stdout);
    dup2(fd, STDOUT_FILENO);
}

// The bridge between the image values of the read and write steps and the
// engine's image state. take_input hands the samples of an image just read
// over to the image state, which frees them (ReleaseImageArrays).
void take_input(const Image& image)
{
    SetImageShape(image.width, image.height, image.depth);
    gval = image.samples;
    gval16 = image.samples16;
    nlevels = image.levels;
}

// The input levels (gval or gval16) and the output levels (out or out16) of
// the image state as image values; their samples stay the image state's.
Image input_levels() { return Image{width, height, depth, gval, gval16, nlevels}; }
Image output_levels() { return Image{width, height, depth, out, out16, nlevels}; }

// Reads the input into the image state (and, for AVS input, into the run's
// header and volume), and fits the thread count to the image's planes.
bool read_input(Run* run)
{
    bool two_d;
    Image image;
    if (run->input_type == ImageFormat::kAvs) {
        if (!AvsReadStep(run->input_path, &run->header, &run->volume, run->options.full_range, &image)) return false;
        take_input(image);
        if (size == 0) return Fail(Voice::kDriver, "Error: the image '%s' has no pixels", run->input_path);
        two_d = depth == 1;
        run->top_level = nlevels - 1;
    } else {
        if (!ReadImageFile(run->input_path, &run->image, &image)) return false;
        take_input(image);
        run->input_type = run->image.type;
        two_d = IsTwoD(run->image);
        run->top_level = TopLevel(run->image);
    }
    // The reader's lines on standard output come before the driver's next
    // message on standard error, also where both go to standard error.
    std::fflush(stdout);
    connectivity = ConnectivityForImage(run->options.connectivity, two_d, run->input_path);
    if (connectivity == 0) return false;
    if (static_cast<uint64_t>(nthreads) > depth) {
        Report(Voice::kDriver, "Note: %d threads lowered to %llu, the number of planes of the image", nthreads,
               static_cast<unsigned long long>(depth));
        nthreads = static_cast<int32_t>(depth);
    }
    return true;
}

bool allocate_arrays()
{
    switch (AllocateImageArrays()) {
    case ArrayFailure::kNone:
        return true;
    case ArrayFailure::kNode:
        return Fail(Voice::kDriver, "out of memory! ");
    case ArrayFailure::kReached:
        return Fail(Voice::kDriver, "out of memory!");
    case ArrayFailure::kOut:
        return Fail(Voice::kDriver, "Can't create output image! ");
    }
    return false;
}

// The thread records and their queues, after MakeThreadData's slab lines.
bool make_threads(Run* run)
{
    run->thdata = MakeThreadData(nthreads);
    bool ok = run->thdata != nullptr;
    for (int32_t t = 0; ok && t < nthreads; ++t) ok = run->thdata[t].queue != nullptr;
    if (!ok) return Fail(Voice::kDriver, "\nError: not enough memory for the threads' queues; nothing was filtered");
    return true;
}

bool write_output(Run* run)
{
    Image output = output_levels();
    if (run->options.closing) ReverseLevels(&output, run->top_level);
    if (run->image_stdout >= 0) stdout_to(run->image_stdout);
    Image input = input_levels();
    const bool written = run->input_type == ImageFormat::kAvs
                             ? AvsWriteStep(run->output_path, &run->header, &run->volume, &input, output)
                             : WriteImageFile(run->output_path, run->image, output);
    gval16 = input.samples16;  // null once the AVS step has taken its buffer
    if (run->image_stdout >= 0) stdout_to(STDERR_FILENO);
    return written;
}

// Releases whatever the run allocated; every pointer not yet allocated is
// null.
void release_run(Run* run)
{
    FreeThreadData(run->thdata, nthreads);
    DestroyVolume(&run->volume);
    ReleaseImageArrays();
}

int end_failed_run(Run* run)
{
    release_run(run);
    return kFailedRun;
}

}  // namespace

int main(int argc, char** argv)
{
    const int64_t tick_rate = sysconf(_SC_CLK_TCK);

    Run run = {};
    if (!ParseOptions(argc, argv, &run.options)) return kFailedRun;
    if (run.options.help) {
        PrintHelp(argv[0]);
        return 0;
    }
    // The positional arguments, after the options.
    char** args = argv + run.options.first_positional - 1;
    const int nargs = argc - run.options.first_positional + 1;
    if (nargs < 4) {
        PrintUsageLine(argv[0], run.options.first_positional > 1, stdout);
        return 0;
    }

    nthreads = ParseThreadCount(args[1]);
    if (nthreads < 1) {
        Report(Voice::kDriver, "Error: the thread count '%s' is not a number from 1 to %d", args[1], MAX_THREADS);
        return kFailedRun;
    }
    run.input_path = args[2];
    run.input_type = InputTypeOfPath(run.input_path);
    lambda = ParseLambda(args[3]);
    run.output_path = nargs > 4 ? args[4] : nullptr;
    run.image_stdout = -1;
    if (run.output_path != nullptr) progress_to_stderr(&run);

    if (!read_input(&run)) return end_failed_run(&run);
    if (run.output_path == nullptr) run.output_path = DefaultOutputName(run.input_type);
    if (run.options.closing) {
        Image input = input_levels();
        ReverseLevels(&input, run.top_level);
    }

    std::printf("Filtering image '%s' using attribute area with lambda=%f\n", run.input_path, lambda);
    std::printf("Image: Width=%ld Height=%ld Depth=%ld\n", static_cast<long>(width), static_cast<long>(height),
                static_cast<long>(depth));
    std::printf("nthreads: %d\n", nthreads);

    if (!allocate_arrays() || !make_threads(&run)) return end_failed_run(&run);

    std::printf("Data read, start filtering.\n");
    std::fflush(stdout);
    struct tms tstruct;
    const clock_t start = times(&tstruct);
    if (BuildTreeAndFilter(run.thdata, nthreads) != 0) {
        // Workers already started wait at the barrier for ever and may still
        // use the shared arrays: end the process without releasing them.
        std::fflush(stdout);
        _exit(kFailedRun);
    }
    const clock_t end = times(&tstruct);
    std::printf("wall-clock time: %f s\n",
                static_cast<double>(static_cast<float>(end - start) / static_cast<float>(tick_rate)));

    const bool written = write_output(&run);
    if (written) std::printf("Filtered image written to '%s'\n", run.output_path);
    release_run(&run);
    return written ? 0 : kFailedRun;
}
