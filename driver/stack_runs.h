// Filtering the stacks of an image apart: the (channel, frame) stacks of a
// hyperstack, or every plane of a volume as a 2-D image of its own
// (--slices). Each stack is filtered on a run context of its own, several
// stacks at once.
#pragma once

#include <cstdint>
#include <vector>

#include "common/image.h"
#include "io/tiff_stacks.h"

// Planes first, first + step, ... of an image: count of them.
struct PlaneStack {
    uint64_t first = 0, step = 1, count = 1;
};

// The (channel, frame) stacks of a hyperstack, frame by frame, channel
// fastest.
std::vector<PlaneStack> StacksOf(const TiffStacks& stacks);

// Every plane of a volume of depth planes, alone.
std::vector<PlaneStack> PlanesOf(uint64_t depth);

// Filters each stack of levels (width x height x depth, the samples or
// samples16 of a run, levels levels) as an image of its own: a volume of
// count planes, or with count 1 a 2-D image. The results go into out (or
// out16), which has levels' shape, at the stacks' planes; planes that no
// stack holds are left as they are. threads workers in all share the
// stacks: up to threads stacks at once, each with its share. False after a
// message (no memory, a thread that could not be started); out then holds
// no complete result.
bool FilterStacks(const Image& levels, const std::vector<PlaneStack>& stacks, double lambda, int32_t connectivity,
                  int32_t threads, uint8_t* out, uint16_t* out16);
