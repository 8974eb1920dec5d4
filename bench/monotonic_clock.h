// The monotonic clock in seconds, for the bench programs' own timings.
#pragma once

#include <time.h>

inline double MonotonicSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}
