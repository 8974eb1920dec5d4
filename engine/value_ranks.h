// Samples of any type taken to levels the engine filters exactly: the dense
// ranks of their values, and the values of the output ranks back.
//
// Each sample gets an order-preserving unsigned key: the value itself for
// unsigned integers; the sign bit flipped for signed ones; for IEEE floats
// the bits with the sign bit flipped when it is clear and every bit flipped
// when it is set, -0.0 taken as +0.0 (so that the two are one value) and the
// infinities ordinary values. A NaN is refused, or, where the run orders
// NaN (NanOrder), every NaN whatever its sign and payload gets one key: 0,
// below the key of minus infinity, or all ones, above the key of plus
// infinity (no other value has either key). A closing takes the keys'
// complement, which reverses their order. The keys are sorted slab by slab
// on the run's threads, the distinct keys of all slabs are split into key
// ranges of about equal size, each range's distinct keys are sorted by one
// thread, and their concatenation is the table of distinct values in rank
// order; each slab's pixels then get the rank of their key. The result does
// not depend on the thread count.
//
// With at most 65536 distinct values the ranks are 16-bit levels (gval16,
// nlevels = the distinct count) that the 16-bit engine filters; with more
// they are 32-bit levels (gval32) whose slab trees are built by a flood of
// coarse levels refined node by node by union-find (engine/flood.cpp), or
// by union-find over each slab in rank order (order32,
// engine/union_find.h). An area opening of the ranks is the area opening
// of the values: the filter only compares levels and takes the level of a
// node, and ranks keep the order of the values.
//
// Samples of 4 bytes with more than 65536 distinct values skip the sorts:
// their 32-bit keys are their levels, which keep the order of the values
// as ranks do (less a multiple of 65536 where keys reach the top 65536,
// whose last, all ones, the filter keeps for "no output yet"; ranked where
// they also fill the first 65536). A first pass writes the
// keys, counts their high 16 bits and counts their distinct values as far
// as 65537 (more in one slab, or in the slabs together, means the keys
// will do); the coarse levels split each bin of the high bits by as many
// further bits as its share of the pixels asks (LevelsAreKeys).
#pragma once

#include <cstdint>

#include "common/image.h"
#include "engine/run_context.h"
#include "engine/worker.h"

enum class RankStatus {
    kOk,
    kNaN,          // a sample is NaN: nan_index says the first
    kOutOfMemory,  // the ranks' arrays or working memory could not be had
    kThreadStart,  // a worker could not be started: failure says which
};

// What a ranking does with NaN samples: refuses them (kNaN), or orders
// them all as one level below every other value or above every other value.
enum class NanOrder { kRefuse, kLowest, kHighest };

struct RankOutcome {
    RankStatus status = RankStatus::kOk;
    // kNaN: the lowest pixel index of a NaN sample; kOk with NaN ordered and
    // nan_found: the same, and nan_bits the bits of that sample (its 4 or 8
    // bytes as an unsigned integer).
    uint64_t nan_index = 0;
    bool nan_found = false;
    uint64_t nan_bits = 0;
    WorkerStartFailure failure;
};

// Order-preserving keys of single samples, as the ranking takes them; for
// tests. A NaN gives nan = true (and an unspecified key).
uint64_t SampleKey(SampleKind kind, const void* sample, bool* nan);

// Ranks the run.size samples of the kind at samples (x fastest, the run's
// shape set, nthreads workers) on run.nthreads threads, a closing in
// reversed order: sets gval16, or gval32 and order32, nlevels and values.
// samples must stay in place until MapRanksToValues. On a failure the run
// holds no levels (what was made is released by ReleaseValueRanks and
// ReleaseImageArrays).
// How the slab trees of the ranks are built: kAuto as said above (keys as
// levels where they may be), 32-bit ranks with their coarse levels
// (gval16, the ranks shifted right to at most 65536 levels) for a flood
// refined node by node; kHybrid the same whatever the distinct count;
// kUnionFind 32-bit ranks with order32 for a union-find in rank order (the
// tests build both trees of images of few values so).
// nan says what becomes of NaN samples (floating-point kinds only; other
// kinds have none).
enum class RankBuild { kAuto, kHybrid, kUnionFind };
RankOutcome RankSamples(RunContext& run, const void* samples, SampleKind kind, bool closing,
                        RankBuild build = RankBuild::kAuto, NanOrder nan = NanOrder::kRefuse);

// After the filter (out16 or out32 written): writes the value of every
// pixel's output rank to out, run.size samples of the kind: the input
// sample itself where the filter left the pixel's rank as it was (so that
// the values it keeps are kept bit for bit, -0.0 too), else the value of
// its rank's key (+0.0 for zero); where not even the whole image reaches
// lambda, every pixel is the type's lowest value (the largest for a
// closing): the minimum integer, or minus infinity. With NaN ordered and
// a NaN in the image, the key of the NaN level gives the image's first NaN
// sample (in pixel order, bit for bit), and where not even the whole image
// reaches lambda and NaN is the lowest level of the opening (the highest of
// the closing), that level is every pixel's: NaN samples keep their bits
// and every other pixel takes the first NaN's. in is the samples that
// were ranked; out may be the same buffer. Runs on run.nthreads threads;
// status kOk or kThreadStart.
RankOutcome MapRanksToValues(RunContext& run, const void* in, void* out);

// After a ranking to 32-bit ranks: the ranking's working block, whose pages
// its workers have mapped, when it holds at least bytes (ownership passes
// to the caller, who frees it); else null. AllocateImageArrays puts the
// nodes and the output ranks there.
void* TakeRankBlock(RunContext& run, uint64_t bytes);

// The most bytes a pixel a ranking of samples of sample_bytes (4 or 8)
// bytes holds at once: the samples, the records of every slab and the
// memory to sort them, the table, the key ranges' working memory, the
// 32-bit ranks and the coarse levels.
uint64_t RankingBytesPerPixel(uint32_t sample_bytes);

// The number of distinct values of the ranked image (0 before a ranking,
// and where the levels are keys: more than 65536, not counted).
uint64_t DistinctValues(const RunContext& run);

// Whether the run's levels (gval32) are the samples' keys themselves, less
// a multiple of 65536, rather than ranks: samples of 4 bytes with more than
// 65536 distinct values, ranked with kAuto. Their coarse levels are no
// shift of the levels: CoarseSortBits gives, per coarse level, how many low
// bits of its levels tell its pixels apart (the higher bits are the same
// for all of them); null for ranks, whose coarse levels are shifted by
// CoarseShift of nlevels.
bool LevelsAreKeys(const RunContext& run);
const uint8_t* CoarseSortBits(const RunContext& run);

// Frees run.values with its table and working memory; null is accepted.
void ReleaseValueRanks(RunContext& run);

// For runs whose ranks meet levels of other processes (areaopen-mpi, which
// ranks with kHybrid: RankOfKey and AppendRankKeys need ranks): the
// key of rank r as the ranking ordered it (a closing's keys complemented),
// 4 or 8 its bytes (KeyBytes), the rank of a key of the table (false when
// the table has no such key), and more keys appended to the table, rank
// DistinctValues(run) + i becoming the key keys[i] for MapRanksToValues
// (false, the table as it was, when there is no memory for them).
uint64_t RankKey(const RunContext& run, uint32_t rank);
uint32_t KeyBytes(const RunContext& run);
bool RankOfKey(const RunContext& run, uint64_t key, uint32_t* rank);
bool AppendRankKeys(RunContext& run, const uint64_t* keys, uint64_t count);

// For a run that is one slab of a larger image that orders NaN: the bits of
// the image's first NaN sample (RankOutcome::nan_bits of the slab that holds
// it), for MapSlabRanksToValues; the slab itself need hold no NaN.
void SetImageNaN(RunContext& run, uint64_t bits);

// MapRanksToValues for a run that is one slab of a larger image of
// image_pixels pixels: whether not even the whole image reaches lambda is
// asked of the image, not of the slab.
RankOutcome MapSlabRanksToValues(RunContext& run, const void* in, void* out, uint64_t image_pixels);
