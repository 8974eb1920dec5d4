#include "engine/hqueue.h"

#include <cstdio>
#include <cstdlib>

#include "common/alloc.h"
#include "engine/image_state.h"
#include "engine/levels.h"

HQueue* QueueCreate(uint64_t capacity)
{
    // One block: the record (with the byte run's table of NLEVELS parts), a
    // 16-bit run's table of one part per level, and levelroots.
    const bool wide = WideLevels();
    const int32_t levels = wide ? nlevels : NLEVELS;
    const size_t table = wide ? sizeof(WideLevelQueue) : 0;
    const size_t levels_z = static_cast<size_t>(levels);
    const size_t table_at = (sizeof(HQueue) + 7) & ~size_t{7};
    const size_t roots_at = (table_at + levels_z * table + 7) & ~size_t{7};
    char* block = static_cast<char*>(xcalloc(1, roots_at + levels_z * sizeof(int64_t)));
    // calloc(0) may give null; a slab always has pixels, but ask for one slot
    // at least so that a null result always means no memory.
    int64_t* buffer = nullptr;
    if (block != nullptr) buffer = static_cast<int64_t*>(xcalloc(capacity > 0 ? capacity : 1, sizeof(int64_t)));
    if (buffer == nullptr) {
        std::free(block);
        std::fputs("Out of memory!", stderr);
        return nullptr;
    }
    AdviseHugePages(buffer, capacity * sizeof(int64_t));
    HQueue* hq = reinterpret_cast<HQueue*>(block);
    hq->buffer = buffer;
    hq->capacity = capacity;
    hq->levels = levels;
    hq->levelroots = reinterpret_cast<int64_t*>(block + roots_at);
    if (wide)
        hq->wide = reinterpret_cast<WideLevelQueue*>(block + table_at);
    else
        hq->level[0].pixels = buffer;
    return hq;
}

void QueueDelete(HQueue* hq)
{
    if (hq == nullptr) return;
    std::free(hq->buffer);
    std::free(hq);
}

void QueueReleasePages(HQueue* hq) { ReleasePages(hq->buffer, hq->capacity * sizeof(int64_t)); }

void FillPixelsInQueue(HQueue* hq, const int64_t* counts)
{
    if (hq->wide != nullptr) {
        uint32_t start = 0;
        for (int32_t l = 0; l < hq->levels; ++l) {
            WideLevelQueue& q = hq->wide[l];
            q.head = q.tail = start;
            start += static_cast<uint32_t>(counts[l]);
#ifndef NDEBUG
            q.end = start;
#endif
        }
        return;
    }
    LevelQueue* level = hq->level;
    level[0].head = level[0].tail = 0;
    for (int l = 1; l < hq->levels; ++l) {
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
