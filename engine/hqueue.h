// Hierarchical queue of one slab, and the per-thread record handed to a worker.
#pragma once

#include <cassert>
#include <cstdint>

#include "engine/image_state.h"

// The part of one level in a byte run's queue.
struct LevelQueue {
    int64_t* pixels;  // first slot of this level's part of the buffer
    uint64_t head;    // next slot to remove
    uint64_t tail;    // next free slot
};

// The part of one level in a 16-bit run's queue: slot positions in the
// buffer (a slab holds fewer than 2^31 pixels), 8 bytes a level instead of
// 24, so that 65536 levels take half a megabyte.
struct WideLevelQueue {
    uint32_t head;  // next slot to remove
    uint32_t tail;  // next free slot
#ifndef NDEBUG
    uint32_t end;  // end of the part, for the bound checks of debug builds
#endif
};

// The level queues of one slab cut out of one buffer sized to the slab, and
// the flood's per-level table. A byte run uses level (the buffer's start is
// level 0's pixels); a 16-bit run uses wide (nlevels entries, allocated with
// the record) and leaves level unused.
struct HQueue {
    LevelQueue level[NLEVELS];
    WideLevelQueue* wide;  // null in a byte run
    int64_t* buffer;
    uint64_t capacity;    // slots of buffer
    int32_t levels;       // entries of the table in use and of levelroots
    int64_t* levelroots;  // the flood's open node of each level, allocated with the record
};

struct ThreadData {
    int32_t thread;
    HQueue* queue;
};

// Makes a queue of capacity slots for the run's levels (16-bit when gval16
// is set, bytes otherwise). Two allocations: the record with its tables,
// then the buffer.
HQueue* QueueCreate(uint64_t capacity);
void QueueDelete(HQueue* hq);
// Gives the buffer's memory back to the kernel once the flood is done with
// it; the queue stays usable (its buffer reads as zero when touched again).
void QueueReleasePages(HQueue* hq);
// Partitions the buffer by counts, one per level of the queue's table.
void FillPixelsInQueue(HQueue* hq, const int64_t* counts);

// End of level l's part: the next level's start, or the buffer's end.
inline const int64_t* QueuePartEnd(const HQueue* hq, int32_t l)
{
    return l + 1 < hq->levels ? hq->level[l + 1].pixels : hq->buffer + hq->capacity;
}

inline void QueuePush(HQueue* hq, int32_t l, int64_t p)
{
    LevelQueue& q = hq->level[l];
    assert(q.pixels + q.tail < QueuePartEnd(hq, l));
    q.pixels[q.tail++] = p;
}

inline int64_t QueuePop(HQueue* hq, int32_t l)
{
    LevelQueue& q = hq->level[l];
    assert(q.head < q.tail);
    return q.pixels[q.head++];
}

inline bool QueueEmpty(const HQueue* hq, int32_t l)
{
    return hq->level[l].head == hq->level[l].tail;
}

// The same three operations on a 16-bit run's queue.
inline void WideQueuePush(HQueue* hq, int32_t l, int64_t p)
{
    WideLevelQueue& q = hq->wide[l];
    assert(q.tail < q.end);
    hq->buffer[q.tail++] = p;
}

inline int64_t WideQueuePop(HQueue* hq, int32_t l)
{
    WideLevelQueue& q = hq->wide[l];
    assert(q.head < q.tail);
    return hq->buffer[q.head++];
}

inline bool WideQueueEmpty(const HQueue* hq, int32_t l) { return hq->wide[l].head == hq->wide[l].tail; }

// Creates one record and queue per thread and prints the slab lines. A queue
// that cannot be made is left null (after "Out of memory!"); a failed record
// array gives null.
ThreadData* MakeThreadData(int32_t n);

// Releases the records and their queues; null queues and a null array are
// accepted.
void FreeThreadData(ThreadData* thdata, int32_t n);
