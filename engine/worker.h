// Body of every worker thread: local tree, pairwise merges, barrier, filter.
#pragma once

#include <cstdint>

// The distances i (1, 2, 4, ...) of the groups that thread self merges, in
// merge order, for a run of n threads: thread self merges the group led by
// self + 2^k while self is a multiple of 2^(k+1) and self + 2^k < n. Writes
// them to distances (room for 7 entries, enough for 128 threads) and returns
// their number.
int MergeSchedule(int32_t self, int32_t n, int32_t* distances);

// arg is the address of the worker's ThreadData record. Returns null.
void* ccaf(void* arg);
