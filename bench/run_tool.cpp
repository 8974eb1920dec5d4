// Runs the tool once and reports its times and peak memory:
//
//   run_tool <tool> <args...>
//
// prints "ticks=S phase=S process=S cpu=S rss_kb=K status=N", where ticks is the
// tool's own "wall-clock time" figure (clock-tick resolution), phase the time
// between the tool's "Data read, start filtering." and "wall-clock time" lines
// as seen on a line-buffered pipe (the tool flushes before it starts its
// clock; stdbuf makes it flush the line after it), process the whole process
// from fork to exit, cpu its user plus system time, and rss_kb the child's peak resident set from wait4.
// The tool's own output is discarded.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/monotonic_clock.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <tool> <args...>\n", argv[0]);
        return 2;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        return 1;
    }
    const double t_fork = MonotonicSeconds();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        args.push_back(const_cast<char*>("stdbuf"));
        args.push_back(const_cast<char*>("-oL"));
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("stdbuf", args.data());
        std::perror("stdbuf");
        _exit(127);
    }
    close(fds[1]);
    std::string pending;
    double t_start = -1.0, t_end = -1.0, ticks = -1.0;
    char buf[4096];
    for (;;) {
        const ssize_t got = read(fds[0], buf, sizeof buf);
        if (got <= 0) break;
        const double now = MonotonicSeconds();
        pending.append(buf, static_cast<size_t>(got));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (line.rfind("Data read, start filtering.", 0) == 0) t_start = now;
            if (line.rfind("wall-clock time: ", 0) == 0) {
                t_end = now;
                ticks = std::atof(line.c_str() + std::strlen("wall-clock time: "));
            }
        }
    }
    int status = 0;
    rusage ru;
    wait4(pid, &status, 0, &ru);
    const double t_exit = MonotonicSeconds();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const double phase = t_start >= 0 && t_end >= 0 ? t_end - t_start : -1.0;
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    std::printf("ticks=%.6f phase=%.6f process=%.6f cpu=%.6f rss_kb=%ld status=%d\n", ticks, phase, t_exit - t_fork,
                cpu, ru.ru_maxrss, code);
    return code == 0 ? 0 : 1;
}
