// The run's grey levels as the engine's phases see them: the sample type of
// the level arrays, the node record and the reach of the neighbourhood, each
// chosen once per run and handed to the phases as template arguments; and
// the choices that follow from the level type.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/run_context.h"

// The levels of byte samples, 0 to 255.
constexpr int32_t BYTE_LEVELS = 256;

// What the phases do differently by level type. Byte levels repeat a lot: a
// level's pixels share one node and the tree is shallow. 16-bit levels
// rarely repeat: nearly every pixel is a node of its own, root paths are
// long, and the phases choose accordingly.
template <typename T>
struct LevelTraits;

template <>
struct LevelTraits<uint8_t> {
    // The flood finds the next open level with a scan of a few words, and a
    // brighter neighbour joins its level's queue before its level is flooded.
    static constexpr bool kEachPixelOwnLevel = false;
    // The flood gives a level root of lambda pixels or more its output at
    // once, so that the filter's climbs stop there.
    static constexpr bool kOutputAtFlood = false;
    // Merges gather a boundary's pairs and join them all at once rather than
    // pair by pair; straight pairs are also skipped against the row above.
    static constexpr bool kJoinAtOnce = false;
    // The filter asks for the level of the parent ahead, not only its node.
    static constexpr bool kPrefetchParentLevel = false;
    // The queue's memory goes back to the kernel after the flood, to make
    // room for the merges' graphs.
    static constexpr bool kReleaseQueueAfterFlood = false;
};

template <>
struct LevelTraits<uint16_t> {
    static constexpr bool kEachPixelOwnLevel = true;
    static constexpr bool kOutputAtFlood = true;
    static constexpr bool kJoinAtOnce = true;
    static constexpr bool kPrefetchParentLevel = true;
    static constexpr bool kReleaseQueueAfterFlood = true;
};

// 32-bit ranks of values (engine/value_ranks.h): nearly every pixel has a
// level of its own, as with 16-bit levels, but far too many levels for a
// queue per level. The slab trees are built by a flood of coarse levels
// refined node by node (engine/flood.cpp), or by union-find over the slab's
// pixels in their order of level (engine/union_find.h); the merges and the
// filter are those of 16-bit levels, the joins at once sorting their
// vertices by comparison instead of counting.
template <>
struct LevelTraits<uint32_t> {
    static constexpr bool kEachPixelOwnLevel = true;
    static constexpr bool kOutputAtFlood = true;
    static constexpr bool kJoinAtOnce = true;
    static constexpr bool kPrefetchParentLevel = true;
    static constexpr bool kReleaseQueueAfterFlood = true;
};

// True in a run of 16-bit levels (gval16 and out16), false in a byte run.
inline bool WideLevels(const RunContext& run) { return run.gval16 != nullptr; }

// The run's node array by record type: node, or cnode.
template <typename N>
N* Nodes(const RunContext& run);
template <>
inline MaxNode* Nodes<MaxNode>(const RunContext& run) { return run.node; }
template <>
inline CompactNode* Nodes<CompactNode>(const RunContext& run) { return run.cnode; }

// Calls f.template operator()<T, N>() with the run's level type T (bytes,
// 16-bit levels, or 32-bit ranks) and node record N: CompactNode where the
// run holds cnode, MaxNode where it holds node (an image of 2^31 pixels or
// more, the forced 64-bit path, areaopen-mpi). 32-bit ranks always hold
// CompactNode.
template <typename F>
decltype(auto) WithRunTypes(const RunContext& run, F&& f)
{
    if (run.gval32 != nullptr) return f.template operator()<uint32_t, CompactNode>();
    if (run.gval16 == nullptr) {
        if (run.cnode != nullptr) return f.template operator()<uint8_t, CompactNode>();
        return f.template operator()<uint8_t, MaxNode>();
    }
    if (run.cnode != nullptr) return f.template operator()<uint16_t, CompactNode>();
    return f.template operator()<uint16_t, MaxNode>();
}

// Calls f.template operator()<T, N, S>() with WithRunTypes's T and N and the
// type S of the run's queue slots: int64_t where run.wide_slots is set,
// uint32_t otherwise (always with CompactNode, whose pixels fit in 32 bits).
template <typename F>
decltype(auto) WithRunQueueTypes(const RunContext& run, F&& f)
{
    return WithRunTypes(run, [&run, &f]<typename T, typename N>() -> decltype(auto) {
        if constexpr (std::is_same_v<N, CompactNode>) {
            return f.template operator()<T, N, uint32_t>();
        } else {
            if (run.wide_slots) return f.template operator()<T, N, int64_t>();
            return f.template operator()<T, N, uint32_t>();
        }
    });
}

// The input and output level arrays of the run, by sample type.
template <typename T>
const T* InputLevels(const RunContext& run);
template <>
inline const uint8_t* InputLevels<uint8_t>(const RunContext& run) { return run.gval; }
template <>
inline const uint16_t* InputLevels<uint16_t>(const RunContext& run) { return run.gval16; }
template <>
inline const uint32_t* InputLevels<uint32_t>(const RunContext& run) { return run.gval32; }

template <typename T>
T* OutputLevels(const RunContext& run);
template <>
inline uint8_t* OutputLevels<uint8_t>(const RunContext& run) { return run.out; }
template <>
inline uint16_t* OutputLevels<uint16_t>(const RunContext& run) { return run.out16; }
template <>
inline uint32_t* OutputLevels<uint32_t>(const RunContext& run) { return run.out32; }

// The coarse levels of a flood of 32-bit ranks (engine/flood.cpp): rank r
// of a run of levels ranks is at coarse level r >> CoarseShift(levels), the
// fewest right shifts that leave at most MAX_COARSE_LEVELS coarse levels.
constexpr uint64_t MAX_COARSE_LEVELS = 65536;
constexpr int CoarseShift(uint64_t levels)
{
    int shift = 0;
    while (levels > 0 && ((levels - 1) >> shift) >= MAX_COARSE_LEVELS) ++shift;
    return shift;
}
