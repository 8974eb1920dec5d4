#include "common/report.h"

#include <cstdarg>
#include <cstdio>

namespace {

void print(Voice voice, const char* format, va_list args)
{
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
