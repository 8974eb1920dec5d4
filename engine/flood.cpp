#include "engine/flood.h"

#include "engine/image_state.h"

int GetNeighbors(int64_t p, uint64_t first_plane, uint64_t end_plane, int64_t* neighbors)
{
    const uint64_t up = static_cast<uint64_t>(p);
    const uint64_t x = up % width;
    const uint64_t y = (up % size2D) / width;
    const uint64_t z = up / size2D;
    const int64_t w = static_cast<int64_t>(width);
    const int64_t plane = static_cast<int64_t>(size2D);
    int n = 0;
    if (x < width - 1) neighbors[n++] = p + 1;
    if (y > 0) neighbors[n++] = p - w;
    if (x > 0) neighbors[n++] = p - 1;
    if (y < height - 1) neighbors[n++] = p + w;
    if (depth > 1) {
        if (z > first_plane) neighbors[n++] = p - plane;
        if (z + 1 < end_plane) neighbors[n++] = p + plane;
    }
    return n;
}

int32_t LocalTreeFlood(int32_t t, HQueue* hq, int64_t* levelroots, int32_t L, uint64_t* acc)
{
    const uint64_t first_plane = lwb(t) / size2D;
    const uint64_t end_plane = upb(t) / size2D;
    uint64_t area = *acc;
    int64_t neighbors[6];

    while (!QueueEmpty(hq, L)) {
        const int64_t p = QueuePop(hq, L);
        ++area;
        const int count = GetNeighbors(p, first_plane, end_plane, neighbors);
        for (int i = 0; i < count; ++i) {
            const int64_t q = neighbors[i];
            if (reached[q]) continue;
            int32_t m = gval[q];
            reached[q] = 1;
            if (levelroots[m] == NIL)
                levelroots[m] = q;
            else
                node[q].parent = levelroots[m];
            QueuePush(hq, m, q);
            if (m > L) {
                uint64_t child = 0;
                do {
                    m = LocalTreeFlood(t, hq, levelroots, m, &child);
                } while (m != L);
                area += child;
            }
        }
    }

    int32_t m = L - 1;
    while (m >= 0 && levelroots[m] == NIL) --m;
    if (m >= 0) node[levelroots[L]].parent = levelroots[m];
    node[levelroots[L]].area = area;
    levelroots[L] = NIL;
    *acc = area;
    return m;
}

void BuildLocalTree(int32_t t, HQueue* hq)
{
    int64_t levelroots[NLEVELS];
    int64_t levelcount[NLEVELS];
    uint64_t slabarea = 0;
    for (int l = 0; l < NLEVELS; ++l) {
        levelroots[l] = NIL;
        levelcount[l] = 0;
    }

    const int64_t lo = static_cast<int64_t>(lwb(t));
    const int64_t hi = static_cast<int64_t>(upb(t));
    int64_t seed = lo;
    for (int64_t x = lo; x < hi; ++x) {
        node[x].outval = -1;
        node[x].parent = NIL;
        // Writing the flag here, rather than first reading it in the flood,
        // maps each fresh page of the zero-filled array with a single fault.
        reached[x] = 0;
        ++levelcount[gval[x]];
        if (gval[x] < gval[seed]) seed = x;
    }

    FillPixelsInQueue(hq, levelcount);
    reached[seed] = 1;
    QueuePush(hq, gval[seed], seed);
    levelroots[gval[seed]] = seed;
    LocalTreeFlood(t, hq, levelroots, gval[seed], &slabarea);
}
