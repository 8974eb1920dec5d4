/*
 * Holds the run's global arrays and shape and manages the arrays' memory. The sizes from
 * SetImageShape and the choice between gval and gval16 decide what AllocateImageArrays requests,
 * so both must be set before it runs.
 */
#include "engine/image_state.h"

#include <cstdlib>

#include "common/alloc.h"

uint8_t* gval = nullptr;
uint8_t* out = nullptr;
uint16_t* gval16 = nullptr;
uint16_t* out16 = nullptr;
int32_t nlevels = 256;
int32_t connectivity = 4;
MaxNode* node = nullptr;
WideNode* node16 = nullptr;
uint16_t* reached = nullptr;
uint64_t width = 0, height = 0, depth = 0, size2D = 0, size = 0;
double lambda = 0.0;
int32_t nthreads = 0;
pthread_t threadID[MAX_THREADS];

void SetImageShape(uint64_t w, uint64_t h, uint64_t d)
{
    width = w;
    height = h;
    depth = d;
    // A 4 by 3 by 2 image gives size2D 12 and size 24.
    size2D = w * h;
    size = size2D * d;
}

ArrayFailure AllocateImageArrays()
{
    const bool wide = gval16 != nullptr;
    const size_t node_bytes = wide ? sizeof(WideNode) : sizeof(MaxNode);
    void* nodes = xcalloc(size, node_bytes);
    if (nodes == nullptr) return ArrayFailure::kNode;
    // Each block goes into its global before the next is requested, so ReleaseImageArrays can
    // still free it after a later failure.
    if (wide)
        node16 = static_cast<WideNode*>(nodes);
    else
        node = static_cast<MaxNode*>(nodes);
    reached = static_cast<uint16_t*>(xcalloc(size, sizeof(uint16_t)));
    if (reached == nullptr) return ArrayFailure::kReached;
    const size_t out_bytes = size * (wide ? sizeof(uint16_t) : sizeof(uint8_t));
    void* output = xmalloc(out_bytes);
    if (output == nullptr) return ArrayFailure::kOut;
    if (wide)
        out16 = static_cast<uint16_t*>(output);
    else
        out = static_cast<uint8_t*>(output);
    AdviseHugePages(nodes, size * node_bytes);
    AdviseHugePages(reached, size * sizeof(uint16_t));
    AdviseHugePages(output, out_bytes);
    return ArrayFailure::kNone;
}

void ReleaseImageArrays()
{
    // free accepts null, so arrays of the other level type or never allocated need no test.
    std::free(out);
    std::free(reached);
    std::free(node);
    std::free(node16);
    std::free(gval);
    std::free(out16);
    std::free(gval16);
    // Without these nulls a second call would free the same memory twice.
    out = gval = nullptr;
    out16 = gval16 = nullptr;
    node = nullptr;
    node16 = nullptr;
    reached = nullptr;
}
