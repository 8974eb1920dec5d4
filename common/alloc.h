// Allocation functions for the arrays whose failure the tool reports: the
// image's samples and levels, the node, flag and output arrays, the queues,
// the merges' graphs, the ghosts of areaopen-mpi. (Small records and the
// std::vector contents of boundary trees and messages use new, whose failure
// ends the process.)
// In a fault-injection build (AREAOPEN_FAULT_INJECTION) the n-th call, counted
// over xmalloc and xcalloc together, fails when AREAOPEN_FAIL_ALLOC=n is set in
// the environment; the same build can fail the n-th thread start through
// AREAOPEN_FAIL_THREAD=n. The normal build calls the C library directly.
#pragma once

#include <pthread.h>

#include <cstddef>

void* xmalloc(size_t bytes);
void* xcalloc(size_t count, size_t bytes);
// realloc's contract: null on failure, and the old block is then kept.
void* xrealloc(void* block, size_t bytes);
// attr null: the default thread attributes.
int xthread_create(pthread_t* handle, void* (*start)(void*), void* arg, const pthread_attr_t* attr = nullptr);

// Asks the kernel to back the whole 2 MB pages inside a large array with
// transparent huge pages: one fault per 2 MB instead of one per 4 KB when the
// workers first touch the array, and far fewer address-translation misses on
// the node table and on the flags and grey values of neighbouring planes.
// A hint only; failures are ignored.
void AdviseHugePages(void* start, size_t bytes);

// Gives the whole pages inside an array back to the kernel while keeping the
// array mapped: they read as zero when touched again. Failures are ignored.
void ReleasePages(void* start, size_t bytes);
