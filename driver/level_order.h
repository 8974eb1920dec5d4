// Order reversal of the levels, which turns the area opening into the area
// closing: closing(f) = top - opening(top - f), with top the largest value
// of the input's type.
#pragma once

#include <cstdint>

// v -> top - v on the input levels (gval or gval16, whichever the run uses).
void ReverseInputLevels(int32_t top);

// v -> top - v on the output levels (out or out16).
void ReverseOutputLevels(int32_t top);
