// The run's grey levels as the engine's phases see them: the sample type of
// the level arrays and the reach of the neighbourhood, each chosen once per
// run and handed to the phases as template arguments.
#pragma once

#include <cstdint>

#include "engine/image_state.h"

// The levels of byte samples, 0 to 255.
constexpr int32_t BYTE_LEVELS = 256;

// True in a run of 16-bit levels (gval16 and out16), false in a byte run.
inline bool WideLevels() { return gval16 != nullptr; }

// The run's node array by record type: node, or a 16-bit run's node16.
template <typename N>
N* Nodes();
template <>
inline MaxNode* Nodes<MaxNode>() { return node; }
template <>
inline WideNode* Nodes<WideNode>() { return node16; }

// Calls run.template operator()<T, N>() with the run's sample type T and
// node record N: bytes with MaxNode, 16-bit levels with WideNode, or with
// MaxNode where a 16-bit run keeps that record (areaopen-mpi).
template <typename Run>
decltype(auto) WithRunTypes(Run&& run)
{
    if (gval16 == nullptr) return run.template operator()<uint8_t, MaxNode>();
    if (node16 != nullptr) return run.template operator()<uint16_t, WideNode>();
    return run.template operator()<uint16_t, MaxNode>();
}

// The input and output level arrays of the run, by sample type.
template <typename T>
const T* InputLevels();
template <>
inline const uint8_t* InputLevels<uint8_t>() { return gval; }
template <>
inline const uint16_t* InputLevels<uint16_t>() { return gval16; }

template <typename T>
T* OutputLevels();
template <>
inline uint8_t* OutputLevels<uint8_t>() { return out; }
template <>
inline uint16_t* OutputLevels<uint16_t>() { return out16; }

// The neighbours of a pixel are the offsets (dx, dy, dz) in {-1, 0, 1}^3
// whose sum of absolute values is at most the reach, along the axes whose
// extent is more than 1: reach 1 for connectivity 4 and 6 (faces), 2 for 8
// and 18 (faces and edges), 3 for 26 (faces, edges and corners).
inline int NeighbourReach()
{
    if (connectivity == 26) return 3;
    if (connectivity == 8 || connectivity == 18) return 2;
    return 1;
}
