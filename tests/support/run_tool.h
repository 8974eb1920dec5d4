// Runs of the built tool as a separate process.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

// Path of the tool (argv[0] of every run), or of its fault-injection build.
const char* ToolPath(bool faulty = false);

struct RunOptions {
    std::vector<std::string> env;  // "NAME=value" entries added to the child's environment
    bool faulty = false;           // run the fault-injection build instead
    bool drop_root = false;        // when run as root, run the tool as uid/gid 65534
    rlim_t max_file_bytes = RLIM_INFINITY;  // RLIMIT_FSIZE of the child (SIGXFSZ ignored)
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

// Runs the tool with args, standard input from /dev/null. A run that does
// not end within a minute is killed and reported as hung.
ToolResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {});
