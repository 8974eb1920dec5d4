// Preloaded (LD_PRELOAD) into a Python process by the module's tests: every
// pthread_create goes through it. It counts the thread starts, and those
// made while the calling thread holds the GIL, and fails the n-th start with
// EAGAIN when AREAOPEN_TEST_FAIL_THREAD_START=n is set.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using GilCheckFunction = int (*)();

std::atomic<long> starts{0};
std::atomic<long> starts_holding_gil{0};

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    static const auto real = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    // The interpreter's own symbol; absent before Python is loaded.
    const auto gil_check = reinterpret_cast<GilCheckFunction>(dlsym(RTLD_DEFAULT, "PyGILState_Check"));
    const long n = ++starts;
    if (gil_check != nullptr && gil_check() != 0) ++starts_holding_gil;
    const char* fail = std::getenv("AREAOPEN_TEST_FAIL_THREAD_START");
    if (fail != nullptr && std::atol(fail) == n) return EAGAIN;
    return real(thread, attr, start, arg);
}

long areaopen_test_thread_starts() { return starts.load(); }

long areaopen_test_thread_starts_holding_gil() { return starts_holding_gil.load(); }

}  // extern "C"
