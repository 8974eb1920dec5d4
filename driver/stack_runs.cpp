/*
 * Filters the stacks of one image in parallel on two levels: several stacks at once, each with its
 * own worker threads. FilterStacks fills one Shared record and runs stack_worker on new threads
 * and on its own. Each worker draws the next stack index, and run_stack gathers that stack's
 * planes, filters them on a private RunContext and puts the result back at the same planes. The
 * first failure is kept in Shared and stops further draws, and its message waits until the threads
 * are joined.
 */
#include "driver/stack_runs.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/alloc.h"
#include "common/report.h"
#include "driver/run_steps.h"
#include "engine/hqueue.h"
#include "engine/run_context.h"
#include "engine/worker.h"

namespace {

enum class Failure { kNone, kLevels, kArrays, kQueues, kWorkerStart, kStackStart };

// What the stack workers share.
struct Shared {
    // The image, the stack list and the output buffers belong to FilterStacks's caller. These
    // settings are written before the first thread starts and only read afterwards, so they need
    // no lock.
    const Image* levels = nullptr;
    const std::vector<PlaneStack>* stacks = nullptr;
    double lambda = 0;
    int32_t connectivity = 4;
    int32_t threads_each = 1;
    uint8_t* out = nullptr;
    uint16_t* out16 = nullptr;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;  // guards the first failure
    Failure failure = Failure::kNone;
    size_t failed_stack = 0;
    // Filled for the two start failures only, with start_threads as the total that their message
    // names.
    WorkerStartFailure start;
    int32_t start_threads = 0;
};

// Several stacks can fail at nearly the same time; only the first failure is recorded, so that its
// kind, stack and start details belong together. Later ones just raise the flag again.
void fail(Shared& shared, Failure failure, size_t stack, const WorkerStartFailure& start = {}, int32_t threads = 0)
{
    const std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.failure == Failure::kNone) {
        shared.failure = failure;
        shared.failed_stack = stack;
        shared.start = start;
        shared.start_threads = threads;
    }
    shared.failed = true;
}

// The thread records and queues of a stack's run, printing nothing.
bool made_threads(RunContext& run, ThreadData** thdata)
{
    *thdata = MakeThreadData(run, run.nthreads, nullptr);
    bool ok = *thdata != nullptr;
    for (int32_t t = 0; ok && t < run.nthreads; ++t) ok = (*thdata)[t].queue != nullptr;
    return ok;
}

// Filters stack index on a run of its own.
void run_stack(Shared& shared, size_t index)
{
    const Image& levels = *shared.levels;
    const PlaneStack& stack = (*shared.stacks)[index];
    const uint64_t plane = levels.width * levels.height;
    RunContext run;
    // A 2-D image is held as one plane per row, so that its threads can
    // share it.
    if (stack.count == 1)
        SetImageShape(run, levels.width, 1, levels.height);
    else
        SetImageShape(run, levels.width, levels.height, stack.count);
    run.nlevels = levels.levels;
    run.lambda = shared.lambda;
    run.connectivity = shared.connectivity;
    // Fitted to the depth set just above, so a stack of 3 planes does not get more than 3 workers.
    run.nthreads = ThreadsForPlanes(shared.threads_each, run.depth);
    const bool wide = levels.samples16 != nullptr;
    const size_t sample = wide ? 2 : 1;
    // The run needs its planes one after another, while in the image they lie step planes apart.
    void* mine = xmalloc(run.size * sample);
    if (mine == nullptr) return fail(shared, Failure::kLevels, index);
    if (wide)
        run.gval16 = static_cast<uint16_t*>(mine);
    else
        run.gval = static_cast<uint8_t*>(mine);
    const auto* source = wide ? reinterpret_cast<const uint8_t*>(levels.samples16) : levels.samples;
    // With first 1, step 2 and count 3, planes 1, 3 and 5 become planes 0, 1 and 2 of the run.
    // Offsets are in bytes, so one loop serves both sample sizes.
    for (uint64_t k = 0; k < stack.count; ++k)
        std::memcpy(static_cast<uint8_t*>(mine) + k * plane * sample,
                    source + (stack.first + k * stack.step) * plane * sample, plane * sample);
    ThreadData* thdata = nullptr;
    if (AllocateImageArrays(run) != ArrayFailure::kNone) {
        fail(shared, Failure::kArrays, index);
    } else if (!made_threads(run, &thdata)) {
        fail(shared, Failure::kQueues, index);
    } else {
        WorkerStartFailure start;
        if (RunWorkers(run, thdata, run.nthreads, ccaf, &start) != 0) {
            fail(shared, Failure::kWorkerStart, index, start, run.nthreads);
        } else {
            // The input's sample size picks the buffer: when levels has samples16, out16 must be
            // given, otherwise out.
            auto* target = wide ? reinterpret_cast<uint8_t*>(shared.out16) : shared.out;
            const auto* result = wide ? reinterpret_cast<const uint8_t*>(run.out16) : run.out;
            // The gathering loop in reverse. No lock is taken, so no two stacks in the list may
            // hold the same plane.
            for (uint64_t k = 0; k < stack.count; ++k)
                std::memcpy(target + (stack.first + k * stack.step) * plane * sample, result + k * plane * sample,
                            plane * sample);
        }
    }
    // Both outcomes, success and failure, pass through here once the samples are copied; thdata is
    // still null if the arrays could not be made.
    FreeThreadData(thdata, run.nthreads);
    ReleaseImageArrays(run);
}

void* stack_worker(void* arg)
{
    Shared& shared = *static_cast<Shared*>(arg);
    // The flag is looked at between stacks only: a stack already being filtered runs to its end.
    while (!shared.failed) {
        // The atomic increment gives each index to one worker. The counter ends beyond the number
        // of stacks, as a worker learns that none are left by drawing an index too high.
        const size_t index = shared.next++;
        if (index >= shared.stacks->size()) break;
        run_stack(shared, index);
    }
    return nullptr;
}

}  // namespace

std::vector<PlaneStack> StacksOf(const TiffStacks& s)
{
    std::vector<PlaneStack> stacks;
    for (uint32_t t = 0; t < s.frames; ++t)
        for (uint32_t c = 0; c < s.channels; ++c) stacks.push_back({StackPage(s, c, 0, t), s.slice_step, s.slices});
    // With 2 frames and 3 channels, the three channels of frame 0 come first, then those of frame
    // 1. Each stack starts at the page of its slice 0.
    return stacks;
}

std::vector<PlaneStack> PlanesOf(uint64_t depth)
{
    std::vector<PlaneStack> planes;
    for (uint64_t z = 0; z < depth; ++z) planes.push_back({z, 1, 1});
    return planes;
}

bool FilterStacks(const Image& levels, const std::vector<PlaneStack>& stacks, double lambda, int32_t connectivity,
                  int32_t threads, uint8_t* out, uint16_t* out16)
{
    // Also keeps at_once above zero for the division below, given at least one thread.
    if (stacks.empty()) return true;
    Shared shared;
    shared.levels = &levels;
    shared.stacks = &stacks;
    shared.lambda = lambda;
    shared.connectivity = connectivity;
    shared.out = out;
    shared.out16 = out16;
    const size_t at_once = stacks.size() < static_cast<size_t>(threads) ? stacks.size() : static_cast<size_t>(threads);
    // 8 threads on 3 stacks give 3 at once with 2 workers each; 4 threads on 10 stacks give 4 at
    // once with 1 each.
    shared.threads_each = threads / static_cast<int32_t>(at_once) > 0 ? threads / static_cast<int32_t>(at_once) : 1;
    // The calling thread is one of the stack workers.
    std::vector<pthread_t> ids(at_once);
    // Counts the calling thread, whose slot ids[0] stays unused; this is why creating and joining
    // both begin at 1.
    size_t started = 1;
    for (; started < at_once; ++started) {
        const int error = xthread_create(&ids[started], stack_worker, &shared);
        if (error != 0) {
            WorkerStartFailure start;
            start.thread = static_cast<int32_t>(started);
            start.error = error;
            // Raises the flag that makes the threads already running stop after their current
            // stack. The stack number 0 is only a filler, as this failure's message names a
            // thread.
            fail(shared, Failure::kStackStart, 0, start, static_cast<int32_t>(at_once));
            break;
        }
    }
    stack_worker(&shared);
    // Shared lives in this call's frame, so every started thread must end before the return. After
    // the joins the failure can be read without the mutex.
    for (size_t i = 1; i < started; ++i) pthread_join(ids[i], nullptr);
    switch (shared.failure) {
    case Failure::kNone:
        return true;
    case Failure::kLevels:
    case Failure::kArrays:
        // Stacks are counted from 0 inside and from 1 in the message.
        return Fail(Voice::kDriver, "Error: out of memory filtering stack %zu of %zu; nothing was written",
                    shared.failed_stack + 1, stacks.size());
    case Failure::kQueues:
        return Fail(Voice::kDriver, "\nError: not enough memory for the threads' queues; nothing was filtered");
    case Failure::kWorkerStart:
    case Failure::kStackStart:
        ReportWorkerStartFailure(shared.start, shared.start_threads);
        return false;
    }
    return false;
}
