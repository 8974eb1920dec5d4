// The library's filter over a run context of its own for every call. The
// samples of the input view are copied into the run's levels (in the order
// of the sample type, reversed for a closing) and the output levels back into
// the output view by the run's workers, each its own slab: a worker copies
// its slab in before its flood and out after its filter. Types filtered
// through the ranks of their values are ranked straight from a C-ordered
// input and mapped straight into a C-ordered output; other layouts are
// copied into and out of one buffer of samples in the engine's order, slab
// by slab on the run's threads.
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "areaopen/areaopen.h"
#include "common/alloc.h"
#include "engine/area_filter.h"
#include "engine/hqueue.h"
#include "engine/run_context.h"
#include "engine/sync.h"
#include "engine/value_ranks.h"
#include "engine/worker.h"

namespace areaopen {

namespace {

// A view's axes as the run holds them: columns, rows and planes, a 2-D image
// as one plane per row (rows is then 1), so that the run's slab of planes
// [lwb / size2D, upb / size2D) is the view's planes of the same numbers.
struct Axes {
    uint64_t columns, rows, planes;
    int64_t column_stride, row_stride, plane_stride;  // bytes
};

template <typename View>
Axes AxesOf(const View& view)
{
    if (view.ndim == 2) return {view.shape[1], 1, view.shape[0], view.strides[1], 0, view.strides[0]};
    return {view.shape[2], view.shape[1], view.shape[0], view.strides[2], view.strides[1], view.strides[0]};
}

// Whether the samples lie one after the other in the engine's order (columns
// fastest, then rows, then planes): the strides of the axes longer than one
// are those of a C-ordered array.
bool Dense(const Axes& a, uint32_t bytes)
{
    const int64_t column = bytes;
    const int64_t row = static_cast<int64_t>(a.columns) * column;
    const int64_t plane = static_cast<int64_t>(a.rows) * row;
    return (a.columns == 1 || a.column_stride == column) && (a.rows == 1 || a.row_stride == row) &&
           (a.planes == 1 || a.plane_stride == plane);
}

// The bytes a view's samples occupy: [first, end) from its data pointer.
struct Span {
    int64_t first, end;
};

Span SpanOf(const Axes& a, uint32_t bytes)
{
    Span s{0, static_cast<int64_t>(bytes)};
    const uint64_t n[3] = {a.columns, a.rows, a.planes};
    const int64_t stride[3] = {a.column_stride, a.row_stride, a.plane_stride};
    for (int k = 0; k < 3; ++k) {
        const int64_t reach = static_cast<int64_t>(n[k] - 1) * stride[k];
        (reach < 0 ? s.first : s.end) += reach;
    }
    return s;
}

// Whether two views may share a byte.
bool Overlap(const void* p, const Axes& a, const void* q, const Axes& b, uint32_t bytes)
{
    const Span s = SpanOf(a, bytes), t = SpanOf(b, bytes);
    const auto x = reinterpret_cast<intptr_t>(p), y = reinterpret_cast<intptr_t>(q);
    return x + s.first < y + t.end && y + t.first < x + s.end;
}

// Whether every sample of the view has bytes of its own (no zero or
// interleaved strides): with the axes longer than one ordered by the size
// of their stride, each stride spans all the samples of the axes inside it.
// Only then may several threads write it at once.
bool DistinctSamples(const Axes& a, uint32_t bytes)
{
    uint64_t n[3] = {a.columns, a.rows, a.planes};
    uint64_t stride[3] = {static_cast<uint64_t>(std::llabs(a.column_stride)),
                          static_cast<uint64_t>(std::llabs(a.row_stride)),
                          static_cast<uint64_t>(std::llabs(a.plane_stride))};
    for (int i = 1; i < 3; ++i)
        for (int j = i; j > 0 && stride[j] < stride[j - 1]; --j) {
            std::swap(stride[j], stride[j - 1]);
            std::swap(n[j], n[j - 1]);
        }
    uint64_t inner = bytes;  // the bytes from the first sample to the end of the last, of the axes so far
    for (int k = 0; k < 3; ++k) {
        if (n[k] == 1) continue;
        if (stride[k] < inner) return false;
        inner += (n[k] - 1) * stride[k];
    }
    return true;
}

// The library filters images of fewer than 2^31 pixels (Status::kTooLarge
// beyond).
constexpr uint64_t kMaxLibraryPixels = (uint64_t{1} << 31) - 1;

bool KnownType(SampleType type)
{
    switch (type) {
    case SampleType::kUint8:
    case SampleType::kUint16:
    case SampleType::kInt16:
    case SampleType::kInt32:
    case SampleType::kUint32:
    case SampleType::kFloat32:
    case SampleType::kFloat64: return true;
    }
    return false;
}

// The engine's kind of the types filtered through the ranks of their values
// (engine/value_ranks.h); kNone for the types of 8 and 16 bits, which are
// levels themselves.
SampleKind RankedKind(SampleType type)
{
    switch (type) {
    case SampleType::kInt32: return SampleKind::kInt32;
    case SampleType::kUint32: return SampleKind::kUint32;
    case SampleType::kFloat32: return SampleKind::kFloat32;
    case SampleType::kFloat64: return SampleKind::kFloat64;
    default: return SampleKind::kNone;
    }
}

// Calls f(at, index) for every sample of planes [first, end) of the view in
// the engine's order, at its offset in bytes from the view's data and index
// its place in that order; rows of adjacent samples of type S go through
// at_row(row, index) instead, row the first sample's offset.
template <typename S, typename F, typename R>
void ForEachSample(const Axes& a, uint64_t first, uint64_t end, F f, R at_row)
{
    uint64_t index = first * a.rows * a.columns;
    const bool adjacent = a.column_stride == static_cast<int64_t>(sizeof(S));
    for (uint64_t z = first; z < end; ++z)
        for (uint64_t y = 0; y < a.rows; ++y) {
            int64_t at = static_cast<int64_t>(z) * a.plane_stride + static_cast<int64_t>(y) * a.row_stride;
            if (adjacent) {
                at_row(at, index);
                index += a.columns;
                continue;
            }
            for (uint64_t x = 0; x < a.columns; ++x, at += a.column_stride) f(at, index++);
        }
}

// The level of a sample: its place in the type's order, reversed for a
// closing. Levels of 16-bit types are 0 to 65535, signed ones offset by
// 32768.
template <typename L>
L LevelOf(L sample, bool closing, L flip)
{
    const L level = static_cast<L>(sample ^ flip);
    return closing ? static_cast<L>(~level) : level;
}

// Planes [first, end) of the view into the levels, and back.
template <typename L>
void CopyLevelsIn(const ImageView& in, const Axes& a, uint64_t first, uint64_t end, L* levels, bool closing, L flip)
{
    const char* base = static_cast<const char*>(in.data);
    ForEachSample<L>(
        a, first, end,
        [&](int64_t at, uint64_t i) {
            L sample;
            std::memcpy(&sample, base + at, sizeof sample);
            levels[i] = LevelOf<L>(sample, closing, flip);
        },
        [&](int64_t at, uint64_t i) {
            const L* row = reinterpret_cast<const L*>(base + at);
            L* to = levels + i;
            for (uint64_t x = 0; x < a.columns; ++x) to[x] = LevelOf<L>(row[x], closing, flip);
        });
}

template <typename L>
void CopyLevelsOut(const L* levels, const Axes& a, uint64_t first, uint64_t end, const OutputView& out, bool closing,
                   L flip)
{
    char* base = static_cast<char*>(out.data);
    ForEachSample<L>(
        a, first, end,
        [&](int64_t at, uint64_t i) {
            const L sample = LevelOf<L>(levels[i], closing, flip);
            std::memcpy(base + at, &sample, sizeof sample);
        },
        [&](int64_t at, uint64_t i) {
            L* row = reinterpret_cast<L*>(base + at);
            const L* from = levels + i;
            for (uint64_t x = 0; x < a.columns; ++x) row[x] = LevelOf<L>(from[x], closing, flip);
        });
}

// Planes [first, end) of the view into samples (of bytes bytes each, in the
// engine's order), and back.
template <typename S>
void CopySamplesIn(const ImageView& in, const Axes& a, uint64_t first, uint64_t end, S* samples)
{
    const char* base = static_cast<const char*>(in.data);
    ForEachSample<S>(
        a, first, end, [&](int64_t at, uint64_t i) { std::memcpy(samples + i, base + at, sizeof(S)); },
        [&](int64_t at, uint64_t i) { std::memcpy(samples + i, base + at, a.columns * sizeof(S)); });
}

template <typename S>
void CopySamplesOut(const S* samples, const Axes& a, uint64_t first, uint64_t end, const OutputView& out)
{
    char* base = static_cast<char*>(out.data);
    ForEachSample<S>(
        a, first, end, [&](int64_t at, uint64_t i) { std::memcpy(base + at, samples + i, sizeof(S)); },
        [&](int64_t at, uint64_t i) { std::memcpy(base + at, samples + i, a.columns * sizeof(S)); });
}

// Calls f.template operator()<S>() with an unsigned type of the size of the
// samples of type: the copies move bits, whatever the samples mean.
template <typename F>
void WithSampleBits(SampleType type, F&& f)
{
    switch (type) {
    case SampleType::kUint8: f.template operator()<uint8_t>(); break;
    case SampleType::kUint16:
    case SampleType::kInt16: f.template operator()<uint16_t>(); break;
    case SampleType::kInt32:
    case SampleType::kUint32:
    case SampleType::kFloat32: f.template operator()<uint32_t>(); break;
    case SampleType::kFloat64: f.template operator()<uint64_t>(); break;
    }
}

uint32_t SampleBytes(SampleType type)
{
    uint32_t bytes = 1;
    WithSampleBits(type, [&]<typename S>() { bytes = sizeof(S); });
    return bytes;
}

// One call: its run (first, so that a worker finds the call from the run its
// record names) and what the workers' copies need.
struct Call {
    RunContext run;
    const ImageView* in = nullptr;
    const OutputView* out = nullptr;
    Axes a{}, b{};  // of the input and of the output
    bool closing = false;
    // Each worker writes its slab of the output view (where the output's
    // samples are distinct); otherwise the calling thread writes it after
    // the workers.
    bool slab_output = false;
    // The ranked types' buffer of samples in the engine's order, copied
    // from the input or into the output slab by slab.
    void* samples = nullptr;
};
static_assert(std::is_standard_layout_v<Call>);

Call& CallOf(RunContext* run) { return *reinterpret_cast<Call*>(run); }

// The planes of worker t's slab.
uint64_t FirstPlane(const RunContext& run, int32_t t) { return lwb(run, t) / run.size2D; }
uint64_t EndPlane(const RunContext& run, int32_t t) { return upb(run, t) / run.size2D; }

// The copies of slab t of a run of 8- or 16-bit levels.
void LevelsIn(Call& call, int32_t t)
{
    const RunContext& run = call.run;
    const uint64_t first = FirstPlane(run, t), end = EndPlane(run, t);
    if (run.gval16 != nullptr) {
        const uint16_t flip = call.in->type == SampleType::kInt16 ? kSignFlip : 0;
        CopyLevelsIn<uint16_t>(*call.in, call.a, first, end, run.gval16, call.closing, flip);
    } else {
        CopyLevelsIn<uint8_t>(*call.in, call.a, first, end, run.gval, call.closing, 0);
    }
}

void LevelsOut(Call& call, uint64_t first, uint64_t end)
{
    const RunContext& run = call.run;
    if (run.out16 != nullptr) {
        const uint16_t flip = call.in->type == SampleType::kInt16 ? kSignFlip : 0;
        CopyLevelsOut<uint16_t>(run.out16, call.b, first, end, *call.out, call.closing, flip);
    } else {
        CopyLevelsOut<uint8_t>(run.out, call.b, first, end, *call.out, call.closing, 0);
    }
}

// Gives worker t's pages of the run's arrays back to the kernel, once no
// worker reads them any more: its queue, its slab of the nodes and flags and,
// with levels too, of the input and output levels. Freeing the arrays after
// the workers then costs the calling thread little.
void ReleaseSlab(ThreadData& data, bool levels)
{
    const RunContext& run = *data.run;
    const uint64_t lo = lwb(run, data.thread), n = upb(run, data.thread) - lo;
    QueueReleasePages(data.queue);
    if (run.cnode != nullptr) ReleasePages(run.cnode + lo, n * sizeof(CompactNode));
    if (run.node != nullptr) ReleasePages(run.node + lo, n * sizeof(MaxNode));
    if (run.reached != nullptr) ReleasePages(run.reached + lo, n * sizeof(uint16_t));
    if (!levels) return;
    if (run.gval != nullptr) ReleasePages(run.gval + lo, n);
    if (run.out != nullptr) ReleasePages(run.out + lo, n);
    if (run.gval16 != nullptr) ReleasePages(run.gval16 + lo, n * sizeof(uint16_t));
    if (run.out16 != nullptr) ReleasePages(run.out16 + lo, n * sizeof(uint16_t));
}

// A worker of a run of levels: its slab in, its local tree and merges, the
// barrier, its filter, its slab out; after a second barrier (a filter reads
// the nodes of every slab) its slab's pages go back to the kernel.
void* FilterSlab(void* arg)
{
    ThreadData& data = *static_cast<ThreadData*>(arg);
    Call& call = CallOf(data.run);
    LevelsIn(call, data.thread);
    BuildAndMergeLocalTree(data);
    MaxTreeAreaFilter(call.run, data.thread, call.run.lambda);
    if (call.slab_output) LevelsOut(call, FirstPlane(call.run, data.thread), EndPlane(call.run, data.thread));
    Barrier(call.run.sync);
    ReleaseSlab(data, call.slab_output);
    return nullptr;
}

// A worker of a run of ranks: ccaf, then the release of its slab's nodes
// and flags (the ranks are mapped to values after the workers).
void* FilterRanks(void* arg)
{
    ThreadData& data = *static_cast<ThreadData*>(arg);
    ccaf(arg);
    Barrier(data.run->sync);
    ReleaseSlab(data, false);
    return nullptr;
}

// The copies of the ranked types' buffer, one slab a thread.
void* SamplesInSlab(void* arg)
{
    const ThreadData& data = *static_cast<const ThreadData*>(arg);
    Call& call = CallOf(data.run);
    const uint64_t first = FirstPlane(call.run, data.thread), end = EndPlane(call.run, data.thread);
    WithSampleBits(call.in->type, [&]<typename S>() {
        CopySamplesIn<S>(*call.in, call.a, first, end, static_cast<S*>(call.samples));
    });
    return nullptr;
}

void* SamplesOutSlab(void* arg)
{
    const ThreadData& data = *static_cast<const ThreadData*>(arg);
    Call& call = CallOf(data.run);
    const uint64_t first = FirstPlane(call.run, data.thread), end = EndPlane(call.run, data.thread);
    WithSampleBits(call.in->type, [&]<typename S>() {
        CopySamplesOut<S>(static_cast<const S*>(call.samples), call.b, first, end, *call.out);
    });
    return nullptr;
}

int32_t ProcessCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

Status Check(const ImageView& in, const OutputView& out, const FilterOptions& options)
{
    if (!KnownType(in.type) || in.type != out.type) return Status::kBadType;
    if ((in.ndim != 2 && in.ndim != 3) || in.ndim != out.ndim) return Status::kBadShape;
    uint64_t pixels = 1;
    for (int k = 0; k < in.ndim; ++k) {
        if (in.shape[k] == 0 || in.shape[k] != out.shape[k]) return Status::kBadShape;
        if (in.shape[k] > kMaxLibraryPixels || pixels * in.shape[k] > kMaxLibraryPixels) return Status::kTooLarge;
        pixels *= in.shape[k];
    }
    const int32_t c = options.connectivity;
    const bool fits = c == 0 || (in.ndim == 2 ? (c == 4 || c == 8) : (c == 6 || c == 18 || c == 26));
    if (!fits) return Status::kBadConnectivity;
    if (options.threads < 0 || options.threads > MAX_THREADS) return Status::kBadThreads;
    if (std::isnan(options.lambda)) return Status::kBadLambda;
    if (options.nan_order != NanOrder::kRefuse && options.nan_order != NanOrder::kLowest &&
        options.nan_order != NanOrder::kHighest)
        return Status::kBadNanOrder;
    return Status::kOk;
}

}  // namespace

const char* StatusMessage(Status status)
{
    switch (status) {
    case Status::kOk:
        return "the image was filtered";
    case Status::kBadType:
        return "the sample type is not one of uint8, uint16, int16, int32, uint32, float32 and float64, or the "
               "output's type differs from the input's";
    case Status::kBadShape:
        return "the image must have 2 or 3 axes, none of them empty, and the output the input's shape";
    case Status::kBadConnectivity:
        return "the connectivity must be 4 or 8 for a 2-D image and 6, 18 or 26 for a volume";
    case Status::kBadThreads:
        return "the thread count must be 0 (every CPU this process may use) to 128";
    case Status::kBadLambda:
        return "the area threshold is not a number";
    case Status::kTooLarge:
        return "the image has 2^31 pixels or more";
    case Status::kOutOfMemory:
        return "not enough memory for the filter's arrays";
    case Status::kThreadStart:
        return "a worker thread could not be started";
    case Status::kNaN:
        return "a sample is NaN, which has no place in the order of the values";
    case Status::kBadNanOrder:
        return "the NaN order must be kRefuse, kLowest or kHighest";
    }
    return "unknown status";
}

int32_t MaxThreads() { return MAX_THREADS; }

namespace {

// Runs start on the run's threads over plain records (no queue), for the
// copies of the ranked types' buffer.
Status RunCopies(Call& call, void* (*start)(void*))
{
    RunContext& run = call.run;
    ThreadData records[MAX_THREADS];
    for (int32_t t = 0; t < run.nthreads; ++t) records[t] = ThreadData{&run, t, nullptr, nullptr};
    return RunWorkers(run, records, run.nthreads, start, nullptr) == 0 ? Status::kOk : Status::kThreadStart;
}

void DescribeNaN(const Axes& a, int32_t ndim, uint64_t i, FilterDetails* details)
{
    if (details == nullptr) return;
    if (ndim == 2) {
        details->nan_position[0] = i / a.columns;
        details->nan_position[1] = i % a.columns;
        std::snprintf(details->message, sizeof details->message,
                      "sample [%llu, %llu] is NaN, which has no place in the order of the values",
                      static_cast<unsigned long long>(i / a.columns), static_cast<unsigned long long>(i % a.columns));
    } else {
        const uint64_t plane = a.columns * a.rows;
        details->nan_position[0] = i / plane;
        details->nan_position[1] = (i % plane) / a.columns;
        details->nan_position[2] = i % a.columns;
        std::snprintf(details->message, sizeof details->message,
                      "sample [%llu, %llu, %llu] is NaN, which has no place in the order of the values",
                      static_cast<unsigned long long>(i / plane),
                      static_cast<unsigned long long>((i % plane) / a.columns),
                      static_cast<unsigned long long>(i % a.columns));
    }
}

// Filters samples of a type of more than 16 bits, or of floating point,
// through the ranks of their values: ranked from the input where it is
// C-ordered (else from a copy of it), built, filtered, and mapped back into
// the output where it is C-ordered and the mapping cannot overwrite samples
// it has still to read (else into a buffer that is copied out).
Status FilterValues(Call& call, const FilterOptions& options, FilterDetails* details)
{
    RunContext& run = call.run;
    const ImageView& in = *call.in;
    const OutputView& out = *call.out;
    const SampleKind kind = RankedKind(in.type);
    const uint32_t bytes = SampleKindBytes(kind);
    Status status = Status::kOk;
    const void* samples = in.data;
    if (!Dense(call.a, bytes)) {
        call.samples = xmalloc(run.size * bytes);
        if (call.samples == nullptr) return Status::kOutOfMemory;
        samples = call.samples;
        status = RunCopies(call, SamplesInSlab);
    }
    if (status == Status::kOk) {
        const ::NanOrder nan = options.nan_order == NanOrder::kLowest    ? ::NanOrder::kLowest
                               : options.nan_order == NanOrder::kHighest ? ::NanOrder::kHighest
                                                                         : ::NanOrder::kRefuse;
        const RankOutcome ranked = RankSamples(run, samples, kind, options.closing, RankBuild::kAuto, nan);
        switch (ranked.status) {
        case RankStatus::kOk: break;
        case RankStatus::kNaN:
            status = Status::kNaN;
            DescribeNaN(call.a, in.ndim, ranked.nan_index, details);
            break;
        case RankStatus::kOutOfMemory: status = Status::kOutOfMemory; break;
        case RankStatus::kThreadStart: status = Status::kThreadStart; break;
        }
    }
    ThreadData* thdata = nullptr;
    if (status == Status::kOk && AllocateImageArrays(run) != ArrayFailure::kNone) status = Status::kOutOfMemory;
    if (status == Status::kOk) {
        thdata = MakeThreadData(run, run.nthreads, nullptr);
        bool made = thdata != nullptr;
        for (int32_t t = 0; made && t < run.nthreads; ++t) made = thdata[t].queue != nullptr;
        if (!made) status = Status::kOutOfMemory;
    }
    if (status == Status::kOk && RunWorkers(run, thdata, run.nthreads, FilterRanks, nullptr) != 0)
        status = Status::kThreadStart;
    FreeThreadData(thdata, run.nthreads);
    // The mapping reads the sample of a pixel and writes its output at the
    // same index only.
    const bool direct = Dense(call.b, bytes) &&
                        (samples == call.samples || out.data == in.data || !Overlap(in.data, call.a, out.data, call.b, bytes));
    if (status == Status::kOk && !direct && call.samples == nullptr) {
        call.samples = xmalloc(run.size * bytes);
        if (call.samples == nullptr) status = Status::kOutOfMemory;
    }
    if (status == Status::kOk) {
        const RankOutcome mapped = MapRanksToValues(run, samples, direct ? out.data : call.samples);
        if (mapped.status == RankStatus::kThreadStart) status = Status::kThreadStart;
        if (mapped.status == RankStatus::kOutOfMemory) status = Status::kOutOfMemory;
    }
    if (status == Status::kOk && !direct) {
        if (DistinctSamples(call.b, bytes))
            status = RunCopies(call, SamplesOutSlab);
        else
            WithSampleBits(in.type, [&]<typename S>() {
                CopySamplesOut<S>(static_cast<const S*>(call.samples), call.b, 0, call.b.planes, out);
            });
    }
    ReleaseValueRanks(run);
    std::free(call.samples);
    call.samples = nullptr;
    return status;
}

// Filters samples of 8 and 16 bits, which are levels themselves, on workers
// that copy their slabs in and out.
Status FilterLevels(Call& call)
{
    RunContext& run = call.run;
    const int32_t threads = run.nthreads;
    if (call.in->type != SampleType::kUint8) {
        run.gval16 = static_cast<uint16_t*>(xmalloc(run.size * sizeof(uint16_t)));
        run.nlevels = 65536;
    } else {
        run.gval = static_cast<uint8_t*>(xmalloc(run.size));
        run.nlevels = 256;
    }
    Status status = Status::kOk;
    ThreadData* thdata = nullptr;
    if (run.gval == nullptr && run.gval16 == nullptr) status = Status::kOutOfMemory;
    if (status == Status::kOk && AllocateImageArrays(run) != ArrayFailure::kNone) status = Status::kOutOfMemory;
    if (status == Status::kOk) {
        thdata = MakeThreadData(run, threads, nullptr);
        bool made = thdata != nullptr;
        for (int32_t t = 0; made && t < threads; ++t) made = thdata[t].queue != nullptr;
        if (!made) status = Status::kOutOfMemory;
    }
    call.slab_output = DistinctSamples(call.b, SampleBytes(call.in->type));
    if (status == Status::kOk && RunWorkers(run, thdata, threads, FilterSlab, nullptr) != 0)
        status = Status::kThreadStart;
    if (status == Status::kOk && !call.slab_output) LevelsOut(call, 0, call.b.planes);
    FreeThreadData(thdata, threads);
    return status;
}

}  // namespace

Status AreaFilter(const ImageView& in, const OutputView& out, const FilterOptions& options)
{
    return AreaFilter(in, out, options, nullptr);
}

Status AreaFilter(const ImageView& in, const OutputView& out, const FilterOptions& options, FilterDetails* details)
{
    Status status = Check(in, out, options);
    if (details != nullptr) *details = FilterDetails{};
    if (status == Status::kOk) {
        Call call;
        call.in = &in;
        call.out = &out;
        call.a = AxesOf(in);
        call.b = AxesOf(out);
        call.closing = options.closing;
        RunContext& run = call.run;
        // A 2-D image is held as one plane per row, so that as many threads
        // as rows can work on it.
        SetImageShape(run, call.a.columns, call.a.rows, call.a.planes);
        run.lambda = options.lambda;
        run.connectivity = options.connectivity != 0 ? options.connectivity : (in.ndim == 2 ? 4 : 6);
        int32_t threads = options.threads != 0 ? options.threads : ProcessCpus();
        if (threads > MAX_THREADS) threads = MAX_THREADS;
        run.nthreads = ThreadsForPlanes(threads, run.depth);
        if (RankedKind(in.type) != SampleKind::kNone)
            status = FilterValues(call, options, details);
        else
            status = FilterLevels(call);
        ReleaseImageArrays(run);
    }
    if (details != nullptr && details->message[0] == '\0')
        std::snprintf(details->message, sizeof details->message, "%s", StatusMessage(status));
    return status;
}

}  // namespace areaopen
