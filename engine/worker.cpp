#include "engine/worker.h"

#include <cassert>

#include "engine/area_filter.h"
#include "engine/flood.h"
#include "engine/hqueue.h"
#include "engine/image_state.h"
#include "engine/levels.h"
#include "engine/merge.h"
#include "engine/sync.h"

int MergeSchedule(int32_t self, int32_t n, int32_t* distances)
{
    int count = 0;
    if (self + 1 >= n || self % 2 != 0) return 0;
    int32_t i = 1;
    int32_t halved = self;
    for (;;) {
        assert(count < MAX_MERGES);
        distances[count++] = i;
        i *= 2;
        if (self + i >= n) break;
        halved /= 2;
        if (halved % 2 == 1) break;
    }
    return count;
}

void BuildAndMergeLocalTree(const ThreadData* data)
{
    const int32_t self = data->thread;

    BuildLocalTree(self, data->queue);
    // The merges of a 16-bit run build graphs of the boundaries' root paths;
    // the queue's memory, idle from here on, makes room for them.
    if (WideLevels()) QueueReleasePages(data->queue);

    int32_t distances[MAX_MERGES];
    const int merges = MergeSchedule(self, nthreads, distances);
    for (int k = 0; k < merges; ++k) {
        // Wait until the group led by self + i is complete, then join it.
        Psa(self + distances[k]);
        Fuse(self, distances[k]);
    }
    if (self != 0) Vsa(self);

    Barrier();
}

void* ccaf(void* arg)
{
    const ThreadData* data = static_cast<const ThreadData*>(arg);
    BuildAndMergeLocalTree(data);
    MaxTreeAreaFilter(data->thread, lambda);
    return nullptr;
}

bool WorkerThreadAttributes(pthread_attr_t* attr)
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
