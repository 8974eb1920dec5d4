#include "engine/sync.h"

// The initialisers are brace lists with commas, hence the variadic macros.
#define REPEAT4(...) __VA_ARGS__, __VA_ARGS__, __VA_ARGS__, __VA_ARGS__
#define REPEAT16(...) REPEAT4(__VA_ARGS__), REPEAT4(__VA_ARGS__), REPEAT4(__VA_ARGS__), REPEAT4(__VA_ARGS__)
#define REPEAT128(...)                                                                          \
    REPEAT16(__VA_ARGS__), REPEAT16(__VA_ARGS__), REPEAT16(__VA_ARGS__), REPEAT16(__VA_ARGS__), \
        REPEAT16(__VA_ARGS__), REPEAT16(__VA_ARGS__), REPEAT16(__VA_ARGS__), REPEAT16(__VA_ARGS__)

static_assert(MAX_THREADS == 128, "the static initialisers below list 128 entries");

int32_t saval[MAX_THREADS];
pthread_mutex_t samut[MAX_THREADS] = {REPEAT128(PTHREAD_MUTEX_INITIALIZER)};
pthread_cond_t sacv[MAX_THREADS] = {REPEAT128(PTHREAD_COND_INITIALIZER)};

int32_t barcnt = 0;
pthread_mutex_t barriermutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t barriercv = PTHREAD_COND_INITIALIZER;

void Psa(int32_t t)
{
    pthread_mutex_lock(&samut[t]);
    while (saval[t] <= 0) pthread_cond_wait(&sacv[t], &samut[t]);
    --saval[t];
    pthread_mutex_unlock(&samut[t]);
}

void Vsa(int32_t t)
{
    pthread_mutex_lock(&samut[t]);
    ++saval[t];
    pthread_mutex_unlock(&samut[t]);
    pthread_cond_broadcast(&sacv[t]);
}

void Barrier()
{
    pthread_mutex_lock(&barriermutex);
    ++barcnt;
    if (barcnt == nthreads) {
        barcnt = 0;
        pthread_cond_broadcast(&barriercv);
    } else {
        while (barcnt != 0) pthread_cond_wait(&barriercv, &barriermutex);
    }
    pthread_mutex_unlock(&barriermutex);
}
