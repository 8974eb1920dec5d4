// Body of every worker thread: local tree, pairwise merges, barrier, filter.
#pragma once

#include <pthread.h>

#include <bit>
#include <cstdint>

#include "engine/hqueue.h"
#include "engine/image_state.h"

// The most merges one thread makes: ceil(log2 MAX_THREADS), thread 0's share
// of a run of MAX_THREADS threads.
constexpr int MAX_MERGES = std::bit_width(static_cast<unsigned>(MAX_THREADS - 1));

// The distances i (1, 2, 4, ...) of the groups that thread self merges, in
// merge order, for a run of n threads: thread self merges the group led by
// self + 2^k while self is a multiple of 2^(k+1) and self + 2^k < n. Writes
// them to distances (room for MAX_MERGES entries) and returns their number.
int MergeSchedule(int32_t self, int32_t n, int32_t* distances);

// The local phase of one worker: its local tree, the merges of its schedule
// (each after the group it joins is complete), the signal that its own group
// is complete (thread 0 excepted) and the barrier after which the whole tree
// is built.
void BuildAndMergeLocalTree(const ThreadData* data);

// arg is the address of the worker's ThreadData record: the local phase,
// then the filter. Returns null.
void* ccaf(void* arg);

// The attributes for worker threads of this run. A byte run's flood nests at
// most 256 deep and runs on the default stack: false, attr untouched. A run
// of more levels may nest once per level: true, with attr initialised to the
// default stack plus the flood's allowance for every level of the run, page
// rounded (the caller destroys it).
bool WorkerThreadAttributes(pthread_attr_t* attr);
