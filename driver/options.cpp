/*
 * Turns the command line into a CommandOptions record and reads the two numbers that follow the
 * options. ParseOptions walks argv, looks each name up in kOptions, settles whether a value
 * belongs to it and hands both to Apply, which stores the setting or refuses it. PrintHelp lists
 * the same table, so the parser and the help know the same names. A bad option stops the parse
 * with an error, while ParseThreadCount and ParseLambda take what number they find and add notes.
 * ConnectivityForImage comes later, once the image's depth is known.
 */
#include "driver/options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "engine/run_context.h"

#ifndef AREAOPEN_VERSION
#define AREAOPEN_VERSION "(version unknown)"
#endif

namespace {

enum class Kind { Flag, Number, Order };

struct OptionSpec {
    const char* name;
    Kind kind;
    const char* help;
};

// The kind decides the syntax: a Flag refuses a value, the other two need one and differ only in
// how the help shows it. An entry here also needs its branch in Apply, or the option is accepted
// and changes nothing.
constexpr OptionSpec kOptions[] = {
    {"closing", Kind::Flag, "area closing: fill dark structures smaller than lambda instead of flattening bright ones"},
    {"compression-level", Kind::Number, "zlib level 0 (none, fastest) to 9 (smallest) of PNG and Deflate TIFF output"},
    {"connectivity", Kind::Number, "4 (default) or 8 for a 2-D image; 6 (default), 18 or 26 for a volume"},
    {"full-range", Kind::Flag, "filter 16-bit AVS samples at their full signed value instead of their low 8 bits"},
    {"help", Kind::Flag, "print this help and exit"},
    {"nan", Kind::Order,
     "NaN samples of float input as one level, lowest (below -inf) or highest (above +inf), not refused; "
     "input without NaN as without it"},
    {"progress", Kind::Flag, "show the memory, the phases and their times on standard error"},
    {"quiet", Kind::Flag, "no progress lines on standard output (errors and notes still print)"},
    {"slices", Kind::Flag, "filter each plane of a volume as a 2-D image of its own (connectivity 4 or 8)"},
    {"version", Kind::Flag, "print the version and exit"},
};

// Prints "Error: <what><rest>" and the usage line on standard error.
bool Refuse(const char* program, const char* what, const char* rest)
{
    std::fprintf(stderr, "Error: %s%s\n", what, rest);
    PrintUsageLine(program, true, stderr);
    // The constant false lets a caller refuse and leave in one return statement.
    return false;
}

// A whole base-10 number, nothing before or after it.
bool ReadInt(const char* text, long* value)
{
    // strtol would skip a leading space, tab or newline, take a plus sign, and read an empty text
    // as 0 with end on the terminator, so these are turned away first. A minus sign passes, so -1
    // gets the range message of its option.
    if (*text == '\0' || *text == ' ' || *text == '\t' || *text == '\n' || *text == '+') return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old error would otherwise refuse
    // a good number.
    errno = 0;
    *value = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0';
}

// value is null for a Flag and a text for the other kinds; ParseOptions sees to that, and the
// branches below rely on it. A repeated option overwrites the earlier setting.
bool Apply(const char* program, const OptionSpec& spec, const char* value, CommandOptions* options)
{
    // How a refusal names an option with a value: --name 'value'.
    char what[80] = "";
    // The longest name makes 62 characters with a value cut at 40, which fits the 80 bytes.
    if (value != nullptr) std::snprintf(what, sizeof what, "--%s '%.40s'", spec.name, value);
    if (std::strcmp(spec.name, "closing") == 0) options->closing = true;
    if (std::strcmp(spec.name, "full-range") == 0) options->full_range = true;
    if (std::strcmp(spec.name, "help") == 0) options->help = true;
    if (std::strcmp(spec.name, "version") == 0) options->version = true;
    if (std::strcmp(spec.name, "quiet") == 0) options->quiet = true;
    if (std::strcmp(spec.name, "slices") == 0) options->slices = true;
    if (std::strcmp(spec.name, "progress") == 0) options->progress = true;
    if (std::strcmp(spec.name, "compression-level") == 0) {
        long n = 0;
        if (!ReadInt(value, &n)) return Refuse(program, what, ": not a number");
        // The range is checked on the long, before the cast could cut a large number down to a
        // valid one.
        if (n < 0 || n > 9) return Refuse(program, what, ": the level must be 0 to 9");
        options->compression_level = static_cast<int32_t>(n);
    }
    if (std::strcmp(spec.name, "nan") == 0) {
        if (std::strcmp(value, "lowest") == 0)
            options->nan_order = NanOrder::kLowest;
        else if (std::strcmp(value, "highest") == 0)
            options->nan_order = NanOrder::kHighest;
        else
            return Refuse(program, what, ": the order must be lowest or highest");
    }
    if (std::strcmp(spec.name, "connectivity") == 0) {
        long n = 0;
        if (!ReadInt(value, &n)) return Refuse(program, what, ": not a number");
        // Only the number is checked here, since the image is not read yet. 0 is refused, which
        // keeps it free to mean that no connectivity was given.
        if (n != 4 && n != 6 && n != 8 && n != 18 && n != 26)
            return Refuse(program, what, ": the connectivity must be 4 or 8 (2-D image), or 6, 18 or 26 (volume)");
        options->connectivity = static_cast<int32_t>(n);
    }
    return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, CommandOptions* options)
{
    const char* program = argv[0];
    int i = 1;
    // For "--nan=lowest --connectivity 8 4 in.pgm 100", i goes from 1 to 2 to 4, and
    // first_positional becomes 4. A single dash does not make an option, so "-" ends the loop.
    while (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
        const char* arg = argv[i++] + 2;
        // i has already moved past the bare "--", so the argument after it is the first positional
        // one, even if it begins with "--".
        if (*arg == '\0') break;
        const char* eq = std::strchr(arg, '=');
        // The length is compared as well as the letters, so "--nan=lowest" matches by its first 3
        // characters while "--na" and "--nanx" match nothing.
        const size_t name_length = eq != nullptr ? static_cast<size_t>(eq - arg) : std::strlen(arg);
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& s : kOptions)
            if (std::strlen(s.name) == name_length && std::strncmp(s.name, arg, name_length) == 0) spec = &s;
        if (spec == nullptr) return Refuse(program, "unknown option ", argv[i - 1]);
        const char* value = nullptr;
        if (spec->kind == Kind::Flag) {
            if (eq != nullptr) return Refuse(program, argv[i - 1], ": this option takes no value");
        } else if (eq != nullptr) {
            // The text may be empty, as in "--nan="; Apply refuses that for each option that takes
            // a value.
            value = eq + 1;
        } else {
            if (i >= argc) return Refuse(program, argv[i - 1], ": this option needs a value");
            // The next argument is taken whatever it looks like: "--nan --quiet" reads "--quiet"
            // as the order and is refused.
            value = argv[i++];
        }
        if (!Apply(program, *spec, value, options)) return false;
    }
    options->first_positional = i;
    return true;
}

int32_t ParseThreadCount(const char* text)
{
    char* rest = nullptr;
    const long v = std::strtol(text, &rest, 10);
    // Both ends are clamped before the cast. Zero and negative counts are returned as they are,
    // for the caller to judge.
    const int32_t count = v > MAX_THREADS ? MAX_THREADS : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
    if (count >= 1 && *rest != '\0')
        Report(Voice::kDriver, "Note: the thread count '%s' has text after its number; %d %s used", text, count,
               count == 1 ? "thread is" : "threads are");
    if (v > MAX_THREADS) Report(Voice::kDriver, "Note: %ld threads lowered to %d, the most a run takes", v, MAX_THREADS);
    return count;
}

double ParseLambda(const char* text)
{
    char* rest = nullptr;
    const double v = std::strtod(text, &rest);
    // strtod leaves rest at the start when it converts nothing, and then returns 0. It takes "inf"
    // and "nan" as numbers, so these raise no note.
    if (rest == text)
        Report(Voice::kDriver, "Note: lambda '%s' is not a number; it reads as 0", text);
    else if (*rest != '\0')
        Report(Voice::kDriver, "Note: lambda '%s' has text after its number; it reads as %g", text, v);
    return v;
}

void PrintUsageLine(const char* program, bool with_options, std::FILE* stream)
{
    std::fprintf(stream, "Usage: %s %s<nthreads> <input image> <lambda>  [output image] \n",
                 program, with_options ? "[options] " : "");
}

void PrintHelp(const char* program)
{
    PrintUsageLine(program, true, stdout);
    std::printf("Options (before the positional arguments; \"--\" ends them):\n");
    for (const OptionSpec& s : kOptions) {
        char name[40];
        std::snprintf(name, sizeof name, "--%s%s", s.name,
                      s.kind == Kind::Number ? " N" : s.kind == Kind::Order ? " ORDER" : "");
        // The width pads but does not cut: "--compression-level N" has 21 characters and pushes
        // its help text to the right.
        std::printf("  %-18s %s\n", name, s.help);
    }
}

void PrintVersion(const char* program)
{
    const char* slash = std::strrchr(program, '/');
    std::printf("%s %s\n", slash != nullptr ? slash + 1 : program, AREAOPEN_VERSION);
}

NanOrder StoredNanOrder(NanOrder order, bool reversed)
{
    // kRefuse has no opposite, so it stays whatever the direction.
    if (!reversed || order == NanOrder::kRefuse) return order;
    return order == NanOrder::kLowest ? NanOrder::kHighest : NanOrder::kLowest;
}

int32_t ConnectivityForImage(int32_t requested, bool two_d, const char* path)
{
    if (requested == 0) return two_d ? 4 : 6;
    const bool fits = two_d ? (requested == 4 || requested == 8) : (requested == 6 || requested == 18 || requested == 26);
    if (fits) return requested;
    if (two_d)
        std::fprintf(stderr, "Error: connectivity %d needs a volume; '%s' is a 2-D image\n", requested, path);
    else
        std::fprintf(stderr, "Error: connectivity %d needs a 2-D image; '%s' is a volume\n", requested, path);
    return 0;
}
