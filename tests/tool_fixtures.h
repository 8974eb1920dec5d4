// Fixtures made by tools of other projects (netpbm, ImageMagick, libtiff's
// tools), run as shell commands, and the netpbm grey files that carry pixel
// values to them and back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Whether a program of that name is on the PATH.
bool HaveTool(const std::string& name);

// Runs command with /bin/sh; its standard output goes to *out when out is
// given. Returns the exit status (-1 when it did not exit normally).
int RunShell(const std::string& command, std::string* out = nullptr);

// Single-quotes text for the shell.
std::string ShellQuote(const std::string& text);

// A grey netpbm image: w x h samples, row by row.
struct GreyImage {
    uint32_t w = 0, h = 0;
    uint32_t maxval = 255;
    std::vector<uint16_t> px;
};

// Samples in [0, maxval], reproducible from seed, with runs of equal values
// so that compressors have work to do.
GreyImage RandomGrey(uint32_t w, uint32_t h, uint32_t maxval, uint32_t seed);

// The image as a raw "P5" file (two bytes a sample, most significant
// first, when maxval is above 255).
std::string P5Bytes(const GreyImage& img);

// Parses the raw "P5" images in bytes, one after another (as ImageMagick
// writes the pages of a stack). False when bytes are not such images.
bool ParseP5(const std::string& bytes, std::vector<GreyImage>* images);
