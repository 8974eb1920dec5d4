// The workers' counting semaphores and barrier, on the run's WorkerSync.
#pragma once

#include <cstdint>

#include "engine/run_context.h"

// Sets every semaphore to 0 and the barrier to wait for parties workers,
// and closes the start gate. Before the workers of a phase start.
void InitWorkerSync(WorkerSync& sync, int32_t parties);
// After the workers of the phase have been joined.
void DestroyWorkerSync(WorkerSync& sync);

// Waits until semaphore t is positive, then decrements it.
void Psa(WorkerSync& sync, int32_t t);
// Increments semaphore t and wakes every thread waiting on it.
void Vsa(WorkerSync& sync, int32_t t);
// Returns once all the phase's workers have called it; a phase may meet it
// any number of times.
void Barrier(WorkerSync& sync);

// The start gate: a worker waits in PassGate until OpenGate (true: go on) or
// AbortGate (false: return without working) is called.
bool PassGate(WorkerSync& sync);
void OpenGate(WorkerSync& sync);
void AbortGate(WorkerSync& sync);
