// Order reversal of the levels, which turns the area opening into the area
// closing: closing(f) = top - opening(top - f), with top the largest value
// of the input's type.
#pragma once

#include <cstdint>

#include "common/image.h"

// v -> top - v on every sample of the image, in samples or samples16
// (whichever is set; nothing when neither is).
void ReverseLevels(Image* image, int32_t top);
