// Hierarchical queue of one slab, and the per-thread record handed to a worker.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstdio>

#include "engine/levels.h"
#include "engine/run_context.h"

// The part of one level in a byte run's queue.
struct LevelQueue {
    int64_t* pixels;  // first slot of this level's part of the buffer
    uint64_t head;    // next slot to remove
    uint64_t tail;    // next free slot
};

// One level of a 16-bit run: its part of the queue, as slot positions in the
// run's 32-bit buffer (a slab holds fewer than 2^31 pixels), and the flood's
// open node of the level beside them, so that the one cache line a visit
// touches serves both. 16 bytes a level: 65536 levels take a megabyte.
struct WideLevelQueue {
    uint32_t head;  // next slot to remove
    uint32_t tail;  // next free slot
    int32_t root;   // open node of the level or NIL (an image has fewer than 2^31 pixels)
    uint32_t end;   // end of the part; the level's pixel count before the partition
};

// The level queues of one slab cut out of one buffer sized to the slab, and
// the flood's per-level table. A byte run uses level, buffer (level 0's part
// starts it) and levelroots; a 16-bit run uses wide (nlevels entries,
// allocated with the record) and slots, and leaves the others unused.
struct HQueue {
    LevelQueue level[BYTE_LEVELS];
    WideLevelQueue* wide;  // null in a byte run
    int64_t* buffer;       // a byte run's buffer, else null
    uint32_t* slots;       // a 16-bit run's buffer of pixel indices, else null
    uint64_t capacity;     // slots of the buffer
    int32_t levels;        // entries of the table in use and of levelroots
    int64_t* levelroots;   // a byte run's open node of each level, allocated with the record; else null
    uint32_t* closed_at;   // a coarse flood of 32-bit ranks: per level, where its next node's slots begin
};

// The merges' working memory of one worker (engine/merge.h), kept from one
// join to the next.
struct JoinScratch;

// What a worker is handed: its run, its index, its queue and its merges'
// working memory (made at its first join that needs it).
struct ThreadData {
    RunContext* run;
    int32_t thread;
    HQueue* queue;
    JoinScratch* scratch;
};

// Makes a queue of capacity slots for the run's levels (16-bit when gval16
// is set, bytes otherwise). A run of gval32 floods its coarse levels
// (gval16, coarse_levels of them) and gets a 16-bit queue of those with
// closed_at; without coarse levels it floods nothing and gets an empty
// record. Two allocations: the record with its tables,
// then the buffer.
HQueue* QueueCreate(const RunContext& run, uint64_t capacity);
void QueueDelete(HQueue* hq);
// Gives the buffer's memory back to the kernel once the flood is done with
// it; the queue stays usable (its buffer reads as zero when touched again).
void QueueReleasePages(HQueue* hq);
// Partitions the buffer by counts, one per level of the queue's table; in a
// 16-bit run every level's root becomes NIL.
void FillPixelsInQueue(HQueue* hq, const int64_t* counts);
// The same for a 16-bit run from the counts held in the end fields of its
// table.
void FillWideQueueFromCounts(HQueue* hq);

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

// Creates one record and queue per thread of run, printing the slab line of
// each on slab_lines (none when it is null). A queue that cannot be made is
// left null (after "Out of memory!" on standard error when slab_lines is
// set); a failed record array gives null.
ThreadData* MakeThreadData(RunContext& run, int32_t n, FILE* slab_lines);

// Releases the records, their queues and their merges' memory; null queues
// and a null array are accepted.
void FreeThreadData(ThreadData* thdata, int32_t n);
