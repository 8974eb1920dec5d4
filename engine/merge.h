// Joining the max-trees of two adjacent groups of slabs along their boundary.
#pragma once

#include <cstdint>

// Level root of x (NIL for NIL); compresses the chain it walked.
int64_t levroot(int64_t x);
// Merges the root paths of neighbouring pixels x and y, keeping areas exact.
void Connect(int64_t x, int64_t y);
// Joins the group led by thread self with the group starting at slab self + i:
// every pair of pixels of the two boundary planes that are neighbours under
// the run's connectivity ends up joined.
void Fuse(int32_t self, int32_t i);
