// Ending the write of an output file.
#pragma once

#include <cstdio>

// Flushes and closes file. When ok is false or the flush or close fails, a
// partial regular file at path is removed, so that no truncated image is
// left behind; devices and other special files are left alone. Returns true
// when everything was written.
bool FinishOutput(FILE* file, const char* path, bool ok);
