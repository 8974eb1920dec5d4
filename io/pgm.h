// 8-bit PGM images: "P2" and "P5" in, "P5" out, maxval 255.
#pragma once

// Every function returns true on success, or false after a message in the
// image voice (common/report.h: standard error, no line feed).

// Read an image into gval, width, height (1), depth (rows) and size; gval is
// then the caller's (ReleaseImageArrays frees it). On failure gval stays null.
bool ImagePGMRead(const char* path);
bool ImagePGMAsciiRead(const char* path);
bool ImagePGMBinRead(const char* path);

// Writes out as a "P5" image of width x depth; true when written completely.
bool ImagePGMBinWrite(const char* path);
