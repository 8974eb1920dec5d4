// The library's filter over a run context of its own for every call: the
// input view is copied into the run's levels (in the order of the sample
// type, reversed for a closing), the run is built and filtered by its
// workers, and its output is copied back into the output view.
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "areaopen/areaopen.h"
#include "common/alloc.h"
#include "engine/hqueue.h"
#include "engine/run_context.h"
#include "engine/value_ranks.h"
#include "engine/worker.h"

namespace areaopen {

namespace {

struct Axes {
    uint64_t columns, rows, planes;
    int64_t column_stride, row_stride, plane_stride;  // bytes
};

template <typename View>
Axes AxesOf(const View& view)
{
    if (view.ndim == 2) return {view.shape[1], view.shape[0], 1, view.strides[1], view.strides[0], 0};
    return {view.shape[2], view.shape[1], view.shape[0], view.strides[2], view.strides[1], view.strides[0]};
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

// The level of a sample: its place in the type's order, reversed for a
// closing. Levels of 16-bit types are 0 to 65535, signed ones offset by
// 32768.
template <typename S, typename L>
L LevelOf(S sample, L top, bool closing, uint16_t flip)
{
    const L level = static_cast<L>(static_cast<L>(sample) ^ flip);
    return closing ? static_cast<L>(top - level) : level;
}

// Calls f(offset, index) for every sample of the view in the engine's order
// (columns fastest, then rows, then planes), offset in bytes from data.
template <typename F>
void ForEachSample(const Axes& a, F f)
{
    uint64_t index = 0;
    for (uint64_t z = 0; z < a.planes; ++z)
        for (uint64_t y = 0; y < a.rows; ++y) {
            int64_t at = static_cast<int64_t>(z) * a.plane_stride + static_cast<int64_t>(y) * a.row_stride;
            for (uint64_t x = 0; x < a.columns; ++x, at += a.column_stride) f(at, index++);
        }
}

template <typename S, typename L>
void CopyIn(const ImageView& in, const Axes& a, L* levels, bool closing, uint16_t flip)
{
    const char* base = static_cast<const char*>(in.data);
    const L top = static_cast<L>(~L{0});
    ForEachSample(a, [&](int64_t at, uint64_t i) {
        S sample;
        std::memcpy(&sample, base + at, sizeof sample);
        levels[i] = LevelOf<S, L>(sample, top, closing, flip);
    });
}

template <typename S, typename L>
void CopyOut(const L* levels, const Axes& a, const OutputView& out, bool closing, uint16_t flip)
{
    char* base = static_cast<char*>(out.data);
    const L top = static_cast<L>(~L{0});
    ForEachSample(a, [&](int64_t at, uint64_t i) {
        const L level = closing ? static_cast<L>(top - levels[i]) : levels[i];
        const S sample = static_cast<S>(static_cast<L>(level ^ flip));
        std::memcpy(base + at, &sample, sizeof sample);
    });
}

// The samples of the view, copied in the engine's order into samples (of
// bytes bytes each), and back.
void CopySamplesIn(const ImageView& in, const Axes& a, uint32_t bytes, char* samples)
{
    const char* base = static_cast<const char*>(in.data);
    ForEachSample(a, [&](int64_t at, uint64_t i) { std::memcpy(samples + i * bytes, base + at, bytes); });
}

void CopySamplesOut(const char* samples, const Axes& a, uint32_t bytes, const OutputView& out)
{
    char* base = static_cast<char*>(out.data);
    ForEachSample(a, [&](int64_t at, uint64_t i) { std::memcpy(base + at, samples + i * bytes, bytes); });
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
    }
    return "unknown status";
}

int32_t MaxThreads() { return MAX_THREADS; }

namespace {

// Filters samples of a type of more than 16 bits, or of floating point,
// through the ranks of their values: copied into one buffer in the engine's
// order, ranked, built, filtered, mapped back into the same buffer and
// copied out.
Status FilterValues(const ImageView& in, const OutputView& out, const FilterOptions& options, RunContext& run,
                    const Axes& a, const Axes& b, FilterDetails* details)
{
    const SampleKind kind = RankedKind(in.type);
    const uint32_t bytes = SampleKindBytes(kind);
    char* samples = static_cast<char*>(xmalloc(run.size * bytes));
    if (samples == nullptr) return Status::kOutOfMemory;
    CopySamplesIn(in, a, bytes, samples);
    Status status = Status::kOk;
    const RankOutcome ranked = RankSamples(run, samples, kind, options.closing);
    switch (ranked.status) {
    case RankStatus::kOk: break;
    case RankStatus::kNaN: {
        status = Status::kNaN;
        if (details != nullptr) {
            // The run holds a 2-D image as one plane per row.
            const uint64_t i = ranked.nan_index;
            if (in.ndim == 2) {
                details->nan_position[0] = i / a.columns;
                details->nan_position[1] = i % a.columns;
                std::snprintf(details->message, sizeof details->message,
                              "sample [%llu, %llu] is NaN, which has no place in the order of the values",
                              static_cast<unsigned long long>(i / a.columns),
                              static_cast<unsigned long long>(i % a.columns));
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
        break;
    }
    case RankStatus::kOutOfMemory: status = Status::kOutOfMemory; break;
    case RankStatus::kThreadStart: status = Status::kThreadStart; break;
    }
    ThreadData* thdata = nullptr;
    if (status == Status::kOk && AllocateImageArrays(run) != ArrayFailure::kNone) status = Status::kOutOfMemory;
    if (status == Status::kOk) {
        thdata = MakeThreadData(run, run.nthreads, nullptr);
        bool made = thdata != nullptr;
        for (int32_t t = 0; made && t < run.nthreads; ++t) made = thdata[t].queue != nullptr;
        if (!made) status = Status::kOutOfMemory;
    }
    WorkerStartFailure failure;
    if (status == Status::kOk && RunWorkers(run, thdata, run.nthreads, ccaf, &failure) != 0)
        status = Status::kThreadStart;
    if (status == Status::kOk) {
        const RankOutcome mapped = MapRanksToValues(run, samples, samples);
        if (mapped.status == RankStatus::kThreadStart) status = Status::kThreadStart;
        if (mapped.status == RankStatus::kOutOfMemory) status = Status::kOutOfMemory;
    }
    if (status == Status::kOk) CopySamplesOut(samples, b, bytes, out);
    FreeThreadData(thdata, run.nthreads);
    ReleaseValueRanks(run);
    std::free(samples);
    return status;
}

Status FilterLevels(const ImageView& in, const OutputView& out, const FilterOptions& options, RunContext& run,
                    const Axes& a, const Axes& b)
{
    const int32_t threads = run.nthreads;
    const bool wide = in.type != SampleType::kUint8;
    const uint16_t flip = in.type == SampleType::kInt16 ? kSignFlip : 0;
    if (wide) {
        run.gval16 = static_cast<uint16_t*>(xmalloc(run.size * sizeof(uint16_t)));
        run.nlevels = 65536;
    } else {
        run.gval = static_cast<uint8_t*>(xmalloc(run.size));
        run.nlevels = 256;
    }
    Status status = Status::kOk;
    ThreadData* thdata = nullptr;
    if (run.gval == nullptr && run.gval16 == nullptr) status = Status::kOutOfMemory;
    if (status == Status::kOk) {
        if (wide)
            CopyIn<uint16_t, uint16_t>(in, a, run.gval16, options.closing, flip);
        else
            CopyIn<uint8_t, uint8_t>(in, a, run.gval, options.closing, 0);
        if (AllocateImageArrays(run) != ArrayFailure::kNone) status = Status::kOutOfMemory;
    }
    if (status == Status::kOk) {
        thdata = MakeThreadData(run, threads, nullptr);
        bool made = thdata != nullptr;
        for (int32_t t = 0; made && t < threads; ++t) made = thdata[t].queue != nullptr;
        if (!made) status = Status::kOutOfMemory;
    }
    if (status == Status::kOk) {
        WorkerStartFailure failure;
        if (RunWorkers(run, thdata, threads, ccaf, &failure) != 0) status = Status::kThreadStart;
    }
    if (status == Status::kOk) {
        if (wide)
            CopyOut<uint16_t, uint16_t>(run.out16, b, out, options.closing, flip);
        else
            CopyOut<uint8_t, uint8_t>(run.out, b, out, options.closing, 0);
    }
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
        const Axes a = AxesOf(in);
        const Axes b = AxesOf(out);
        RunContext run;
        // A 2-D image is held as one plane per row, so that as many threads
        // as rows can work on it.
        if (in.ndim == 2)
            SetImageShape(run, a.columns, 1, a.rows);
        else
            SetImageShape(run, a.columns, a.rows, a.planes);
        run.lambda = options.lambda;
        run.connectivity = options.connectivity != 0 ? options.connectivity : (in.ndim == 2 ? 4 : 6);
        int32_t threads = options.threads != 0 ? options.threads : ProcessCpus();
        if (threads > MAX_THREADS) threads = MAX_THREADS;
        if (static_cast<uint64_t>(threads) > run.depth) threads = static_cast<int32_t>(run.depth);
        run.nthreads = threads;
        if (RankedKind(in.type) != SampleKind::kNone)
            status = FilterValues(in, out, options, run, a, b, details);
        else
            status = FilterLevels(in, out, options, run, a, b);
        ReleaseImageArrays(run);
    }
    if (details != nullptr && details->message[0] == '\0')
        std::snprintf(details->message, sizeof details->message, "%s", StatusMessage(status));
    return status;
}

}  // namespace areaopen
