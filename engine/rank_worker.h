// The threads of one process of a distributed run, in two phases: the local
// phase builds the max-tree of the process's slab (flood and merges between
// its threads, as the threaded workers do), and after the trees of the
// processes have been joined the filter phase filters the slab.
#pragma once

#include <cstdint>

#include "engine/hqueue.h"
#include "engine/run_context.h"
#include "engine/worker.h"

// Runs BuildLocalTree, the thread merges and the barrier on n threads of
// run, one per record of thdata, and joins them. Returns 0, or -1 with
// *failure filled in when a thread could not be started (none of the
// threads then did any work).
int RunLocalPhase(RunContext& run, ThreadData* thdata, int32_t n, WorkerStartFailure* failure);

// Runs MaxTreeAreaFilter on each slab on n threads and joins them. Returns 0,
// or -1 with *failure filled in when a thread could not be started (out is
// then not filled).
int RunFilterPhase(RunContext& run, ThreadData* thdata, int32_t n, WorkerStartFailure* failure);
