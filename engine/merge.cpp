#include "engine/merge.h"

#include <cassert>

#include "engine/image_state.h"
#include "engine/levels.h"

namespace {

template <typename T>
int64_t LevelRoot(const T* level, int64_t x)
{
    if (x == NIL) return NIL;
    const T g = level[x];
    int64_t r = x;
    while (node[r].parent != NIL && level[node[r].parent] == g) r = node[r].parent;
    int64_t p = x;
    while (p != r) {
        const int64_t next = node[p].parent;
        node[p].parent = r;
        p = next;
    }
    return r;
}

template <typename T>
void ConnectLevels(const T* level, int64_t x, int64_t y)
{
    x = LevelRoot(level, x);
    y = LevelRoot(level, y);
    if (level[x] < level[y]) {
        const int64_t tmp = x;
        x = y;
        y = tmp;
    }
    uint64_t carry = 0;
    while (x != y && y != NIL) {
        // The walk keeps the brighter of the two level roots in x.
        assert(level[x] >= level[y]);
        const int64_t z = node[x].parent == NIL ? NIL : LevelRoot(level, node[x].parent);
        // A level root's parent is darker.
        assert(z == NIL || level[z] < level[x]);
        if (z != NIL && level[z] >= level[y]) {
            node[x].area += carry;
            x = z;
        } else {
            const uint64_t h = node[x].area;
            node[x].area = h + carry;
            node[x].parent = y;
            carry = h;
            x = y;
            y = z;
        }
    }
    if (y == NIL) {
        for (;;) {
            node[x].area += carry;
            if (node[x].parent == NIL) break;
            const int64_t z = LevelRoot(level, node[x].parent);
            assert(level[z] < level[x]);
            x = z;
        }
    }
}

template <typename T>
inline T Lower(T a, T b)
{
    return a < b ? a : b;
}

// The pairs straight across the boundary, x in the upper plane and y below
// it. A pair is skipped when its smaller level does not rise above the pair
// before it in the row: x - 1 and x are joined up to that level within the
// upper plane, y - 1 and y within the lower one, and x - 1 and y - 1 by the
// pair before.
//
// With kRowAbove, a pair is also skipped when its smaller level does not rise
// above the pair in the row before (x - width, y - width), by the same
// argument across the rows. 16-bit runs use it: their root paths are long,
// so every Connect saved counts.
template <typename T, bool kRowAbove>
void FuseFaces(const T* level, int64_t x, int64_t y)
{
    constexpr int64_t ahead = 8;
    const int64_t w = static_cast<int64_t>(width);
    for (uint64_t row = 0; row < height; ++row) {
        ConnectLevels(level, x, y);
        T prev = Lower(level[x], level[y]);
        ++x;
        ++y;
        for (uint64_t col = 1; col < width; ++col) {
            // A Connect starts by climbing from both pixels to their level
            // roots' parents, which lie anywhere in the two groups: ask for
            // those records a few columns ahead.
            if (col + static_cast<uint64_t>(ahead) < width) {
                const int64_t px = node[x + ahead].parent;
                const int64_t py = node[y + ahead].parent;
                if (px != NIL) __builtin_prefetch(&node[px]);
                if (py != NIL) __builtin_prefetch(&node[py]);
            }
            const T cur = Lower(level[x], level[y]);
            if (cur > prev && !(kRowAbove && row > 0 && cur <= Lower(level[x - w], level[y - w])))
                ConnectLevels(level, x, y);
            prev = cur;
            ++x;
            ++y;
        }
    }
}

template <typename T>
void FuseLevels(int32_t self, int32_t i)
{
    if (height == 0) return;
    const T* level = InputLevels<T>();
    const int64_t x = static_cast<int64_t>(lwb(self + i));
    const int64_t y = x - static_cast<int64_t>(size2D);
    FuseFaces<T, sizeof(T) == 2>(level, x, y);
    const int64_t plane = static_cast<int64_t>(size2D);
    const auto upper = [x](int64_t at) { return x + at; };
    const auto lower = [x, plane](int64_t at) { return x - plane + at; };
    const auto join = [level](int64_t a, int64_t b) { ConnectLevels(level, a, b); };
    const int reach = NeighbourReach();
    if (reach >= 3)
        JoinDiagonalPairs<3>(level, width, height, upper, lower, join);
    else if (reach == 2)
        JoinDiagonalPairs<2>(level, width, height, upper, lower, join);
}

}  // namespace

int64_t levroot(int64_t x)
{
    if (WideLevels()) return LevelRoot(gval16, x);
    return LevelRoot(gval, x);
}

void Connect(int64_t x, int64_t y)
{
    if (WideLevels())
        ConnectLevels(gval16, x, y);
    else
        ConnectLevels(gval, x, y);
}

void Fuse(int32_t self, int32_t i)
{
    if (WideLevels())
        FuseLevels<uint16_t>(self, i);
    else
        FuseLevels<uint8_t>(self, i);
}
