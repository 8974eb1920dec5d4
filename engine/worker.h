// Body of every worker thread: local tree, pairwise merges, barrier, filter.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/image_state.h"

// The most merges one thread makes: ceil(log2 MAX_THREADS), thread 0's share
// of a run of MAX_THREADS threads.
constexpr int MAX_MERGES = std::bit_width(static_cast<unsigned>(MAX_THREADS - 1));

// The distances i (1, 2, 4, ...) of the groups that thread self merges, in
// merge order, for a run of n threads: thread self merges the group led by
// self + 2^k while self is a multiple of 2^(k+1) and self + 2^k < n. Writes
// them to distances (room for MAX_MERGES entries) and returns their number.
int MergeSchedule(int32_t self, int32_t n, int32_t* distances);

// arg is the address of the worker's ThreadData record. Returns null.
void* ccaf(void* arg);
