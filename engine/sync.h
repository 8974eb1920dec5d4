// Per-thread counting semaphores and the one-shot barrier of the workers.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "engine/image_state.h"

extern int32_t saval[MAX_THREADS];
extern pthread_mutex_t samut[MAX_THREADS];
extern pthread_cond_t sacv[MAX_THREADS];

extern int32_t barcnt;
extern pthread_mutex_t barriermutex;
extern pthread_cond_t barriercv;

// Waits until semaphore t is positive, then decrements it.
void Psa(int32_t t);
// Increments semaphore t and wakes every thread waiting on it.
void Vsa(int32_t t);
// Returns once all nthreads workers have called it.
void Barrier();
