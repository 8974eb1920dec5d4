// The width of a run's indices: 32-bit node records (CompactNode) and queue
// slots where the run's pixels and nodes fit in them, 64-bit ones
// (MaxNode, 64-bit slots) where the image needs them.
#pragma once

#include <cstdint>

// The most pixels, and nodes, of a run of 32-bit indices: parents and
// pixel numbers are int32_t, areas stay below 2^31 (the 16-bit merges keep
// the top bit of an area as a mark).
constexpr uint64_t MAX_COMPACT_INDEX = (uint64_t{1} << 31) - 1;

// Whether count pixels or nodes can be numbered with 32-bit indices: count
// is at most MAX_COMPACT_INDEX. A build of this file with
// AREAOPEN_FORCE_WIDE_INDEX (the tool areaopen_wide, or a whole build
// configured with -DAREAOPEN_FORCE_WIDE_INDEX=ON) answers false for every
// count, so that its runs take the 64-bit path on any image.
bool CompactIndexFits(uint64_t count);

// True in a build that forces the 64-bit path (see above).
bool WideIndexForced();
