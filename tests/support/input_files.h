// Contents of input files for the tests: PGM images and AVS field files.
#pragma once

#include <string>
#include <vector>

#include "io/avs_io.h"
#include "tests/harness.h"

// A "P5" or a "P2" file of the image (h must be 1: rows are planes).
std::string PgmBytes(const TestImage& img);
std::string P2Bytes(const TestImage& img);

// An AVS field file: the first line, the given header lines, the two form
// feeds and then the samples.
std::string AvsFile(const std::vector<std::string>& lines, const std::string& samples);

// The standard header lines of a field of the given dimensions and type name.
std::vector<std::string> AvsLines(int ndim, int d1, int d2, int d3, const std::string& type);

// lines with one more line at the end.
std::vector<std::string> With(std::vector<std::string> lines, const std::string& extra);

// What avs_write_header does with h: its result, its standard output and
// the bytes it writes.
struct AvsHeaderWrite {
    bool result = false;
    std::string out;
    std::string bytes;
};
AvsHeaderWrite WriteAvsHeader(const AvsHeader& h);
