#include "engine/hqueue.h"

#include <cstdio>
#include <cstdlib>

#include "engine/alloc.h"
#include "engine/image_state.h"

HQueue* QueueCreate(uint64_t capacity)
{
    HQueue* hq = static_cast<HQueue*>(xcalloc(1, sizeof(HQueue)));
    // calloc(0) may give null; a slab always has pixels, but ask for one slot
    // at least so that a null result always means no memory.
    int64_t* buffer = nullptr;
    if (hq != nullptr) buffer = static_cast<int64_t*>(xcalloc(capacity > 0 ? capacity : 1, sizeof(int64_t)));
    if (buffer == nullptr) {
        std::free(hq);
        std::fputs("Out of memory!", stderr);
        return nullptr;
    }
    AdviseHugePages(buffer, capacity * sizeof(int64_t));
    hq->level[0].pixels = buffer;
    return hq;
}

void QueueDelete(HQueue* hq)
{
    if (hq == nullptr) return;
    std::free(hq->level[0].pixels);
    std::free(hq);
}

void FillPixelsInQueue(HQueue* hq, const int64_t* counts)
{
    LevelQueue* level = hq->level;
    level[0].head = level[0].tail = 0;
    for (int l = 1; l < NLEVELS; ++l) {
        level[l].pixels = level[l - 1].pixels + counts[l - 1];
        level[l].head = level[l].tail = 0;
    }
}

ThreadData* MakeThreadData(int32_t n)
{
    ThreadData* thdata = static_cast<ThreadData*>(xmalloc(sizeof(ThreadData) * static_cast<size_t>(n)));
    if (thdata == nullptr) {
        std::fputs("Out of memory!", stderr);
        return nullptr;
    }
    for (int32_t t = 0; t < n; ++t) {
        thdata[t].thread = t;
        thdata[t].queue = QueueCreate(upb(t) - lwb(t));
        std::printf("Thread %d, LWB = %d, UPB = %d\n", t, static_cast<int>(lwb(t)), static_cast<int>(upb(t)));
    }
    return thdata;
}

void FreeThreadData(ThreadData* thdata, int32_t n)
{
    if (thdata == nullptr) return;
    for (int32_t t = 0; t < n; ++t) QueueDelete(thdata[t].queue);
    std::free(thdata);
}
