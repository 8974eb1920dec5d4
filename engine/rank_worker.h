// The threads of one process of a distributed run, in two phases: the local
// phase builds the max-tree of the process's slab (flood and merges between
// its threads, as the threaded workers do), and after the trees of the
// processes have been joined the filter phase filters the slab.
#pragma once

#include <cstdint>

#include "engine/hqueue.h"

// Runs BuildLocalTree, the thread merges and the barrier on n threads, one
// per record of thdata, and joins them. Returns 0, or -1 after a message
// when a thread could not be started: the threads already started then wait
// for ever, and the caller must end the process without touching the image
// state.
int RunLocalPhase(ThreadData* thdata, int32_t n);

// Runs MaxTreeAreaFilter(t, lambda) on n threads and joins them. Returns 0,
// or -1 after a message when a thread could not be started (the started
// ones have then been joined, and out is incomplete).
int RunFilterPhase(ThreadData* thdata, int32_t n);
