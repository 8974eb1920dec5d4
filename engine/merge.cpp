#include "engine/merge.h"

#include "engine/image_state.h"

int64_t levroot(int64_t x)
{
    if (x == NIL) return NIL;
    const uint8_t g = gval[x];
    int64_t r = x;
    while (node[r].parent != NIL && gval[node[r].parent] == g) r = node[r].parent;
    int64_t p = x;
    while (p != r) {
        const int64_t next = node[p].parent;
        node[p].parent = r;
        p = next;
    }
    return r;
}

void Connect(int64_t x, int64_t y)
{
    x = levroot(x);
    y = levroot(y);
    if (gval[x] < gval[y]) {
        const int64_t tmp = x;
        x = y;
        y = tmp;
    }
    uint64_t carry = 0;
    while (x != y && y != NIL) {
        const int64_t z = node[x].parent == NIL ? NIL : levroot(node[x].parent);
        if (z != NIL && gval[z] >= gval[y]) {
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
            x = levroot(node[x].parent);
        }
    }
}

void Fuse(int32_t self, int32_t i)
{
    if (height == 0) return;
    constexpr int64_t ahead = 8;
    int64_t x = static_cast<int64_t>(lwb(self + i));
    int64_t y = x - static_cast<int64_t>(size2D);
    for (uint64_t row = 0; row < height; ++row) {
        Connect(x, y);
        uint8_t prev = gval[x] < gval[y] ? gval[x] : gval[y];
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
            const uint8_t cur = gval[x] < gval[y] ? gval[x] : gval[y];
            if (cur > prev) Connect(x, y);
            prev = cur;
            ++x;
            ++y;
        }
    }
}
