#include "driver/build_tree.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "common/alloc.h"
#include "engine/flood.h"
#include "engine/image_state.h"
#include "engine/levels.h"
#include "engine/worker.h"

namespace {

// A byte run's flood nests at most 256 deep and runs on the default stack.
// A run of more levels may nest once per level: its workers get the default
// stack plus the flood's allowance for every level of the run.
bool SizeWorkerStack(pthread_attr_t* attr)
{
    if (nlevels <= BYTE_LEVELS) return false;
    pthread_attr_init(attr);
    size_t base = 0;
    pthread_attr_getstacksize(attr, &base);
    if (base == 0) base = size_t{8} << 20;
    size_t bytes = base + FloodStackBytes(nlevels);
    constexpr size_t page = 4096;
    bytes = (bytes + page - 1) & ~(page - 1);
    pthread_attr_setstacksize(attr, bytes);
    return true;
}

}  // namespace

int BuildTreeAndFilter(ThreadData* thdata, int32_t n)
{
    if (n < 1) return 0;
    pthread_attr_t attr;
    const bool sized = SizeWorkerStack(&attr);
    for (int32_t i = 0; i < n; ++i) {
        const int err = xthread_create(&threadID[i], ccaf, &thdata[i], sized ? &attr : nullptr);
        if (err != 0) {
            std::fprintf(stderr, "Error: can't start worker thread %d of %d: %s\n", i, n, std::strerror(err));
            if (sized) pthread_attr_destroy(&attr);
            return -1;
        }
    }
    if (sized) pthread_attr_destroy(&attr);
    for (int32_t i = 0; i < n; ++i) pthread_join(threadID[i], nullptr);
    return 0;
}
