/*
 * Gives a run its shape, moves an image's sample buffers into it, and allocates and frees the
 * arrays its workers share. The shape and the level arrays must be in place before
 * AllocateImageArrays, which sizes by run.size and picks the element types by which of gval16 and
 * gval32 is set. A failed allocation leaves the earlier arrays in the run, so ReleaseImageArrays
 * cleans up after success and failure alike.
 */
#include "engine/run_context.h"

#include <cstdlib>

#include "common/alloc.h"
#include "engine/index_width.h"
#include "engine/value_ranks.h"

void SetImageShape(RunContext& run, uint64_t w, uint64_t h, uint64_t d)
{
    run.width = w;
    run.height = h;
    run.depth = d;
    // Products in 64 bits: a 2048 x 2048 x 1024 volume gives size2D 4194304 and size 4294967296,
    // which 32 bits could not hold.
    run.size2D = w * h;
    run.size = run.size2D * d;
}

void TakeImage(RunContext& run, Image* image)
{
    SetImageShape(run, image->width, image->height, image->depth);
    run.gval = image->samples;
    run.gval16 = image->samples16;
    run.nlevels = image->levels;
    // The run now owns the buffers and ReleaseImageArrays frees them; nulling the image's pointers
    // leaves a single owner, so they are not freed twice.
    image->samples = nullptr;
    image->samples16 = nullptr;
}

ArrayFailure AllocateImageArrays(RunContext& run) { return AllocateImageArrays(run, run.size, NodeRecords::kBySize); }

ArrayFailure AllocateImageArrays(RunContext& run, uint64_t node_capacity, NodeRecords records)
{
    // Tested before anything looks at gval16 alone: a ranked run may have gval16 set too, for its
    // coarse levels, and would otherwise pass for a plain 16-bit run.
    if (run.gval32 != nullptr) {
        // The ranking's block holds the nodes and then out32 where it is
        // large enough: its pages are mapped already. The builds write
        // every field of every node of the image before reading it.
        const uint64_t node_bytes = node_capacity * sizeof(CompactNode);
        const uint64_t out_bytes = run.size * sizeof(uint32_t);
        // The block is tried only without extra node records. For 1000 pixels it must hold 12000
        // bytes of nodes and 4000 of output.
        void* block = node_capacity == run.size ? TakeRankBlock(run, node_bytes + out_bytes) : nullptr;
        if (block != nullptr) {
            run.cnode = static_cast<CompactNode*>(block);
            run.out32 = reinterpret_cast<uint32_t*>(static_cast<char*>(block) + node_bytes);
            // out32 now points inside cnode's allocation, so it must not be passed to free by
            // itself; this flag tells ReleaseImageArrays.
            run.out32_in_nodes = true;
            if (run.gval16 != nullptr) {
                run.reached = static_cast<uint16_t*>(xcalloc(run.size, sizeof(uint16_t)));
                if (run.reached == nullptr) return ArrayFailure::kReached;
                AdviseHugePages(run.reached, run.size * sizeof(uint16_t));
            }
            return ArrayFailure::kNone;
        }
        void* nodes = xcalloc(node_capacity, sizeof(CompactNode));
        if (nodes == nullptr) return ArrayFailure::kNode;
        run.cnode = static_cast<CompactNode*>(nodes);
        if (run.gval16 != nullptr) {
            // The coarse flood's flags.
            run.reached = static_cast<uint16_t*>(xcalloc(run.size, sizeof(uint16_t)));
            if (run.reached == nullptr) return ArrayFailure::kReached;
            AdviseHugePages(run.reached, run.size * sizeof(uint16_t));
        }
        run.out32 = static_cast<uint32_t*>(xmalloc(run.size * sizeof(uint32_t)));
        if (run.out32 == nullptr) return ArrayFailure::kOut;
        AdviseHugePages(nodes, node_capacity * sizeof(CompactNode));
        AdviseHugePages(run.out32, run.size * sizeof(uint32_t));
        return ArrayFailure::kNone;
    }
    const bool wide = run.gval16 != nullptr;
    // Nodes are judged by node_capacity but queue slots by the pixel count, since only pixels are
    // queued: room for extra nodes can force MaxNode while the slots stay at 32 bits.
    const bool compact = records == NodeRecords::kBySize && CompactIndexFits(node_capacity);
    const uint64_t size = run.size;
    run.wide_slots = records == NodeRecords::kWide || !CompactIndexFits(size);
    const size_t node_bytes = compact ? sizeof(CompactNode) : sizeof(MaxNode);
    void* nodes = xcalloc(node_capacity, node_bytes);
    if (nodes == nullptr) return ArrayFailure::kNode;
    if (compact)
        run.cnode = static_cast<CompactNode*>(nodes);
    else
        run.node = static_cast<MaxNode*>(nodes);
    run.reached = static_cast<uint16_t*>(xcalloc(size, sizeof(uint16_t)));
    if (run.reached == nullptr) return ArrayFailure::kReached;
    const size_t out_bytes = size * (wide ? sizeof(uint16_t) : sizeof(uint8_t));
    void* output = xmalloc(out_bytes);
    if (output == nullptr) return ArrayFailure::kOut;
    if (wide)
        run.out16 = static_cast<uint16_t*>(output);
    else
        run.out = static_cast<uint8_t*>(output);
    AdviseHugePages(nodes, node_capacity * node_bytes);
    AdviseHugePages(run.reached, size * sizeof(uint16_t));
    AdviseHugePages(output, out_bytes);
    return ArrayFailure::kNone;
}

void ReleaseImageArrays(RunContext& run)
{
    std::free(run.out);
    std::free(run.reached);
    std::free(run.node);
    std::free(run.cnode);
    std::free(run.gval);
    std::free(run.out16);
    std::free(run.gval16);
    // Tested before the flag is cleared: when out32 lies in cnode's block, freeing cnode has
    // already released it.
    if (!run.out32_in_nodes) std::free(run.out32);
    run.out32_in_nodes = false;
    std::free(run.gval32);
    std::free(run.order32);
    // With the pointers null a second call does nothing, as free accepts null, and the run can be
    // given new arrays.
    run.out = run.gval = nullptr;
    run.out16 = run.gval16 = nullptr;
    run.out32 = run.gval32 = run.order32 = nullptr;
    run.node = nullptr;
    run.cnode = nullptr;
    run.reached = nullptr;
}
