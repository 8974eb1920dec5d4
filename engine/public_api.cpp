// The filter library's entry point, include/areaopen/areaopen.h, over the
// tool's process-wide image state (engine/image_state.h).
//
// The engine keeps one run's arrays and parameters in globals, so the calls
// are serialised by one mutex: a call copies its samples into the level
// array, runs the workers exactly as the tool's driver does, copies the
// levels back out and releases everything before the next call starts.
//
// Sample types become levels 0 .. top as the tool's readers make them:
// bytes as they are (256 levels), 16-bit samples as 65536 levels, signed
// ones with the top bit flipped so that -32768 is level 0. A closing runs
// the opening on the reversed levels (top - v) and reverses the result.
// A 2-D image {rows, columns} is held as the tool holds a PGM image: width
// columns, height 1, depth rows; a volume {planes, rows, columns} as width
// columns, height rows, depth planes.

#include "areaopen/areaopen.h"

#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/alloc.h"
#include "driver/build_tree.h"
#include "engine/hqueue.h"
#include "engine/image_state.h"

namespace areaopen {

namespace {

std::mutex run_mutex;
// Set when worker threads could not all be started: the started ones wait
// for the others for ever and still use the shared state, which can then
// serve no later call.
bool state_lost = false;

constexpr uint64_t kPixelLimit = uint64_t{1} << 31;

bool KnownType(SampleType t)
{
    return t == SampleType::kUint8 || t == SampleType::kUint16 || t == SampleType::kInt16;
}

int64_t SampleBytes(SampleType t) { return t == SampleType::kUint8 ? 1 : 2; }

// The CPUs this process may run on, at least 1.
int32_t AvailableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

bool ConnectivityFits(int32_t conn, int32_t ndim)
{
    if (conn == 0) return true;
    if (ndim == 2) return conn == 4 || conn == 8;
    return conn == 6 || conn == 18 || conn == 26;
}

// Byte offset of pixel (z, y, x) of a view held as depth x height x width.
struct Walk {
    int64_t plane, row, column;  // byte strides along depth, height, width
};

Walk WalkOf(int32_t ndim, const int64_t* strides)
{
    if (ndim == 2) return {strides[0], 0, strides[1]};
    return {strides[0], strides[1], strides[2]};
}

// Level of a sample: bytes and unsigned 16-bit as they are, signed 16-bit
// with the top bit flipped; closing reverses the order.
template <typename T>
void ReadLevels(const char* base, Walk w, T* levels, uint16_t flip, T top, bool closing)
{
    uint64_t i = 0;
    for (uint64_t z = 0; z < depth; ++z) {
        for (uint64_t y = 0; y < height; ++y) {
            const char* p = base + static_cast<int64_t>(z) * w.plane + static_cast<int64_t>(y) * w.row;
            if (w.column == static_cast<int64_t>(sizeof(T))) {
                // Contiguous rows (the samples are aligned): a loop the compiler vectorises.
                const T* row = reinterpret_cast<const T*>(p);
                T* to = levels + i;
                for (uint64_t x = 0; x < width; ++x) {
                    const T v = static_cast<T>(row[x] ^ flip);
                    to[x] = closing ? static_cast<T>(top - v) : v;
                }
                i += width;
                continue;
            }
            for (uint64_t x = 0; x < width; ++x, ++i, p += w.column) {
                T v;
                std::memcpy(&v, p, sizeof(T));
                v = static_cast<T>(v ^ flip);
                levels[i] = closing ? static_cast<T>(top - v) : v;
            }
        }
    }
}

template <typename T>
void WriteLevels(const T* levels, Walk w, char* base, uint16_t flip, T top, bool closing)
{
    uint64_t i = 0;
    for (uint64_t z = 0; z < depth; ++z) {
        for (uint64_t y = 0; y < height; ++y) {
            char* p = base + static_cast<int64_t>(z) * w.plane + static_cast<int64_t>(y) * w.row;
            if (w.column == static_cast<int64_t>(sizeof(T))) {
                T* row = reinterpret_cast<T*>(p);
                const T* from = levels + i;
                for (uint64_t x = 0; x < width; ++x) {
                    const T v = closing ? static_cast<T>(top - from[x]) : from[x];
                    row[x] = static_cast<T>(v ^ flip);
                }
                i += width;
                continue;
            }
            for (uint64_t x = 0; x < width; ++x, ++i, p += w.column) {
                T v = closing ? static_cast<T>(top - levels[i]) : levels[i];
                v = static_cast<T>(v ^ flip);
                std::memcpy(p, &v, sizeof(T));
            }
        }
    }
}

// MakeThreadData without its slab lines on standard output.
ThreadData* QuietThreadData(int32_t n)
{
    ThreadData* thdata = static_cast<ThreadData*>(xcalloc(static_cast<size_t>(n), sizeof(ThreadData)));
    if (thdata == nullptr) return nullptr;
    for (int32_t t = 0; t < n; ++t) {
        thdata[t].thread = t;
        thdata[t].queue = QueueCreate(upb(t) - lwb(t));
    }
    return thdata;
}

Status Check(const ImageView& in, const OutputView& out_view, const FilterOptions& options)
{
    if (!KnownType(in.type) || in.type != out_view.type) return Status::kBadType;
    if ((in.ndim != 2 && in.ndim != 3) || out_view.ndim != in.ndim) return Status::kBadShape;
    uint64_t pixels = 1;
    bool too_large = false;
    for (int32_t k = 0; k < in.ndim; ++k) {
        if (in.shape[k] == 0 || in.shape[k] != out_view.shape[k]) return Status::kBadShape;
        if (in.shape[k] >= kPixelLimit || pixels * in.shape[k] >= kPixelLimit) too_large = true;
        if (!too_large) pixels *= in.shape[k];
    }
    if (!ConnectivityFits(options.connectivity, in.ndim)) return Status::kBadConnectivity;
    if (options.threads < 0 || options.threads > MaxThreads()) return Status::kBadThreads;
    if (std::isnan(options.lambda)) return Status::kBadLambda;
    if (too_large) return Status::kTooLarge;
    const int64_t bytes = SampleBytes(in.type);
    const auto aligned = [bytes](const void* data, const int64_t* strides, int32_t ndim) {
        if (reinterpret_cast<uintptr_t>(data) % static_cast<uintptr_t>(bytes) != 0) return false;
        for (int32_t k = 0; k < ndim; ++k)
            if (strides[k] % bytes != 0) return false;
        return true;
    };
    if (in.data == nullptr || out_view.data == nullptr || !aligned(in.data, in.strides, in.ndim) ||
        !aligned(out_view.data, out_view.strides, in.ndim))
        return Status::kBadShape;
    return Status::kOk;
}

// One run on the image state; the caller holds run_mutex.
Status Run(const ImageView& in, const OutputView& out_view, const FilterOptions& options)
{
    if (in.ndim == 2)
        SetImageShape(in.shape[1], 1, in.shape[0]);
    else
        SetImageShape(in.shape[2], in.shape[1], in.shape[0]);
    const bool wide = in.type != SampleType::kUint8;
    const uint16_t flip = in.type == SampleType::kInt16 ? 0x8000 : 0;
    const Walk in_walk = WalkOf(in.ndim, in.strides);
    const Walk out_walk = WalkOf(out_view.ndim, out_view.strides);

    nlevels = wide ? 65536 : 256;
    connectivity = options.connectivity != 0 ? options.connectivity : (in.ndim == 2 ? 4 : 6);
    lambda = options.lambda;
    int32_t threads = options.threads != 0 ? options.threads : AvailableCpus();
    if (threads > MAX_THREADS) threads = MAX_THREADS;
    if (static_cast<uint64_t>(threads) > depth) threads = static_cast<int32_t>(depth);
    nthreads = threads;

    const char* src = static_cast<const char*>(in.data);
    if (wide) {
        gval16 = static_cast<uint16_t*>(xmalloc(size * sizeof(uint16_t)));
        if (gval16 == nullptr) return Status::kOutOfMemory;
        ReadLevels<uint16_t>(src, in_walk, gval16, flip, 65535, options.closing);
    } else {
        gval = static_cast<uint8_t*>(xmalloc(size));
        if (gval == nullptr) return Status::kOutOfMemory;
        ReadLevels<uint8_t>(src, in_walk, gval, 0, 255, options.closing);
    }
    if (AllocateImageArrays() != ArrayFailure::kNone) return Status::kOutOfMemory;
    ThreadData* thdata = QuietThreadData(nthreads);
    bool queues = thdata != nullptr;
    for (int32_t t = 0; queues && t < nthreads; ++t) queues = thdata[t].queue != nullptr;
    if (!queues) {
        FreeThreadData(thdata, nthreads);
        return Status::kOutOfMemory;
    }
    if (BuildTreeAndFilter(thdata, nthreads) != 0) {
        state_lost = true;
        return Status::kThreadStart;
    }
    char* dst = static_cast<char*>(out_view.data);
    if (wide)
        WriteLevels<uint16_t>(out16, out_walk, dst, flip, 65535, options.closing);
    else
        WriteLevels<uint8_t>(::out, out_walk, dst, 0, 255, options.closing);
    FreeThreadData(thdata, nthreads);
    return Status::kOk;
}

}  // namespace

const char* StatusMessage(Status status)
{
    switch (status) {
    case Status::kOk:
        return "the image was filtered";
    case Status::kBadType:
        return "the sample type is not one the filter takes (uint8, uint16, int16), or input and output types differ";
    case Status::kBadShape:
        return "the image needs 2 or 3 axes, none of them empty, samples aligned for their type, and an output of "
               "the input's shape";
    case Status::kBadConnectivity:
        return "the connectivity does not fit the image: 4 or 8 in a 2-D image, 6, 18 or 26 in a volume";
    case Status::kBadThreads:
        return "the thread count is below 0 or above the largest count of one call";
    case Status::kBadLambda:
        return "the area threshold is not a number";
    case Status::kTooLarge:
        return "the image has 2^31 pixels or more";
    case Status::kOutOfMemory:
        return "not enough memory for the filter's arrays";
    case Status::kThreadStart:
        return "a worker thread could not be started";
    }
    return "unknown status";
}

int32_t MaxThreads() { return MAX_THREADS; }

Status AreaFilter(const ImageView& input, const OutputView& output, const FilterOptions& options)
{
    const Status checked = Check(input, output, options);
    if (checked != Status::kOk) return checked;
    std::lock_guard<std::mutex> lock(run_mutex);
    if (state_lost) return Status::kThreadStart;
    const Status status = Run(input, output, options);
    if (state_lost) return status;
    ReleaseImageArrays();
    nlevels = 256;
    connectivity = 4;
    return status;
}

}  // namespace areaopen
