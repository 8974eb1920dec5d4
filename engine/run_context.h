// One run of the filter: the image's shape and levels, the run's parameters,
// the level, node, flag and output arrays, and the synchronisation of its
// workers. Every phase takes the run it works on by reference; the engine
// keeps no state of its own between calls, so several runs may go on at once
// in one process.
//
// A run is set up on one thread, before any worker starts:
//   1. TakeImage (or SetImageShape and the level array by hand, as the
//      tests and the distributed driver do) gives it its shape and levels;
//   2. the caller sets nthreads, lambda, connectivity and, for 16-bit
//      levels, nlevels;
//   3. AllocateImageArrays makes node (or cnode), reached and out (or
//      out16), choosing the node record and the queue slots once for the
//      run (see NodeRecords).
// While the workers run, the shape and parameters do not change; the
// workers fill node, reached and out. ReleaseImageArrays frees every array
// of the run, whoever allocated it, at its end or after a failure.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "common/image.h"

constexpr int64_t NIL = -1;
constexpr int MAX_THREADS = 128;

// One node of the max-tree per pixel. Only a level root's area is meaningful.
// outval is shared between workers in the filter phase and is accessed only
// through std::atomic_ref (relaxed).
struct MaxNode {
    int64_t parent;
    uint64_t area;
    int32_t outval;
};

// The compact node record: the same fields in 32 bits, enough for an image
// of fewer than 2^31 pixels. Twelve bytes instead of 24. Every run of the
// tool whose nodes fit in 32-bit indices holds these, byte and 16-bit runs
// alike; larger images and areaopen-mpi (whose boundary trees carry 64-bit
// areas) hold MaxNode.
struct CompactNode {
    int32_t parent;
    uint32_t area;
    int32_t outval;
};

// The per-thread counting semaphores and the one barrier of a run's workers,
// and the gate at which every worker waits until all of them have started.
// InitWorkerSync and DestroyWorkerSync bracket each parallel phase; the
// barrier may be met any number of times in a phase.
struct WorkerSync {
    int32_t saval[MAX_THREADS];
    pthread_mutex_t samut[MAX_THREADS];
    pthread_cond_t sacv[MAX_THREADS];
    int32_t barcnt;
    uint32_t barround;  // the barriers passed: the barrier may be met again at once
    int32_t parties;  // the workers that meet at the barrier
    pthread_mutex_t barriermutex;
    pthread_cond_t barriercv;
    // 0 while workers are still being started, 1 once all have started, -1
    // when one could not be started (the others then return at once).
    int32_t gate;
};

// How far a run's workers are: how many have built their local tree, made
// their merges and filtered their slab. The workers count themselves in;
// another thread may read the counts at any time (relaxed), to show the
// run's phase.
struct RunProgress {
    std::atomic<int32_t> flooded{0}, merged{0}, filtered{0};
    // When the last worker built its local tree and made its merges, in
    // seconds of std::chrono::steady_clock; 0 until then.
    std::atomic<double> flooded_at{0}, merged_at{0};
};

struct RunContext {
    // The image's shape, set by SetImageShape.
    uint64_t width = 0, height = 0, depth = 0, size2D = 0, size = 0;
    // Levels of the run: 256 for byte levels, up to 65536 for 16-bit levels.
    int32_t nlevels = 256;
    // Neighbourhood: 4 or 8 in a 2-D image, 6, 18 or 26 in a volume.
    int32_t connectivity = 4;
    // The area threshold.
    double lambda = 0.0;
    // The worker count, at most depth.
    int32_t nthreads = 0;
    // Input levels, size entries: exactly one of gval, gval16 and gval32 is
    // set. Signed samples are held offset by 32768, so that level 0 is the
    // lowest value of their order. gval32 holds the ranks of the values of
    // an image of more than 65536 distinct values (engine/value_ranks.h);
    // such a run builds its slab trees by union-find (engine/union_find.h).
    uint8_t* gval = nullptr;
    uint16_t* gval16 = nullptr;
    uint32_t* gval32 = nullptr;
    // Filtered levels, of the input's type.
    uint8_t* out = nullptr;
    uint16_t* out16 = nullptr;
    uint32_t* out32 = nullptr;
    // out32 lies in the block of cnode (AllocateImageArrays), freed with it.
    bool out32_in_nodes = false;
    // A run of gval32 builds its slab trees in one of two ways: with gval16
    // set too, its coarse levels (the ranks shifted right, coarse_levels of
    // them), by a flood of those refined node by node (engine/flood.cpp);
    // with order32, every slab's pixels in ascending order of level (slab t's
    // at lwb(t) to upb(t)), by union-find in that order.
    uint32_t* order32 = nullptr;
    int32_t coarse_levels = 0;
    // A run of ranked values: the ranks' table of values and the working
    // memory of the ranking (engine/value_ranks.h); null otherwise.
    struct ValueRanks* values = nullptr;
    // One node per pixel: node in MaxNode runs, cnode in compact ones.
    MaxNode* node = nullptr;
    CompactNode* cnode = nullptr;
    // One flag word per pixel for the flood.
    uint16_t* reached = nullptr;
    // The queues hold 64-bit pixel indices (else 32-bit ones): set by
    // AllocateImageArrays where the pixels do not fit in 32-bit indices or
    // the run asks for the 64-bit path.
    bool wide_slots = false;
    WorkerSync sync{};
    RunProgress progress;
    pthread_t threadID[MAX_THREADS]{};
};

// Sets width, height and depth, and the plane and image sizes that follow
// from them.
void SetImageShape(RunContext& run, uint64_t w, uint64_t h, uint64_t d);

// Moves a reader's image into the run: its shape, its samples as gval or
// gval16 (image's samples become null) and its level count.
void TakeImage(RunContext& run, Image* image);

// What AllocateImageArrays could not allocate.
enum class ArrayFailure { kNone, kNode, kReached, kOut };

// Which node records and queue slots a run holds, chosen once per run by
// AllocateImageArrays.
enum class NodeRecords {
    // CompactNode where the node records fit in 32-bit indices
    // (CompactIndexFits, engine/index_width.h), MaxNode otherwise; queue
    // slots of 32 bits where the pixels fit, of 64 otherwise.
    kBySize,
    // MaxNode whatever the size, queue slots by the pixel count: areaopen-mpi,
    // whose boundary trees carry 64-bit areas and global ids.
    kMax,
    // MaxNode and 64-bit queue slots whatever the size: the path of images of
    // 2^31 pixels or more, on any image (tests).
    kWide,
};

// Allocates, each for size pixels and in this order, the nodes and reached
// (both zero-filled) and the output (out16 when the run's levels are in
// gval16, out otherwise; not initialised), then advises huge pages on all
// three. The nodes are cnode where their indices fit in 32 bits, node
// otherwise, and run.wide_slots tells the queues the same of the pixels
// (NodeRecords::kBySize). Returns kNone, or the first array that could not
// (NodeRecords::kBySize). A run of gval32 gets cnode and out32 (both in
// the ranking's block where it is large enough, engine/value_ranks.h, and
// then not zero-filled) and reached only for a coarse flood: its
// union-find has no use for it. Returns kNone, or the first
// array that could not be allocated; the arrays before it stay allocated until
// ReleaseImageArrays.
ArrayFailure AllocateImageArrays(RunContext& run);

// The same with node_capacity node records instead of size (room after the
// pixels, as areaopen-mpi keeps for the nodes of other processes), and the
// records and slots that records asks for. reached and the output have size
// entries.
ArrayFailure AllocateImageArrays(RunContext& run, uint64_t node_capacity, NodeRecords records);

// Frees gval, gval16, gval32, out, out16, out32, order32, node, cnode and
// reached and sets them to null; arrays that are already null are accepted.
// (values is released by ReleaseValueRanks.)
void ReleaseImageArrays(RunContext& run);

// The threads a run of the given planes takes: as many as asked, and no
// more than one a plane (every slab holds at least one).
inline int32_t ThreadsForPlanes(int32_t threads, uint64_t planes)
{
    return static_cast<uint64_t>(threads) <= planes ? threads : static_cast<int32_t>(planes);
}

// Slab bounds of worker t: whole z-planes, the same formula everywhere.
inline uint64_t lwb(const RunContext& run, int32_t t)
{
    return run.size2D * ((static_cast<uint64_t>(t) * run.depth) / static_cast<uint64_t>(run.nthreads));
}

inline uint64_t upb(const RunContext& run, int32_t t) { return lwb(run, t + 1); }
