#include "engine/hqueue.h"

#include <cstdio>
#include <cstdlib>

#include "common/alloc.h"
#include "engine/levels.h"
#include "engine/merge.h"

HQueue* QueueCreate(const RunContext& run, uint64_t capacity)
{
    if (run.gval32 != nullptr && run.gval16 == nullptr) {
        // A run of 32-bit ranks that builds its slab trees by union-find
        // floods nothing: the record alone, with a buffer of one slot so
        // that its queue, like every other, is null only without memory.
        HQueue* hq = static_cast<HQueue*>(xcalloc(1, sizeof(HQueue)));
        if (hq == nullptr) return nullptr;
        hq->buffer = static_cast<int64_t*>(xcalloc(1, sizeof(int64_t)));
        if (hq->buffer == nullptr) {
            std::free(hq);
            return nullptr;
        }
        hq->level[0].pixels = hq->buffer;
        return hq;
    }
    // One block: the record (with the byte run's parts of BYTE_LEVELS
    // levels), then a 16-bit run's table of one part per level or a byte
    // run's levelroots.
    // A run of 32-bit ranks that floods its coarse levels (gval16, 32-bit
    // slots) gets the queue of those and, after the table, closed_at.
    const bool wide = WideLevels(run);
    const bool coarse = run.gval32 != nullptr;
    const bool wide_slots = run.wide_slots && !coarse;
    const int32_t levels = coarse ? run.coarse_levels : wide ? run.nlevels : BYTE_LEVELS;
    const size_t part = wide_slots ? sizeof(WidePart<int64_t>) : sizeof(WidePart<uint32_t>);
    const size_t entry = wide ? part : sizeof(int64_t);
    const size_t table_at = (sizeof(HQueue) + 15) & ~size_t{15};
    const size_t closed_at = table_at + static_cast<size_t>(levels) * entry;
    char* block = static_cast<char*>(
        xcalloc(1, closed_at + (coarse ? static_cast<size_t>(levels) * sizeof(uint32_t) : 0)));
    // calloc(0) may give null; a slab always has pixels, but ask for one slot
    // at least so that a null result always means no memory.
    const size_t slot = wide_slots ? sizeof(int64_t) : sizeof(uint32_t);
    void* buffer = nullptr;
    if (block != nullptr) buffer = xcalloc(capacity > 0 ? capacity : 1, slot);
    if (buffer == nullptr) {
        std::free(block);
        return nullptr;
    }
    AdviseHugePages(buffer, capacity * slot);
    HQueue* hq = reinterpret_cast<HQueue*>(block);
    hq->capacity = capacity;
    hq->levels = levels;
    if (wide_slots)
        hq->buffer = static_cast<int64_t*>(buffer);
    else
        hq->slots = static_cast<uint32_t*>(buffer);
    if (wide) {
        if (wide_slots)
            hq->wide64 = reinterpret_cast<WidePart<int64_t>*>(block + table_at);
        else
            hq->wide = reinterpret_cast<WidePart<uint32_t>*>(block + table_at);
        if (coarse) hq->closed_at = reinterpret_cast<uint32_t*>(block + closed_at);
    } else {
        hq->levelroots = reinterpret_cast<int64_t*>(block + table_at);
        hq->level[0].pixels = hq->buffer;
        hq->level32[0].pixels = hq->slots;
    }
    return hq;
}

void QueueDelete(HQueue* hq)
{
    if (hq == nullptr) return;
    std::free(hq->buffer);
    std::free(hq->slots);
    std::free(hq);
}

void QueueReleasePages(HQueue* hq)
{
    if (hq->slots != nullptr)
        ReleasePages(hq->slots, hq->capacity * sizeof(uint32_t));
    else
        ReleasePages(hq->buffer, hq->capacity * sizeof(int64_t));
}

template <typename S>
void FillWidePartsFromCounts(HQueue* hq)
{
    WidePart<S>* const table = WideParts<S>(hq);
    decltype(table->end) start = 0;
    for (int32_t l = 0; l < hq->levels; ++l) {
        WidePart<S>& q = table[l];
        q.head = q.tail = start;
        start += q.end;
        q.end = start;
        q.root = static_cast<decltype(q.root)>(NIL);
    }
}

template void FillWidePartsFromCounts<uint32_t>(HQueue* hq);
template void FillWidePartsFromCounts<int64_t>(HQueue* hq);

void FillWideQueueFromCounts(HQueue* hq)
{
    if (hq->wide64 != nullptr)
        FillWidePartsFromCounts<int64_t>(hq);
    else
        FillWidePartsFromCounts<uint32_t>(hq);
}

template <typename S>
void FillLevelParts(HQueue* hq, const int64_t* counts)
{
    LevelPart<S>* level = LevelParts<S>(hq);
    level[0].head = level[0].tail = 0;
    for (int l = 1; l < hq->levels; ++l) {
        level[l].pixels = level[l - 1].pixels + counts[l - 1];
        level[l].head = level[l].tail = 0;
    }
}

template void FillLevelParts<uint32_t>(HQueue* hq, const int64_t* counts);
template void FillLevelParts<int64_t>(HQueue* hq, const int64_t* counts);

void FillPixelsInQueue(HQueue* hq, const int64_t* counts)
{
    if (hq->wide != nullptr || hq->wide64 != nullptr) {
        for (int32_t l = 0; l < hq->levels; ++l) {
            if (hq->wide64 != nullptr)
                hq->wide64[l].end = static_cast<uint64_t>(counts[l]);
            else
                hq->wide[l].end = static_cast<uint32_t>(counts[l]);
        }
        FillWideQueueFromCounts(hq);
        return;
    }
    if (hq->buffer != nullptr)
        FillLevelParts<int64_t>(hq, counts);
    else
        FillLevelParts<uint32_t>(hq, counts);
}

void PrintSlabLine(FILE* stream, int32_t t, uint64_t lo, uint64_t hi)
{
    std::fprintf(stream, "Thread %d, LWB = %llu, UPB = %llu\n", t, static_cast<unsigned long long>(lo),
                 static_cast<unsigned long long>(hi));
}

ThreadData* MakeThreadData(RunContext& run, int32_t n, FILE* slab_lines)
{
    ThreadData* thdata = static_cast<ThreadData*>(xmalloc(sizeof(ThreadData) * static_cast<size_t>(n)));
    if (thdata == nullptr) {
        if (slab_lines != nullptr) std::fputs("Out of memory!", stderr);
        return nullptr;
    }
    for (int32_t t = 0; t < n; ++t) {
        thdata[t].run = &run;
        thdata[t].thread = t;
        thdata[t].scratch = nullptr;
        thdata[t].queue = QueueCreate(run, upb(run, t) - lwb(run, t));
        if (slab_lines == nullptr) continue;
        if (thdata[t].queue == nullptr) std::fputs("Out of memory!", stderr);
        PrintSlabLine(slab_lines, t, lwb(run, t), upb(run, t));
    }
    return thdata;
}

void FreeThreadData(ThreadData* thdata, int32_t n)
{
    if (thdata == nullptr) return;
    for (int32_t t = 0; t < n; ++t) {
        QueueDelete(thdata[t].queue);
        FreeJoinScratch(thdata[t].scratch);
    }
    std::free(thdata);
}
