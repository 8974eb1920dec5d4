// Worker threads: the body of a worker (local tree, pairwise merges,
// barrier, filter), the merge schedule, and the one way a run starts and
// joins its workers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "engine/hqueue.h"
#include "engine/run_context.h"

// The most merges one party of a pairwise reduction of n parties makes:
// ceil(log2 n), the share of party 0.
constexpr int MergeCapacity(int64_t n)
{
    return n > 1 ? std::bit_width(static_cast<uint64_t>(n - 1)) : 0;
}

// The most merges one thread makes in a run of MAX_THREADS threads.
constexpr int MAX_MERGES = MergeCapacity(MAX_THREADS);

// The distances i (1, 2, 4, ...) of the groups that party self merges, in
// merge order, in a reduction of n parties (threads of a run, or ranks):
// self merges the group led by self + 2^k while self is a multiple of
// 2^(k+1) and self + 2^k < n. Writes them to distances, which has room for
// capacity entries (MergeCapacity(n) always suffices; a smaller capacity
// keeps the first merges only), and returns their number.
int MergeSchedule(int32_t self, int32_t n, int32_t* distances, int capacity);

// The local phase of one worker: its local tree, the merges of its schedule
// (each after the group it joins is complete), the signal that its own group
// is complete (thread 0 excepted) and the barrier after which the whole tree
// is built.
void BuildAndMergeLocalTree(ThreadData& data);

// arg is the address of the worker's ThreadData record: the local phase,
// then the filter. Returns null.
void* ccaf(void* arg);

// Which worker could not be started, and why (an errno value).
struct WorkerStartFailure {
    int32_t thread = -1;
    int error = 0;
};

// The stack a worker thread of a run of nlevels levels is started with: the
// default stack for byte levels, whose flood nests at most 256 deep; for more
// levels, which the flood may nest once each, the default stack plus the
// flood's allowance for every level, page rounded.
size_t WorkerStackBytes(int32_t nlevels);

// Runs start(&thdata[t]) on n threads, t = 0 .. n - 1, with the run's
// synchronisation made fresh for them, and joins them. Every worker waits at
// a start gate until all n have started; when one cannot be started, the
// others return without working. Returns 0, or -1 with *failure filled in
// (failure may be null). Every record's run must be run.
// Threads of a run of 16-bit levels get the stack their flood's nesting may
// take.
int RunWorkers(RunContext& run, ThreadData* thdata, int32_t n, void* (*start)(void*), WorkerStartFailure* failure);
