// Micro-benchmarks of the engine's phases: the flood of a slab, the merge of
// one slab boundary and the area filter on one thread, and the whole
// parallel stage at a given thread count. Each runs with byte or 16-bit
// levels and under a connectivity.
//
//   micro_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/build_tree.h"
#include "engine/area_filter.h"
#include "engine/flood.h"
#include "engine/hqueue.h"
#include "engine/image_state.h"
#include "engine/merge.h"
#include "synth.h"

namespace {

enum Kind { STRUCTURED = 0, NOISE = 1 };

// 16-bit levels of the same structure: the byte image times 256 plus fine
// noise in the low byte (for noise, uniform over all 65536 levels).
void Widen(const uint8_t* bytes, uint64_t n, uint16_t* px)
{
    std::vector<uint8_t> fine(n);
    SynthNoise(n, 17, fine.data());
    for (uint64_t i = 0; i < n; ++i)
        px[i] = static_cast<uint16_t>(bytes[i] * 256 + fine[i]);
}

// Sets up the shared state for a w x h x d image split into `threads` slabs.
void Load(uint64_t w, uint64_t h, uint64_t d, int threads, Kind kind, int conn, bool wide)
{
    SetImageShape(w, h, d);
    nthreads = threads;
    connectivity = conn;
    std::vector<uint8_t> bytes(size);
    if (kind == NOISE)
        SynthNoise(size, 5, bytes.data());
    else
        SynthStructured(w, h, d, 5, bytes.data());
    if (wide) {
        nlevels = 65536;
        gval16 = static_cast<uint16_t*>(std::malloc(size * sizeof(uint16_t)));
        Widen(bytes.data(), size, gval16);
    } else {
        nlevels = 256;
        gval = static_cast<uint8_t*>(std::malloc(size));
        std::memcpy(gval, bytes.data(), size);
    }
    // The tool's own allocation, huge-page advice included.
    if (AllocateImageArrays() != ArrayFailure::kNone) std::abort();
}

// Arguments: extent n, shape (0 = n x n PGM-like image of n one-row planes,
// 1 = n^3 volume), kind (0 structured, 1 noise), connectivity, 16-bit
// levels (0 or 1).
void LoadShape(const benchmark::State& state, int threads)
{
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    const Kind kind = static_cast<Kind>(state.range(2));
    const int conn = static_cast<int>(state.range(3));
    const bool wide = state.range(4) != 0;
    if (state.range(1) == 0)
        Load(n, 1, n, threads, kind, conn, wide);
    else
        Load(n, n, n, threads, kind, conn, wide);
}

void Unload()
{
    ReleaseImageArrays();
    nlevels = 256;
    connectivity = 4;
}

// The whole flood of a single slab: preparation, partition of the queue and
// flooding. The arrays are reused, so after the first iteration they are
// mapped; the tool's first-touch faults are not part of this figure. Lambda
// 100, which a 16-bit flood reads.
void BM_Flood(benchmark::State& state)
{
    LoadShape(state, 1);
    lambda = 100;
    HQueue* hq = QueueCreate(size);
    for (auto _ : state) {
        BuildLocalTree(0, hq);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * size));
    QueueDelete(hq);
    Unload();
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
    // The records of the run's node array, whichever type they have.
    const size_t bytes = size * (node16 != nullptr ? sizeof(WideNode) : sizeof(MaxNode));
    void* const nodes = node16 != nullptr ? static_cast<void*>(node16) : static_cast<void*>(node);
    const std::vector<char> saved(static_cast<const char*>(nodes), static_cast<const char*>(nodes) + bytes);
    // 16-bit joins stop their root paths at lambda; 0 stands for none (the
    // whole paths, as areaopen-mpi's rank join walks them).
    lambda = state.range(5) == 0 ? HUGE_VAL : static_cast<double>(state.range(5));
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(nodes, saved.data(), bytes);
        state.ResumeTiming();
        Fuse(0, 1);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * size2D));
    Unload();
}

// The filter of the whole image on its complete tree, for lambda 100 and
// 10000 (sixth argument).
void BM_Filter(benchmark::State& state)
{
    LoadShape(state, 1);
    const double lam = static_cast<double>(state.range(5));
    // The flood of a 16-bit run already gives the level roots of lambda
    // pixels or more their output: it reads the run's lambda.
    lambda = lam;
    HQueue* hq = QueueCreate(size);
    BuildLocalTree(0, hq);
    QueueDelete(hq);
    const auto outval = [](uint64_t v) -> int32_t& { return node16 != nullptr ? node16[v].outval : node[v].outval; };
    std::vector<int32_t> flooded(size);
    for (uint64_t v = 0; v < size; ++v) flooded[v] = outval(v);
    for (auto _ : state) {
        state.PauseTiming();
        for (uint64_t v = 0; v < size; ++v) outval(v) = flooded[v];
        state.ResumeTiming();
        MaxTreeAreaFilter(0, lam);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * size));
    Unload();
}

// The parallel stage of a run (flood, merges, filter with lambda 100) at the
// thread count of the sixth argument, on arrays already mapped.
void BM_Engine(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(5));
    LoadShape(state, threads);
    lambda = 100;
    std::vector<ThreadData> thdata(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) thdata[t] = {t, QueueCreate(upb(t) - lwb(t))};
    for (auto _ : state) {
        BuildTreeAndFilter(thdata.data(), threads);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * size));
    for (ThreadData& d : thdata) QueueDelete(d.queue);
    Unload();
}

}  // namespace

BENCHMARK(BM_Flood)
    ->ArgNames({"n", "vol", "noise", "conn", "wide"})
    ->Args({256, 0, 0, 4, 0})
    ->Args({2048, 0, 0, 4, 0})
    ->Args({2048, 0, 0, 8, 0})
    ->Args({2048, 0, 0, 4, 1})
    ->Args({2048, 0, 1, 4, 0})
    ->Args({2048, 0, 1, 4, 1})
    ->Args({32, 1, 0, 6, 0})
    ->Args({128, 1, 0, 6, 0})
    ->Args({128, 1, 0, 26, 0})
    ->Args({128, 1, 0, 6, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeBoundary)
    ->ArgNames({"n", "vol", "noise", "conn", "wide", "lambda"})
    ->Args({256, 1, 0, 6, 0, 100})
    ->Args({256, 1, 0, 26, 0, 100})
    ->Args({256, 1, 1, 6, 0, 100})
    ->Args({256, 1, 1, 26, 0, 100})
    ->Args({256, 1, 0, 6, 1, 0})
    ->Args({256, 1, 0, 6, 1, 100})
    ->Args({256, 1, 0, 6, 1, 10000})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Filter)
    ->ArgNames({"n", "vol", "noise", "conn", "wide", "lambda"})
    ->Args({2048, 0, 0, 4, 0, 100})
    ->Args({2048, 0, 0, 4, 0, 10000})
    ->Args({2048, 0, 1, 4, 0, 100})
    ->Args({2048, 0, 0, 4, 1, 100})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine)
    ->ArgNames({"n", "vol", "noise", "conn", "wide", "threads"})
    ->ArgsProduct({{4096}, {0}, {0}, {4, 8}, {0, 1}, {1, 15}})
    ->ArgsProduct({{4096}, {0}, {1}, {4}, {0, 1}, {1, 15}})
    ->ArgsProduct({{256}, {1}, {0}, {6, 26}, {0, 1}, {1, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
