// 8-bit PGM images: "P2" and "P5" in, "P5" out, maxval 255.
#pragma once

// Read an image into gval, width, height (1), depth (rows) and size.
// 1 on success; 0 on failure after a message on standard error.
short ImagePGMRead(const char* path);
int ImagePGMAsciiRead(const char* path);
int ImagePGMBinRead(const char* path);

// Writes out as a "P5" image of width x depth. 0 when written completely;
// -1 on failure after a message on standard error.
int ImagePGMBinWrite(const char* path);
