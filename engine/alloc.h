// Allocation functions used for every large or failure-reported allocation.
// In a fault-injection build (AREAOPEN_FAULT_INJECTION) the n-th call, counted
// over xmalloc and xcalloc together, fails when AREAOPEN_FAIL_ALLOC=n is set in
// the environment; the same build can fail the n-th thread start through
// AREAOPEN_FAIL_THREAD=n. The normal build calls the C library directly.
#pragma once

#include <pthread.h>

#include <cstddef>

void* xmalloc(size_t bytes);
void* xcalloc(size_t count, size_t bytes);
int xthread_create(pthread_t* handle, void* (*start)(void*), void* arg);

// Asks the kernel to back the whole 2 MB pages inside a large array with
// transparent huge pages: one fault per 2 MB instead of one per 4 KB when the
// workers first touch the array, and far fewer address-translation misses on
// the node table. Only for runs of HUGE_PAGE_THREADS workers or more: from
// two workers on, where the 4 KB faults of several threads contend in the
// kernel, huge pages measured 0.77x to 0.87x the parallel phase, while with
// one worker the effect swung between 0.83x and 1.46x with the host's state
// (fresh 2 MB blocks may first have to be faulted in by the host). A hint
// only; failures are ignored.
constexpr int HUGE_PAGE_THREADS = 2;
void AdviseHugePages(void* start, size_t bytes);
