// areaopen: area opening of a grey-scale image or volume on a max-tree built
// by several threads.
//
//   areaopen [options] <nthreads> <input image> <lambda> [output image]
//
// Every step of the run returns true, or false after its message (in the
// driver's voice of common/report.h, or in the voice of the reader or writer
// it calls); a failed step ends the run with kFailedRun.

#include <malloc.h>

#include <cstdint>
#include <cstdio>

#include "common/image.h"
#include "common/report.h"
#include "driver/avs_steps.h"
#include "driver/image_files.h"
#include "driver/input_type.h"
#include "driver/level_order.h"
#include "driver/options.h"
#include "driver/run_memory.h"
#include "driver/run_steps.h"
#include "engine/hqueue.h"
#include "engine/run_context.h"
#include "engine/value_ranks.h"
#include "engine/worker.h"
#include "io/avs_io.h"

namespace {

// What a run keeps besides its run context.
struct ToolRun {
    CommandLine command;
    const char* output_path;
    ImageFormat format;    // the input's format
    ImageFile image;       // PGM, PNG or TIFF input: what its output repeats
    AvsHeader header;      // AVS input: the header, repeated in the output
    Volume volume;         // AVS input: the samples, reused for the output
    ThreadData* thdata;    // one record per worker
    Image values;          // samples filtered at their own type and value (samples_any), else empty
    bool two_d;            // a 2-D image (one plane per row)
    bool reversed;         // values filtered in the reverse of their stored order (FITS, negative BSCALE)
    uint64_t volumes;      // a NIfTI series: its volumes, each filtered on its own; else 1
    int32_t top_level;     // the largest level of the input's type
    int image_stdout;      // output "-": standard output, kept apart from the progress lines; else -1
};

void PrintUsage(const char* program, bool with_options) { PrintUsageLine(program, with_options, stdout); }

// Reads the input into the run (and, for AVS input, into the tool's header
// and volume), and fits the thread count to the image's planes. An image
// whose run cannot fit in the memory the process may use is refused before
// its samples are allocated.
bool read_input(ToolRun* tool, RunContext& run)
{
    const char* path = tool->command.input_path;
    Image image;
    bool two_d;
    RunMemoryCheck memory{path, tool->format, tool->command.options.full_range, tool->command.threads};
    const SizeCheck check = MemoryCheckOf(&memory);
    if (tool->format == ImageFormat::kAvs) {
        if (!AvsReadStep(path, &tool->header, &tool->volume, tool->command.options.full_range, &image, check))
            return false;
        if (ImageSize(image) == 0) {
            ReleaseImage(&image);
            return Fail(Voice::kDriver, "Error: the image '%s' has no pixels", path);
        }
        two_d = image.depth == 1;
        tool->top_level = image.levels - 1;
    } else {
        if (!ReadImageFile(path, &tool->image, &image, check)) return false;
        tool->format = tool->image.type;
        two_d = IsTwoD(tool->image);
        tool->top_level = TopLevel(tool->image);
    }
    tool->two_d = two_d;
    tool->volumes = tool->format == ImageFormat::kAvs ? 1 : SeriesVolumes(tool->image);
    tool->reversed = tool->format != ImageFormat::kAvs && ValuesReversed(tool->image);
    if (image.samples_any != nullptr) {
        // Filtered through the ranks of their values: the samples stay with
        // the tool, and the closing reverses the ranks' order. The run is
        // one volume of a series; a series of 2-D volumes is held as each
        // 2-D image is, one plane per row.
        const uint64_t depth = image.depth / tool->volumes;
        if (depth == 1 && image.height > 1)
            SetImageShape(run, image.width, 1, image.height);
        else
            SetImageShape(run, image.width, image.height, depth);
        tool->values = image;
    } else {
        if (tool->command.options.closing) ReverseLevels(&image, tool->top_level);
        TakeImage(run, &image);
    }
    // The reader's lines on standard output come before the driver's next
    // message on standard error, also where both go to standard error.
    std::fflush(stdout);
    run.connectivity = ConnectivityForImage(tool->command.options.connectivity, two_d, path);
    if (run.connectivity == 0) return false;
    run.nthreads = FitThreadCount(tool->command.threads, run.depth,
                                  "Note: %d threads lowered to %llu, the number of planes of the image");
    return true;
}

bool write_output(ToolRun* tool, RunContext& run)
{
    if (tool->values.samples_any != nullptr) {
        // The values of the output are in the samples' own buffer.
        const Image output = tool->values;
        ImageStreamOn(tool->image_stdout);
        const bool written = tool->format == ImageFormat::kAvs
                                 ? AvsWriteStep(tool->output_path, &tool->header, &tool->volume, &tool->values, output)
                                 : WriteImageFile(tool->output_path, tool->image, output);
        ImageStreamOff(tool->image_stdout);
        return written;
    }
    Image output;
    output.width = run.width;
    output.height = run.height;
    output.depth = run.depth;
    output.samples = run.out;
    output.samples16 = run.out16;
    output.levels = run.nlevels;
    if (tool->command.options.closing) ReverseLevels(&output, tool->top_level);
    ImageStreamOn(tool->image_stdout);
    bool written;
    if (tool->format == ImageFormat::kAvs) {
        // The field's volume takes the input levels' buffer back for its
        // samples.
        Image input;
        input.samples = run.gval;
        input.samples16 = run.gval16;
        written = AvsWriteStep(tool->output_path, &tool->header, &tool->volume, &input, output);
        run.gval = input.samples;
        run.gval16 = input.samples16;
    } else {
        written = WriteImageFile(tool->output_path, tool->image, output);
    }
    ImageStreamOff(tool->image_stdout);
    return written;
}

// Releases whatever the run allocated; every pointer not yet allocated is
// null.
void release_run(ToolRun* tool, RunContext& run)
{
    FreeThreadData(tool->thdata, run.nthreads);
    DestroyVolume(&tool->volume);
    ReleaseImage(&tool->values);
    ReleaseValueRanks(run);
    ReleaseImageArrays(run);
}

// One volume of a run of values (the whole image, or one volume of a
// series), whose samples are at samples: ranked, built, merged, filtered
// and mapped back into the same samples. The run's arrays are released
// after it.
bool filter_volume(ToolRun* tool, RunContext& run, void* samples, uint64_t volume)
{
    const bool closing = tool->command.options.closing != tool->reversed;
    const RankOutcome ranked = RankSamples(run, samples, tool->values.kind, closing);
    switch (ranked.status) {
    case RankStatus::kOk:
        break;
    case RankStatus::kNaN:
        if (tool->volumes > 1)
            return Fail(Voice::kDriver,
                        "Error: '%s' holds a NaN sample in volume %llu at x %llu, y %llu, z %llu; NaN has no place "
                        "in the order of the values, and nothing was written",
                        tool->command.input_path, static_cast<unsigned long long>(volume),
                        static_cast<unsigned long long>(ranked.nan_index % tool->values.width),
                        static_cast<unsigned long long>((ranked.nan_index / tool->values.width) % tool->values.height),
                        static_cast<unsigned long long>(ranked.nan_index / (tool->values.width * tool->values.height)));
        return ReportNaN(tool->command.input_path, ranked.nan_index, run, tool->two_d);
    case RankStatus::kOutOfMemory:
        return Fail(Voice::kDriver, "out of memory! ");
    case RankStatus::kThreadStart:
        ReportWorkerStartFailure(ranked.failure, run.nthreads);
        return false;
    }
    if (!AllocateRunArrays(run)) return false;
    tool->thdata = MakeThreadData(run, run.nthreads, nullptr);
    bool made = tool->thdata != nullptr;
    for (int32_t t = 0; made && t < run.nthreads; ++t) made = tool->thdata[t].queue != nullptr;
    if (!made) return Fail(Voice::kDriver, "Error: not enough memory for the threads' queues; nothing was filtered");
    WorkerStartFailure failure;
    if (RunWorkers(run, tool->thdata, run.nthreads, ccaf, &failure) != 0) {
        ReportWorkerStartFailure(failure, run.nthreads);
        return false;
    }
    const RankOutcome mapped = MapRanksToValues(run, samples, samples);
    if (mapped.status == RankStatus::kThreadStart) {
        ReportWorkerStartFailure(mapped.failure, run.nthreads);
        return false;
    }
    if (mapped.status != RankStatus::kOk) return Fail(Voice::kDriver, "out of memory! ");
    FreeThreadData(tool->thdata, run.nthreads);
    tool->thdata = nullptr;
    ReleaseValueRanks(run);
    ReleaseImageArrays(run);
    return true;
}

// The parallel phase of a run of values: every volume filtered, all within
// the timed phase. The progress lines are those of every run.
bool filter_values(ToolRun* tool, RunContext& run)
{
    // The ranking's per-thread arrays are freed and made again at every
    // step; with malloc's threshold for mapping blocks of their own left to
    // adapt, the freed ones would stay in the threads' heaps and add about
    // 12 bytes a pixel to the peak at 15 threads. Blocks of a megabyte or
    // more are mapped, and given back when freed.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    PrintSlabLines(run);
    std::printf("Data read, start filtering.\n");
    std::fflush(stdout);
    const PhaseClock clock = StartPhaseClock();
    char* samples = static_cast<char*>(tool->values.samples_any);
    const uint64_t volume_bytes = run.size * SampleKindBytes(tool->values.kind);
    for (uint64_t v = 0; v < tool->volumes; ++v)
        if (!filter_volume(tool, run, samples + v * volume_bytes, v)) return false;
    PrintWallClock(clock);
    return true;
}

int end_failed_run(ToolRun* tool, RunContext& run)
{
    release_run(tool, run);
    return kFailedRun;
}

}  // namespace

int main(int argc, char** argv)
{
    ToolRun tool = {};
    switch (ReadCommandLine(argc, argv, PrintUsage, &tool.command)) {
    case CommandStep::kRun:
        break;
    case CommandStep::kDone:
        return 0;
    case CommandStep::kFailed:
        return kFailedRun;
    }
    RunContext run;
    run.lambda = tool.command.lambda;
    run.nthreads = tool.command.threads;
    tool.format = InputTypeOfPath(tool.command.input_path);
    tool.output_path = tool.command.output_path;
    tool.image_stdout = MoveProgressToStderr(tool.output_path);

    if (!read_input(&tool, run)) return end_failed_run(&tool, run);
    if (tool.output_path == nullptr) tool.output_path = DefaultOutputName(tool.format);

    PrintRunBanner(tool.command.input_path, run.lambda, run.width, run.height, run.depth, run.nthreads);
    if (tool.values.samples_any != nullptr) {
        if (!filter_values(&tool, run)) return end_failed_run(&tool, run);
        const bool written = write_output(&tool, run);
        if (written) PrintWritten(tool.output_path);
        release_run(&tool, run);
        return written ? 0 : kFailedRun;
    }
    if (!AllocateRunArrays(run)) return end_failed_run(&tool, run);
    if (!MakeRunThreads(run, &tool.thdata)) {
        Report(Voice::kDriver, "\nError: not enough memory for the threads' queues; nothing was filtered");
        return end_failed_run(&tool, run);
    }

    std::printf("Data read, start filtering.\n");
    std::fflush(stdout);
    const PhaseClock clock = StartPhaseClock();
    WorkerStartFailure failure;
    if (RunWorkers(run, tool.thdata, run.nthreads, ccaf, &failure) != 0) {
        ReportWorkerStartFailure(failure, run.nthreads);
        return end_failed_run(&tool, run);
    }
    PrintWallClock(clock);

    const bool written = write_output(&tool, run);
    if (written) PrintWritten(tool.output_path);
    release_run(&tool, run);
    return written ? 0 : kFailedRun;
}
