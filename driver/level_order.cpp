#include "driver/level_order.h"

#include "engine/image_state.h"

namespace {

template <typename T>
void Reverse(T* levels, int32_t top)
{
    if (levels == nullptr) return;
    const T t = static_cast<T>(top);
    for (uint64_t i = 0; i < size; ++i) levels[i] = static_cast<T>(t - levels[i]);
}

}  // namespace

void ReverseInputLevels(int32_t top)
{
    Reverse(gval, top);
    Reverse(gval16, top);
}

void ReverseOutputLevels(int32_t top)
{
    Reverse(out, top);
    Reverse(out16, top);
}
