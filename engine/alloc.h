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
