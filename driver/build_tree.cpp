#include "driver/build_tree.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "engine/alloc.h"
#include "engine/image_state.h"
#include "engine/worker.h"

int BuildTreeAndFilter(ThreadData* thdata, int32_t n)
{
    if (n < 1) return 0;
    for (int32_t i = 0; i < n; ++i) {
        const int err = xthread_create(&threadID[i], ccaf, &thdata[i]);
        if (err != 0) {
            std::fprintf(stderr, "Error: can't start worker thread %d of %d: %s\n", i, n, std::strerror(err));
            return -1;
        }
    }
    for (int32_t i = 0; i < n; ++i) pthread_join(threadID[i], nullptr);
    return 0;
}
