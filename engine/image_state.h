// Process-wide image state shared by the driver, the readers and the workers.
#pragma once

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

constexpr int64_t NIL = -1;
constexpr int NLEVELS = 4096;
constexpr int MAX_THREADS = 128;

// Image type codes.
constexpr uint8_t IMG_PGM = 2;
constexpr uint8_t IMG_AVS = 3;

// One node of the max-tree per pixel. Only a level root's area is meaningful.
// outval is shared between workers in the filter phase and is accessed only
// through std::atomic_ref (relaxed).
struct MaxNode {
    int64_t parent;
    uint64_t area;
    int32_t outval;
};

extern uint8_t* gval;
extern uint8_t* out;
extern MaxNode* node;
extern uint16_t* reached;
extern uint64_t width, height, depth, size2D, size;
extern double lambda;
extern int32_t nthreads;
extern uint8_t imgftype;
extern pthread_t threadID[MAX_THREADS];

// Slab bounds of worker t: whole z-planes, the same formula everywhere.
inline uint64_t lwb(int32_t t)
{
    return size2D * ((static_cast<uint64_t>(t) * depth) / static_cast<uint64_t>(nthreads));
}

inline uint64_t upb(int32_t t) { return lwb(t + 1); }

// Asks the kernel to back the whole 2 MB pages inside a large array with
// transparent huge pages: one fault per 2 MB instead of one per 4 KB when the
// workers first touch the array. Only for runs of HUGE_PAGE_THREADS workers
// or more: there the 4 KB faults of many threads contend in the kernel and
// huge pages measured 0.77x to 0.87x the parallel phase, while with one or
// two workers the effect swung between 0.83x and 1.46x with the host's state
// (fresh 2 MB blocks may first have to be faulted in by the host). A hint
// only; failures are ignored.
constexpr int32_t HUGE_PAGE_THREADS = 4;

inline void AdviseHugePages(void* start, size_t bytes)
{
    constexpr uintptr_t page = 4096;
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
    if (nthreads >= HUGE_PAGE_THREADS && start != nullptr && hi > lo)
        madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}
