// Every allocation of a run, and every thread start, failed in turn through
// the fault-injection build: each must give its own message, exit status 255,
// no confirmation line and no output file. One more than the last allocation
// (or thread) must leave the run whole, which proves the tables complete.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/hardening/hardening_test.h"

namespace {

const std::string kQueueFailure =
    "Out of memory!\nError: not enough memory for the threads' queues; nothing was filtered\n";

struct AllocCase {
    std::string what;  // the allocation that fails
    std::string out;   // all of standard output
    std::string err;   // all of standard error
};

std::string Banner(const std::string& path, int w, int h, int d, int threads)
{
    return "Filtering image '" + path + "' using attribute area with lambda=3.000000\nImage: Width=" +
           std::to_string(w) + " Height=" + std::to_string(h) + " Depth=" + std::to_string(d) +
           "\nnthreads: " + std::to_string(threads) + "\n";
}

std::string SlabLines(const std::vector<int>& bounds)
{
    std::string s;
    for (size_t t = 0; t + 1 < bounds.size(); ++t)
        s += "Thread " + std::to_string(t) + ", LWB = " + std::to_string(bounds[t]) +
             ", UPB = " + std::to_string(bounds[t + 1]) + "\n";
    return s;
}

// The rows from the node table on, the same for both input types: the three
// shared arrays, the thread records, and for every thread its queue table
// and then its buffer. A failed queue does not stop the others from being
// made, so all slab lines are printed.
void AddEngineRows(std::vector<AllocCase>* rows, const std::string& before, const std::string& banner,
                   const std::string& slabs, int threads)
{
    rows->push_back({"node table", before + banner, "out of memory! \n"});
    rows->push_back({"reached flags", before + banner, "out of memory!\n"});
    rows->push_back({"output image", before + banner, "Can't create output image! \n"});
    rows->push_back({"thread records", before + banner, kQueueFailure});
    for (int t = 0; t < threads; ++t) {
        rows->push_back({"queue table of thread " + std::to_string(t), before + banner + slabs, kQueueFailure});
        rows->push_back({"queue buffer of thread " + std::to_string(t), before + banner + slabs, kQueueFailure});
    }
}

void RunTable(const std::string& dir, const std::vector<std::string>& args, const std::vector<AllocCase>& rows,
              const std::string& out_path)
{
    const std::vector<std::string> inputs_only = ListDir(dir);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("allocation " + std::to_string(i + 1) + ": " + rows[i].what);
        const ToolResult r = RunTool(args, {{"AREAOPEN_FAIL_ALLOC=" + std::to_string(i + 1)}, true});
        EXPECT_FALSE(r.hung);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, rows[i].out);
        EXPECT_EQ(r.err, rows[i].err);
        EXPECT_EQ(ListDir(dir), inputs_only) << "an output file was left";
    }
    SCOPED_TRACE("allocation " + std::to_string(rows.size() + 1) + ": there is none");
    const ToolResult r = RunTool(args, {{"AREAOPEN_FAIL_ALLOC=" + std::to_string(rows.size() + 1)}, true});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Filtered image written to '" + out_path + "'\n"), std::string::npos) << r.out;
}

TEST_F(HardeningTest, EveryAllocationOfAPgmRunFailsCleanly)
{
    const TestImage img = RandomImage(8, 1, 6, 256, 11);
    WriteFile(Path("in.pgm"), PgmBytes(img));
    std::vector<AllocCase> rows = {{"PGM samples", "", "Out of memory!"}};
    AddEngineRows(&rows, "", Banner(Path("in.pgm"), 8, 1, 6, 3), SlabLines({0, 16, 32, 48}), 3);
    RunTable(dir, {"3", Path("in.pgm"), "3", Path("out.pgm")}, rows, Path("out.pgm"));
    const std::vector<uint8_t> expected = ReferenceAreaOpening(img, 3);
    EXPECT_EQ(ReadFile(Path("out.pgm")), "P5\n8 6\n255\n" + std::string(expected.begin(), expected.end()));
}

TEST_F(HardeningTest, EveryAllocationOfAnAvsRunFailsCleanly)
{
    // A 16-bit 4 x 3 x 2 field, samples 0, 10, ..., 230 (little-endian).
    std::string samples;
    for (int i = 0; i < 24; ++i) samples += std::string{static_cast<char>(i * 10), 0};
    WriteFile(Path("in.fld"), AvsFile(AvsLines(3, 4, 3, 2, "short"), samples));
    const std::string read_line = "read AVS: DataType: Shorts\n";
    // The volume's samples become the grey values: one allocation.
    std::vector<AllocCase> rows = {{"volume samples", "read AVS: Out of memory for the samples\n", ""}};
    AddEngineRows(&rows, read_line, Banner(Path("in.fld"), 4, 3, 2, 2), SlabLines({0, 12, 24}), 2);
    RunTable(dir, {"2", Path("in.fld"), "3", Path("out.fld")}, rows, Path("out.fld"));
    EXPECT_NE(ReadFile(Path("out.fld")).find("data = short\n"), std::string::npos);
}

// The merges of a 16-bit run allocate their own memory, in the workers;
// where none is to be had they join the boundary pair by pair instead. Every
// allocation after the threads' queues (the merge's buffers and arrays) fails
// in turn, and each run must end whole with the reference output.
TEST_F(HardeningTest, SixteenBitMergeWithoutMemoryGivesTheSameOutput)
{
    const TestImage16 img = RandomImage16(16, 1, 12, 65536, 21);
    WriteFile(Path("in.pgm"), PgmBytes(img, 65535));
    const std::vector<uint16_t> expected = ReferenceAreaOpening(img, 20, 4);
    std::string expected_file = "P5\n16 12\n65535\n";
    for (uint16_t v : expected) expected_file += std::string{static_cast<char>(v >> 8), static_cast<char>(v & 255)};
    const std::vector<std::string> args = {"2", Path("in.pgm"), "20", Path("out.pgm")};
    // The samples, the three shared arrays, the thread records and two
    // allocations for each of the two queues come first.
    constexpr int kBeforeWorkers = 1 + 3 + 1 + 2 * 2;
    for (int n = kBeforeWorkers + 1; n <= kBeforeWorkers + 16; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const ToolResult r = RunTool(args, {{"AREAOPEN_FAIL_ALLOC=" + std::to_string(n)}, true});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadFile(Path("out.pgm")), expected_file);
    }
    const ToolResult r = RunTool(args, {{"AREAOPEN_FAIL_ALLOC=" + std::to_string(kBeforeWorkers)}, true});
    EXPECT_EQ(r.status, 255) << "the count of allocations before the workers is off";
}

// A worker that cannot be started: those already running wait at the barrier
// for ever, so the run must end at once with a message rather than hang.
TEST_F(HardeningTest, EveryThreadStartFailsWithoutHanging)
{
    const TestImage img = RandomImage(8, 1, 6, 256, 12);
    WriteFile(Path("in.pgm"), PgmBytes(img));
    const std::vector<std::string> args = {"3", Path("in.pgm"), "3", Path("out.pgm")};
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE("thread start " + std::to_string(n));
        const ToolResult r = RunTool(args, {{"AREAOPEN_FAIL_THREAD=" + std::to_string(n)}, true});
        EXPECT_FALSE(r.hung);
        if (n == 4) {  // there are only three threads: nothing fails
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("Filtered image written"), std::string::npos);
            continue;
        }
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Error: can't start worker thread " + std::to_string(n - 1) +
                             " of 3: Resource temporarily unavailable\n");
        EXPECT_NE(r.out.find("Data read, start filtering.\n"), std::string::npos);
        EXPECT_EQ(r.out.find("wall-clock time"), std::string::npos);
        EXPECT_EQ(r.out.find("Filtered image written"), std::string::npos);
        EXPECT_EQ(ListDir(dir), std::vector<std::string>{"in.pgm"});
    }
}

// A run of values (a float field: ranked, filtered, mapped back), with
// each of its allocations and thread starts failed in turn: 16-bit ranks
// for a field of few values, 32-bit ranks refined from a coarse flood for
// one of nearly as many values as pixels. Each run ends with exit status 255
// and a message and leaves no output, or, where the merges join pair by
// pair for want of memory, whole with the reference output.
TEST_F(HardeningTest, ValueRunsFailWholeOrGiveTheReference)
{
    struct Field {
        const char* name;
        int w, h, d;
        int levels;  // distinct values drawn from; 0: every pixel its own
    };
    for (const Field& f : {Field{"few values", 6, 5, 4, 7}, Field{"many values", 50, 40, 34, 0}}) {
        SCOPED_TRACE(f.name);
        ValueImage<float> img{static_cast<uint64_t>(f.w), static_cast<uint64_t>(f.h), static_cast<uint64_t>(f.d),
                              std::vector<float>(static_cast<size_t>(f.w * f.h * f.d))};
        for (size_t i = 0; i < img.px.size(); ++i)
            img.px[i] = f.levels > 0 ? static_cast<float>((i * 7919) % static_cast<size_t>(f.levels)) - 2.5f
                                     : static_cast<float>((i * 2654435761u) % 1000003) * 0.25f;
        std::string samples(img.px.size() * sizeof(float), '\0');
        std::memcpy(samples.data(), img.px.data(), samples.size());
        WriteFile(Path("in.fld"), AvsFile(AvsLines(3, f.w, f.h, f.d, "float"), samples));
        const std::vector<float> want = ReferenceGrowthFilter(img, 9, 6, false);
        std::string expected(want.size() * sizeof(float), '\0');
        std::memcpy(expected.data(), want.data(), expected.size());
        const std::vector<std::string> args = {"2", Path("in.fld"), "9", Path("out.fld")};
        bool whole = false;
        for (int n = 1; n <= 60 && !whole; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            const ToolResult r = RunTool(args, {{"AREAOPEN_FAIL_ALLOC=" + std::to_string(n)}, true});
            ASSERT_FALSE(r.hung);
            if (r.status == 0) {
                const std::string out = ReadFile(Path("out.fld"));
                ASSERT_GE(out.size(), expected.size());
                EXPECT_EQ(out.substr(out.size() - expected.size()), expected);
                whole = r.err.empty() && r.out.find("Filtered image written") != std::string::npos;
                continue;
            }
            EXPECT_EQ(r.status, 255) << r.err;
            // The AVS reader speaks on standard output, the rest on error.
            EXPECT_TRUE(!r.err.empty() || r.out.find("Out of memory") != std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Filtered image written"), std::string::npos);
            EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"in.fld"}));
        }
        EXPECT_TRUE(whole) << "no run got through";
        for (int n = 1; n <= 6; ++n) {
            SCOPED_TRACE("thread start " + std::to_string(n));
            std::remove(Path("out.fld").c_str());
            const ToolResult r = RunTool(args, {{"AREAOPEN_FAIL_THREAD=" + std::to_string(n)}, true});
            ASSERT_FALSE(r.hung);
            EXPECT_EQ(r.status, 255);
            EXPECT_NE(r.err.find("Error: can't start worker thread"), std::string::npos) << r.err;
            EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"in.fld"}));
        }
    }
}

}  // namespace
