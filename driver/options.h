// Options of a run: the arguments before the positional ones that begin
// with "--".
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/value_ranks.h"

struct CommandOptions {
    bool closing = false;        // area closing instead of opening
    bool full_range = false;     // 16-bit field samples at their full (signed) value
    bool help = false;           // print the usage with the option table
    bool version = false;        // print the version
    bool quiet = false;          // no progress lines on standard output
    bool slices = false;         // each plane of a volume as a 2-D image of its own
    bool progress = false;       // show the phases and their times on standard error
    int32_t connectivity = 0;    // 4, 8, 6, 18 or 26; 0 for the input's default
    int32_t compression_level = -1;  // zlib level of PNG and Deflate TIFF output, 0 to 9; -1 the writers' own
    // --nan: NaN samples of floating-point input ordered below (kLowest) or
    // above (kHighest) every other value; kRefuse without the option.
    NanOrder nan_order = NanOrder::kRefuse;
    int first_positional = 1;    // index in argv of the thread count
};

// Reads the options from argv[1] on: "--name value" and "--name=value" are
// both accepted, "--" alone ends them, and the first argument that does not
// begin with "--" is the first positional one. Returns true, or false after a
// one-line error and the usage line on standard error.
bool ParseOptions(int argc, char** argv, CommandOptions* options);

// The thread count as the command line gives it: a base-10 integer prefix
// (0 without one), saturated to the 32-bit range and capped at MAX_THREADS.
// A count of at least 1 with text after its number is used, with a note on
// standard error.
int32_t ParseThreadCount(const char* text);

// lambda as the command line gives it: a floating-point prefix, 0 without
// one. Text after the number, or no number at all, is noted on standard
// error.
double ParseLambda(const char* text);

// The usage line of the positional arguments, on the given stream.
void PrintUsageLine(const char* program, bool with_options, std::FILE* stream);

// The usage with the option table, on standard output.
void PrintHelp(const char* program);

// "<program> <version>" on standard output.
void PrintVersion(const char* program);

// The order of NaN among samples filtered in the reverse of their stored
// order (reversed: a FITS image of negative BSCALE, whose NaN order is that
// of its physical values): lowest and highest swapped; else order itself.
NanOrder StoredNanOrder(NanOrder order, bool reversed);

// The connectivity of a run on an image of the given depth: the option's
// value, or 4 for a 2-D image (one plane, or a PGM image) and 6 for a volume.
// Returns 0, after a message on standard error naming path, when the
// option's value does not fit the image.
int32_t ConnectivityForImage(int32_t requested, bool two_d, const char* path);
