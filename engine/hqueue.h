// Hierarchical queue of one slab, and the per-thread record handed to a worker.
#pragma once

#include <cstdint>

#include "engine/image_state.h"

struct LevelQueue {
    int64_t* pixels;  // first slot of this level's part of the buffer
    uint64_t head;    // next slot to remove
    uint64_t tail;    // next free slot
};

// NLEVELS level queues cut out of one buffer sized to the slab. The buffer's
// start is level 0's pixels.
struct HQueue {
    LevelQueue level[NLEVELS];
};

struct ThreadData {
    int32_t thread;
    HQueue* queue;
};

HQueue* QueueCreate(uint64_t capacity);
void QueueDelete(HQueue* hq);
void FillPixelsInQueue(HQueue* hq, const int64_t* counts);

inline void QueuePush(HQueue* hq, int32_t l, int64_t p)
{
    LevelQueue& q = hq->level[l];
    q.pixels[q.tail++] = p;
}

inline int64_t QueuePop(HQueue* hq, int32_t l)
{
    LevelQueue& q = hq->level[l];
    return q.pixels[q.head++];
}

inline bool QueueEmpty(const HQueue* hq, int32_t l)
{
    return hq->level[l].head == hq->level[l].tail;
}

// Creates one record and queue per thread and prints the slab lines. A queue
// that cannot be made is left null (after "Out of memory!"); a failed record
// array gives null.
ThreadData* MakeThreadData(int32_t n);

// Releases the records and their queues; null queues and a null array are
// accepted.
void FreeThreadData(ThreadData* thdata, int32_t n);
