// The workers' semaphores and barrier on a WorkerSync, the start gate, and
// the start of a run's workers. Meant to be run under ThreadSanitizer as
// well.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/hqueue.h"
#include "engine/run_context.h"
#include "engine/sync.h"
#include "engine/worker.h"

namespace {

// A WorkerSync made with InitWorkerSync for the life of the object.
struct Sync {
    explicit Sync(int32_t parties) { InitWorkerSync(s, parties); }
    ~Sync() { DestroyWorkerSync(s); }
    Sync(const Sync&) = delete;
    Sync& operator=(const Sync&) = delete;
    WorkerSync s;
};

int32_t SemaphoreCount(WorkerSync& sync, int32_t t)
{
    pthread_mutex_lock(&sync.samut[t]);
    const int32_t v = sync.saval[t];
    pthread_mutex_unlock(&sync.samut[t]);
    return v;
}

int32_t BarrierCount(WorkerSync& sync)
{
    pthread_mutex_lock(&sync.barriermutex);
    const int32_t v = sync.barcnt;
    pthread_mutex_unlock(&sync.barriermutex);
    return v;
}

struct Handoff {
    WorkerSync* sync;
    int32_t sem;
    int payload;  // written before Vsa, read after Psa
};

void* SignalAfterWriting(void* arg)
{
    Handoff* h = static_cast<Handoff*>(arg);
    h->payload = 42;
    Vsa(*h->sync, h->sem);
    return nullptr;
}

// Threads that meet at one barrier, or wait at one gate.
struct Meeting {
    WorkerSync* sync;
    std::atomic<int> arrived{0};
    std::atomic<int> released{0};
    std::atomic<int> passed{0};  // PassGate returned true
};

void* ArriveAtBarrier(void* arg)
{
    Meeting& m = *static_cast<Meeting*>(arg);
    m.arrived.fetch_add(1);
    Barrier(*m.sync);
    m.released.fetch_add(1);
    return nullptr;
}

void* WaitAtGate(void* arg)
{
    Meeting& m = *static_cast<Meeting*>(arg);
    m.arrived.fetch_add(1);
    const bool go = PassGate(*m.sync);
    if (go) m.passed.fetch_add(1);
    m.released.fetch_add(1);
    return nullptr;
}

// A worker that meets the others of its run at the barrier and then counts
// its run in its run's output, one byte a worker.
void* MeetAndCount(void* arg)
{
    ThreadData& data = *static_cast<ThreadData*>(arg);
    Barrier(data.run->sync);
    ++data.run->out[data.thread];
    return nullptr;
}

}  // namespace

TEST(Semaphore, SignalBeforeWaitReturnsAtOnce)
{
    Sync sync(1);
    Vsa(sync.s, 5);
    EXPECT_EQ(SemaphoreCount(sync.s, 5), 1);
    Psa(sync.s, 5);
    EXPECT_EQ(SemaphoreCount(sync.s, 5), 0);
}

TEST(Semaphore, EachThreadHasItsOwnCount)
{
    Sync sync(1);
    Vsa(sync.s, 0);
    Vsa(sync.s, 3);
    Vsa(sync.s, 3);
    Vsa(sync.s, MAX_THREADS - 1);
    Psa(sync.s, 3);
    for (int32_t t = 0; t < MAX_THREADS; ++t) {
        const int32_t expected = t == 0 || t == 3 || t == MAX_THREADS - 1 ? 1 : 0;
        ASSERT_EQ(SemaphoreCount(sync.s, t), expected) << t;
    }
}

TEST(Semaphore, WaitBeforeSignalSleepsUntilTheSignalAndSeesItsWrites)
{
    Sync sync(2);
    for (int round = 0; round < 50; ++round) {
        Handoff h{&sync.s, 7, 0};
        pthread_t signaller;
        ASSERT_EQ(pthread_create(&signaller, nullptr, SignalAfterWriting, &h), 0);
        Psa(sync.s, 7);
        EXPECT_EQ(h.payload, 42);
        pthread_join(signaller, nullptr);
        EXPECT_EQ(SemaphoreCount(sync.s, 7), 0);
    }
}

TEST(WorkerSync, InitStartsEveryPhaseFromNothing)
{
    // What one phase leaves behind, the next phase's InitWorkerSync clears.
    WorkerSync sync;
    InitWorkerSync(sync, 2);
    for (int32_t t = 0; t < MAX_THREADS; t += 9) Vsa(sync, t);
    OpenGate(sync);
    DestroyWorkerSync(sync);
    InitWorkerSync(sync, 3);
    for (int32_t t = 0; t < MAX_THREADS; ++t) ASSERT_EQ(SemaphoreCount(sync, t), 0) << t;
    EXPECT_EQ(BarrierCount(sync), 0);
    EXPECT_EQ(sync.parties, 3);
    EXPECT_EQ(sync.gate, 0);
    DestroyWorkerSync(sync);
}

TEST(Barrier, ReleasesAllAtTheLastArrivalAndNoneBefore)
{
    for (int n : {1, 2, 5, 16, MAX_THREADS}) {
        SCOPED_TRACE(std::to_string(n) + " parties");
        Sync sync(n);
        Meeting m;
        m.sync = &sync.s;
        std::vector<pthread_t> threads(static_cast<size_t>(n - 1));
        for (pthread_t& t : threads) ASSERT_EQ(pthread_create(&t, nullptr, ArriveAtBarrier, &m), 0);
        // Wait until the others are asleep in the barrier; none may pass.
        while (BarrierCount(sync.s) != n - 1) sched_yield();
        // A spurious wake-up sends the sleepers back to waiting.
        pthread_cond_broadcast(&sync.s.barriercv);
        sched_yield();
        EXPECT_EQ(m.released.load(), 0);
        Barrier(sync.s);  // the n-th arrival
        for (pthread_t& t : threads) pthread_join(t, nullptr);
        EXPECT_EQ(m.released.load(), n - 1);
        EXPECT_EQ(BarrierCount(sync.s), 0);
    }
}

// Workers wait at the gate until it is opened or the start is given up:
// OpenGate lets every one of them go on, AbortGate sends every one back
// (PassGate false), as when a worker could not be started.
TEST(WorkerSync, StartGateOpenLetsAllGoAndAbortSendsAllBack)
{
    for (bool open : {true, false}) {
        for (int n : {1, 3, 16}) {
            SCOPED_TRACE(std::string(open ? "opened" : "aborted") + ", " + std::to_string(n) + " workers");
            Sync sync(n);
            Meeting m;
            m.sync = &sync.s;
            std::vector<pthread_t> threads(static_cast<size_t>(n));
            for (pthread_t& t : threads) ASSERT_EQ(pthread_create(&t, nullptr, WaitAtGate, &m), 0);
            while (m.arrived.load() != n) sched_yield();
            // A wake-up of the barrier's sleepers opens nothing.
            pthread_cond_broadcast(&sync.s.barriercv);
            sched_yield();
            EXPECT_EQ(m.released.load(), 0) << "a worker went past the closed gate";
            if (open)
                OpenGate(sync.s);
            else
                AbortGate(sync.s);
            for (pthread_t& t : threads) pthread_join(t, nullptr);
            EXPECT_EQ(m.released.load(), n);
            EXPECT_EQ(m.passed.load(), open ? n : 0);
            // A worker that comes to the gate late finds it as it was left.
            EXPECT_EQ(PassGate(sync.s), open);
        }
    }
}

// RunWorkers starts the start routine once on each record, on n threads
// that share a barrier made fresh for them, and joins them all before it
// returns; a second start on the same run works the same way.
TEST(WorkerSync, RunWorkersRunsEveryWorkerOnceOnItsOwnRecord)
{
    for (int n : {1, 2, 7, MAX_THREADS}) {
        SCOPED_TRACE(std::to_string(n) + " workers");
        RunContext run;
        SetImageShape(run, 1, 1, static_cast<uint64_t>(n));
        run.nthreads = n;
        run.out = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(n), 1));
        ASSERT_NE(run.out, nullptr);
        std::vector<ThreadData> thdata(static_cast<size_t>(n));
        for (int t = 0; t < n; ++t) thdata[static_cast<size_t>(t)] = ThreadData{&run, t, nullptr, nullptr};
        for (int start = 1; start <= 2; ++start) {
            WorkerStartFailure failure;
            ASSERT_EQ(RunWorkers(run, thdata.data(), n, MeetAndCount, &failure), 0);
            EXPECT_EQ(failure.thread, -1);
            EXPECT_EQ(failure.error, 0);
            for (int t = 0; t < n; ++t) ASSERT_EQ(run.out[t], start) << "worker " << t;
        }
        ReleaseImageArrays(run);
    }
}
