// The memory floor of one run: on freshly allocated arrays of <pixels>
// entries, every thread writes and then reads back, over its own contiguous
// share, the bytes that a byte run of the tool on its 64-bit path (images of
// 2^31 pixels or more) holds per pixel: input and output byte, the 16-bit
// flag, the 24-byte node record and the 8-byte queue slot (36 bytes; a run
// of fewer pixels holds 20).
// The arrays are obtained the way the tool obtains them (calloc for the
// zero-filled ones, malloc for the others), so first-touch page faults are
// part of the floor, as they are part of the tool's parallel phase.
//
//   stream_bound <pixels> <threads> <runs> [huge]
//
// With "huge" the arrays are advised to transparent huge pages, as the tool
// advises its large arrays.
//
// Prints the median time of the runs in seconds and the peak resident memory
// in bytes per pixel.

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/monotonic_clock.h"
#include "common/alloc.h"

namespace {

struct Record {
    int64_t parent;
    uint64_t area;
    int32_t outval;
};
static_assert(sizeof(Record) == 24);

struct Arrays {
    uint8_t* in;
    uint8_t* out;
    uint16_t* flag;
    Record* rec;
    int64_t* slot;
};

struct Share {
    const Arrays* a;
    uint64_t lo, hi;
    uint64_t sum;
};

void* Stream(void* arg)
{
    Share* s = static_cast<Share*>(arg);
    const Arrays& a = *s->a;
    for (uint64_t i = s->lo; i < s->hi; ++i) {
        a.in[i] = static_cast<uint8_t>(i);
        a.out[i] = static_cast<uint8_t>(i >> 3);
        a.flag[i] = 1;
        a.rec[i].parent = static_cast<int64_t>(i);
        a.rec[i].area = i;
        a.rec[i].outval = -1;
        a.slot[i] = static_cast<int64_t>(i);
    }
    uint64_t sum = 0;
    for (uint64_t i = s->lo; i < s->hi; ++i)
        sum += a.in[i] + a.out[i] + a.flag[i] + static_cast<uint64_t>(a.rec[i].parent) + a.rec[i].area +
               static_cast<uint64_t>(a.rec[i].outval) + static_cast<uint64_t>(a.slot[i]);
    s->sum = sum;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <pixels> <threads> <runs>\n", argv[0]);
        return 2;
    }
    const uint64_t n = std::strtoull(argv[1], nullptr, 10);
    const int threads = std::max(1, std::atoi(argv[2]));
    const int runs = std::max(1, std::atoi(argv[3]));
    const bool huge = argc > 4 && std::strcmp(argv[4], "huge") == 0;
    std::vector<double> times;
    uint64_t check = 0;
    for (int r = 0; r < runs; ++r) {
        Arrays a;
        a.in = static_cast<uint8_t*>(std::malloc(n));
        a.rec = static_cast<Record*>(std::calloc(n, sizeof(Record)));
        a.flag = static_cast<uint16_t*>(std::calloc(n, sizeof(uint16_t)));
        a.out = static_cast<uint8_t*>(std::malloc(n));
        a.slot = static_cast<int64_t*>(std::calloc(n, sizeof(int64_t)));
        if (!a.in || !a.rec || !a.flag || !a.out || !a.slot) {
            std::fprintf(stderr, "out of memory\n");
            return 1;
        }
        if (huge) {
            AdviseHugePages(a.in, n);
            AdviseHugePages(a.rec, n * sizeof(Record));
            AdviseHugePages(a.flag, n * sizeof(uint16_t));
            AdviseHugePages(a.out, n);
            AdviseHugePages(a.slot, n * sizeof(int64_t));
        }
        std::vector<Share> share(static_cast<size_t>(threads));
        std::vector<pthread_t> id(static_cast<size_t>(threads));
        const double t0 = MonotonicSeconds();
        for (int t = 0; t < threads; ++t) {
            share[t] = {&a, n * static_cast<uint64_t>(t) / static_cast<uint64_t>(threads),
                        n * static_cast<uint64_t>(t + 1) / static_cast<uint64_t>(threads), 0};
            pthread_create(&id[t], nullptr, Stream, &share[t]);
        }
        for (int t = 0; t < threads; ++t) pthread_join(id[t], nullptr);
        times.push_back(MonotonicSeconds() - t0);
        for (const Share& s : share) check += s.sum;
        std::free(a.slot);
        std::free(a.out);
        std::free(a.flag);
        std::free(a.rec);
        std::free(a.in);
    }
    std::sort(times.begin(), times.end());
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("seconds=%.6f rss_bytes_per_pixel=%.2f check=%llu\n", times[times.size() / 2],
                static_cast<double>(ru.ru_maxrss) * 1024.0 / static_cast<double>(n),
                static_cast<unsigned long long>(check % 1000));
    return 0;
}
