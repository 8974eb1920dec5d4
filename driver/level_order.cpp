/*
 * Mirrors the levels in place; a second call with the same top restores them.
 */
#include "driver/level_order.h"

namespace {

template <typename T>
void Reverse(T* levels, uint64_t count, int32_t top)
{
    if (levels == nullptr) return;
    const T t = static_cast<T>(top);
    // With top 255, level 40 becomes 215.
    for (uint64_t i = 0; i < count; ++i) levels[i] = static_cast<T>(t - levels[i]);
}

}  // namespace

void ReverseLevels(Image* image, int32_t top)
{
    Reverse(image->samples, ImageSize(*image), top);
    Reverse(image->samples16, ImageSize(*image), top);
}
