#include "engine/rank_worker.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "engine/area_filter.h"
#include "engine/flood.h"
#include "engine/image_state.h"
#include "engine/levels.h"
#include "engine/merge.h"
#include "engine/sync.h"
#include "engine/worker.h"

namespace {

void* LocalPhase(void* arg)
{
    const ThreadData* data = static_cast<const ThreadData*>(arg);
    const int32_t self = data->thread;
    BuildLocalTree(self, data->queue);
    int32_t distances[MAX_MERGES];
    const int merges = MergeSchedule(self, nthreads, distances);
    for (int k = 0; k < merges; ++k) {
        Psa(self + distances[k]);
        Fuse(self, distances[k]);
    }
    if (self != 0) Vsa(self);
    Barrier();
    return nullptr;
}

void* FilterPhase(void* arg)
{
    MaxTreeAreaFilter(static_cast<const ThreadData*>(arg)->thread, lambda);
    return nullptr;
}

// A byte run's flood nests at most 256 deep and runs on the default stack.
// A run of more levels may nest once per level: its threads get the default
// stack plus the flood's allowance for every level of the run, as the
// threaded tool's workers do.
bool SizeStack(pthread_attr_t* attr)
{
    if (nlevels <= BYTE_LEVELS) return false;
    pthread_attr_init(attr);
    size_t base = 0;
    pthread_attr_getstacksize(attr, &base);
    if (base == 0) base = size_t{8} << 20;
    constexpr size_t page = 4096;
    const size_t bytes = (base + FloodStackBytes(nlevels) + page - 1) & ~(page - 1);
    pthread_attr_setstacksize(attr, bytes);
    return true;
}

// Starts start on every record and joins the threads that started; -1 when
// one could not be started.
int RunThreads(void* (*start)(void*), ThreadData* thdata, int32_t n, bool join_after_failure)
{
    pthread_t handles[MAX_THREADS];
    pthread_attr_t attr;
    const bool sized = SizeStack(&attr);
    int32_t started = 0;
    for (; started < n; ++started) {
        const int err = pthread_create(&handles[started], sized ? &attr : nullptr, start, &thdata[started]);
        if (err != 0) {
            std::fprintf(stderr, "Error: can't start worker thread %d of %d: %s\n", started, n, std::strerror(err));
            if (!join_after_failure) {
                if (sized) pthread_attr_destroy(&attr);
                return -1;
            }
            break;
        }
    }
    if (sized) pthread_attr_destroy(&attr);
    for (int32_t i = 0; i < started; ++i) pthread_join(handles[i], nullptr);
    return started == n ? 0 : -1;
}

}  // namespace

int RunLocalPhase(ThreadData* thdata, int32_t n) { return RunThreads(LocalPhase, thdata, n, false); }

int RunFilterPhase(ThreadData* thdata, int32_t n) { return RunThreads(FilterPhase, thdata, n, true); }
