#include "engine/value_ranks.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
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
    // Samples of 4 bytes with more than 65536 distinct values: the levels
    // in gval32 are the keys themselves less key_base, and nothing is
    // sorted (KeyWorker). coarse_of_bin gives the coarse level of a level
    // by its high 16 bits (KeyBinEntry), coarse_bits the low bits of the
    // levels that tell a coarse level's pixels apart.
    bool key_levels = false;
    uint32_t key_base = 0;
    uint32_t* coarse_of_bin = nullptr;
    uint8_t* coarse_bits = nullptr;
    // KeyWorker found at most 65536 distinct values, or keys in both the
    // first and the top bin (PlanKeyLevels): the ranking runs instead.
    bool rank_instead = false;
    // Per slab, for KeyWorker: the histogram of its keys' high 16 bits and
    // its distinct keys as far as one more than 65536 (an open-addressing
    // set, 0 held apart).
    uint32_t* key_hist[MAX_THREADS] = {};
    uint32_t* probe_slots[MAX_THREADS] = {};
    uint32_t probe_count[MAX_THREADS] = {};
    bool probe_zero[MAX_THREADS] = {};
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

// Levels that are the keys of samples of 4 bytes: the keys' high 16 bits
// make 65536 bins, and each bin is split into 2^s coarse levels by the
// next s bits of its keys, s the fewer the fewer pixels the bin holds, so
// that at most MAX_COARSE_LEVELS coarse levels hold about equal shares of
// the image. A bin's entry holds its first coarse level above 5 bits of
// 16 - s, the bits of its keys below the split.
constexpr uint32_t kKeyBins = 65536;
constexpr uint32_t KeyBinEntry(uint32_t first, uint32_t below) { return (first << 5) | below; }
inline uint16_t CoarseOfKeyLevel(const uint32_t* coarse_of_bin, uint32_t level)
{
    const uint32_t entry = coarse_of_bin[level >> 16];
    return static_cast<uint16_t>((entry >> 5) + ((level & 0xFFFFu) >> (entry & 31u)));
}

// A set of distinct keys that is only ever asked how many it holds, up to
// one more than 65536: open addressing over 2^17 slots, an empty slot 0,
// the key 0 held apart.
constexpr int kProbeBits = 17;
constexpr uint32_t kProbeCap = 65536;
struct KeyProbe {
    uint32_t* slots;
    uint32_t count;
    bool zero;
};

inline void ProbeInsert(KeyProbe& set, uint32_t key)
{
    if (key == 0) {
        if (!set.zero) ++set.count;
        set.zero = true;
        return;
    }
    constexpr uint32_t mask = (1u << kProbeBits) - 1;
    for (uint32_t h = (key * 0x9E3779B1u) >> (32 - kProbeBits);; h = (h + 1) & mask) {
        if (set.slots[h] == key) return;
        if (set.slots[h] == 0) {
            set.slots[h] = key;
            ++set.count;
            return;
        }
    }
}

// Thread 0, between KeyWorker's passes: whether the keys are to be the
// levels (more than 65536 distinct values, and not keys in both the first
// and the top bin), and if so the coarse levels and gval16 for them.
void PlanKeyLevels(RunContext& run, ValueRanks& v)
{
    const int32_t n = run.nthreads;
    bool many = false;
    for (int32_t t = 0; t < n; ++t) many = many || v.probe_count[t] > kProbeCap;
    if (!many) {
        // Every slab has few values: the slabs' sets, joined in slab 0's.
        KeyProbe all{v.probe_slots[0], v.probe_count[0], v.probe_zero[0]};
        for (int32_t t = 1; t < n && all.count <= kProbeCap; ++t) {
            if (v.probe_zero[t]) ProbeInsert(all, 0);
            const uint32_t* slots = v.probe_slots[t];
            for (uint32_t h = 0; h < (1u << kProbeBits) && all.count <= kProbeCap; ++h)
                if (slots[h] != 0) ProbeInsert(all, slots[h]);
        }
        many = all.count > kProbeCap;
    }
    // The filter's outval takes the level 0xFFFFFFFF for "none": where the
    // top bin holds keys, the levels move down by the bins below the first
    // that holds any, which keeps every bin's split.
    uint32_t first_held = kKeyBins, top_held = 0;
    for (int32_t t = 0; t < n; ++t)
        for (uint32_t b = 0; b < kKeyBins; ++b)
            if (v.key_hist[t][b] != 0) {
                first_held = std::min(first_held, b);
                break;
            }
    for (int32_t t = 0; t < n; ++t) top_held += v.key_hist[t][kKeyBins - 1];
    const uint32_t first_bin = top_held > 0 ? first_held : 0;
    if (!many || (top_held > 0 && first_bin == 0)) {
        v.rank_instead = true;
        return;
    }
    const uint32_t base = first_bin << 16;
    uint64_t* held = static_cast<uint64_t*>(xcalloc(kKeyBins, sizeof(uint64_t)));
    v.coarse_of_bin = static_cast<uint32_t*>(xmalloc(kKeyBins * sizeof(uint32_t)));
    v.coarse_bits = static_cast<uint8_t*>(xmalloc(MAX_COARSE_LEVELS));
    run.gval16 = static_cast<uint16_t*>(xmalloc(run.size * sizeof(uint16_t)));
    if (held == nullptr || v.coarse_of_bin == nullptr || v.coarse_bits == nullptr || run.gval16 == nullptr) {
        std::free(held);
        v.table_failed = true;
        return;
    }
    for (int32_t t = 0; t < n; ++t) {
        const uint32_t* hist = v.key_hist[t];
        for (uint32_t b = first_bin; b < kKeyBins; ++b) held[b - first_bin] += hist[b];
    }
    // A bin of h pixels split by s bits gives 2^s levels of h / 2^s pixels
    // or fewer; the split that keeps them all at most 2^k pixels each, for
    // the least k that leaves at most MAX_COARSE_LEVELS levels.
    uint64_t by_width[65] = {};
    for (uint32_t b = 0; b < kKeyBins; ++b)
        if (held[b] > 0) ++by_width[std::bit_width(held[b] - 1)];
    const auto split = [](int width, int k) { return std::clamp(width - k, 0, 16); };
    int k = 0;
    for (;; ++k) {
        uint64_t levels = 0;
        for (int w = 0; w <= 64; ++w) levels += by_width[w] << split(w, k);
        if (levels <= MAX_COARSE_LEVELS) break;
    }
    uint32_t first = 0;
    for (uint32_t b = 0; b < kKeyBins; ++b) {
        if (held[b] == 0) {
            v.coarse_of_bin[b] = KeyBinEntry(first, 16);
            continue;
        }
        const int s = split(std::bit_width(held[b] - 1), k);
        v.coarse_of_bin[b] = KeyBinEntry(first, static_cast<uint32_t>(16 - s));
        for (uint32_t j = 0; j < (1u << s); ++j) v.coarse_bits[first + j] = static_cast<uint8_t>(16 - s);
        first += 1u << s;
    }
    std::free(held);
    run.coarse_levels = static_cast<int32_t>(first);
    // The levels are keys: nlevels bounds them without counting them.
    run.nlevels = INT32_MAX;
    v.key_base = base;
    v.key_levels = true;
}

// The levels of samples of 4 bytes as their keys (run.gval32 made by the
// caller), and their coarse levels in gval16; or, where PlanKeyLevels
// finds that they should be ranked, nothing more (rank_instead).
template <typename S>
void KeyWorker(ThreadData& data)
{
    RunContext& run = *data.run;
    ValueRanks& v = *run.values;
    const int32_t self = data.thread;
    const int32_t n = run.nthreads;
    const uint64_t lo = lwb(run, self), hi = upb(run, self);
    const S* samples = static_cast<const S*>(v.samples);
    const uint32_t flip = v.closing ? ~0u : 0u;
    const uint32_t nan_key = v.nan_order == NanOrder::kHighest ? ~0u : 0u;
    const bool refuse_nan = v.nan_order == NanOrder::kRefuse;
    uint32_t* const level = run.gval32;

    // A: every pixel's key, the histogram of their high bits, and their
    // distinct count as far as 65537.
    uint32_t* hist = static_cast<uint32_t*>(xcalloc(kKeyBins, sizeof(uint32_t)));
    uint32_t* slots = static_cast<uint32_t*>(xcalloc(size_t{1} << kProbeBits, sizeof(uint32_t)));
    v.key_hist[self] = hist;
    v.probe_slots[self] = slots;
    if (hist == nullptr || slots == nullptr) {
        v.failed[self] = true;
    } else {
        // False where a NaN is refused: the slab stops there.
        const auto make = [&](uint64_t at, uint32_t* made) {
            bool nan = false;
            uint32_t key = ToKey<S>(samples[at], &nan);
            if (nan) {
                if (refuse_nan) {
                    v.has_nan[self] = true;
                    v.first_nan[self] = at;
                    return false;
                }
                if (!v.slab_nan[self]) {
                    v.slab_nan[self] = true;
                    v.first_nan[self] = at;
                }
                key = nan_key;
            }
            key ^= flip;
            level[at] = key;
            ++hist[key >> 16];
            *made = key;
            return true;
        };
        KeyProbe probe{slots, 0, false};
        bool stopped = false;
        uint64_t i = lo;
        // Runs of one value ask the set once.
        for (uint32_t previous = 0; i < hi && probe.count <= kProbeCap; ++i) {
            uint32_t key;
            if (!make(i, &key)) {
                stopped = true;
                break;
            }
            if (i == lo || key != previous) ProbeInsert(probe, key);
            previous = key;
        }
        for (uint32_t key; !stopped && i < hi; ++i) stopped = !make(i, &key);
        v.probe_count[self] = probe.count;
        v.probe_zero[self] = probe.zero;
    }
    Barrier(run.sync);
    if (AnyFailed(v, n)) return;
    if (self == 0) PlanKeyLevels(run, v);
    Barrier(run.sync);
    if (!v.key_levels || v.table_failed) return;

    // B: the coarse levels, and the levels moved down where they must be.
    const uint32_t* const coarse_of_bin = v.coarse_of_bin;
    uint16_t* const coarse = run.gval16;
    const uint32_t base = v.key_base;
    if (base == 0) {
        for (uint64_t i = lo; i < hi; ++i) coarse[i] = CoarseOfKeyLevel(coarse_of_bin, level[i]);
    } else {
        for (uint64_t i = lo; i < hi; ++i) {
            const uint32_t l = level[i] - base;
            level[i] = l;
            coarse[i] = CoarseOfKeyLevel(coarse_of_bin, l);
        }
    }
}

template <typename S>
void* KeyStart(void* arg)
{
    if constexpr (sizeof(S) == 4) KeyWorker<S>(*static_cast<ThreadData*>(arg));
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
    const auto map = [&](const auto* before, const auto* after, auto key_of) {
        for (uint64_t i = lo; i < hi; ++i) {
            const uint32_t rank = after[i];
            if (rank == before[i]) {
                out[i] = in[i];
            } else {
                const K key = static_cast<K>(key_of(rank) ^ flip);
                out[i] = nan_level && key == nan_key ? nan_value : FromKey<S>(key);
            }
        }
    };
    const auto ranked = [table](uint32_t rank) { return table[rank]; };
    if (v.key_levels) {
        const uint32_t base = v.key_base;
        map(run.gval32, run.out32, [base](uint32_t level) { return static_cast<K>(level + base); });
    } else if (run.gval32 != nullptr) {
        map(run.gval32, run.out32, ranked);
    } else {
        map(run.gval16, run.out16, ranked);
    }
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

namespace {

// A fresh ranking state for run.values; false when there is no memory.
bool StartValueRanks(RunContext& run, const void* samples, SampleKind kind, bool closing, RankBuild build,
                     NanOrder nan)
{
    ReleaseValueRanks(run);
    run.values = new (std::nothrow) ValueRanks;
    if (run.values == nullptr) return false;
    ValueRanks& v = *run.values;
    v.kind = kind;
    v.closing = closing;
    v.samples = samples;
    v.build = build;
    v.nan_order = nan;
    return true;
}

// The per-slab working memory of KeyWorker.
void FreeKeyProbes(ValueRanks& v)
{
    for (int32_t t = 0; t < MAX_THREADS; ++t) {
        std::free(v.key_hist[t]);
        std::free(v.probe_slots[t]);
        v.key_hist[t] = v.probe_slots[t] = nullptr;
    }
}

}  // namespace

RankOutcome RankSamples(RunContext& run, const void* samples, SampleKind kind, bool closing, RankBuild build,
                        NanOrder nan)
{
    RankOutcome outcome;
    ThreadData* records = StartValueRanks(run, samples, kind, closing, build, nan) ? PlainRecords(run) : nullptr;
    if (records == nullptr) {
        outcome.status = RankStatus::kOutOfMemory;
        return outcome;
    }
    const int32_t n = run.nthreads;
    int started = 0;
    // Samples of 4 bytes with more than 65536 distinct values take their
    // keys as levels; the others, and those of few values, are ranked (at
    // once where the image has too few pixels for more values).
    bool ranking = true;
    if (build == RankBuild::kAuto && run.size > kProbeCap &&
        WithSampleType(kind, []<typename S>() { return sizeof(S) == 4; })) {
        run.gval32 = static_cast<uint32_t*>(xmalloc(run.size * sizeof(uint32_t)));
        if (run.gval32 != nullptr) {
            AdviseHugePages(run.gval32, run.size * sizeof(uint32_t));
            void* (*key_start)(void*) = WithSampleType(kind, []<typename S>() { return &KeyStart<S>; });
            started = RunWorkers(run, records, n, key_start, &outcome.failure);
            FreeKeyProbes(*run.values);
            ranking = started == 0 && run.values->rank_instead;
        } else {
            run.values->table_failed = true;
            ranking = false;
        }
        if (ranking) {
            std::free(run.gval32);
            run.gval32 = nullptr;
            if (!StartValueRanks(run, samples, kind, closing, build, nan)) {
                std::free(records);
                outcome.status = RankStatus::kOutOfMemory;
                return outcome;
            }
        }
    }
    ValueRanks& v = *run.values;
    if (ranking && WithSampleType(kind, []<typename S>() { return sizeof(S) <= 4; })) {
        // Records of 8 bytes, twice over.
        v.block_bytes = 16 * run.size;
        v.block = xmalloc(v.block_bytes);
        if (v.block != nullptr)
            AdviseHugePages(v.block, v.block_bytes);
        else
            v.block_bytes = 0;
    }
    if (ranking) {
        void* (*start)(void*) = WithSampleType(kind, []<typename S>() { return &RankStart<S>; });
        started = RunWorkers(run, records, n, start, &outcome.failure);
    }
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
    FreeKeyProbes(*v);
    std::free(v->coarse_of_bin);
    std::free(v->coarse_bits);
    delete v;
    run.values = nullptr;
}

bool LevelsAreKeys(const RunContext& run) { return run.values != nullptr && run.values->key_levels; }

const uint8_t* CoarseSortBits(const RunContext& run) { return LevelsAreKeys(run) ? run.values->coarse_bits : nullptr; }

uint64_t RankKey(const RunContext& run, uint32_t rank)
{
    const ValueRanks& v = *run.values;
    if (v.key_levels) return static_cast<uint32_t>(rank + v.key_base);
    return v.table64 != nullptr ? v.table64[rank] : v.table32[rank];
}

uint32_t KeyBytes(const RunContext& run) { return run.values->table64 != nullptr ? 8 : 4; }

bool RankOfKey(const RunContext& run, uint64_t key, uint32_t* rank)
{
    const ValueRanks& v = *run.values;
    assert(!v.key_levels);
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
    assert(!v.key_levels);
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
