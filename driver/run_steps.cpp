/*
 * Holds the steps around the filtering itself, from the command line to the confirmation line.
 * ReadCommandLine comes first, as it makes the quiet setting that MakeRunThreads reads later.
 * StartPhaseClock and PrintWallClock go around the parallel phase. For an image sent to standard
 * output, MoveProgressToStderr has to run before any progress is printed, and the descriptor it
 * returns is then handed to ImageStreamOn before the writer and to ImageStreamOff after it.
 */
#include "driver/run_steps.h"

#include <unistd.h>

#include <cstring>

#include "common/report.h"

CommandStep ReadCommandLine(int argc, char** argv, void (*usage)(const char* program, bool with_options),
                            CommandLine* command)
{
    if (!ParseOptions(argc, argv, &command->options)) return CommandStep::kFailed;
    SetQuietProgress(command->options.quiet);
    if (command->options.help) {
        PrintHelp(argv[0]);
        return CommandStep::kDone;
    }
    if (command->options.version) {
        PrintVersion(argv[0]);
        return CommandStep::kDone;
    }
    const int first = command->options.first_positional;
    // Thread count, input and lambda are required. With argc 5 and first 2, exactly these three
    // are left and the output path stays null. A first above 1 means that options stood before
    // them.
    if (argc - first < 3) {
        usage(argv[0], first > 1);
        return CommandStep::kDone;
    }
    command->threads = ParseThreadCount(argv[first]);
    if (command->threads < 1) {
        Report(Voice::kDriver, "Error: the thread count '%s' is not a number from 1 to %d", argv[first], MAX_THREADS);
        return CommandStep::kFailed;
    }
    command->input_path = argv[first + 1];
    command->lambda = ParseLambda(argv[first + 2]);
    command->output_path = argc - first > 3 ? argv[first + 3] : nullptr;
    // Arguments that look like options where none are read.
    if (command->output_path != nullptr && std::strncmp(command->output_path, "--", 2) == 0)
        Report(Voice::kDriver, "Note: '%s' is taken for the output image's name; options come first",
               command->output_path);
    // Starts past the output name, which has its own note above. These notes do not stop the run.
    for (int i = first + 4; i < argc; ++i)
        if (std::strncmp(argv[i], "--", 2) == 0)
            Report(Voice::kDriver, "Note: '%s' after the arguments is ignored; options come first", argv[i]);
    return CommandStep::kRun;
}

int32_t FitThreadCount(int32_t threads, uint64_t planes, const char* note_format)
{
    const int32_t fitted = ThreadsForPlanes(threads, planes);
    if (fitted == threads) return threads;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format comes from the caller, so the compiler can't check it against the arguments: it
    // must take the count asked for first and the planes second, in exactly these types.
    Report(Voice::kDriver, note_format, threads, static_cast<unsigned long long>(planes));
#pragma GCC diagnostic pop
    return fitted;
}

void PrintRunBanner(const char* input_path, double lambda, uint64_t width, uint64_t height, uint64_t depth,
                    int32_t threads)
{
    Progress("Filtering image '%s' using attribute area with lambda=%f\n", input_path, lambda);
    Progress("Image: Width=%ld Height=%ld Depth=%ld\n", static_cast<long>(width), static_cast<long>(height),
                static_cast<long>(depth));
    Progress("nthreads: %d\n", threads);
}

bool AllocateRunArrays(RunContext& run)
{
    // The texts for the node and the reached arrays differ only in a trailing space.
    switch (AllocateImageArrays(run)) {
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

bool MakeRunThreads(RunContext& run, ThreadData** thdata)
{
    *thdata = MakeThreadData(run, run.nthreads, QuietProgress() ? nullptr : stdout);
    bool ok = *thdata != nullptr;
    // ok is tested before a record is read, so a null *thdata is not followed, and the loop ends
    // at the first record without a queue.
    for (int32_t t = 0; ok && t < run.nthreads; ++t) ok = (*thdata)[t].queue != nullptr;
    return ok;
}

void PrintSlabLines(const RunContext& run)
{
    for (int32_t t = 0; t < run.nthreads; ++t)
        std::printf("Thread %d, LWB = %d, UPB = %d\n", t, static_cast<int>(lwb(run, t)), static_cast<int>(upb(run, t)));
}

bool ReportNaN(const char* input_path, uint64_t index, const RunContext& run, bool two_d)
{
    const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    // Each row is a plane of height 1 here, so the row needs no wrapping: at width 100, index 250
    // is column 50, row 2.
    if (two_d)
        return Fail(Voice::kDriver,
                    "Error: '%s' holds a NaN sample at column %llu, row %llu; NaN has no place in the order of the "
                    "values, and nothing was filtered",
                    input_path, u(index % run.width), u(index / run.width));
    // At width 100 and height 50, with planes of 5000 pixels, index 12345 is x 45, y 123 % 50 =
    // 23, z 2.
    return Fail(Voice::kDriver,
                "Error: '%s' holds a NaN sample at x %llu, y %llu, z %llu; NaN has no place in the order of the "
                "values, and nothing was filtered",
                input_path, u(index % run.width), u((index / run.width) % run.height), u(index / run.size2D));
}

void ReportWorkerStartFailure(const WorkerStartFailure& failure, int32_t threads)
{
    std::fprintf(stderr, "Error: can't start worker thread %d of %d: %s\n", failure.thread, threads,
                 std::strerror(failure.error));
}

PhaseClock StartPhaseClock()
{
    struct tms tstruct;
    // times counts real time from an arbitrary point, so one reading means nothing until another
    // is subtracted from it. The processor times it puts in tstruct are not used.
    return PhaseClock{times(&tstruct)};
}

void PrintWallClock(const PhaseClock& clock)
{
    struct tms tstruct;
    const clock_t end = times(&tstruct);
    const int64_t tick_rate = sysconf(_SC_CLK_TCK);
    // The ticks are subtracted as integers and only the difference becomes a float, which keeps
    // the large start value from costing precision. At 100 ticks a second, 250 ticks print as 2.5
    // s.
    Progress("wall-clock time: %f s\n",
                static_cast<double>(static_cast<float>(end - clock.start) / static_cast<float>(tick_rate)));
}

void PrintWritten(const char* path) { Progress("Filtered image written to '%s'\n", path); }

int MoveProgressToStderr(const char* output_path)
{
    // A result of -1 makes ImageStreamOn and ImageStreamOff do nothing, so a caller can pass it on
    // without testing it.
    if (output_path == nullptr || std::strcmp(output_path, "-") != 0) return -1;
    // Text still in the buffer would otherwise come out wherever the descriptor points after the
    // switch.
    std::fflush(stdout);
    const int image_stdout = dup(STDOUT_FILENO);
    if (image_stdout >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
    return image_stdout;
}

void ImageStreamOn(int image_stdout)
{
    if (image_stdout < 0) return;
    std::fflush(stdout);
    // image_stdout stays open, so the stream can be switched on and off more than once.
    dup2(image_stdout, STDOUT_FILENO);
}

void ImageStreamOff(int image_stdout)
{
    if (image_stdout < 0) return;
    // Sends the last buffered bytes of the image to its own stream; without this they would land
    // among the messages on standard error.
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}
