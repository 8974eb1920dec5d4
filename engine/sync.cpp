/*
 * Builds counting semaphores, a reusable barrier and a start gate from mutexes and condition
 * variables. The barrier and the gate share one mutex and one condition variable, so a waiter
 * rechecks its own condition after each wakeup. parties must equal the number of threads that call
 * Barrier, or the count is not met and they wait on.
 */
#include "engine/sync.h"

void InitWorkerSync(WorkerSync& sync, int32_t parties)
{
    for (int32_t t = 0; t < MAX_THREADS; ++t) {
        sync.saval[t] = 0;
        pthread_mutex_init(&sync.samut[t], nullptr);
        pthread_cond_init(&sync.sacv[t], nullptr);
    }
    sync.barcnt = 0;
    sync.barround = 0;
    sync.parties = parties;
    sync.gate = 0;
    pthread_mutex_init(&sync.barriermutex, nullptr);
    pthread_cond_init(&sync.barriercv, nullptr);
}

void DestroyWorkerSync(WorkerSync& sync)
{
    for (int32_t t = 0; t < MAX_THREADS; ++t) {
        pthread_mutex_destroy(&sync.samut[t]);
        pthread_cond_destroy(&sync.sacv[t]);
    }
    pthread_mutex_destroy(&sync.barriermutex);
    pthread_cond_destroy(&sync.barriercv);
}

void Psa(WorkerSync& sync, int32_t t)
{
    pthread_mutex_lock(&sync.samut[t]);
    while (sync.saval[t] <= 0) pthread_cond_wait(&sync.sacv[t], &sync.samut[t]);
    // Still under the mutex of the test, so one increment lets just one waiter through.
    --sync.saval[t];
    pthread_mutex_unlock(&sync.samut[t]);
}

void Vsa(WorkerSync& sync, int32_t t)
{
    pthread_mutex_lock(&sync.samut[t]);
    ++sync.saval[t];
    pthread_mutex_unlock(&sync.samut[t]);
    // No wakeup is lost after the unlock: a waiter holds the mutex from its test until the wait
    // releases it, so it either sees the new count or is already waiting.
    pthread_cond_broadcast(&sync.sacv[t]);
}

void Barrier(WorkerSync& sync)
{
    pthread_mutex_lock(&sync.barriermutex);
    // The round this worker waits for to end: a worker already on its way
    // to the next barrier must not hold the others in this one.
    const uint32_t round = sync.barround;
    ++sync.barcnt;
    if (sync.barcnt == sync.parties) {
        // Reset before the others wake, so the next barrier counts from zero even if one worker
        // reaches it early.
        sync.barcnt = 0;
        ++sync.barround;
        pthread_cond_broadcast(&sync.barriercv);
    } else {
        while (sync.barround == round) pthread_cond_wait(&sync.barriercv, &sync.barriermutex);
    }
    pthread_mutex_unlock(&sync.barriermutex);
}

bool PassGate(WorkerSync& sync)
{
    pthread_mutex_lock(&sync.barriermutex);
    while (sync.gate == 0) pthread_cond_wait(&sync.barriercv, &sync.barriermutex);
    const bool go = sync.gate > 0;
    pthread_mutex_unlock(&sync.barriermutex);
    return go;
}

namespace {

void SetGate(WorkerSync& sync, int32_t state)
{
    pthread_mutex_lock(&sync.barriermutex);
    sync.gate = state;
    pthread_mutex_unlock(&sync.barriermutex);
    pthread_cond_broadcast(&sync.barriercv);
}

}  // namespace

void OpenGate(WorkerSync& sync) { SetGate(sync, 1); }
void AbortGate(WorkerSync& sync) { SetGate(sync, -1); }
