// The neighbourhoods of the engine: every neighbour offset of a pixel in
// one table, the reach of each connectivity, and the in-plane steps of the
// pairs that cross a boundary between two planes.
#pragma once

#include <cstdint>

// The most neighbours a pixel has: 26 in a volume under 26-connectivity.
constexpr int MAX_NEIGHBORS = 26;

// One neighbour offset along x, y and z.
struct Offset {
    int dx, dy, dz;
};

// Every neighbour offset, in the order of the flood: the six faces first (the
// order of 4- and 6-connectivity), then the twelve edges (the in-plane
// diagonals, those into the previous plane, those into the next plane), then
// the eight corners.
constexpr Offset kOffsets[MAX_NEIGHBORS] = {
    {1, 0, 0},   {0, -1, 0},  {-1, 0, 0},  {0, 1, 0},   {0, 0, -1},   {0, 0, 1},
    {1, -1, 0},  {-1, -1, 0}, {-1, 1, 0},  {1, 1, 0},
    {1, 0, -1},  {0, -1, -1}, {-1, 0, -1}, {0, 1, -1},
    {1, 0, 1},   {0, -1, 1},  {-1, 0, 1},  {0, 1, 1},
    {1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1},
    {1, -1, 1},  {-1, -1, 1}, {-1, 1, 1},  {1, 1, 1},
};

constexpr int Reach(const Offset& o)
{
    return (o.dx != 0) + (o.dy != 0) + (o.dz != 0);
}


// The neighbours of a pixel are the offsets whose reach is at most the
// connectivity's, along the axes whose extent is more than 1: reach 1 for
// connectivity 4 and 6 (faces), 2 for 8 and 18 (faces and edges), 3 for 26
// (faces, edges and corners).
constexpr int NeighbourReach(int32_t connectivity)
{
    if (connectivity == 26) return 3;
    if (connectivity == 8 || connectivity == 18) return 2;
    return 1;
}

// The in-plane offsets (dz = 0) of kOffsets: the four faces, then the four
// diagonals. A pair across a boundary between two planes is one plane apart
// and at most reach - 1 of these steps: none under reach 1, the faces under
// reach 2, all eight under reach 3. The merges join the pairs in this order,
// and the order decides which pixel of a joined level becomes its level
// root: the node ids that areaopen-mpi's boundary trees carry, and so the
// sizes of its messages, depend on it.
constexpr int kInPlaneSteps = 8;
constexpr Offset kInPlaneStepOrder[kInPlaneSteps] = {
    {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0},
};
constexpr Offset InPlaneStep(int k) { return kInPlaneStepOrder[k]; }
constexpr int InPlaneStepsWithin(int reach) { return reach >= 3 ? 8 : reach == 2 ? 4 : 0; }
