// Hierarchical queue of one slab, and the per-thread record handed to a worker.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstdio>

#include "engine/levels.h"
#include "engine/run_context.h"

// The part of one level in a byte run's queue, over slots of type S: 32-bit
// pixel indices (uint32_t) where the run's pixels fit in them, 64-bit ones
// (int64_t) otherwise.
template <typename S>
struct LevelPart {
    S* pixels;      // first slot of this level's part of the buffer
    uint64_t head;  // next slot to remove
    uint64_t tail;  // next free slot
};
using LevelQueue = LevelPart<int64_t>;

// One level of a 16-bit run: its part of the queue, as slot positions in the
// run's buffer of slots S, and the flood's open node of the level beside
// them, so that the one cache line a visit touches serves both. With 32-bit
// slots 16 bytes a level (65536 levels take a megabyte), with 64-bit ones
// 32 bytes.
template <typename S>
struct WidePart;

template <>
struct WidePart<uint32_t> {
    uint32_t head;  // next slot to remove
    uint32_t tail;  // next free slot
    int32_t root;   // open node of the level or NIL (the pixels fit in 32-bit indices)
    uint32_t end;   // end of the part; the level's pixel count before the partition
};

template <>
struct WidePart<int64_t> {
    uint64_t head;
    uint64_t tail;
    int64_t root;
    uint64_t end;
};
using WideLevelQueue = WidePart<uint32_t>;

// The level queues of one slab cut out of one buffer sized to the slab, and
// the flood's per-level table. The buffer holds 32-bit slots (slots) or,
// where run.wide_slots is set, 64-bit ones (buffer); the other is null. A
// byte run uses the parts of its slot type (level32 over slots, level over
// buffer: level 0's part starts the buffer) and levelroots; a 16-bit run
// uses the table of its slot type (wide or wide64, nlevels entries,
// allocated with the record) and leaves the others unused.
struct HQueue {
    LevelPart<int64_t> level[BYTE_LEVELS];
    LevelPart<uint32_t> level32[BYTE_LEVELS];
    WidePart<uint32_t>* wide;    // a 16-bit run's table over 32-bit slots, else null
    WidePart<int64_t>* wide64;   // a 16-bit run's table over 64-bit slots, else null
    int64_t* buffer;             // 64-bit slots, else null
    uint32_t* slots;             // 32-bit slots, else null
    uint64_t capacity;           // slots of the buffer
    int32_t levels;              // entries of the table in use and of levelroots
    int64_t* levelroots;         // a byte run's open node of each level, allocated with the record; else null
    uint32_t* closed_at;         // a coarse flood of 32-bit ranks: per level, where its next node's slots begin
};

// The parts, the 16-bit table and the buffer of slot type S.
template <typename S>
LevelPart<S>* LevelParts(HQueue* hq);
template <>
inline LevelPart<int64_t>* LevelParts<int64_t>(HQueue* hq) { return hq->level; }
template <>
inline LevelPart<uint32_t>* LevelParts<uint32_t>(HQueue* hq) { return hq->level32; }
template <typename S>
const LevelPart<S>* LevelParts(const HQueue* hq) { return LevelParts<S>(const_cast<HQueue*>(hq)); }

template <typename S>
WidePart<S>* WideParts(const HQueue* hq);
template <>
inline WidePart<int64_t>* WideParts<int64_t>(const HQueue* hq) { return hq->wide64; }
template <>
inline WidePart<uint32_t>* WideParts<uint32_t>(const HQueue* hq) { return hq->wide; }

template <typename S>
S* Slots(const HQueue* hq);
template <>
inline int64_t* Slots<int64_t>(const HQueue* hq) { return hq->buffer; }
template <>
inline uint32_t* Slots<uint32_t>(const HQueue* hq) { return hq->slots; }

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
// is set, bytes otherwise), of 64-bit slots when run.wide_slots is set and
// 32-bit ones otherwise; a run of gval32 gets an empty record, since it
// floods nothing. Two allocations: the record with its tables, then the
// buffer.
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
template <typename S>
void FillWidePartsFromCounts(HQueue* hq);
// The same for a byte run's parts of slot type S.
template <typename S>
void FillLevelParts(HQueue* hq, const int64_t* counts);

// End of level l's part of slot type S: the next level's start, or the
// buffer's end.
template <typename S>
const S* QueuePartEnd(const HQueue* hq, int32_t l)
{
    return l + 1 < hq->levels ? LevelParts<S>(hq)[l + 1].pixels : Slots<S>(hq) + hq->capacity;
}

// Pushes, pops and tests level l of a byte run's queue of slot type S.
template <typename S>
inline void QueuePushPart(HQueue* hq, int32_t l, int64_t p)
{
    LevelPart<S>& q = LevelParts<S>(hq)[l];
    assert(q.pixels + q.tail < QueuePartEnd<S>(hq, l));
    q.pixels[q.tail++] = static_cast<S>(p);
}

template <typename S>
inline int64_t QueuePopPart(HQueue* hq, int32_t l)
{
    LevelPart<S>& q = LevelParts<S>(hq)[l];
    assert(q.head < q.tail);
    return static_cast<int64_t>(q.pixels[q.head++]);
}

template <typename S>
inline bool QueueEmptyPart(const HQueue* hq, int32_t l)
{
    const LevelPart<S>& q = LevelParts<S>(hq)[l];
    return q.head == q.tail;
}

// The same for either slot type, told by the buffer the queue holds.
inline void QueuePush(HQueue* hq, int32_t l, int64_t p)
{
    if (hq->buffer != nullptr)
        QueuePushPart<int64_t>(hq, l, p);
    else
        QueuePushPart<uint32_t>(hq, l, p);
}

inline int64_t QueuePop(HQueue* hq, int32_t l)
{
    return hq->buffer != nullptr ? QueuePopPart<int64_t>(hq, l) : QueuePopPart<uint32_t>(hq, l);
}

inline bool QueueEmpty(const HQueue* hq, int32_t l)
{
    return hq->buffer != nullptr ? QueueEmptyPart<int64_t>(hq, l) : QueueEmptyPart<uint32_t>(hq, l);
}

// The line "Thread t, LWB = lo, UPB = hi" on stream.
void PrintSlabLine(FILE* stream, int32_t t, uint64_t lo, uint64_t hi);

// Creates one record and queue per thread of run, printing the slab line of
// each on slab_lines (none when it is null). A queue that cannot be made is
// left null (after "Out of memory!" on standard error when slab_lines is
// set); a failed record array gives null.
ThreadData* MakeThreadData(RunContext& run, int32_t n, FILE* slab_lines);

// Releases the records, their queues and their merges' memory; null queues
// and a null array are accepted.
void FreeThreadData(ThreadData* thdata, int32_t n);
