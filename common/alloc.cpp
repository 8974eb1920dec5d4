/*
 * Wraps the C library's allocation and thread start, and passes paging advice to the kernel for
 * large arrays. With fault injection compiled in, each wrapper first asks fail_now whether to
 * report failure instead of doing the work; the three allocators share one counter and thread
 * starts have their own.
 */
#include "common/alloc.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>


namespace {

// The whole pages inside [start, start + bytes) get the advice.
void AdviseWholePages(void* start, size_t bytes, int advice)
{
    constexpr uintptr_t page = 4096;
    // Rounds the start up and the end down, so that MADV_DONTNEED cannot wipe neighbouring data on
    // a shared page. Start 5000 with 10000 bytes gives 8192 to 12288, one page.
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
    if (start != nullptr && hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, advice);
}

}  // namespace

void AdviseHugePages(void* start, size_t bytes) { AdviseWholePages(start, bytes, MADV_HUGEPAGE); }

void ReleasePages(void* start, size_t bytes) { AdviseWholePages(start, bytes, MADV_DONTNEED); }

#ifdef AREAOPEN_FAULT_INJECTION
#include <atomic>
#include <cerrno>

namespace {

// Returns true when this call is the one the environment asks to fail.
// Workers allocate too (the merges of 16-bit runs), hence the atomic count.
bool fail_now(const char* variable, std::atomic<long>* calls)
{
    const char* text = std::getenv(variable);
    if (text == nullptr) return false;
    // Calls count from 1 and only while the variable is set, so 0 or text that is no number fails
    // none.
    return std::strtol(text, nullptr, 10) == ++*calls;
}

std::atomic<long> alloc_calls{0};
std::atomic<long> thread_calls{0};

}  // namespace

void* xmalloc(size_t bytes)
{
    if (fail_now("AREAOPEN_FAIL_ALLOC", &alloc_calls)) return nullptr;
    return std::malloc(bytes);
}

void* xcalloc(size_t count, size_t bytes)
{
    if (fail_now("AREAOPEN_FAIL_ALLOC", &alloc_calls)) return nullptr;
    return std::calloc(count, bytes);
}

void* xrealloc(void* block, size_t bytes)
{
    if (fail_now("AREAOPEN_FAIL_ALLOC", &alloc_calls)) return nullptr;
    return std::realloc(block, bytes);
}

int xthread_create(pthread_t* handle, void* (*start)(void*), void* arg, const pthread_attr_t* attr)
{
    // EAGAIN is what pthread_create itself returns when resources run out, so callers take their
    // usual error path.
    if (fail_now("AREAOPEN_FAIL_THREAD", &thread_calls)) return EAGAIN;
    return pthread_create(handle, attr, start, arg);
}

#else

void* xmalloc(size_t bytes) { return std::malloc(bytes); }

void* xcalloc(size_t count, size_t bytes) { return std::calloc(count, bytes); }

void* xrealloc(void* block, size_t bytes) { return std::realloc(block, bytes); }

int xthread_create(pthread_t* handle, void* (*start)(void*), void* arg, const pthread_attr_t* attr)
{
    return pthread_create(handle, attr, start, arg);
}

#endif
