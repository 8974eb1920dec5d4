// Local max-tree of one slab, built by flooding from its first darkest pixel.
#pragma once

#include <cstdint>

#include "engine/hqueue.h"

// Writes the neighbours of p that lie in the slab's planes first_plane up to,
// not including, end_plane, in the order right, up, left, down, previous
// plane, next plane. Returns their number (0 to 6).
int GetNeighbors(int64_t p, uint64_t first_plane, uint64_t end_plane, int64_t* neighbors);

// Floods the open node of level L; acc holds the area the node starts from on
// entry and its whole area on return. Returns the highest open level below L,
// or -1.
int32_t LocalTreeFlood(int32_t t, HQueue* hq, int64_t* levelroots, int32_t L, uint64_t* acc);

// Prepares, seeds and floods slab t with its queue hq.
void BuildLocalTree(int32_t t, HQueue* hq);
