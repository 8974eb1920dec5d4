// Starting and joining the worker threads.
#pragma once

#include <cstdint>

#include "engine/hqueue.h"

// Starts worker i on thdata[i] for i = 0 .. n-1, then joins them in the same
// order. A byte run starts them with the default attributes; a run of more
// than 256 levels with a stack sized for the deepest nesting of its flood.
// Returns 0, or -1 after a message when a worker could not be started;
// the started workers can then never finish, and the caller must end the
// process without touching the shared state.
int BuildTreeAndFilter(ThreadData* thdata, int32_t n);
