// Process-wide image state shared by the driver, the readers and the workers.
#pragma once

#include <pthread.h>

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
// 16-bit runs hold their levels here instead; exactly one of gval and gval16
// (and of out and out16) is set in a run. Signed samples are stored offset by
// 32768, so level 0 is the lowest value of their order.
extern uint16_t* gval16;
extern uint16_t* out16;
// Levels of the run: 256 for byte levels, up to 65536 for 16-bit levels.
extern int32_t nlevels;
// Neighbourhood: 4 or 8 in a 2-D image, 6, 18 or 26 in a volume.
extern int32_t connectivity;
extern MaxNode* node;
extern uint16_t* reached;
extern uint64_t width, height, depth, size2D, size;
extern double lambda;
extern int32_t nthreads;
extern uint8_t imgftype;
extern pthread_t threadID[MAX_THREADS];

// Sets width, height and depth, and the plane and image sizes that follow
// from them.
void SetImageShape(uint64_t w, uint64_t h, uint64_t d);

// Frees gval, gval16, out, out16, node and reached and sets them to null; arrays that are
// already null are accepted.
void ReleaseImageArrays();

// Slab bounds of worker t: whole z-planes, the same formula everywhere.
inline uint64_t lwb(int32_t t)
{
    return size2D * ((static_cast<uint64_t>(t) * depth) / static_cast<uint64_t>(nthreads));
}

inline uint64_t upb(int32_t t) { return lwb(t + 1); }
