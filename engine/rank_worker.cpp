#include "engine/rank_worker.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "engine/area_filter.h"
#include "engine/image_state.h"
#include "engine/worker.h"

namespace {

void* LocalPhase(void* arg)
{
    BuildAndMergeLocalTree(static_cast<const ThreadData*>(arg));
    return nullptr;
}

void* FilterPhase(void* arg)
{
    MaxTreeAreaFilter(static_cast<const ThreadData*>(arg)->thread, lambda);
    return nullptr;
}

// Starts start on every record and joins the threads that started; -1 when
// one could not be started.
int RunThreads(void* (*start)(void*), ThreadData* thdata, int32_t n, bool join_after_failure)
{
    pthread_t handles[MAX_THREADS];
    pthread_attr_t attr;
    const bool sized = WorkerThreadAttributes(&attr);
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
