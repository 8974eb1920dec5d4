/*
 * Runs ccaf on one thread per record of thdata and waits until all have ended.
 */
#include "driver/build_tree.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "common/alloc.h"
#include "engine/image_state.h"
#include "engine/worker.h"

int BuildTreeAndFilter(ThreadData* thdata, int32_t n)
{
    if (n < 1) return 0;
    pthread_attr_t attr;
    // attr is passed on and destroyed only when this is true; otherwise the threads get the
    // default attributes.
    const bool sized = WorkerThreadAttributes(&attr);
    for (int32_t i = 0; i < n; ++i) {
        const int err = xthread_create(&threadID[i], ccaf, &thdata[i], sized ? &attr : nullptr);
        if (err != 0) {
            std::fprintf(stderr, "Error: can't start worker thread %d of %d: %s\n", i, n, std::strerror(err));
            if (sized) pthread_attr_destroy(&attr);
            return -1;
        }
    }
    // Attributes matter only while threads are created, so they can go before the joins.
    if (sized) pthread_attr_destroy(&attr);
    for (int32_t i = 0; i < n; ++i) pthread_join(threadID[i], nullptr);
    return 0;
}
