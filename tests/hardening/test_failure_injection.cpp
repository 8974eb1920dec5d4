// Every allocation of a run, and every thread start, failed in turn through
// the fault-injection build: each must give its own message, exit status 255,
// no confirmation line and no output file. One more than the last allocation
// (or thread) must leave the run whole, which proves the tables complete.
#include <gtest/gtest.h>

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

}  // namespace
