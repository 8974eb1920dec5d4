// Runs of programs as separate processes: the built tool, and the tools of
// other projects (netpbm, ImageMagick, libtiff's tools) through the shell.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Path of the tool (argv[0] of every run), or of its fault-injection build.
const char* ToolPath(bool faulty = false);
// Path of the tool built on the 64-bit path of images of 2^31 pixels or more
// (areaopen_wide).
const char* WideToolPath();

struct RunOptions {
    std::vector<std::string> env = {};  // "NAME=value" entries added to the child's environment
    bool faulty = false;           // RunTool: run the fault-injection build instead
    bool wide = false;             // RunTool: run areaopen_wide instead
    bool drop_root = false;        // when run as root, run the tool as uid/gid 65534
    rlim_t max_file_bytes = RLIM_INFINITY;  // RLIMIT_FSIZE of the child (SIGXFSZ ignored, unless sigxfsz_default)
    rlim_t max_address_bytes = RLIM_INFINITY;  // RLIMIT_AS of the child
    bool sigxfsz_default = false;  // SIGXFSZ at its default action in the child, as a shell leaves it: a write
                                   // beyond the limit ends a program that does not ignore it
    std::string cwd = {};          // working folder of the child; empty: the test's own
};

struct ToolResult {
    int status = -1;            // exit status, or 1000 + signal number
    bool hung = false;          // killed after the guard time ran out
    bool setup_failed = false;  // the child could not be set up (for example, setuid refused)
    long max_rss_kb = 0;        // peak resident set size of the child
    std::string out;
    std::string err;
};

// Runs the program at argv[0] with the arguments that follow, standard input
// from /dev/null. A run that does not end within a minute is killed and
// reported as hung.
ToolResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// RunProgram on the tool with args.
ToolResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs command with /bin/sh through RunProgram, in the folder cwd when one
// is given; its standard output goes to *out when out is given, its standard
// error is dropped. Returns the exit status (-1 when it did not exit
// normally).
int RunShell(const std::string& command, std::string* out = nullptr, const std::string& cwd = "");

// Single-quotes text for the shell.
std::string ShellQuote(const std::string& text);

// Whether a program of that name is on the PATH.
bool HaveTool(const std::string& name);
// The first of tools that is not on the PATH; empty when all are.
std::string MissingTool(std::initializer_list<const char*> tools);
// Skips the running test when one of tools is not on the PATH; the test then
// returns on testing::Test::IsSkipped().
void NeedTools(std::initializer_list<const char*> tools);

// The tool's standard output without its wall-clock line.
std::string WithoutClock(const std::string& out);

// The tool's refusal of a run that needs need bytes where the process may
// use limit (driver/run_memory.h), as its standard error shows it.
std::string MemoryRefusal(const std::string& path, uint64_t need, uint64_t limit);

// Whether the program runs under AddressSanitizer or ThreadSanitizer, whose
// shadow memory takes more address space than any RLIMIT_AS leaves.
bool SanitizedBuild();
