// Per-thread semaphores and the barrier. Meant to be run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <vector>

#include "engine/image_state.h"
#include "engine/sync.h"

namespace {

int32_t SemaphoreCount(int32_t t)
{
    pthread_mutex_lock(&samut[t]);
    const int32_t v = saval[t];
    pthread_mutex_unlock(&samut[t]);
    return v;
}

struct Handoff {
    int32_t sem;
    int payload;  // written before Vsa, read after Psa
};

void* SignalAfterWriting(void* arg)
{
    Handoff* h = static_cast<Handoff*>(arg);
    h->payload = 42;
    Vsa(h->sem);
    return nullptr;
}

std::atomic<int> arrived{0};
std::atomic<int> released{0};

void* ArriveAtBarrier(void*)
{
    arrived.fetch_add(1);
    Barrier();
    released.fetch_add(1);
    return nullptr;
}

}  // namespace

TEST(Semaphore, SignalBeforeWaitReturnsAtOnce)
{
    Vsa(5);
    EXPECT_EQ(SemaphoreCount(5), 1);
    Psa(5);
    EXPECT_EQ(SemaphoreCount(5), 0);
}

TEST(Semaphore, WaitBeforeSignalSleepsUntilTheSignalAndSeesItsWrites)
{
    for (int round = 0; round < 50; ++round) {
        Handoff h{7, 0};
        pthread_t signaller;
        ASSERT_EQ(pthread_create(&signaller, nullptr, SignalAfterWriting, &h), 0);
        Psa(7);
        EXPECT_EQ(h.payload, 42);
        pthread_join(signaller, nullptr);
        EXPECT_EQ(SemaphoreCount(7), 0);
    }
}

TEST(Barrier, ReleasesAllAtTheLastArrivalAndNoneBefore)
{
    for (int n : {1, 2, 5, 16}) {
        nthreads = n;
        arrived = 0;
        released = 0;
        std::vector<pthread_t> threads(static_cast<size_t>(n - 1));
        for (pthread_t& t : threads) ASSERT_EQ(pthread_create(&t, nullptr, ArriveAtBarrier, nullptr), 0);
        // Wait until the others are asleep in the barrier; none may pass.
        for (;;) {
            pthread_mutex_lock(&barriermutex);
            const int32_t waiting = barcnt;
            pthread_mutex_unlock(&barriermutex);
            if (waiting == n - 1) break;
            sched_yield();
        }
        // A spurious wake-up sends the sleepers back to waiting.
        pthread_cond_broadcast(&barriercv);
        sched_yield();
        EXPECT_EQ(released.load(), 0) << n;
        Barrier();  // the n-th arrival
        for (pthread_t& t : threads) pthread_join(t, nullptr);
        EXPECT_EQ(released.load(), n - 1) << n;
        EXPECT_EQ(barcnt, 0);
    }
}
