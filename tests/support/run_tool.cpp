/*
 * Runs the tool, or another program, in a forked child and reports how it ended. RunTool and
 * RunShell build the command words and go through RunProgram, which sets up the child's streams,
 * signals, limits and user, polls until it ends or the guard time passes, and then reads its
 * output from scratch files. HaveTool, MissingTool and NeedTools build on RunShell. The remaining
 * helpers quote shell words and prepare text for comparing output.
 */
#include "tests/support/run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

#include "tests/support/files.h"

const char* ToolPath(bool faulty) { return faulty ? AREAOPEN_FAULTY_TOOL : AREAOPEN_TOOL; }

const char* WideToolPath() { return AREAOPEN_WIDE_TOOL; }

namespace {

// ChildFail's exit status. A program that itself exits with 125 is also marked setup_failed.
constexpr int kSetupFailed = 125;
constexpr int kGuardSeconds = 60;

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void ChildFail(const char* what)
{
    const ssize_t ignored = write(2, what, std::strlen(what));
    (void)ignored;
    _exit(kSetupFailed);
}

}  // namespace

ToolResult RunProgram(const std::vector<std::string>& words, const RunOptions& options)
{
    ToolResult run;
    const TempDir folder;
    const std::string& scratch = folder.path;
    if (scratch.empty()) {
        ADD_FAILURE() << "no scratch directory";
        return run;
    }
    // A scratch folder that the tool may use after dropping root.
    chmod(scratch.c_str(), 0777);
    const std::string out_path = scratch + "/stdout";
    const std::string err_path = scratch + "/stderr";

    std::vector<std::string> strings = words;
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
    // Pointers are taken only once env_strings is complete, since growing the vector would move
    // its strings.
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    const bool drop = options.drop_root && geteuid() == 0;
    // Leaves no unwritten output in the stdio buffers the child gets a copy of.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0 || err < 0) ChildFail("cannot open the standard streams\n");
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Ignored and blocked signals survive execve, so both the disposition and the mask have to
        // be reset.
        if (options.sigxfsz_default) {
            signal(SIGXFSZ, SIG_DFL);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGXFSZ);
            sigprocmask(SIG_UNBLOCK, &set, nullptr);
        }
        if (options.max_file_bytes != RLIM_INFINITY) {
            // With the signal ignored, a write past the limit fails with EFBIG instead of killing
            // the program.
            if (!options.sigxfsz_default) signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {options.max_file_bytes, options.max_file_bytes};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) ChildFail("setrlimit refused\n");
        }
        if (options.max_address_bytes != RLIM_INFINITY) {
            const struct rlimit limit = {options.max_address_bytes, options.max_address_bytes};
            if (setrlimit(RLIMIT_AS, &limit) != 0) ChildFail("setrlimit refused\n");
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) ChildFail("cannot enter the working folder\n");
        // The user goes last, since without root setgroups and setgid would be refused.
        if (drop && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            ChildFail("cannot drop root\n");
        execve(argv[0], argv.data(), envp.data());
        ChildFail("exec failed\n");
    }

    int raw = 0;
    struct rusage usage = {};
    const time_t deadline = std::time(nullptr) + kGuardSeconds;
    for (;;) {
        // WNOHANG gives 0 while the child runs, which leads to the 5 ms pause below.
        const pid_t done = wait4(pid, &raw, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "wait4: " << std::strerror(errno);
            break;
        }
        if (std::time(nullptr) > deadline) {
            run.hung = true;
            kill(pid, SIGKILL);
            // Reaps the killed child; death by SIGKILL, signal 9, becomes status 1009 below.
            wait4(pid, &raw, 0, &usage);
            break;
        }
        const struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // Exit statuses end at 255, so 1000 and up marks a signal: exit 3 gives 3, SIGSEGV gives 1011.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    run.setup_failed = WIFEXITED(raw) && WEXITSTATUS(raw) == kSetupFailed;
    run.max_rss_kb = usage.ru_maxrss;
    run.out = ReadFile(out_path);
    run.err = ReadFile(err_path);
    return run;
}

ToolResult RunTool(const std::vector<std::string>& args, const RunOptions& options)
{
    std::vector<std::string> argv = {options.wide ? WideToolPath() : ToolPath(options.faulty)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, options);
}

int RunShell(const std::string& command, std::string* out, const std::string& cwd)
{
    RunOptions options;
    options.cwd = cwd;
    const ToolResult run = RunProgram({"/bin/sh", "-c", command}, options);
    if (out != nullptr) *out = run.out;
    // A shell that was killed or ran past the guard time gives -1, which no exit status can equal.
    return run.hung || run.status >= 1000 ? -1 : run.status;
}

std::string ShellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

bool HaveTool(const std::string& name) { return RunShell("command -v " + ShellQuote(name)) == 0; }

std::string MissingTool(std::initializer_list<const char*> tools)
{
    for (const char* t : tools)
        if (!HaveTool(t)) return t;
    return "";
}

void NeedTools(std::initializer_list<const char*> tools)
{
    const std::string missing = MissingTool(tools);
    // GTEST_SKIP returns from NeedTools alone, so a test body that calls it runs on unless it
    // checks IsSkipped().
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed (scripts/install_deps.sh installs it)";
}

std::string WithoutClock(const std::string& out)
{
    const size_t at = out.find("wall-clock time: ");
    if (at == std::string::npos) return out;
    return out.substr(0, at) + out.substr(out.find('\n', at) + 1);
}

std::string MemoryRefusal(const std::string& path, uint64_t need, uint64_t limit)
{
    char text[128];
    // The need rounds up and the limit down to a tenth of a GB, so a narrow excess still shows:
    // 1.23e9 against 1.22e9 bytes reads 1.3 and 1.2.
    std::snprintf(text, sizeof text, "needs %.1f GB; this process may use %.1f GB",
                  std::ceil(static_cast<double>(need) / 1e8) / 10, std::floor(static_cast<double>(limit) / 1e8) / 10);
    return "Error: filtering '" + path + "' " + text + "\n";
}

// GCC defines the __SANITIZE macros; Clang answers through __has_feature, tested in a nested #if
// because a compiler without it could not parse that line.
bool SanitizedBuild()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}
