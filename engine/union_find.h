// The local max-tree of one slab of a run of 32-bit ranks, built by
// union-find over the slab's pixels in descending order of level (Berger,
// Géraud, Levillain, Widynski and Baillard, ICIP 2007) rather than by
// flooding: a queue per level is out of the question with up to 2^31
// levels.
#pragma once

#include <cstdint>

#include "engine/run_context.h"

// Builds the tree of slab t of run (gval32, order32, cnode; out32, written
// only by the filter later, is its working memory) with the
// engine's conventions, as the flood leaves them: the root's parent is NIL;
// every other pixel's parent is the level root of its own level's component
// (when it is not one itself) or of the component just below; a level root
// (a node whose parent is NIL or of another level) has the exact area of
// its component within the slab; outval is -1, except at level roots of at
// least the run's lambda pixels, which hold their own level (the filter
// stops there at once, as after a 16-bit flood). The connectivity is the
// run's, within the slab's planes.
void BuildUnionFindTree(const RunContext& run, int32_t t);
