/*
 * Works out a run's memory by arithmetic alone, taking sizeof of the engine's own records so that
 * the figures follow their layout. RunBytes chooses the record width from the pixel count, then
 * adds a share per pixel and a share per worker.
 */
#include "engine/run_memory.h"

#include <algorithm>

#include "engine/hqueue.h"
#include "engine/index_width.h"
#include "engine/levels.h"
#include "engine/run_context.h"
#include "engine/value_ranks.h"
#include "engine/worker.h"

uint64_t RunBytesPerPixel(bool wide_levels, bool compact)
{
    const uint64_t level = wide_levels ? sizeof(uint16_t) : sizeof(uint8_t);
    const uint64_t node = compact ? sizeof(CompactNode) : sizeof(MaxNode);
    const uint64_t slot = compact ? sizeof(uint32_t) : sizeof(int64_t);
    // A compact byte run takes 2 + 2 + 12 + 4 = 20 bytes a pixel.
    return 2 * level + sizeof(uint16_t) + node + slot;
}

uint64_t RankedRunBytesPerPixel(uint32_t sample_bytes)
{
    const uint64_t trees = 2 * uint64_t{sample_bytes} + sizeof(uint32_t) + sizeof(uint16_t) + sizeof(uint16_t) +
                           sizeof(uint32_t) + sizeof(CompactNode) + sizeof(uint32_t);
    // The larger of the two, not their sum, because the sort records are gone before the trees are
    // built. Samples of 4 bytes give 36 for the trees.
    return std::max(trees, RankingBytesPerPixel(sample_bytes));
}

bool CompactRunRecords(uint64_t pixels) { return CompactIndexFits(pixels); }

uint64_t WorkerBytes(int32_t nlevels, bool compact)
{
    const bool wide = nlevels > BYTE_LEVELS;
    const uint64_t entry = !wide ? sizeof(int64_t) : compact ? sizeof(WidePart<uint32_t>) : sizeof(WidePart<int64_t>);
    const uint64_t levels = wide ? static_cast<uint64_t>(nlevels) : BYTE_LEVELS;
    return WorkerStackBytes(nlevels) + sizeof(HQueue) + levels * entry;
}

uint64_t RunBytes(uint64_t pixels, int32_t nlevels, int32_t threads)
{
    const bool compact = CompactRunRecords(pixels);
    const bool wide_levels = nlevels > BYTE_LEVELS;
    return pixels * RunBytesPerPixel(wide_levels, compact) +
           static_cast<uint64_t>(threads) * WorkerBytes(nlevels, compact);
}
