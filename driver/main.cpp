// areaopen: area opening of a grey-scale image or volume on a max-tree built
// by several threads.
//
//   areaopen [options] <nthreads> <input image> <lambda> [output image]
//
// Every step of the run returns true, or false after its message (in the
// driver's voice of common/report.h, or in the voice of the reader or writer
// it calls); a failed step ends the run with kFailedRun.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/alloc.h"
#include "common/image.h"
#include "common/report.h"
#include "driver/avs_steps.h"
#include "driver/image_files.h"
#include "driver/input_type.h"
#include "driver/level_order.h"
#include "driver/options.h"
#include "driver/output_format.h"
#include "driver/phase_display.h"
#include "driver/run_steps.h"
#include "driver/stack_runs.h"
#include "engine/hqueue.h"
#include "engine/run_context.h"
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
// and volume), and fits the thread count to the image's planes.
bool read_input(ToolRun* tool, RunContext& run)
{
    const char* path = tool->command.input_path;
    Image image;
    bool two_d;
    if (tool->format == ImageFormat::kAvs) {
        if (!AvsReadStep(path, &tool->header, &tool->volume, tool->command.options.full_range, &image)) return false;
        if (ImageSize(image) == 0) {
            ReleaseImage(&image);
            return Fail(Voice::kDriver, "Error: the image '%s' has no pixels", path);
        }
        two_d = image.depth == 1;
        tool->top_level = image.levels - 1;
        tool->meaning = MeaningOfField(tool->volume.datatype, tool->command.options.full_range, image.width,
                                       image.height, image.depth);
    } else {
        if (!ReadImageFile(path, &tool->image, &image)) return false;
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
    if (tool->command.options.closing) ReverseLevels(&image, tool->top_level);
    TakeImage(run, &image);
    // The reader's lines on standard output come before the driver's next
    // message on standard error, also where both go to standard error.
    std::fflush(stdout);
    if (tool->command.options.slices) {
        if (!plane_by_plane(tool, run.depth, two_d && tool->stacks.empty())) return false;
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
        input.samples16 = run.gval16;
        written = AvsWriteStep(tool->output_path, &tool->header, &tool->volume, &input, output);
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
    ReleaseImageArrays(run);
}

int end_failed_run(ToolRun* tool, RunContext& run)
{
    release_run(tool, run);
    return kFailedRun;
}

// The run of an image whose stacks are filtered apart, from the banner on.
int filter_stacks_apart(ToolRun* tool, RunContext& run)
{
    const TiffStacks& s = tool->image.tiff.stacks;
    if (tool->planes_apart)
        Progress("Slices: %zu planes, each filtered as a 2-D image of its own\n", tool->stacks.size());
    else
        Progress("Stacks: %u channels x %u frames, %zu stacks of %u planes, each filtered as an image of its own\n",
                    s.channels, s.frames, tool->stacks.size(), s.slices);
    if (run.gval16 != nullptr)
        run.out16 = static_cast<uint16_t*>(xmalloc(run.size * sizeof(uint16_t)));
    else
        run.out = static_cast<uint8_t*>(xmalloc(run.size));
    if (run.out == nullptr && run.out16 == nullptr) {
        Report(Voice::kDriver, "Can't create output image! ");
        return end_failed_run(tool, run);
    }
    // The whole image's levels and output, and the arrays of the largest
    // stack for as many stacks as run at once.
    uint64_t largest = 0;
    for (const PlaneStack& stack : tool->stacks) largest = stack.count > largest ? stack.count : largest;
    const uint64_t at_once = tool->stacks.size() < static_cast<size_t>(run.nthreads) ? tool->stacks.size()
                                                                                      : static_cast<size_t>(run.nthreads);
    const bool wide = run.gval16 != nullptr;
    NoteRunMemory(tool->display, largest * run.width * run.height * at_once, wide, run.size * (wide ? 4 : 2));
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
    StartPhaseDisplay(&tool.display, WantPhaseDisplay(tool.command.options.progress, tool.command.options.quiet));

    if (!read_input(&tool, run)) return end_failed_run(&tool, run);
    if (tool.output_path == nullptr)
        tool.output_path = tool.format == ImageFormat::kAvs ? DefaultOutputName(tool.format) : DefaultOutputName(tool.image);
    tool.plan = PlanOutput(tool.output_path, tool.meaning);

    PrintRunBanner(tool.command.input_path, run.lambda, run.width, run.height, run.depth, run.nthreads);
    if (!tool.stacks.empty()) return filter_stacks_apart(&tool, run);
    NoteRunMemory(tool.display, run.size, run.gval16 != nullptr, 0);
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
