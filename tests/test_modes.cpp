// The engine in every mode: byte and 16-bit levels under 4/6, 8, 18 and 26
// connectivity, against the independent reference and across thread counts
// whose slab boundaries cut through diagonal contacts; and runs of their own
// going on at once in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "engine/flood.h"
#include "engine/neighbourhood.h"
#include "engine/run_context.h"
#include "tests/harness.h"

namespace {

TestImage16 Widen(const TestImage& img)
{
    return {img.w, img.h, img.d, std::vector<uint16_t>(img.px.begin(), img.px.end()), 256};
}

TestImage Narrow(const TestImage16& img)
{
    return {img.w, img.h, img.d, std::vector<uint8_t>(img.px.begin(), img.px.end())};
}

// Runs the mode's engine (bytes when the image has at most 256 levels and
// bytes is set) with the records asked for and gives its output as 16-bit
// levels.
std::vector<uint16_t> RunMode(const TestImage16& img, bool bytes, int threads, double lam, int conn,
                              NodeRecords records = NodeRecords::kBySize)
{
    if (!bytes) return RunEngineModes(img, threads, lam, conn, records);
    const std::vector<uint8_t> out8 = RunEngineModes(Narrow(img), threads, lam, conn, records);
    return {out8.begin(), out8.end()};
}

std::vector<uint16_t> Reference(const TestImage16& img, bool bytes, double lam, int conn)
{
    if (!bytes) return ReferenceAreaOpening(img, lam, conn);
    const std::vector<uint8_t> ref8 = ReferenceAreaOpening(Narrow(img), lam, conn);
    return {ref8.begin(), ref8.end()};
}

// Thread counts from 1 to the number of planes: every count up to 5, 7, and
// one slab per plane, so that the boundaries fall at many different planes.
std::vector<int> ThreadCounts(uint64_t planes)
{
    std::vector<int> counts;
    for (int t : {1, 2, 3, 4, 5, 7})
        if (static_cast<uint64_t>(t) <= planes) counts.push_back(t);
    if (planes > 7 && planes <= 128) counts.push_back(static_cast<int>(planes));
    return counts;
}

// An image with bright pixels of the given level along a line through it
// (one step of (sx, sy, sz) per pixel, from (x0, y0, z0)) on a background of
// level 1.
TestImage16 Line(uint64_t w, uint64_t h, uint64_t d, int x0, int y0, int z0, int sx, int sy, int sz, uint16_t level)
{
    TestImage16 img{w, h, d, std::vector<uint16_t>(w * h * d, 1), 256};
    for (int x = x0, y = y0, z = z0; x >= 0 && y >= 0 && z >= 0 && x < static_cast<int>(w) &&
                                      y < static_cast<int>(h) && z < static_cast<int>(d);
         x += sx, y += sy, z += sz)
        img.px[x + y * w + z * w * h] = level;
    return img;
}

TEST(Modes, ReferenceJoinsExactlyTheNeighboursOfItsConnectivity)
{
    // A 3 x 3 image with one bright diagonal: one structure of three pixels
    // under 8-connectivity, three of one pixel under 4.
    const TestImage diag{3, 1, 3, {9, 0, 0, 0, 9, 0, 0, 0, 9}};
    EXPECT_EQ(ReferenceAreaOpening(diag, 2, 4), std::vector<uint8_t>(9, 0));
    EXPECT_EQ(ReferenceAreaOpening(diag, 3, 8), diag.px);
    EXPECT_EQ(ReferenceAreaOpening(diag, 4, 8), std::vector<uint8_t>(9, 0));
    // In a 2 x 2 x 2 volume, two opposite corners touch only at a point:
    // joined under 26, apart under 18 and 6; two pixels across an edge are
    // joined under 18.
    const TestImage corner{2, 2, 2, {5, 0, 0, 0, 0, 0, 0, 5}};
    EXPECT_EQ(ReferenceAreaOpening(corner, 2, 18), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(ReferenceAreaOpening(corner, 2, 26), corner.px);
    const TestImage edge{2, 2, 2, {5, 0, 0, 0, 0, 5, 0, 0}};
    EXPECT_EQ(ReferenceAreaOpening(edge, 2, 6), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(ReferenceAreaOpening(edge, 2, 18), edge.px);
    // The 6-connected reference of the other tests gives the same as the
    // generic one.
    const TestImage blobs = BlobImage(9, 7, 6, 3);
    EXPECT_EQ(ReferenceAreaOpening(blobs, 20), ReferenceAreaOpening(blobs, 20, 6));
}

TEST(Modes, NeighbourListsOfEveryConnectivity)
{
    // The middle pixel of a 3 x 3 x 3 volume in one slab: the faces in the
    // order of 6-connectivity, then the edges, then the corners.
    RunContext run;
    SetImageShape(run, 3, 3, 3);
    run.nthreads = 1;
    int64_t nb[MAX_NEIGHBORS];
    const std::vector<int64_t> faces = {14, 10, 12, 16, 4, 22};
    run.connectivity = 6;
    ASSERT_EQ(GetNeighbors(run, 13, 0, 3, nb), 6);
    EXPECT_EQ(std::vector<int64_t>(nb, nb + 6), faces);
    run.connectivity = 18;
    ASSERT_EQ(GetNeighbors(run, 13, 0, 3, nb), 18);
    EXPECT_EQ(std::vector<int64_t>(nb, nb + 6), faces);
    EXPECT_EQ(std::vector<int64_t>(nb + 6, nb + 10), (std::vector<int64_t>{11, 9, 15, 17}));
    run.connectivity = 26;
    ASSERT_EQ(GetNeighbors(run, 13, 0, 3, nb), 26);
    std::vector<int64_t> all(nb, nb + 26);
    std::sort(all.begin(), all.end());
    for (int64_t i = 0, k = 0; i < 27; ++i)
        if (i != 13) {
            EXPECT_EQ(all[k++], i);
        }
    // The slab cut holds for the diagonals too: in a slab of planes 1 and 2
    // the middle pixel has no neighbour in plane 0.
    ASSERT_EQ(GetNeighbors(run, 13, 1, 3, nb), 17);
    for (int k = 0; k < 17; ++k) EXPECT_GE(nb[k], 9);
    // A PGM image (rows are planes) under 8-connectivity: right, left,
    // previous row, next row, then the diagonals across the rows.
    SetImageShape(run, 3, 1, 3);
    run.connectivity = 8;
    ASSERT_EQ(GetNeighbors(run, 4, 0, 3, nb), 8);
    EXPECT_EQ(std::vector<int64_t>(nb, nb + 8), (std::vector<int64_t>{5, 3, 1, 7, 2, 0, 8, 6}));
}

// Lines of bright pixels that cross every slab boundary through an edge or a
// corner only: one structure where the connectivity joins the steps, one per
// pixel where it does not, whatever the number of threads.
TEST(Modes, DiagonalLinesAcrossSlabBoundaries)
{
    struct Case {
        const char* what;
        TestImage16 img;
        uint64_t pixels;              // of the line
        std::vector<int> joined;      // connectivities that make it one structure
        std::vector<int> apart;       // those that leave every pixel alone
    };
    const Case cases[] = {
        {"PGM diagonal", Line(9, 1, 9, 0, 0, 0, 1, 0, 1, 200), 9, {8}, {4}},
        {"PGM anti-diagonal", Line(7, 1, 9, 6, 0, 0, -1, 0, 1, 200), 7, {8}, {4}},
        {"edge diagonal in a volume", Line(4, 5, 8, 0, 2, 0, 1, 0, 1, 90), 4, {18, 26}, {6}},
        {"edge diagonal along y", Line(3, 7, 7, 1, 6, 0, 0, -1, 1, 90), 7, {18, 26}, {6}},
        {"corner diagonal", Line(6, 6, 6, 0, 0, 0, 1, 1, 1, 40), 6, {26}, {6, 18}},
        {"corner anti-diagonal", Line(6, 6, 6, 5, 0, 0, -1, 1, 1, 40), 6, {26}, {6, 18}},
    };
    for (const Case& c : cases) {
        for (int threads : ThreadCounts(c.img.d)) {
            for (bool bytes : {true, false}) {
                SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads" +
                             (bytes ? ", bytes" : ", 16-bit"));
                const std::vector<uint16_t> flat(c.img.count(), 1);
                for (int conn : c.joined) {
                    EXPECT_EQ(RunMode(c.img, bytes, threads, static_cast<double>(c.pixels), conn), c.img.px) << conn;
                    EXPECT_EQ(RunMode(c.img, bytes, threads, static_cast<double>(c.pixels + 1), conn), flat) << conn;
                }
                for (int conn : c.apart) EXPECT_EQ(RunMode(c.img, bytes, threads, 2, conn), flat) << conn;
            }
        }
    }
}

// A diagonal contact that matters only above the levels its straight
// neighbours reach: two bright squares that touch at one corner across a
// boundary, on a plateau that joins everything at a lower level.
TEST(Modes, CornerContactAboveAPlateau)
{
    // 6 x 1 x 6 (PGM): a 2 x 2 block of 50 in rows 1-2, another in rows 3-4
    // shifted so that they touch only diagonally between rows 2 and 3; the
    // rest is 20.
    TestImage16 img{6, 1, 6, std::vector<uint16_t>(36, 20), 256};
    for (int z : {1, 2})
        for (int x : {0, 1}) img.px[x + z * 6] = 50;
    for (int z : {3, 4})
        for (int x : {2, 3}) img.px[x + z * 6] = 50;
    std::vector<uint16_t> apart = img.px;
    for (uint16_t& v : apart)
        if (v == 50) v = 20;
    for (int threads : {1, 2, 3, 6}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        EXPECT_EQ(RunMode(img, true, threads, 8, 8), img.px);
        EXPECT_EQ(RunMode(img, true, threads, 8, 4), apart);
        EXPECT_EQ(RunMode(img, false, threads, 8, 8), img.px);
    }
}

struct ModeCase {
    const char* what;
    TestImage16 img;
    bool bytes;  // run with byte levels
    std::vector<int> connectivities;
};

std::vector<ModeCase> ModeCases()
{
    const std::vector<int> plane = {4, 8};
    const std::vector<int> volume = {6, 18, 26};
    std::vector<ModeCase> cases = {
        {"random 3 levels, PGM", Widen(RandomImage(23, 1, 19, 3, 1)), true, plane},
        {"random 256 levels, PGM", Widen(RandomImage(17, 1, 21, 256, 2)), true, plane},
        {"blobs, PGM", Widen(BlobImage(31, 1, 27, 3)), true, plane},
        {"random 4 levels, 2-D field", Widen(RandomImage(19, 17, 1, 4, 4)), true, plane},
        {"blobs, 2-D field", Widen(BlobImage(24, 22, 1, 5)), true, plane},
        {"random 2 levels, volume", Widen(RandomImage(7, 6, 11, 2, 6)), true, volume},
        {"random 5 levels, volume", Widen(RandomImage(6, 7, 9, 5, 7)), true, volume},
        {"blobs, volume", Widen(BlobImage(9, 8, 10, 8)), true, volume},
        {"one-row volume", Widen(RandomImage(12, 1, 10, 4, 9)), true, volume},
        {"16-bit random 6 levels, PGM", RandomImage16(21, 1, 17, 6, 10), false, plane},
        {"16-bit random full range, PGM", RandomImage16(19, 1, 23, 65536, 11), false, plane},
        {"16-bit blobs, PGM", BlobImage16(26, 1, 22, 12), false, plane},
        {"16-bit random full range, 2-D field", RandomImage16(17, 15, 1, 65536, 13), false, plane},
        {"16-bit blobs, 2-D field", BlobImage16(20, 18, 1, 14), false, plane},
        {"16-bit random 3 levels, volume", RandomImage16(6, 7, 10, 3, 15), false, volume},
        {"16-bit random full range, volume", RandomImage16(6, 5, 11, 65536, 16), false, volume},
        {"16-bit blobs, volume", BlobImage16(8, 7, 9, 17), false, volume},
        {"16-bit run of 300 levels", RandomImage16(7, 6, 9, 300, 18), false, volume},
    };
    // Levels far apart, in different words and groups of the open-level
    // search: 0, 70, 4100, 40000, 65535.
    TestImage16 sparse = RandomImage16(15, 1, 16, 5, 19);
    const uint16_t spread[] = {0, 70, 4100, 40000, 65535};
    for (uint16_t& v : sparse.px) v = spread[v];
    sparse.levels = 65536;
    cases.push_back({"16-bit levels far apart, PGM", sparse, false, plane});
    return cases;
}

// Both node records: the compact one of these small images and the 64-bit
// one of images of 2^31 pixels or more.
TEST(Modes, EveryModeMatchesTheReferenceAtEveryThreadCount)
{
    CaseSampler sample;
    for (const ModeCase& c : ModeCases()) {
        const double all = static_cast<double>(c.img.count());
        for (int conn : c.connectivities) {
            for (double lam : {2.0, 5.0, 23.0, all, all + 1}) {
                SCOPED_TRACE(std::string(c.what) + ", connectivity " + std::to_string(conn) + ", lambda " +
                             std::to_string(lam));
                const std::vector<uint16_t> expected = Reference(c.img, c.bytes, lam, conn);
                const std::vector<int> counts = ThreadCounts(c.img.d);
                // The wide records at one and two threads and the most.
                for (int threads : counts)
                    for (NodeRecords records : kBothRecords) {
                        if ((records == NodeRecords::kBySize || threads <= 2 || threads == counts.back()) &&
                            sample.Take()) {
                            ASSERT_EQ(RunMode(c.img, c.bytes, threads, lam, conn, records), expected)
                                << threads << " threads, " << RecordsName(records);
                        }
                    }
            }
        }
    }
}

// The byte run and the 16-bit run of the same image agree: the level tables
// differ but the tree is the same.
TEST(Modes, ByteAndWideRunsOfOneImageAgree)
{
    const TestImage img = BlobImage(13, 11, 12, 21);
    for (int conn : {6, 18, 26})
        for (int threads : {1, 4, 12}) {
            SCOPED_TRACE(std::to_string(conn) + ", " + std::to_string(threads) + " threads");
            const std::vector<uint8_t> bytes = RunEngineModes(img, threads, 30, conn);
            TestImage16 wide = Widen(img);
            wide.levels = 65536;
            EXPECT_EQ(RunEngineModes(wide, threads, 30, conn), std::vector<uint16_t>(bytes.begin(), bytes.end()));
        }
}

// ThreadSanitizer follows the calls of each thread on a call stack of its
// own of 64K frames, which one thread's nesting of 65535 floods overflows.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// A staircase that opens every level of 65536 in turn, each inside the one
// before: a path through the image in snake order whose level is the step
// count, so that every upper level set is one connected tail of the path.
// One thread nests 65535 floods deep; the node of level v has 65536 - v
// pixels, so lambda keeps the levels up to 65536 - lambda and cuts the rest
// there. Under ThreadSanitizer only the runs of several threads are made:
// their slabs nest a third as deep.
TEST(Modes, StaircaseOfEveryLevelNestsWithoutRunningOutOfStack)
{
    struct Shape {
        uint64_t w, h, d;
    };
    for (const Shape sh : {Shape{65536, 1, 1}, Shape{256, 1, 256}, Shape{64, 32, 32}}) {
        TestImage16 img{sh.w, sh.h, sh.d, std::vector<uint16_t>(sh.w * sh.h * sh.d), 65536};
        // Snake order: x runs back and forth along each row, the rows of a
        // plane back and forth, plane after plane.
        uint32_t step = 0;
        uint64_t row = 0;
        for (uint64_t z = 0; z < sh.d; ++z)
            for (uint64_t yy = 0; yy < sh.h; ++yy, ++row) {
                const uint64_t y = z % 2 == 0 ? yy : sh.h - 1 - yy;
                for (uint64_t xx = 0; xx < sh.w; ++xx) {
                    const uint64_t x = row % 2 == 0 ? xx : sh.w - 1 - xx;
                    img.px[x + y * sh.w + z * sh.w * sh.h] = static_cast<uint16_t>(step++);
                }
            }
        ASSERT_EQ(step, 65536u);
        for (int threads : {1, 3}) {
            if (static_cast<uint64_t>(threads) > sh.d) continue;
            if (kThreadSanitizer && threads == 1) continue;
            SCOPED_TRACE(std::to_string(sh.w) + " x " + std::to_string(sh.h) + " x " + std::to_string(sh.d) + ", " +
                         std::to_string(threads) + " threads");
            const double lam = 1000;
            const std::vector<uint16_t> result = RunEngineModes(img, threads, lam, sh.h > 1 ? 6 : 4);
            for (uint64_t p = 0; p < img.count(); ++p)
                ASSERT_EQ(result[p], std::min<uint32_t>(img.px[p], 65536 - 1000)) << p;
        }
    }
}

// Two runs, each on a run context of its own with workers of its own, going
// on at once in one process: each gives the output it gives alone, whether
// they filter different images, images of different level types or one
// image.
TEST(Modes, TwoRunsAtOnceGiveTheOutputsTheyGiveAlone)
{
    struct Job {
        const TestImage16* img;
        bool bytes;
        int threads;
        double lam;
        int conn;
    };
    const TestImage16 blobs = Widen(BlobImage(40, 36, 30, 31));
    const TestImage16 rows = Widen(RandomImage(48, 1, 64, 6, 32));
    const TestImage16 wide = BlobImage16(32, 30, 28, 33);
    struct Case {
        const char* what;
        Job jobs[2];
    };
    const Case cases[] = {
        {"two byte images", {{&blobs, true, 4, 30, 6}, {&rows, true, 3, 5, 8}}},
        {"a byte and a 16-bit image", {{&blobs, true, 5, 30, 26}, {&wide, false, 4, 50, 6}}},
        {"one byte image", {{&blobs, true, 4, 30, 6}, {&blobs, true, 4, 30, 6}}},
        {"one byte image, other parameters", {{&blobs, true, 3, 12, 18}, {&blobs, true, 6, 200, 6}}},
        {"one 16-bit image", {{&wide, false, 4, 50, 18}, {&wide, false, 4, 50, 18}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run_job = [](const Job& j) { return RunMode(*j.img, j.bytes, j.threads, j.lam, j.conn); };
        const std::vector<uint16_t> alone[2] = {run_job(c.jobs[0]), run_job(c.jobs[1])};
        for (int round = 0; round < 4; ++round) {
            std::vector<uint16_t> together[2];
            std::latch start(2);
            std::thread runs[2];
            for (int k = 0; k < 2; ++k)
                runs[k] = std::thread([&, k] {
                    start.arrive_and_wait();
                    together[k] = run_job(c.jobs[k]);
                });
            for (std::thread& r : runs) r.join();
            EXPECT_EQ(together[0], alone[0]) << "first run, round " << round;
            EXPECT_EQ(together[1], alone[1]) << "second run, round " << round;
        }
    }
}

}  // namespace
