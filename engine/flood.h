// Local max-tree of one slab, built by flooding from its first darkest pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/hqueue.h"
#include "engine/neighbourhood.h"
#include "engine/run_context.h"

// Writes the neighbours of p under the run's connectivity that lie in the
// slab's planes first_plane up to, not including, end_plane, and returns
// their number (0 to MAX_NEIGHBORS). The face neighbours come first, in the
// order right, up, left, down, previous plane, next plane; then, for 8, 18
// and 26, the in-plane diagonals, the edge neighbours in the previous and in
// the next plane, and for 26 the corners (the order of kOffsets).
int GetNeighbors(const RunContext& run, int64_t p, uint64_t first_plane, uint64_t end_plane, int64_t* neighbors);

// Floods the open node of level L of slab t; acc holds the area the node
// starts from on entry and its whole area on return. Returns the highest
// open level below L, or -1. Byte and 16-bit levels only. levelroots has one entry per level of hq; no
// level above L is open (a 16-bit flood relies on it).
int32_t LocalTreeFlood(const RunContext& run, int32_t t, HQueue* hq, int64_t* levelroots, int32_t L, uint64_t* acc);

// Prepares, seeds and floods slab t with its queue hq; in a run of 32-bit
// ranks (gval32), builds the slab's tree by union-find instead
// (engine/union_find.h) and leaves hq alone.
void BuildLocalTree(const RunContext& run, int32_t t, HQueue* hq);

// Stack that the recursion of a flood over the given number of levels may
// take at its deepest (one nesting per level), on top of what the rest of a
// worker needs.
size_t FloodStackBytes(int32_t levels);
