// areaopen: area opening and area closing of grey-scale images and volumes,
// computed exactly on a max-tree that several threads build at once.
//
// An area opening flattens every bright connected structure (a peak
// component of the upper level sets) of fewer than lambda pixels to the
// grey level of the nearest enclosing structure that holds at least lambda
// pixels; where not even the whole image reaches lambda, the output is the
// lowest value of the sample type (minus infinity for floating point). An
// area closing does the same for dark structures (the order-dual). The
// result does not depend on the thread count.
//
// Every call is independent: several calls may run at once on different
// threads, on different images or on the same input. No function throws;
// every failure is a Status.
#pragma once

#include <cstddef>
#include <cstdint>

namespace areaopen {

// Sample types the filter takes. Signed samples are ordered as signed
// numbers (the most negative value is the darkest). Floating-point samples
// are ordered as numbers: -0.0 and +0.0 are one value, the infinities are
// ordinary values (the darkest and brightest numbers), and NaN is refused
// (kNaN) unless FilterOptions::nan_order orders it. Every type is filtered
// exactly, whatever the number of its distinct values.
enum class SampleType : int32_t {
    kUint8 = 0,
    kUint16 = 1,
    kInt16 = 2,
    kInt32 = 3,
    kUint32 = 4,
    kFloat32 = 5,  // IEEE 754 single precision
    kFloat64 = 6,  // IEEE 754 double precision
};

// Samples in memory, addressed like a NumPy array: ndim axes (2 or 3),
// slowest first. A 2-D image is {rows, columns}; a volume is {planes, rows,
// columns}. strides[k] is the distance in bytes between neighbours along axis
// k (negative allowed); each sample must be aligned for its type.
struct ImageView {
    const void* data = nullptr;
    SampleType type = SampleType::kUint8;
    int32_t ndim = 2;
    uint64_t shape[3] = {0, 0, 0};
    int64_t strides[3] = {0, 0, 0};
};

// Where the result goes: the input's type and shape, any strides. It may be
// the input's own memory, in any layout. The worker threads write it, each
// its own slab of planes (rows of a 2-D image), where every sample has bytes
// of its own; an output whose samples share bytes (a zero stride) is written
// on the calling thread, in C order.
struct OutputView {
    void* data = nullptr;
    SampleType type = SampleType::kUint8;
    int32_t ndim = 2;
    uint64_t shape[3] = {0, 0, 0};
    int64_t strides[3] = {0, 0, 0};
};

// What the filter does with NaN samples of float32 and float64 images.
enum class NanOrder : int32_t {
    kRefuse = 0,   // the call fails with kNaN, naming the first NaN
    kLowest = 1,   // every NaN is one level, below every other value (below -inf)
    kHighest = 2,  // every NaN is one level, above every other value (above +inf)
};

struct FilterOptions {
    // Structures of fewer than lambda pixels are removed; at most 1 leaves
    // the image unchanged. A NaN lambda is refused.
    double lambda = 0.0;
    // Area closing instead of opening.
    bool closing = false;
    // 0 for the default (4 in a 2-D image, 6 in a volume); 4 or 8 in a 2-D
    // image; 6, 18 or 26 in a volume.
    int32_t connectivity = 0;
    // Worker threads, 1 to MaxThreads(); 0: the CPUs this process may run
    // on. A count above the image's planes (rows of a 2-D image) is lowered
    // to it.
    int32_t threads = 0;
    // NaN samples: refused, or ordered as one level whatever their sign and
    // payload (see NanOrder). An opening with kLowest never changes a NaN
    // pixel; with kHighest a NaN region of fewer than lambda pixels is
    // flattened like any other bright structure; a closing is the dual. A
    // pixel whose output level is the NaN level keeps its own sample if it
    // was NaN, else takes the image's first NaN sample (in C order) bit for
    // bit; where not even the whole image reaches lambda and NaN is the
    // lowest level (the highest for a closing), every pixel is at that
    // level. Without NaN in the image, and for integer types, the result is
    // the one of kRefuse. Another value is refused (kBadNanOrder).
    NanOrder nan_order = NanOrder::kRefuse;
};

enum class Status : int32_t {
    kOk = 0,
    kBadType,          // a sample type the filter does not take, or input and output differ
    kBadShape,         // ndim not 2 or 3, an empty axis, or output and input shapes differ
    kBadConnectivity,  // a connectivity the image's dimension does not allow
    kBadThreads,       // a thread count below 0 or above MaxThreads()
    kBadLambda,        // lambda is NaN
    kTooLarge,         // 2^31 pixels or more
    kOutOfMemory,      // the filter's arrays could not be allocated
    kThreadStart,      // a worker thread could not be started
    kNaN,              // a floating-point sample is NaN and nan_order is kRefuse (FilterDetails says where)
    kBadNanOrder,      // nan_order is not one of kRefuse, kLowest and kHighest
};

// A sentence that says what went wrong, for every Status.
const char* StatusMessage(Status status);

// The largest thread count of one call.
int32_t MaxThreads();

// Filters input into output. On any status but kOk the output is not
// written.
Status AreaFilter(const ImageView& input, const OutputView& output, const FilterOptions& options);

// What a call found besides its status.
struct FilterDetails {
    // kNaN: the position of the first NaN sample (in the order rows then
    // columns, or planes, rows, columns), one index per axis of the view,
    // slowest first.
    uint64_t nan_position[3] = {0, 0, 0};
    // StatusMessage's sentence, with the particulars of this call where the
    // status has any ("sample [2, 17] is NaN; ..."). Always ended by a zero.
    char message[192] = {};
};

// AreaFilter, filling *details (when not null) for every status.
Status AreaFilter(const ImageView& input, const OutputView& output, const FilterOptions& options,
                  FilterDetails* details);

}  // namespace areaopen
