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
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/alloc.h"
#include "common/image.h"
#include "common/report.h"
#include "driver/avs_steps.h"
#include "driver/image_files.h"
#include "driver/input_type.h"
#include "driver/level_order.h"
#include "driver/options.h"
#include "driver/run_memory.h"
#include "driver/output_format.h"
#include "driver/phase_display.h"
#include "driver/run_steps.h"
#include "driver/stack_runs.h"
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
    InputMeaning meaning;  // what the input's samples mean, for an output in another format
    OutputPlan plan;       // how the output is written
    std::vector<PlaneStack> stacks;  // filtered apart: the stacks of a hyperstack or the planes (--slices); empty: the image as one
    bool planes_apart;     // --slices on a volume: the stacks are its planes
    ThreadData* thdata;    // one record per worker
    Image values;          // samples filtered at their own type and value (samples_any), else empty
    bool two_d;            // a 2-D image (one plane per row)
    bool reversed;         // values filtered in the reverse of their stored order (FITS, negative BSCALE)
    uint64_t volumes;      // a NIfTI series: its volumes, each filtered on its own; else 1
    PhaseDisplay display;  // --progress
    int32_t top_level;     // the largest level of the input's type
    int image_stdout;      // output "-": standard output, kept apart from the progress lines; else -1
};

void PrintUsage(const char* program, bool with_options) { PrintUsageLine(program, with_options, stdout); }

// --slices: every plane of a volume of depth planes is a stack of its own;
// a 2-D image is one plane already. False after a message when the
// connectivity asked for needs a volume.
bool plane_by_plane(ToolRun* tool, uint64_t depth, bool two_d)
{
    const int32_t requested = tool->command.options.connectivity;
    if (requested == 6 || requested == 18 || requested == 26)
        return Fail(Voice::kDriver, "Error: connectivity %d needs a volume; --slices filters each plane of '%s' as a 2-D image",
                    requested, tool->command.input_path);
    if (two_d) {
        Report(Voice::kDriver, "Note: '%s' is a 2-D image; --slices filters it as it is", tool->command.input_path);
        return true;
    }
    tool->stacks = PlanesOf(depth);
    tool->planes_apart = true;
    return true;
}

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
        tool->meaning = MeaningOfField(tool->volume.datatype, tool->command.options.full_range, image.width,
                                       image.height, image.depth);
    } else {
        if (!ReadImageFile(path, &tool->image, &image, check)) return false;
        tool->format = tool->image.type;
        two_d = IsTwoD(tool->image);
        tool->top_level = TopLevel(tool->image);
        tool->meaning = MeaningOf(tool->image, image);
        const TiffStacks& stacks = tool->image.tiff.stacks;
        if (tool->image.type == ImageFormat::kTiff && IsHyperstack(stacks)) {
            tool->stacks = StacksOf(stacks);
            two_d = stacks.slices == 1;
        }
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
    if (tool->command.options.slices) {
        const uint64_t planes = tool->values.samples_any != nullptr ? tool->values.depth : run.depth;
        if (!plane_by_plane(tool, planes, two_d && tool->stacks.empty())) return false;
        two_d = true;
    }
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
        EnterPhase(&tool->display, Phase::kWriting);
        ImageStreamOn(tool->image_stdout);
        const bool written =
            tool->plan.convert ? WritePlannedOutput(tool->output_path, tool->meaning, tool->plan, output)
            : tool->format == ImageFormat::kAvs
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
    EnterPhase(&tool->display, Phase::kWriting);
    ImageStreamOn(tool->image_stdout);
    bool written;
    if (tool->plan.convert) {
        written = WritePlannedOutput(tool->output_path, tool->meaning, tool->plan, output);
    } else if (tool->format == ImageFormat::kAvs) {
        // A full-range field's volume takes the input levels' buffer back
        // for its samples.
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
    StopPhaseDisplay(&tool->display, false);
    FreeThreadData(tool->thdata, run.nthreads);
    DestroyVolume(&tool->volume);
    ReleaseImage(&tool->values);
    ReleaseValueRanks(run);
    ReleaseImageArrays(run);
}

// The memory the run takes, as the memory check counts it.
uint64_t run_bytes(const ToolRun& tool, const RunContext& run)
{
    const uint32_t sample_bytes = tool.values.samples_any != nullptr ? SampleKindBytes(tool.values.kind)
                                  : tool.format == ImageFormat::kAvs  ? (tool.volume.datatype == AVS_BYTE ? 1u : 2u)
                                  : run.gval16 != nullptr             ? 2u
                                                                      : 1u;
    const ImageExtent extent{run.width, run.height, run.depth * tool.volumes, sample_bytes, run.nlevels};
    return ToolRunBytes(extent, tool.format, tool.command.options.full_range, run.nthreads);
}

// The line that tells the stacks filtered apart, in place of the slab lines.
void print_stacks_line(const ToolRun& tool)
{
    const TiffStacks& s = tool.image.tiff.stacks;
    if (tool.planes_apart)
        Progress("Slices: %zu planes, each filtered as a 2-D image of its own\n", tool.stacks.size());
    else
        Progress("Stacks: %u channels x %u frames, %zu stacks of %u planes, each filtered as an image of its own\n",
                 s.channels, s.frames, tool.stacks.size(), s.slices);
}

// The planes of the values filtered as one image: the stacks filtered apart
// (a hyperstack's, or the planes with --slices), else each volume of a
// series, else the whole image.
std::vector<PlaneStack> value_pieces(const ToolRun& tool)
{
    if (!tool.stacks.empty()) return tool.stacks;
    const uint64_t planes = tool.values.depth / tool.volumes;
    std::vector<PlaneStack> pieces;
    for (uint64_t v = 0; v < tool.volumes; ++v) pieces.push_back({v * planes, 1, planes});
    return pieces;
}

// The refusal of a NaN sample at index of the whole image of values.
bool refuse_nan(const ToolRun& tool, uint64_t index)
{
    const Image& values = tool.values;
    if (tool.volumes > 1) {
        const uint64_t volume_size = ImageSize(values) / tool.volumes, local = index % volume_size;
        return Fail(Voice::kDriver,
                    "Error: '%s' holds a NaN sample in volume %llu at x %llu, y %llu, z %llu; NaN has no place "
                    "in the order of the values, and nothing was written",
                    tool.command.input_path, static_cast<unsigned long long>(index / volume_size),
                    static_cast<unsigned long long>(local % values.width),
                    static_cast<unsigned long long>((local / values.width) % values.height),
                    static_cast<unsigned long long>(local / (values.width * values.height)));
    }
    RunContext whole;
    const bool two_d = tool.two_d && tool.stacks.empty();
    if (two_d)
        SetImageShape(whole, values.width, 1, values.height * values.depth);
    else
        SetImageShape(whole, values.width, values.height, values.depth);
    return ReportNaN(tool.command.input_path, index, whole, two_d);
}

// One piece of a run of values (the whole image, a volume of a series, a
// stack or a plane) of planes planes of the image, whose samples are at
// samples, one after another: ranked, built, merged, filtered and mapped
// back into the same samples, on up to threads workers. A piece of one
// plane is a 2-D image, held as one plane per row. The run's arrays are
// released after it.
bool filter_piece(ToolRun* tool, RunContext& run, void* samples, const PlaneStack& piece, int32_t threads)
{
    const Image& values = tool->values;
    if (piece.count == 1 && values.height > 1)
        SetImageShape(run, values.width, 1, values.height);
    else
        SetImageShape(run, values.width, values.height, piece.count);
    run.nthreads = ThreadsForPlanes(threads, run.depth);
    const bool closing = tool->command.options.closing != tool->reversed;
    const RankOutcome ranked =
        RankSamples(run, samples, values.kind, closing, RankBuild::kAuto,
                    StoredNanOrder(tool->command.options.nan_order, tool->reversed));
    switch (ranked.status) {
    case RankStatus::kOk:
        break;
    case RankStatus::kNaN: {
        const uint64_t plane = values.width * values.height;
        const uint64_t k = ranked.nan_index / plane;
        return refuse_nan(*tool, (piece.first + k * piece.step) * plane + ranked.nan_index % plane);
    }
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

// Copies the planes of a piece between the image's samples and a buffer of
// them one after another (gather: into the buffer).
void copy_piece(char* image, char* buffer, const PlaneStack& piece, uint64_t plane_bytes, bool gather)
{
    for (uint64_t k = 0; k < piece.count; ++k) {
        char* at = image + (piece.first + k * piece.step) * plane_bytes;
        if (gather)
            std::memcpy(buffer + k * plane_bytes, at, plane_bytes);
        else
            std::memcpy(at, buffer + k * plane_bytes, plane_bytes);
    }
}

// The parallel phase of a run of values: every piece filtered in turn on
// all the run's threads, all within the timed phase. The progress lines are
// those of every run; stacks filtered apart have a line of their own
// instead of the slab lines.
bool filter_values(ToolRun* tool, RunContext& run)
{
    // The ranking's per-thread arrays are freed and made again at every
    // step; with malloc's threshold for mapping blocks of their own left to
    // adapt, the freed ones would stay in the threads' heaps and add about
    // 12 bytes a pixel to the peak at 15 threads. Blocks of a megabyte or
    // more are mapped, and given back when freed.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    if (tool->stacks.empty()) PrintSlabLines(run);
    else print_stacks_line(*tool);
    Progress("Data read, start filtering.\n");
    std::fflush(stdout);
    const PhaseClock clock = StartPhaseClock();
    EnterPhase(&tool->display, Phase::kFiltering);
    const int32_t threads = run.nthreads;
    char* samples = static_cast<char*>(tool->values.samples_any);
    const uint64_t plane_bytes = tool->values.width * tool->values.height * SampleKindBytes(tool->values.kind);
    for (const PlaneStack& piece : value_pieces(*tool)) {
        char* at = samples + piece.first * plane_bytes;
        char* apart = nullptr;
        if (piece.count > 1 && piece.step != 1) {
            // Planes apart from each other are filtered in a buffer of their own.
            apart = static_cast<char*>(xmalloc(piece.count * plane_bytes));
            if (apart == nullptr) return Fail(Voice::kDriver, "out of memory! ");
            copy_piece(samples, apart, piece, plane_bytes, true);
            at = apart;
        }
        const bool filtered = filter_piece(tool, run, at, piece, threads);
        if (filtered && apart != nullptr) copy_piece(samples, apart, piece, plane_bytes, false);
        std::free(apart);
        if (!filtered) return false;
    }
    PrintWallClock(clock);
    return true;
}

int end_failed_run(ToolRun* tool, RunContext& run)
{
    release_run(tool, run);
    return kFailedRun;
}

// The run of an image whose stacks are filtered apart, from the banner on.
int filter_stacks_apart(ToolRun* tool, RunContext& run)
{
    print_stacks_line(*tool);
    if (run.gval16 != nullptr)
        run.out16 = static_cast<uint16_t*>(xmalloc(run.size * sizeof(uint16_t)));
    else
        run.out = static_cast<uint8_t*>(xmalloc(run.size));
    if (run.out == nullptr && run.out16 == nullptr) {
        Report(Voice::kDriver, "Can't create output image! ");
        return end_failed_run(tool, run);
    }
    Progress("Data read, start filtering.\n");
    std::fflush(stdout);
    const PhaseClock clock = StartPhaseClock();
    EnterPhase(&tool->display, Phase::kFiltering);
    const Image levels{run.width, run.height, run.depth, run.gval, run.gval16, run.nlevels};
    if (!FilterStacks(levels, tool->stacks, run.lambda, run.connectivity, run.nthreads, run.out, run.out16))
        return end_failed_run(tool, run);
    PrintWallClock(clock);
    const bool written = write_output(tool, run);
    StopPhaseDisplay(&tool->display, written);
    if (written) PrintWritten(tool->output_path);
    release_run(tool, run);
    return written ? 0 : kFailedRun;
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
    StartPhaseDisplay(&tool.display, tool.command.options.progress);

    if (!read_input(&tool, run)) return end_failed_run(&tool, run);
    HoldPhaseLine(&tool.display);
    if (tool.output_path == nullptr)
        tool.output_path = tool.format == ImageFormat::kAvs ? DefaultOutputName(tool.format) : DefaultOutputName(tool.image);
    tool.plan = PlanOutput(tool.output_path, tool.meaning);
    SetCompressionLevel(tool.command.options.compression_level, tool.output_path, tool.format, &tool.image, &tool.plan);

    PrintRunBanner(tool.command.input_path, run.lambda, run.width, run.height, run.depth, run.nthreads);
    NoteRunMemory(tool.display, run_bytes(tool, run), run.size);
    if (tool.values.samples_any != nullptr) {
        if (!filter_values(&tool, run)) return end_failed_run(&tool, run);
        const bool written = write_output(&tool, run);
        StopPhaseDisplay(&tool.display, written);
        if (written) PrintWritten(tool.output_path);
        release_run(&tool, run);
        return written ? 0 : kFailedRun;
    }
    if (!tool.stacks.empty()) return filter_stacks_apart(&tool, run);
    if (!AllocateRunArrays(run)) return end_failed_run(&tool, run);
    if (!MakeRunThreads(run, &tool.thdata)) {
        Report(Voice::kDriver, "\nError: not enough memory for the threads' queues; nothing was filtered");
        return end_failed_run(&tool, run);
    }

    Progress("Data read, start filtering.\n");
    std::fflush(stdout);
    const PhaseClock clock = StartPhaseClock();
    EnterPhase(&tool.display, Phase::kFiltering, &run);
    WorkerStartFailure failure;
    if (RunWorkers(run, tool.thdata, run.nthreads, ccaf, &failure) != 0) {
        ReportWorkerStartFailure(failure, run.nthreads);
        return end_failed_run(&tool, run);
    }
    PrintWallClock(clock);

    const bool written = write_output(&tool, run);
    StopPhaseDisplay(&tool.display, written);
    if (written) PrintWritten(tool.output_path);
    release_run(&tool, run);
    return written ? 0 : kFailedRun;
}
