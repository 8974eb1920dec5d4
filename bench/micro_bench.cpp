// Micro-benchmarks of the engine's three phases on one thread: the flood of a
// slab, the merge of one slab boundary and the area filter.
//
//   micro_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/area_filter.h"
#include "engine/flood.h"
#include "engine/hqueue.h"
#include "engine/image_state.h"
#include "engine/merge.h"
#include "synth.h"

namespace {

enum Kind { STRUCTURED = 0, NOISE = 1 };

// Sets up the shared state for a w x h x d image split into `threads` slabs.
void Load(uint64_t w, uint64_t h, uint64_t d, int threads, Kind kind)
{
    SetImageShape(w, h, d);
    nthreads = threads;
    gval = static_cast<uint8_t*>(std::malloc(size));
    if (kind == NOISE)
        SynthNoise(size, 5, gval);
    else
        SynthStructured(w, h, d, 5, gval);
    // The tool's own allocation, huge-page advice included.
    if (AllocateImageArrays() != ArrayFailure::kNone) std::abort();
}

// Image shapes: 0 = n x n PGM-like image (n planes of one row), 1 = n^3 volume.
void LoadShape(const benchmark::State& state, int threads)
{
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    const Kind kind = static_cast<Kind>(state.range(2));
    if (state.range(1) == 0)
        Load(n, 1, n, threads, kind);
    else
        Load(n, n, n, threads, kind);
}

// The whole flood of a single slab: preparation, partition of the queue and
// flooding. The arrays are reused, so after the first iteration they are
// mapped; the tool's first-touch faults are not part of this figure.
void BM_Flood(benchmark::State& state)
{
    LoadShape(state, 1);
    HQueue* hq = QueueCreate(size);
    for (auto _ : state) {
        BuildLocalTree(0, hq);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * size));
    QueueDelete(hq);
    ReleaseImageArrays();
}

// One boundary: two slabs flooded once, then every iteration restores their
// trees and merges them along the plane between them.
void BM_MergeBoundary(benchmark::State& state)
{
    LoadShape(state, 2);
    for (int t = 0; t < 2; ++t) {
        HQueue* hq = QueueCreate(upb(t) - lwb(t));
        BuildLocalTree(t, hq);
        QueueDelete(hq);
    }
    std::vector<MaxNode> saved(node, node + size);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(node, saved.data(), size * sizeof(MaxNode));
        state.ResumeTiming();
        Fuse(0, 1);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * size2D));
    ReleaseImageArrays();
}

// The filter of the whole image on its complete tree, for lambda 100 and
// 10000 (fourth argument).
void BM_Filter(benchmark::State& state)
{
    LoadShape(state, 1);
    HQueue* hq = QueueCreate(size);
    BuildLocalTree(0, hq);
    QueueDelete(hq);
    const double lam = static_cast<double>(state.range(3));
    for (auto _ : state) {
        state.PauseTiming();
        for (uint64_t v = 0; v < size; ++v) node[v].outval = -1;
        state.ResumeTiming();
        MaxTreeAreaFilter(0, lam);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * size));
    ReleaseImageArrays();
}

}  // namespace

// Arguments: extent n, shape (0 image, 1 volume), kind (0 structured, 1 noise).
BENCHMARK(BM_Flood)
    ->ArgNames({"n", "vol", "noise"})
    ->Args({256, 0, 0})
    ->Args({2048, 0, 0})
    ->Args({2048, 0, 1})
    ->Args({32, 1, 0})
    ->Args({128, 1, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeBoundary)
    ->ArgNames({"n", "vol", "noise"})
    ->Args({256, 1, 0})
    ->Args({256, 1, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Filter)
    ->ArgNames({"n", "vol", "noise", "lambda"})
    ->Args({2048, 0, 0, 100})
    ->Args({2048, 0, 0, 10000})
    ->Args({2048, 0, 1, 100})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
