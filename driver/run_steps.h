// The steps of a run that areaopen and areaopen-mpi share: the command line
// and its refusals, the thread count, the progress lines, the run's arrays
// and thread records, the timing of the parallel phase and the confirmation
// line. Each step that can fail prints its message and returns false.
#pragma once

#include <sys/times.h>

#include <cstdint>
#include <cstdio>

#include "driver/options.h"
#include "engine/hqueue.h"
#include "engine/run_context.h"
#include "engine/worker.h"

// The exit status of a run that failed: the shell sees 255.
constexpr int kFailedRun = -1;

// The command line of a run.
struct CommandLine {
    CommandOptions options;
    int32_t threads = 0;             // 1 to MAX_THREADS
    const char* input_path = nullptr;
    double lambda = 0.0;
    const char* output_path = nullptr;  // null when not given
};

enum class CommandStep {
    kRun,     // the command line asks for a run
    kDone,    // the help or the usage line was printed: exit status 0
    kFailed,  // refused after its message: exit status 255
};

// Reads the options and the positional arguments. With fewer than three
// positional arguments, usage(program, with_options) prints the tool's
// usage line on standard output.
CommandStep ReadCommandLine(int argc, char** argv, void (*usage)(const char* program, bool with_options),
                            CommandLine* command);

// The thread count fitted to the planes the threads share: lowered to
// planes, with the note note_format (a %d for the count asked for and a %llu
// for planes) on standard error.
int32_t FitThreadCount(int32_t threads, uint64_t planes, const char* note_format);

// The three lines that open a run on standard output: the banner with the
// input's name and lambda, the image's size and the thread count.
void PrintRunBanner(const char* input_path, double lambda, uint64_t width, uint64_t height, uint64_t depth,
                    int32_t threads);

// AllocateImageArrays with the driver's message for the array that failed.
bool AllocateRunArrays(RunContext& run);

// The thread records and their queues, printing the slab lines on
// standard output. False, with whatever was made in *thdata, when a record
// or queue could not be made (the message is the caller's).
bool MakeRunThreads(RunContext& run, ThreadData** thdata);

// The slab lines of the run's threads ("Thread t, LWB = .., UPB = ..") on
// standard output, as MakeRunThreads prints them, for a run that makes its
// thread records later.
void PrintSlabLines(const RunContext& run);

// The refusal of a NaN sample at pixel index (x fastest) of the run's image,
// naming its column and row (two_d: the run holds one plane per row) or its
// x, y and z. Returns false.
bool ReportNaN(const char* input_path, uint64_t index, const RunContext& run, bool two_d);

// The message for a worker that could not be started, on standard error.
void ReportWorkerStartFailure(const WorkerStartFailure& failure, int32_t threads);

// The elapsed real time of the parallel phase, in clock ticks.
struct PhaseClock {
    clock_t start;
};
PhaseClock StartPhaseClock();
// "wall-clock time: <seconds> s" on standard output.
void PrintWallClock(const PhaseClock& clock);

// "Filtered image written to '<path>'" on standard output.
void PrintWritten(const char* path);

// With the output "-" the image stream has standard output to itself: the
// progress lines and messages printed there go to standard error instead,
// except while the writer runs. MoveProgressToStderr returns the descriptor
// that holds the image stream (-1 when the output is not "-"), and
// ImageStreamOn / ImageStreamOff point standard output at it and back.
int MoveProgressToStderr(const char* output_path);
void ImageStreamOn(int image_stdout);
void ImageStreamOff(int image_stdout);
