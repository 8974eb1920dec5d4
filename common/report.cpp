/*
 * Report and Fail pass their arguments to print, which runs the hook, picks the stream and line
 * ending from the voice and formats the text. Progress runs the same hook but prints by itself on
 * standard output.
 */
#include "common/report.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// Set once by a tool's main, before any other thread runs.
bool quiet_progress = false;

// Set with release and loaded with acquire, so a thread that sees the hook also sees what was
// written before it was set.
std::atomic<void (*)()> before_message{nullptr};

void call_before()
{
    void (*before)() = before_message.load(std::memory_order_acquire);
    if (before != nullptr) before();
}

void print(Voice voice, const char* format, va_list args)
{
    call_before();
    FILE* stream = voice == Voice::kAvs ? stdout : stderr;
    std::vfprintf(stream, format, args);
    if (voice != Voice::kImage) std::fputc('\n', stream);
}

}  // namespace

void Report(Voice voice, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    print(voice, format, args);
    va_end(args);
}

bool Fail(Voice voice, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    print(voice, format, args);
    va_end(args);
    return false;
}

void Progress(const char* format, ...)
{
    if (quiet_progress) return;
    // Comes after the quiet test: a suppressed line does not run the hook either.
    call_before();
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

void SetQuietProgress(bool quiet) { quiet_progress = quiet; }

bool QuietProgress() { return quiet_progress; }

void SetBeforeMessage(void (*before)()) { before_message.store(before, std::memory_order_release); }
