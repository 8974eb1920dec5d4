#include "engine/value_ranks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "common/alloc.h"
#include "engine/levels.h"
#include "engine/radix_sort.h"
#include "engine/sync.h"

namespace {

// The key of a sample type: 32 bits for samples of up to 4 bytes, 64 bits
// for 8-byte ones.
template <typename S>
using KeyOf = std::conditional_t<sizeof(S) == 8, uint64_t, uint32_t>;

template <typename K>
constexpr K kTopBit = K{1} << (8 * sizeof(K) - 1);

// The order-preserving key of v; nan is set for a NaN.
template <typename S>
inline KeyOf<S> ToKey(S v, bool* nan)
{
    using K = KeyOf<S>;
    if constexpr (std::is_floating_point_v<S>) {
        static_assert(sizeof(S) == sizeof(K));
        K bits;
        std::memcpy(&bits, &v, sizeof bits);
        constexpr K exponent = static_cast<K>(sizeof(S) == 4 ? 0x7F800000ull : 0x7FF0000000000000ull);
        if ((bits & ~kTopBit<K>) > exponent) *nan = true;
        if (bits == kTopBit<K>) bits = 0;  // -0.0 is +0.0
        return (bits & kTopBit<K>) != 0 ? static_cast<K>(~bits) : static_cast<K>(bits ^ kTopBit<K>);
    } else if constexpr (std::is_signed_v<S>) {
        using U = std::make_unsigned_t<S>;
        constexpr U sign = U{1} << (8 * sizeof(S) - 1);
        return static_cast<K>(static_cast<U>(static_cast<U>(v) ^ sign));
    } else {
        return static_cast<K>(v);
    }
}

// The sample of key k (the inverse of ToKey; zero is +0.0).
template <typename S>
inline S FromKey(KeyOf<S> k)
{
    using K = KeyOf<S>;
    if constexpr (std::is_floating_point_v<S>) {
        const K bits = (k & kTopBit<K>) != 0 ? static_cast<K>(k ^ kTopBit<K>) : static_cast<K>(~k);
        S v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    } else if constexpr (std::is_signed_v<S>) {
        using U = std::make_unsigned_t<S>;
        constexpr U sign = U{1} << (8 * sizeof(S) - 1);
        return static_cast<S>(static_cast<U>(static_cast<U>(k) ^ sign));
    } else {
        return static_cast<S>(k);
    }
}

// The lowest value of the type's order, and the highest.
template <typename S>
S Lowest()
{
    if constexpr (std::is_floating_point_v<S>) return -std::numeric_limits<S>::infinity();
    return std::numeric_limits<S>::lowest();
}

template <typename S>
S Highest()
{
    if constexpr (std::is_floating_point_v<S>) return std::numeric_limits<S>::infinity();
    return std::numeric_limits<S>::max();
}

// Calls f.template operator()<S>() with the C++ type of the kind.
template <typename F>
decltype(auto) WithSampleType(SampleKind kind, F&& f)
{
    switch (kind) {
    case SampleKind::kInt8: return f.template operator()<int8_t>();
    case SampleKind::kUint16: return f.template operator()<uint16_t>();
    case SampleKind::kInt16: return f.template operator()<int16_t>();
    case SampleKind::kUint32: return f.template operator()<uint32_t>();
    case SampleKind::kInt32: return f.template operator()<int32_t>();
    case SampleKind::kUint64: return f.template operator()<uint64_t>();
    case SampleKind::kInt64: return f.template operator()<int64_t>();
    case SampleKind::kFloat32: return f.template operator()<float>();
    case SampleKind::kFloat64: return f.template operator()<double>();
    case SampleKind::kUint8:
    case SampleKind::kNone: break;
    }
    return f.template operator()<uint8_t>();
}

// A slab's record of one pixel: its key and its index, sorted by key. For
// 32-bit keys one word, the key above the index.
template <typename K>
struct RecordOf;

template <>
struct RecordOf<uint32_t> {
    using Type = uint64_t;
    static Type Make(uint32_t key, uint32_t index) { return (static_cast<uint64_t>(key) << 32) | index; }
    static uint32_t Key(Type r) { return static_cast<uint32_t>(r >> 32); }
    static uint32_t Index(Type r) { return static_cast<uint32_t>(r); }
};

// 12 bytes, not padded to 16: the sort moves a quarter less memory, and a
// ranking of 8-byte samples holds 8 bytes a pixel less.
struct [[gnu::packed]] Record64 {
    uint64_t key;
    uint32_t index;
};
static_assert(sizeof(Record64) == 12);

template <>
struct RecordOf<uint64_t> {
    using Type = Record64;
    static Type Make(uint64_t key, uint32_t index) { return Record64{key, index}; }
    static uint64_t Key(Type r) { return r.key; }
    static uint32_t Index(Type r) { return r.index; }
};

// The index of the first entry of sorted[0, n) not below k, searched
// forwards from at by doubling steps, then halving them.
template <typename K>
uint64_t GallopTo(const K* sorted, uint64_t n, uint64_t at, K k)
{
    if (at >= n || sorted[at] >= k) return at;
    uint64_t step = 1;
    uint64_t lo = at;  // sorted[lo] < k
    while (lo + step < n && sorted[lo + step] < k) {
        lo += step;
        step *= 2;
    }
    const uint64_t hi = lo + step < n ? lo + step : n;
    return static_cast<uint64_t>(std::lower_bound(sorted + lo + 1, sorted + hi, k) - sorted);
}

// Samples taken from each slab's distinct keys to place the splitters.
constexpr int kSplitterSamples = 64;

}  // namespace

// The state of a ranking, shared by its workers, and its table after it.
struct ValueRanks {
    SampleKind kind = SampleKind::kNone;
    bool closing = false;
    RankBuild build = RankBuild::kAuto;
    NanOrder nan_order = NanOrder::kRefuse;
    // NaN ordered: whether the image holds a NaN, and the bits of its first
    // (what the NaN level maps back to).
    bool image_nan = false;
    uint64_t nan_bits = 0;
    const void* samples = nullptr;
    // Where the mapping writes the values of the output.
    void* output = nullptr;
    // The distinct keys in ascending order, rank r at entry r: table32 for
    // samples of up to 4 bytes, table64 for 8-byte ones.
    uint32_t* table32 = nullptr;
    uint64_t* table64 = nullptr;
    uint64_t distinct = 0;
    // Samples of up to 4 bytes: one block for the records of every slab
    // (run.size of them, slab t's from lwb(t)) and then the sorts' working
    // memory (the same; the sorted records end in either half); after the
    // ranking it holds the nodes and the output ranks of a run of 32-bit
    // ranks (TakeRankBlock), whose pages the ranking has mapped. Null when
    // it could not be had: each worker then allocates its own.
    void* block = nullptr;
    uint64_t block_bytes = 0;
    // Per slab: its distinct keys, in the half of its sort's memory that
    // does not hold its sorted records; the blocks of its records and of
    // that memory where its worker allocated them itself.
    void* slab_keys[MAX_THREADS] = {};
    void* own_records[MAX_THREADS] = {};
    void* own_sort[MAX_THREADS] = {};
    uint64_t slab_distinct[MAX_THREADS] = {};
    uint64_t first_nan[MAX_THREADS] = {};
    std::atomic<bool> has_nan[MAX_THREADS] = {};
    // NaN ordered: the slab holds a NaN, the first at first_nan.
    bool slab_nan[MAX_THREADS] = {};
    // Per key range: its lower bound (range r holds the keys from split[r]
    // up to, not including, split[r + 1]; the last range has no upper
    // bound), its distinct keys' count and their first rank.
    uint64_t split[MAX_THREADS] = {};
    uint64_t range_distinct[MAX_THREADS] = {};
    uint64_t base[MAX_THREADS] = {};
    // bound[t][r]: the first of slab t's distinct keys in range r (and
    // bound[t][n] its count). Range r's keys of every slab are gathered at
    // the sum over the slabs of bound[t][r], so that the ranges follow each
    // other in the order of their keys.
    uint64_t bound[MAX_THREADS][MAX_THREADS + 1] = {};
    // The distinct keys of all slabs, summed (at least the distinct count).
    uint64_t slab_keys_total = 0;
    // Where the ranges are gathered, sorted with the table's entries as
    // working memory, and left without their duplicates: gval32, which the
    // ranks overwrite later, for keys of 4 bytes where it is made anyway,
    // else a block of its own (scratch_block, freed after the ranking); the
    // table itself for one slab, whose distinct keys are its own range.
    // gval32 made for it and then not needed (at most 65536 distinct
    // values) is kept in spare until then.
    void* scratch = nullptr;
    void* scratch_block = nullptr;
    void* spare = nullptr;
    // A worker could not allocate: every worker stops at the next barrier.
    std::atomic<bool> failed[MAX_THREADS] = {};
    std::atomic<bool> table_failed = false;
};

namespace {

// The table of keys of type K: table32 or table64.
template <typename K>
K*& TableOf(ValueRanks& v)
{
    if constexpr (sizeof(K) == 8)
        return v.table64;
    else
        return v.table32;
}

template <typename K>
const K* TableOf(const ValueRanks& v)
{
    return TableOf<K>(const_cast<ValueRanks&>(v));
}

// Whether a worker failed or met a NaN; read after the barrier that
// follows the writes (table_failed only after the barrier that follows
// thread 0's allocation: the others may still be reading the rest then).
bool AnyFailed(const ValueRanks& v, int32_t n)
{
    for (int32_t t = 0; t < n; ++t)
        if (v.failed[t] || v.has_nan[t]) return true;
    return false;
}

template <typename S>
void RankWorker(ThreadData& data)
{
    using K = KeyOf<S>;
    using Rec = RecordOf<K>;
    using R = typename Rec::Type;
    RunContext& run = *data.run;
    ValueRanks& v = *run.values;
    const int32_t self = data.thread;
    const int32_t n = run.nthreads;
    const uint64_t lo = lwb(run, self), hi = upb(run, self);
    const uint64_t count = hi - lo;
    const S* samples = static_cast<const S*>(v.samples);
    const K flip = v.closing ? static_cast<K>(~K{0}) : K{0};
    const K nan_key = v.nan_order == NanOrder::kHighest ? static_cast<K>(~K{0}) : K{0};
    const bool refuse_nan = v.nan_order == NanOrder::kRefuse;

    // A: the slab's records, sorted, and its distinct keys.
    R* records;
    if (v.block != nullptr) {
        records = static_cast<R*>(v.block) + lo;
    } else {
        records = static_cast<R*>(xmalloc(count * sizeof(R)));
        v.own_records[self] = records;
    }
    if (records == nullptr) {
        v.failed[self] = true;
    } else {
        bool nan = false;
        // The sort's digit histograms, counted as the records are made.
        uint32_t counts[RadixPasses<K>() * kDigits] = {};
        for (uint64_t i = 0; i < count; ++i) {
            K key = ToKey<S>(samples[lo + i], &nan);
            if (nan) {
                if (refuse_nan) {
                    v.has_nan[self] = true;
                    v.first_nan[self] = lo + i;
                    break;
                }
                if (!v.slab_nan[self]) {
                    v.slab_nan[self] = true;
                    v.first_nan[self] = lo + i;
                }
                key = nan_key;
                nan = false;
            }
            key = static_cast<K>(key ^ flip);
            records[i] = Rec::Make(key, static_cast<uint32_t>(lo + i));
            CountDigits<K>(counts, key);
        }
        if (!nan) {
            R* tmp;
            if (v.block != nullptr) {
                tmp = static_cast<R*>(v.block) + run.size + lo;
            } else {
                tmp = static_cast<R*>(xmalloc(count * sizeof(R)));
                v.own_sort[self] = tmp;
            }
            if (tmp == nullptr) {
                v.failed[self] = true;
            } else {
                // The sorted records stay where the sort's last pass wrote
                // them; the other half of its memory, whose pages the sort
                // has mapped, holds the distinct keys (it begins where an
                // allocation or the block's half for 8-byte records does:
                // aligned for keys).
                R* const sorted =
                    RadixSortCounted<R, K>(records, tmp, count, [](const R& r) { return Rec::Key(r); }, counts);
                void* const half = sorted == records ? tmp : records;
                K* keys = static_cast<K*>(half);
                records = sorted;
                v.slab_keys[self] = keys;
                uint64_t u = 0;
                for (uint64_t i = 0; i < count; ++i) {
                    const K key = Rec::Key(records[i]);
                    if (u == 0 || keys[u - 1] != key) keys[u++] = key;
                }
                v.slab_distinct[self] = u;
            }
        }
    }
    Barrier(run.sync);
    if (AnyFailed(v, n)) return;

    // B: the splitters, from samples of every slab's distinct keys weighted
    // by the slab's distinct count; the table, for as many keys as the slabs
    // hold, and the ranges' working memory.
    if (self == 0) {
        struct Sample {
            K key;
            double weight;
        };
        Sample picked[MAX_THREADS * kSplitterSamples];
        int m = 0;
        double total = 0;
        uint64_t keys_total = 0;
        for (int32_t t = 0; t < n; ++t) {
            const K* keys = static_cast<const K*>(v.slab_keys[t]);
            const uint64_t u = v.slab_distinct[t];
            keys_total += u;
            for (int j = 0; j < kSplitterSamples && u > 0; ++j) {
                picked[m++] = Sample{keys[(static_cast<uint64_t>(j) * u) / kSplitterSamples],
                                     static_cast<double>(u) / kSplitterSamples};
                total += static_cast<double>(u) / kSplitterSamples;
            }
        }
        std::sort(picked, picked + m, [](const Sample& a, const Sample& b) { return a.key < b.key; });
        v.split[0] = 0;
        double seen = 0;
        int at = 0;
        for (int32_t r = 1; r < n; ++r) {
            const double want = total * r / n;
            while (at < m && seen + picked[at].weight <= want) seen += picked[at++].weight;
            v.split[r] = at < m ? picked[at].key : picked[m - 1].key;
            if (v.split[r] < v.split[r - 1]) v.split[r] = v.split[r - 1];
        }
        v.slab_keys_total = keys_total;
        const uint64_t room = keys_total > 0 ? keys_total : 1;
        K* const table = TableOf<K>(v) = static_cast<K*>(xmalloc(room * sizeof(K)));
        if (table != nullptr) AdviseHugePages(table, room * sizeof(K));
        // One slab's distinct keys are the table. More than 65536 keys in
        // all may still be 65536 values or fewer (16-bit levels, no
        // gval32): then gval32 is spare after the ranking.
        if (n == 1) {
            v.scratch = table;
        } else if (sizeof(K) == 4 && (keys_total > 65536 || v.build != RankBuild::kAuto)) {
            run.gval32 = static_cast<uint32_t*>(xmalloc(run.size * sizeof(uint32_t)));
            if (run.gval32 != nullptr) AdviseHugePages(run.gval32, run.size * sizeof(uint32_t));
            v.scratch = run.gval32;
        } else {
            v.scratch_block = xmalloc(room * sizeof(K));
            if (v.scratch_block != nullptr) AdviseHugePages(v.scratch_block, room * sizeof(K));
            v.scratch = v.scratch_block;
        }
        v.table_failed = table == nullptr || v.scratch == nullptr;
    }
    Barrier(run.sync);
    if (v.table_failed) return;
    K* const table = TableOf<K>(v);
    K* const scratch = static_cast<K*>(v.scratch);
    // Where the ranges begin in this slab's distinct keys.
    {
        const K* keys = static_cast<const K*>(v.slab_keys[self]);
        const uint64_t u = v.slab_distinct[self];
        uint64_t* bound = v.bound[self];
        bound[0] = 0;
        for (int32_t r = 1; r < n; ++r) {
            const K low = static_cast<K>(v.split[r]);
            bound[r] = static_cast<uint64_t>(std::lower_bound(keys + bound[r - 1], keys + u, low) - keys);
        }
        bound[n] = u;
    }
    Barrier(run.sync);

    // C: the distinct keys of this thread's range, from every slab, gathered
    // at their place in scratch, sorted and left there without their
    // duplicates (one slab's keys are sorted and distinct already).
    uint64_t first = 0, total = 0;
    for (int32_t t = 0; t < n; ++t) {
        first += v.bound[t][self];
        total += v.bound[t][self + 1] - v.bound[t][self];
    }
    {
        K* const gathered = scratch + first;
        uint32_t counts[RadixPasses<K>() * kDigits] = {};
        uint64_t at = 0;
        for (int32_t t = 0; t < n; ++t) {
            const K* keys = static_cast<const K*>(v.slab_keys[t]);
            for (uint64_t i = v.bound[t][self]; i < v.bound[t][self + 1]; ++i) {
                const K key = keys[i];
                gathered[at++] = key;
                if (n > 1) CountDigits<K>(counts, key);
            }
        }
        uint64_t u = total;
        if (n > 1) {
            const K* sorted = RadixSortCounted<K, K>(gathered, table + first, total, [](K k) { return k; }, counts);
            u = 0;
            for (uint64_t i = 0; i < total; ++i)
                if (u == 0 || gathered[u - 1] != sorted[i]) gathered[u++] = sorted[i];
        }
        v.range_distinct[self] = u;
    }
    Barrier(run.sync);

    // D: the level arrays, by thread 0; every range's keys into the table
    // at their first rank.
    uint64_t distinct = 0;
    for (int32_t r = 0; r < n; ++r) {
        if (r == self) v.base[r] = distinct;
        distinct += v.range_distinct[r];
    }
    if (self == 0) {
        v.distinct = distinct;
        bool made = true;
        if (distinct <= 65536 && v.build == RankBuild::kAuto) {
            // The keys are read from spare until the barrier below.
            v.spare = run.gval32;
            run.gval32 = nullptr;
            run.gval16 = static_cast<uint16_t*>(xmalloc(run.size * sizeof(uint16_t)));
            made = run.gval16 != nullptr;
        } else {
            if (run.gval32 == nullptr) {
                run.gval32 = static_cast<uint32_t*>(xmalloc(run.size * sizeof(uint32_t)));
                made = run.gval32 != nullptr;
                if (made) AdviseHugePages(run.gval32, run.size * sizeof(uint32_t));
            }
            if (made && v.build == RankBuild::kUnionFind) {
                run.order32 = static_cast<uint32_t*>(xmalloc(run.size * sizeof(uint32_t)));
                made = run.order32 != nullptr;
                if (made) AdviseHugePages(run.order32, run.size * sizeof(uint32_t));
            } else if (made) {
                run.coarse_levels = static_cast<int32_t>(((distinct - 1) >> CoarseShift(distinct)) + 1);
                run.gval16 = static_cast<uint16_t*>(xmalloc(run.size * sizeof(uint16_t)));
                made = run.gval16 != nullptr;
            }
        }
        v.table_failed = !made;
        run.nlevels = static_cast<int32_t>(distinct);
    }
    // The working memory stays until every worker has ended (RankSamples
    // frees it): unmapping a block while the other threads run costs every
    // one of them a flush of its address translations.
    if (scratch != table) std::memcpy(table + v.base[self], scratch + first, v.range_distinct[self] * sizeof(K));
    Barrier(run.sync);
    if (v.table_failed) return;

    // E: the rank of every pixel of the slab, in the order of its records.
    uint64_t cursor = count > 0 ? GallopTo(table, distinct, 0, Rec::Key(records[0])) : 0;
    if (run.gval32 == nullptr) {
        uint16_t* level = run.gval16;
        for (uint64_t i = 0; i < count; ++i) {
            const R r = records[i];
            cursor = GallopTo(table, distinct, cursor, Rec::Key(r));
            level[Rec::Index(r)] = static_cast<uint16_t>(cursor);
        }
    } else if (run.order32 != nullptr) {
        uint32_t* level = run.gval32;
        uint32_t* order = run.order32 + lo;
        for (uint64_t i = 0; i < count; ++i) {
            const R r = records[i];
            cursor = GallopTo(table, distinct, cursor, Rec::Key(r));
            level[Rec::Index(r)] = static_cast<uint32_t>(cursor);
            order[i] = Rec::Index(r);
        }
    } else {
        uint32_t* level = run.gval32;
        for (uint64_t i = 0; i < count; ++i) {
            const R r = records[i];
            cursor = GallopTo(table, distinct, cursor, Rec::Key(r));
            level[Rec::Index(r)] = static_cast<uint32_t>(cursor);
        }
        // The coarse levels in pixel order: one stream of writes rather
        // than a second scattered one.
        uint16_t* coarse = run.gval16;
        const int shift = CoarseShift(distinct);
        for (uint64_t i = lo; i < hi; ++i) coarse[i] = static_cast<uint16_t>(level[i] >> shift);
    }
}

template <typename S>
void* RankStart(void* arg)
{
    RankWorker<S>(*static_cast<ThreadData*>(arg));
    return nullptr;
}

template <typename S>
void MapWorker(ThreadData& data)
{
    using K = KeyOf<S>;
    RunContext& run = *data.run;
    const ValueRanks& v = *run.values;
    const uint64_t lo = lwb(run, data.thread), hi = upb(run, data.thread);
    const S* in = static_cast<const S*>(v.samples);
    S* out = static_cast<S*>(v.output);
    const K* table = TableOf<K>(v);
    const K flip = v.closing ? static_cast<K>(~K{0}) : K{0};
    // The NaN level, where the image holds one: its key and its sample.
    const bool nan_level = std::is_floating_point_v<S> && v.image_nan;
    const K nan_key = v.nan_order == NanOrder::kHighest ? static_cast<K>(~K{0}) : K{0};
    S nan_value{};
    if (nan_level) {
        const K bits = static_cast<K>(v.nan_bits);
        std::memcpy(&nan_value, &bits, sizeof nan_value);
    }
    if (!(static_cast<double>(run.size) >= run.lambda)) {
        // The lowest level of the order (the highest for a closing).
        const bool nan_fill = nan_level && (v.nan_order == NanOrder::kHighest) == v.closing;
        if (nan_fill) {
            for (uint64_t i = lo; i < hi; ++i) out[i] = in[i] != in[i] ? in[i] : nan_value;
        } else {
            const S fill = v.closing ? Highest<S>() : Lowest<S>();
            for (uint64_t i = lo; i < hi; ++i) out[i] = fill;
        }
        return;
    }
    const auto map = [&](const auto* before, const auto* after) {
        for (uint64_t i = lo; i < hi; ++i) {
            const uint32_t rank = after[i];
            if (rank == before[i]) {
                out[i] = in[i];
            } else {
                const K key = static_cast<K>(table[rank] ^ flip);
                out[i] = nan_level && key == nan_key ? nan_value : FromKey<S>(key);
            }
        }
    };
    if (run.gval32 != nullptr)
        map(run.gval32, run.out32);
    else
        map(run.gval16, run.out16);
}

template <typename S>
void* MapStart(void* arg)
{
    MapWorker<S>(*static_cast<ThreadData*>(arg));
    return nullptr;
}

// Plain worker records for the ranking and the mapping: they need no queue.
ThreadData* PlainRecords(RunContext& run)
{
    ThreadData* records = static_cast<ThreadData*>(xmalloc(sizeof(ThreadData) * static_cast<size_t>(run.nthreads)));
    if (records == nullptr) return nullptr;
    for (int32_t t = 0; t < run.nthreads; ++t) records[t] = ThreadData{&run, t, nullptr, nullptr};
    return records;
}

}  // namespace

uint64_t SampleKey(SampleKind kind, const void* sample, bool* nan)
{
    *nan = false;
    return WithSampleType(kind, [sample, nan]<typename S>() -> uint64_t {
        S v;
        std::memcpy(&v, sample, sizeof v);
        return ToKey<S>(v, nan);
    });
}

RankOutcome RankSamples(RunContext& run, const void* samples, SampleKind kind, bool closing, RankBuild build,
                        NanOrder nan)
{
    RankOutcome outcome;
    ReleaseValueRanks(run);
    run.values = new (std::nothrow) ValueRanks;
    ThreadData* records = run.values != nullptr ? PlainRecords(run) : nullptr;
    if (records == nullptr) {
        outcome.status = RankStatus::kOutOfMemory;
        return outcome;
    }
    ValueRanks& v = *run.values;
    v.kind = kind;
    v.closing = closing;
    v.samples = samples;
    v.build = build;
    v.nan_order = nan;
    void* (*start)(void*) = WithSampleType(kind, []<typename S>() { return &RankStart<S>; });
    const int32_t n = run.nthreads;
    if (WithSampleType(kind, []<typename S>() { return sizeof(S) <= 4; })) {
        // Records of 8 bytes, twice over.
        v.block_bytes = 16 * run.size;
        v.block = xmalloc(v.block_bytes);
        if (v.block != nullptr)
            AdviseHugePages(v.block, v.block_bytes);
        else
            v.block_bytes = 0;
    }
    const int started = RunWorkers(run, records, n, start, &outcome.failure);
    std::free(records);
    // The workers' working memory, freed once they have all ended (also when
    // the ranking stopped early).
    for (int32_t t = 0; t < n; ++t) {
        std::free(v.own_records[t]);
        std::free(v.own_sort[t]);
        v.own_records[t] = v.own_sort[t] = v.slab_keys[t] = nullptr;
    }
    std::free(v.scratch_block);
    std::free(v.spare);
    v.scratch = v.scratch_block = v.spare = nullptr;
    // The table was made for every slab's keys: it keeps the distinct ones.
    const auto shrink = [&v](auto*& table) {
        if (table == nullptr || v.distinct == 0 || v.distinct == v.slab_keys_total) return;
        auto* kept = static_cast<std::remove_reference_t<decltype(table)>>(xrealloc(table, v.distinct * sizeof *table));
        if (kept != nullptr) table = kept;
    };
    shrink(v.table32);
    shrink(v.table64);
    // The block stays for the nodes of a run of 32-bit ranks only.
    if (run.gval32 == nullptr) {
        std::free(v.block);
        v.block = nullptr;
        v.block_bytes = 0;
    }
    if (started != 0) {
        outcome.status = RankStatus::kThreadStart;
    } else {
        for (int32_t t = 0; t < n; ++t)
            if (v.has_nan[t]) {
                outcome.status = RankStatus::kNaN;
                outcome.nan_index = v.first_nan[t];
                break;
            }
        if (outcome.status == RankStatus::kOk) {
            for (int32_t t = 0; t < n; ++t)
                if (v.failed[t]) outcome.status = RankStatus::kOutOfMemory;
            if (v.table_failed) outcome.status = RankStatus::kOutOfMemory;
        }
        // The slabs follow each other in pixel order: the first that holds
        // a NaN holds the image's first.
        for (int32_t t = 0; outcome.status == RankStatus::kOk && t < n; ++t)
            if (v.slab_nan[t]) {
                const uint64_t at = v.first_nan[t];
                const uint64_t bits = WithSampleType(kind, [samples, at]<typename S>() -> uint64_t {
                    KeyOf<S> b = 0;
                    if constexpr (std::is_floating_point_v<S>)
                        std::memcpy(&b, static_cast<const S*>(samples) + at, sizeof b);
                    return b;
                });
                outcome.nan_found = true;
                outcome.nan_index = at;
                outcome.nan_bits = bits;
                v.image_nan = true;
                v.nan_bits = bits;
                break;
            }
    }
    if (outcome.status != RankStatus::kOk) {
        std::free(run.gval16);
        std::free(run.gval32);
        std::free(run.order32);
        run.gval16 = nullptr;
        run.gval32 = run.order32 = nullptr;
        run.coarse_levels = 0;
    }
    return outcome;
}

RankOutcome MapRanksToValues(RunContext& run, const void* in, void* out)
{
    RankOutcome outcome;
    ValueRanks& v = *run.values;
    v.samples = in;
    v.output = out;
    ThreadData* records = PlainRecords(run);
    if (records == nullptr) {
        outcome.status = RankStatus::kOutOfMemory;
        return outcome;
    }
    void* (*start)(void*) = WithSampleType(v.kind, []<typename S>() { return &MapStart<S>; });
    if (RunWorkers(run, records, run.nthreads, start, &outcome.failure) != 0) outcome.status = RankStatus::kThreadStart;
    std::free(records);
    return outcome;
}

void* TakeRankBlock(RunContext& run, uint64_t bytes)
{
    if (run.values == nullptr || run.values->block == nullptr || run.values->block_bytes < bytes) return nullptr;
    void* block = run.values->block;
    run.values->block = nullptr;
    run.values->block_bytes = 0;
    return block;
}

uint64_t RankingBytesPerPixel(uint32_t sample_bytes)
{
    const auto bytes = [sample_bytes]<typename K>() -> uint64_t {
        // The ranges are sorted in the 32-bit ranks where keys are of 4
        // bytes, else in a block of their own.
        const uint64_t ranges = sizeof(K) == 8 ? sizeof(K) : 0;
        return sample_bytes + 2 * sizeof(typename RecordOf<K>::Type) + sizeof(K) + ranges + sizeof(uint32_t) +
               sizeof(uint16_t);
    };
    return sample_bytes <= 4 ? bytes.template operator()<uint32_t>() : bytes.template operator()<uint64_t>();
}

uint64_t DistinctValues(const RunContext& run) { return run.values != nullptr ? run.values->distinct : 0; }

void ReleaseValueRanks(RunContext& run)
{
    if (run.values == nullptr) return;
    ValueRanks* v = run.values;
    for (int32_t t = 0; t < MAX_THREADS; ++t) {
        std::free(v->own_records[t]);
        std::free(v->own_sort[t]);
    }
    std::free(v->scratch_block);
    std::free(v->spare);
    std::free(v->block);
    std::free(v->table32);
    std::free(v->table64);
    delete v;
    run.values = nullptr;
}

uint64_t RankKey(const RunContext& run, uint32_t rank)
{
    const ValueRanks& v = *run.values;
    return v.table64 != nullptr ? v.table64[rank] : v.table32[rank];
}

uint32_t KeyBytes(const RunContext& run) { return run.values->table64 != nullptr ? 8 : 4; }

bool RankOfKey(const RunContext& run, uint64_t key, uint32_t* rank)
{
    const ValueRanks& v = *run.values;
    const auto find = [&](const auto* table) {
        const auto* at = std::lower_bound(table, table + v.distinct, key);
        if (at == table + v.distinct || *at != key) return false;
        *rank = static_cast<uint32_t>(at - table);
        return true;
    };
    return v.table64 != nullptr ? find(v.table64) : find(v.table32);
}

bool AppendRankKeys(RunContext& run, const uint64_t* keys, uint64_t count)
{
    ValueRanks& v = *run.values;
    const uint64_t total = v.distinct + count;
    if (v.table64 != nullptr) {
        uint64_t* grown = static_cast<uint64_t*>(xrealloc(v.table64, total * sizeof(uint64_t)));
        if (grown == nullptr) return false;
        v.table64 = grown;
        for (uint64_t i = 0; i < count; ++i) grown[v.distinct + i] = keys[i];
    } else {
        uint32_t* grown = static_cast<uint32_t*>(xrealloc(v.table32, total * sizeof(uint32_t)));
        if (grown == nullptr) return false;
        v.table32 = grown;
        for (uint64_t i = 0; i < count; ++i) grown[v.distinct + i] = static_cast<uint32_t>(keys[i]);
    }
    // The appended ranks come after the searched ones: RankOfKey reads the
    // first distinct entries only.
    return true;
}

void SetImageNaN(RunContext& run, uint64_t bits)
{
    run.values->image_nan = true;
    run.values->nan_bits = bits;
}

RankOutcome MapSlabRanksToValues(RunContext& run, const void* in, void* out, uint64_t image_pixels)
{
    // The mapping asks the run's lambda against the run's pixels: it is
    // handed a lambda that gives the image's answer.
    const double lambda = run.lambda;
    run.lambda = static_cast<double>(image_pixels) >= lambda ? 0.0 : HUGE_VAL;
    const RankOutcome outcome = MapRanksToValues(run, in, out);
    run.lambda = lambda;
    return outcome;
}
