// Helpers of the hardening tests: a subprocess runner that also reports the
// child's peak memory, can limit its file size or drop root, and never waits
// for ever; builders of small input files; directory listings.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "tests/harness.h"

struct RunOptions {
    std::vector<std::string> env;  // "NAME=value" entries added to the child's environment
    bool faulty = false;           // run areaopen_faulty instead of areaopen
    bool drop_root = false;        // when run as root, run the tool as uid/gid 65534
    rlim_t max_file_bytes = RLIM_INFINITY;  // RLIMIT_FSIZE of the child (SIGXFSZ ignored)
};

struct GuardedRun {
    int status = -1;        // exit status, or 1000 + signal number
    bool hung = false;      // killed after the guard time ran out
    bool setup_failed = false;  // the child could not be set up (for example, setuid refused)
    long max_rss_kb = 0;    // peak resident set size of the child
    std::string out;
    std::string err;
};

// Runs the tool with args. A run that does not end within a minute is
// killed and reported as hung.
GuardedRun RunGuarded(const std::vector<std::string>& args, const RunOptions& options = {});

// Names of the entries of dir, sorted.
std::vector<std::string> ListDir(const std::string& dir);

// An AVS field file: the first line, the given header lines, the two form
// feeds and then the samples.
std::string AvsFile(const std::vector<std::string>& lines, const std::string& samples);

// The standard header lines of a field of the given dimensions and type name.
std::vector<std::string> AvsLines(int ndim, int d1, int d2, int d3, const std::string& type);

// A "P2" file of the image (h must be 1: rows are planes).
std::string P2Bytes(const TestImage& img);

// Fixture with a fresh directory, removed after the test.
struct HardeningTest : testing::Test {
    std::string dir;
    void SetUp() override { dir = MakeTempDir(); ASSERT_FALSE(dir.empty()); }
    void TearDown() override { RemoveDir(dir); }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
};
