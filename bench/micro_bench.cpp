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

#include "engine/area_filter.h"
#include "engine/flood.h"
#include "engine/hqueue.h"
#include "engine/merge.h"
#include "engine/run_context.h"
#include "engine/worker.h"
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

// Sets up run for a w x h x d image split into `threads` slabs.
void Load(RunContext& run, uint64_t w, uint64_t h, uint64_t d, int threads, Kind kind, int conn, bool wide)
{
    SetImageShape(run, w, h, d);
    run.nthreads = threads;
    run.connectivity = conn;
    const uint64_t size = run.size;
    std::vector<uint8_t> bytes(size);
    if (kind == NOISE)
        SynthNoise(size, 5, bytes.data());
    else
        SynthStructured(w, h, d, 5, bytes.data());
    if (wide) {
        run.nlevels = 65536;
        run.gval16 = static_cast<uint16_t*>(std::malloc(size * sizeof(uint16_t)));
        if (run.gval16 == nullptr) std::abort();
        Widen(bytes.data(), size, run.gval16);
    } else {
        run.nlevels = 256;
        run.gval = static_cast<uint8_t*>(std::malloc(size));
        if (run.gval == nullptr) std::abort();
        std::memcpy(run.gval, bytes.data(), size);
    }
    // The tool's own allocation, huge-page advice included.
    if (AllocateImageArrays(run) != ArrayFailure::kNone) std::abort();
}

// Arguments: extent n, shape (0 = n x n PGM-like image of n one-row planes,
// 1 = n^3 volume), kind (0 structured, 1 noise), connectivity, 16-bit
// levels (0 or 1).
void LoadShape(RunContext& run, const benchmark::State& state, int threads)
{
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    const Kind kind = static_cast<Kind>(state.range(2));
    const int conn = static_cast<int>(state.range(3));
    const bool wide = state.range(4) != 0;
    if (state.range(1) == 0)
        Load(run, n, 1, n, threads, kind, conn, wide);
    else
        Load(run, n, n, n, threads, kind, conn, wide);
}

// The whole flood of a single slab: preparation, partition of the queue and
// flooding. The arrays are reused, so after the first iteration they are
// mapped; the tool's first-touch faults are not part of this figure. Lambda
// 100, which a 16-bit flood reads.
void BM_Flood(benchmark::State& state)
{
    RunContext run;
    LoadShape(run, state, 1);
    run.lambda = 100;
    HQueue* hq = QueueCreate(run, run.size);
    for (auto _ : state) {
        BuildLocalTree(run, 0, hq);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * run.size));
    QueueDelete(hq);
    ReleaseImageArrays(run);
}

// One boundary: two slabs flooded once, then every iteration restores their
// trees and merges them along the plane between them. The join's working
// memory is kept from one iteration to the next, as a worker keeps it from
// one join to the next.
void BM_MergeBoundary(benchmark::State& state)
{
    RunContext run;
    LoadShape(run, state, 2);
    for (int t = 0; t < 2; ++t) {
        HQueue* hq = QueueCreate(run, upb(run, t) - lwb(run, t));
        BuildLocalTree(run, t, hq);
        QueueDelete(hq);
    }
    // The records of the run's node array, whichever type they have.
    const bool compact = run.cnode != nullptr;
    const size_t bytes = run.size * (compact ? sizeof(CompactNode) : sizeof(MaxNode));
    void* const nodes = compact ? static_cast<void*>(run.cnode) : static_cast<void*>(run.node);
    const std::vector<char> saved(static_cast<const char*>(nodes), static_cast<const char*>(nodes) + bytes);
    // 16-bit joins stop their root paths at lambda; 0 stands for none (the
    // whole paths, as areaopen-mpi's rank join walks them).
    run.lambda = state.range(5) == 0 ? HUGE_VAL : static_cast<double>(state.range(5));
    JoinScratch* scratch = nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(nodes, saved.data(), bytes);
        state.ResumeTiming();
        Fuse(run, 0, 1, &scratch);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * run.size2D));
    FreeJoinScratch(scratch);
    ReleaseImageArrays(run);
}

// The filter of the whole image on its complete tree, for lambda 100 and
// 10000 (sixth argument).
void BM_Filter(benchmark::State& state)
{
    RunContext run;
    LoadShape(run, state, 1);
    const double lam = static_cast<double>(state.range(5));
    // The flood of a 16-bit run already gives the level roots of lambda
    // pixels or more their output: it reads the run's lambda.
    run.lambda = lam;
    HQueue* hq = QueueCreate(run, run.size);
    BuildLocalTree(run, 0, hq);
    QueueDelete(hq);
    const auto outval = [&run](uint64_t v) -> int32_t& {
        return run.cnode != nullptr ? run.cnode[v].outval : run.node[v].outval;
    };
    std::vector<int32_t> flooded(run.size);
    for (uint64_t v = 0; v < run.size; ++v) flooded[v] = outval(v);
    for (auto _ : state) {
        state.PauseTiming();
        for (uint64_t v = 0; v < run.size; ++v) outval(v) = flooded[v];
        state.ResumeTiming();
        MaxTreeAreaFilter(run, 0, lam);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * run.size));
    ReleaseImageArrays(run);
}

// The parallel stage of a run (flood, merges, filter with lambda 100) at the
// thread count of the sixth argument, on arrays already mapped.
void BM_Engine(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(5));
    RunContext run;
    LoadShape(run, state, threads);
    run.lambda = 100;
    ThreadData* thdata = MakeThreadData(run, threads, nullptr);
    if (thdata == nullptr) std::abort();
    for (int t = 0; t < threads; ++t)
        if (thdata[t].queue == nullptr) std::abort();
    for (auto _ : state) {
        WorkerStartFailure failure;
        if (RunWorkers(run, thdata, threads, ccaf, &failure) != 0) {
            state.SkipWithError("a worker could not be started");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * run.size));
    FreeThreadData(thdata, threads);
    ReleaseImageArrays(run);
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
