// The area filter and the whole parallel stage against an independent
// area opening, for every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/worker.h"
#include "tests/harness.h"

namespace {

// RunEngine, which prints nothing: an in-process run writes no slab lines.
std::vector<uint8_t> Quiet(const TestImage& img, int threads, double lam, NodeRecords records = NodeRecords::kBySize)
{
    // The capture has to be closed by GetCapturedStdout before this returns, since gtest allows
    // only one capture of a stream at a time.
    testing::internal::CaptureStdout();
    std::vector<uint8_t> result = RunEngine(img, threads, lam, records);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    return result;
}

// Writes the merges as text, such as "0: 1, 2; 2: 3". MergeSchedule gives offsets, so self is
// added to get the thread that is merged in; threads that merge nothing are left out.
std::string Schedule(int n)
{
    std::string s;
    for (int32_t self = 0; self < n; ++self) {
        int32_t d[MAX_MERGES];
        const int k = MergeSchedule(self, n, d, MAX_MERGES);
        if (k == 0) continue;
        if (!s.empty()) s += "; ";
        s += std::to_string(self) + ":";
        for (int j = 0; j < k; ++j) s += (j ? ", " : " ") + std::to_string(self + d[j]);
    }
    return s.empty() ? "none" : s;
}

}  // namespace

TEST(AreaFilter, WorkedExampleRow)
{
    const TestImage img{6, 1, 1, {2, 5, 3, 5, 1, 1}};
    struct Case {
        double lambda;
        std::vector<uint8_t> expected;
    };
    // At lambda 2 each single 5 is cut to 3, as 5, 3, 5 together have area 3. At 4 that group goes
    // too and falls to 2, whose area is 4. At 7 even the whole row of 6 is too small and all
    // becomes 0. From 1 down nothing is removed.
    const Case cases[] = {
        {2, {2, 3, 3, 3, 1, 1}}, {4, {2, 2, 2, 2, 1, 1}}, {7, {0, 0, 0, 0, 0, 0}},
        {1, {2, 5, 3, 5, 1, 1}}, {0, {2, 5, 3, 5, 1, 1}}, {-3, {2, 5, 3, 5, 1, 1}},
    };
    for (const Case& c : cases)
        for (NodeRecords records : kBothRecords)
            EXPECT_EQ(Quiet(img, 1, c.lambda, records), c.expected) << "lambda " << c.lambda << ", " << RecordsName(records);
}

TEST(AreaFilter, AreaEqualToLambdaSurvivesAndFractionsCut)
{
    // A plateau of 3 pixels of value 9 on a background of 1.
    const TestImage img{7, 1, 1, {1, 9, 9, 9, 1, 1, 5}};
    // The lone 5 at the end has area 1 and falls to the background, while the plateau has exactly
    // the 3 pixels asked for and stays.
    EXPECT_EQ(Quiet(img, 1, 3), (std::vector<uint8_t>{1, 9, 9, 9, 1, 1, 1}));
    EXPECT_EQ(Quiet(img, 1, 2.5), (std::vector<uint8_t>{1, 9, 9, 9, 1, 1, 1}));
    EXPECT_EQ(Quiet(img, 1, 3.5), (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(Quiet(img, 1, 7), (std::vector<uint8_t>(7, 1)));
    // The background covers all 7 pixels, so it survives lambda 7 and drops to 0 just above it.
    EXPECT_EQ(Quiet(img, 1, 7.01), (std::vector<uint8_t>(7, 0)));
}

TEST(AreaFilter, MatchesTheReferenceForEveryThreadCount)
{
    struct Case {
        const char* what;
        TestImage img;
    };
    const Case cases[] = {
        {"random 2-D rows", RandomImage(13, 1, 40, 256, 1)},
        {"few levels 2-D", RandomImage(11, 1, 37, 3, 2)},
        {"random volume", RandomImage(6, 5, 12, 16, 3)},
        {"blob volume", BlobImage(12, 10, 14, 4)},
        {"blob image", BlobImage(40, 1, 33, 5)},
        {"flat", TestImage{5, 3, 6, std::vector<uint8_t>(90, 77)}},
        {"one column", RandomImage(1, 1, 30, 4, 6)},
        // The flood has its own code for images without planes and for
        // images without rows.
        {"2-D field, one plane", RandomImage(9, 8, 1, 12, 7)},
        {"one row", RandomImage(23, 1, 1, 5, 8)},
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CaseSampler sample;
    for (const Case& c : cases) {
        // The pixel count and one more lie on either side of the point where the whole image stops
        // surviving. NaN compares false with every number, so its result hangs on which way a
        // comparison is written; the reference sets what is expected.
        const double lambdas[] = {0, -2, 1, 2, 2.5, 5, 17, 60, static_cast<double>(c.img.count()),
                                  static_cast<double>(c.img.count()) + 1, nan};
        for (double lam : lambdas) {
            const std::vector<uint8_t> expected = ReferenceAreaOpening(c.img, lam);
            // The wide records at one, two and three threads and at one a
            // plane: every merge of the schedule.
            const int planes = static_cast<int>(c.img.d);
            for (int threads = 1; threads <= planes; ++threads)
                for (NodeRecords records : kBothRecords) {
                    // Take comes last, so the sampler is asked only about combinations that are
                    // eligible to run.
                    if ((records == NodeRecords::kBySize || threads <= 3 || threads == planes) && sample.Take()) {
                        ASSERT_EQ(Quiet(c.img, threads, lam, records), expected)
                            << c.what << ", lambda " << lam << ", " << threads << " threads, " << RecordsName(records);
                    }
                }
        }
    }
}

TEST(AreaFilter, MatchesTheReferenceUpTo128Threads)
{
    // 150 planes leave at least one for each of 128 threads, and some slabs get two.
    const TestImage img = BlobImage(9, 1, 150, 11);
    for (double lam : {3.0, 40.0}) {
        const std::vector<uint8_t> expected = ReferenceAreaOpening(img, lam);
        for (int threads : {31, 64, 100, 127, 128})
            for (NodeRecords records : kBothRecords)
                ASSERT_EQ(Quiet(img, threads, lam, records), expected)
                    << "lambda " << lam << ", " << threads << " threads, " << RecordsName(records);
    }
}

TEST(WorkerSchedule, PairwiseMergesForOneToEightThreads)
{
    // Entry n - 1 is for n threads. A thread takes in the one at offset 1, 2, 4 and so on while
    // its own number is a multiple of twice the offset and the partner exists: with 5 threads,
    // thread 4 would take 5, which doesn't exist, so it is missing from the text.
    const char* const expected[] = {
        "none",
        "0: 1",
        "0: 1, 2",
        "0: 1, 2; 2: 3",
        "0: 1, 2, 4; 2: 3",
        "0: 1, 2, 4; 2: 3; 4: 5",
        "0: 1, 2, 4; 2: 3; 4: 5, 6",
        "0: 1, 2, 4; 2: 3; 4: 5, 6; 6: 7",
    };
    for (int n = 1; n <= 8; ++n) EXPECT_EQ(Schedule(n), expected[n - 1]) << n << " threads";
}

TEST(WorkerSchedule, EveryThreadIsMergedOnceAndThreadZeroMergesSevenTimesAt128)
{
    int32_t d[MAX_MERGES];
    // 128 is 2 to the 7th, so thread 0 merges at offsets 1 to 64. The loop below reads seven
    // entries, so a wrong count must stop the test here.
    ASSERT_EQ(MergeSchedule(0, 128, d, MAX_MERGES), 7);
    for (int k = 0; k < 7; ++k) EXPECT_EQ(d[k], 1 << k);
    for (int n = 1; n <= 128; ++n) {
        std::vector<int> merged(static_cast<size_t>(n), 0);
        int total = 0;
        for (int32_t self = 0; self < n; ++self) {
            const int k = MergeSchedule(self, n, d, MAX_MERGES);
            total += k;
            for (int j = 0; j < k; ++j) {
                // Checked before the sum is used as an index into merged, which has n entries.
                ASSERT_LT(self + d[j], n);
                ++merged[static_cast<size_t>(self + d[j])];
            }
        }
        // With n - 1 merges in total and each of threads 1 to n - 1 merged once, none is left over
        // for thread 0: it is never merged into another and ends up with the whole tree.
        ASSERT_EQ(total, n - 1) << n;
        for (int t = 1; t < n; ++t) ASSERT_EQ(merged[static_cast<size_t>(t)], 1) << n << " threads, thread " << t;
    }
}
