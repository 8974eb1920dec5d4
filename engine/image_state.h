// Process-wide image state shared by the driver and the workers.
//
// A run fills it in this order, on the main thread, before any worker starts:
//   1. the driver hands the image its read step gave over to the state:
//      SetImageShape, gval (or gval16) and nlevels; the test harness and the
//      micro-benchmark do the same for their own images;
//   2. the driver sets nthreads and lambda from the command line;
//   3. AllocateImageArrays makes node, reached and out (or out16).
// While the workers run, no global changes; the workers fill the contents of
// node, reached and out. After the last join the driver hands out to the
// writer, and ReleaseImageArrays frees every array, at the end of the run or
// of a failed one. Nothing else frees any of them.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "common/image.h"

constexpr int64_t NIL = -1;
constexpr int NLEVELS = 4096;
constexpr int MAX_THREADS = 128;

// One node of the max-tree per pixel. Only a level root's area is meaningful.
// outval is shared between workers in the filter phase and is accessed only
// through std::atomic_ref (relaxed).
struct MaxNode {
    int64_t parent;
    uint64_t area;
    int32_t outval;
};

// The node record of a 16-bit run of the tool: the same fields in 32 bits,
// since an image has fewer than 2^31 pixels. Twelve bytes instead of 24, in
// the runs whose trees have nearly a node per pixel. areaopen-mpi keeps
// MaxNode for every run.
struct WideNode {
    int32_t parent;
    uint32_t area;
    int32_t outval;
};

// Every global below: what it holds; who sets it, and when; who frees it.

// Input grey values, size bytes; allocated and filled by the reader, handed over by the driver; freed by
// ReleaseImageArrays.
extern uint8_t* gval;
// Filtered grey values, size bytes; allocated by AllocateImageArrays, written by the workers' filter, read by the
// writer; freed by ReleaseImageArrays.
extern uint8_t* out;
// 16-bit runs hold their levels here instead; exactly one of gval and gval16
// (and of out and out16) is set in a run. Signed samples are stored offset by
// 32768, so level 0 is the lowest value of their order.
// gval16: allocated and filled by the reader of a 16-bit input, handed over by the driver; freed by
// ReleaseImageArrays.
extern uint16_t* gval16;
// out16: allocated by AllocateImageArrays when gval16 is set, written by the workers; freed by ReleaseImageArrays.
extern uint16_t* out16;
// Levels of the run: 256 for byte levels, up to 65536 for 16-bit levels. 256 unless the driver sets it before the
// workers start.
extern int32_t nlevels;
// Neighbourhood: 4 or 8 in a 2-D image, 6, 18 or 26 in a volume. 4 unless the driver sets it before the workers
// start.
extern int32_t connectivity;
// One max-tree node per pixel, zero-filled; allocated by AllocateImageArrays, built by the workers; freed by
// ReleaseImageArrays.
extern MaxNode* node;
// A 16-bit run's nodes instead, allocated by AllocateImageArrays when gval16 is set; exactly one of node and node16
// is set in a run. Freed by ReleaseImageArrays.
extern WideNode* node16;
// One flag word per pixel, zero-filled; allocated by AllocateImageArrays, used by the workers' flood; freed by
// ReleaseImageArrays.
extern uint16_t* reached;
// The image's shape, set only by SetImageShape, which the driver calls after the read; fixed from then on.
extern uint64_t width, height, depth, size2D, size;
// The area threshold; set by the driver from the command line before the workers start.
extern double lambda;
// The worker count; set by the driver from the command line (lowered to depth after the read) before
// MakeThreadData.
extern int32_t nthreads;
// Worker thread handles; filled and joined by BuildTreeAndFilter alone; nothing to free.
extern pthread_t threadID[MAX_THREADS];

// Sets width, height and depth, and the plane and image sizes that follow
// from them.
void SetImageShape(uint64_t w, uint64_t h, uint64_t d);

// What AllocateImageArrays could not allocate.
enum class ArrayFailure { kNone, kNode, kReached, kOut };

// Allocates, each for size pixels and in this order, the nodes and reached
// (both zero-filled) and the output (node16 and out16 when the run's levels
// are in gval16, node and out otherwise; the output not initialised), then
// advises huge pages on all three. Returns
// kNone, or the first array that could not be allocated; the arrays before it
// stay allocated until ReleaseImageArrays.
ArrayFailure AllocateImageArrays();

// Frees gval, gval16, out, out16, node, node16 and reached and sets them to null; arrays that are
// already null are accepted.
void ReleaseImageArrays();

// Slab bounds of worker t: whole z-planes, the same formula everywhere.
inline uint64_t lwb(int32_t t)
{
    return size2D * ((static_cast<uint64_t>(t) * depth) / static_cast<uint64_t>(nthreads));
}

inline uint64_t upb(int32_t t) { return lwb(t + 1); }
