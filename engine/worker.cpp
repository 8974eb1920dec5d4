#include "engine/worker.h"

#include <cassert>
#include <chrono>

#include "common/alloc.h"
#include "engine/area_filter.h"
#include "engine/flood.h"
#include "engine/hqueue.h"
#include "engine/levels.h"
#include "engine/merge.h"
#include "engine/sync.h"

int MergeSchedule(int32_t self, int32_t n, int32_t* distances, int capacity)
{
    int count = 0;
    if (self + 1 >= n || self % 2 != 0) return 0;
    int64_t i = 1;
    int32_t halved = self;
    while (count < capacity) {
        distances[count++] = static_cast<int32_t>(i);
        i *= 2;
        if (self + i >= n) break;
        halved /= 2;
        if (halved % 2 == 1) break;
    }
    return count;
}

namespace {

// Counts a worker in: the last of the run's workers notes the time.
void count_in(std::atomic<int32_t>& count, std::atomic<double>& at, int32_t workers)
{
    if (count.fetch_add(1, std::memory_order_relaxed) + 1 == workers)
        at.store(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                 std::memory_order_relaxed);
}

}  // namespace

void BuildAndMergeLocalTree(ThreadData& data)
{
    RunContext& run = *data.run;
    const int32_t self = data.thread;

    BuildLocalTree(run, self, data.queue);
    count_in(run.progress.flooded, run.progress.flooded_at, run.nthreads);
    WithRunTypes(run, [&]<typename T, typename N>() {
        if constexpr (LevelTraits<T>::kReleaseQueueAfterFlood) QueueReleasePages(data.queue);
    });

    int32_t distances[MAX_MERGES];
    const int merges = MergeSchedule(self, run.nthreads, distances, MAX_MERGES);
    for (int k = 0; k < merges; ++k) {
        // Wait until the group led by self + i is complete, then join it.
        Psa(run.sync, self + distances[k]);
        Fuse(run, self, distances[k], &data.scratch);
    }
    count_in(run.progress.merged, run.progress.merged_at, run.nthreads);
    if (self != 0) Vsa(run.sync, self);

    Barrier(run.sync);
}

void* ccaf(void* arg)
{
    ThreadData& data = *static_cast<ThreadData*>(arg);
    BuildAndMergeLocalTree(data);
    MaxTreeAreaFilter(*data.run, data.thread, data.run->lambda);
    data.run->progress.filtered.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

namespace {

// The record a started thread is handed: its worker's record and the
// routine to run once the gate opens.
struct GatedStart {
    ThreadData* data;
    void* (*start)(void*);
};

void* PassGateAndRun(void* arg)
{
    const GatedStart gated = *static_cast<const GatedStart*>(arg);
    if (!PassGate(gated.data->run->sync)) return nullptr;
    return gated.start(gated.data);
}

// The default stack of a new thread.
size_t DefaultStackBytes()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t base = 0;
    pthread_attr_getstacksize(&attr, &base);
    pthread_attr_destroy(&attr);
    return base != 0 ? base : size_t{8} << 20;
}

// The attributes for worker threads of a run of nlevels levels: for byte
// levels false, attr untouched (the default stack); for more levels true,
// with attr initialised to WorkerStackBytes (the caller destroys it).
bool WorkerThreadAttributes(int32_t nlevels, pthread_attr_t* attr)
{
    if (nlevels <= BYTE_LEVELS) return false;
    pthread_attr_init(attr);
    pthread_attr_setstacksize(attr, WorkerStackBytes(nlevels));
    return true;
}

}  // namespace

size_t WorkerStackBytes(int32_t nlevels)
{
    const size_t base = DefaultStackBytes();
    if (nlevels <= BYTE_LEVELS) return base;
    constexpr size_t page = 4096;
    return (base + FloodStackBytes(nlevels) + page - 1) & ~(page - 1);
}

int RunWorkers(RunContext& run, ThreadData* thdata, int32_t n, void* (*start)(void*), WorkerStartFailure* failure)
{
    if (n < 1) return 0;
    assert(n <= MAX_THREADS);
    for (int32_t t = 0; t < n; ++t) assert(thdata[t].run == &run);
    InitWorkerSync(run.sync, n);
    run.progress.flooded.store(0, std::memory_order_relaxed);
    run.progress.merged.store(0, std::memory_order_relaxed);
    run.progress.filtered.store(0, std::memory_order_relaxed);
    run.progress.flooded_at.store(0, std::memory_order_relaxed);
    run.progress.merged_at.store(0, std::memory_order_relaxed);
    GatedStart gated[MAX_THREADS];
    pthread_attr_t attr;
    // Only 16-bit levels are flooded with more than byte levels' nesting: a
    // run of 32-bit ranks floods its coarse levels (or none), and the
    // ranking and the mapping back of values (engine/value_ranks.h) run
    // before and after.
    const int32_t flooded = run.gval32 != nullptr ? run.coarse_levels : run.gval16 != nullptr ? run.nlevels : BYTE_LEVELS;
    const bool sized = WorkerThreadAttributes(flooded, &attr);
    int32_t started = 0;
    int error = 0;
    for (; started < n; ++started) {
        gated[started] = GatedStart{&thdata[started], start};
        error = xthread_create(&run.threadID[started], PassGateAndRun, &gated[started], sized ? &attr : nullptr);
        if (error != 0) break;
    }
    if (sized) pthread_attr_destroy(&attr);
    if (started == n)
        OpenGate(run.sync);
    else
        AbortGate(run.sync);
    for (int32_t i = 0; i < started; ++i) pthread_join(run.threadID[i], nullptr);
    DestroyWorkerSync(run.sync);
    if (started == n) return 0;
    if (failure != nullptr) *failure = WorkerStartFailure{started, error};
    return -1;
}
