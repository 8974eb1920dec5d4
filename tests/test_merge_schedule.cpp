// The merge schedule of a pairwise reduction, for party counts far beyond a
// run's threads (areaopen-mpi's ranks): every party's merges fit in
// MergeCapacity(n), and all merges together join every party exactly once,
// into party 0, each after the group it joins is complete.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/worker.h"

namespace {

constexpr int32_t kUnwritten = -7;

// The schedule of party self with a buffer of capacity entries and one
// guard entry behind them, which must stay unwritten.
std::vector<int32_t> ScheduleOf(int32_t self, int32_t n, int capacity)
{
    std::vector<int32_t> distances(static_cast<size_t>(capacity) + 1, kUnwritten);
    const int count = MergeSchedule(self, n, distances.data(), capacity);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, capacity);
    EXPECT_EQ(distances[static_cast<size_t>(capacity)], kUnwritten) << "party " << self << " of " << n;
    distances.resize(static_cast<size_t>(count));
    return distances;
}

// Runs the reduction of n parties round by round, round d taking the merges
// at distance d. A party merges the group led by self + d when its own group
// ends there (its earlier merges have reached it) and that group is complete
// (its leader has no merge left, and no one has joined it yet). Returns an
// empty string, or what went wrong.
std::string SimulateReduction(int32_t n)
{
    const int capacity = MergeCapacity(n);
    // Asked with more room than the capacity, no party may use more.
    constexpr int kRoomy = 40;
    // Party p's merges, in order: distances[first[p]] up to distances[first[p + 1]].
    std::vector<int32_t> distances;
    std::vector<size_t> first(static_cast<size_t>(n) + 1, 0);
    for (int32_t p = 0; p < n; ++p) {
        const std::vector<int32_t> own = ScheduleOf(p, n, kRoomy);
        if (static_cast<int>(own.size()) > capacity)
            return "party " + std::to_string(p) + " makes " + std::to_string(own.size()) + " merges";
        if (ScheduleOf(p, n, capacity) != own) return "party " + std::to_string(p) + " differs at capacity";
        for (size_t k = 1; k < own.size(); ++k)
            if (own[k] <= own[k - 1]) return "party " + std::to_string(p) + " merges out of order";
        distances.insert(distances.end(), own.begin(), own.end());
        first[p + 1] = distances.size();
    }
    const auto merges = [&first](int32_t p) { return first[p + 1] - first[p]; };
    if (static_cast<int>(merges(0)) != capacity) return "party 0 makes fewer merges than the capacity";

    std::vector<int64_t> end(static_cast<size_t>(n));  // end of the group each party leads
    std::vector<size_t> done(static_cast<size_t>(n), 0);  // merges made
    std::vector<int32_t> joined_by(static_cast<size_t>(n), -1);
    for (int32_t p = 0; p < n; ++p) end[p] = p + 1;
    int64_t joins = 0;
    for (int64_t d = 1; d < n; d *= 2) {
        for (int32_t p = 0; p < n; ++p) {
            if (done[p] == merges(p) || distances[first[p] + done[p]] != d) continue;
            const int64_t q = p + d;
            const std::string merge = "party " + std::to_string(p) + " at distance " + std::to_string(d);
            if (q >= n) return merge + " joins no party";
            if (end[p] != q) return merge + ": its group does not reach the one it joins";
            if (joined_by[q] != -1) return merge + ": party " + std::to_string(q) + " was joined already";
            if (done[q] != merges(static_cast<int32_t>(q))) return merge + ": the group it joins is not complete";
            // A rank sends its block to the rank below by its lowest set bit.
            if (p != (q & (q - 1))) return merge + ": not the party that party " + std::to_string(q) + " sends to";
            joined_by[q] = p;
            end[p] = end[q];
            ++done[p];
            ++joins;
        }
    }
    for (int32_t p = 0; p < n; ++p)
        if (done[p] != merges(p)) return "party " + std::to_string(p) + " has merges left";
    for (int32_t p = 1; p < n; ++p)
        if (joined_by[p] == -1) return "party " + std::to_string(p) + " was never joined";
    if (joined_by[0] != -1) return "party 0 was joined";
    if (joins != n - 1) return std::to_string(joins) + " joins";
    if (end[0] != n) return "party 0's group ends at " + std::to_string(end[0]);
    return "";
}

TEST(MergeSchedule, CapacityIsTheCeilingOfTheLogarithm)
{
    struct Case {
        int64_t n;
        int capacity;
    };
    const Case cases[] = {{1, 0},   {2, 1},   {3, 2},     {4, 2},         {5, 3},         {128, 7},
                          {129, 8}, {1000, 10}, {1 << 20, 20}, {(1 << 20) + 1, 21}, {int64_t{1} << 31, 31}};
    for (const Case& c : cases) EXPECT_EQ(MergeCapacity(c.n), c.capacity) << c.n;
    EXPECT_EQ(MAX_MERGES, 7);
}

TEST(MergeSchedule, EveryCountJoinsEveryPartyOnceIntoPartyZero)
{
    for (const int32_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 33, 64, 127, 128, 129, 255, 1000, 1023, 1024, 1025,
                            (1 << 20) - 1, 1 << 20}) {
        EXPECT_EQ(SimulateReduction(n), "") << n << " parties";
    }
}

TEST(MergeSchedule, ASmallerCapacityKeepsTheFirstMerges)
{
    int32_t distances[3] = {kUnwritten, kUnwritten, kUnwritten};
    ASSERT_EQ(MergeSchedule(0, 1000, distances, 2), 2);
    EXPECT_EQ(distances[0], 1);
    EXPECT_EQ(distances[1], 2);
    EXPECT_EQ(distances[2], kUnwritten);
    EXPECT_EQ(MergeSchedule(0, 1000, distances, 0), 0);
}

}  // namespace
