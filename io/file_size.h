// How much of an input file is left to read.
#pragma once

#include <cstdint>
#include <cstdio>

// Bytes from the current position to the end of a regular file (0 when the
// position lies past the end), or -1 when the file is no regular file and
// its length is unknown. Lets a reader refuse a short file before it
// allocates the samples the header asks for.
int64_t BytesLeft(FILE* file);
