// A whole input stream in memory, for inputs that cannot be reopened or
// seeked: standard input and pipes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct StreamBytes {
    uint8_t* data = nullptr;  // from xmalloc; release with ReleaseStreamBytes
    size_t size = 0;
};

// The most a stream may hold: the largest image of two-byte samples with
// room for its headers.
constexpr size_t kMaxStreamBytes = (size_t{1} << 33) + (size_t{1} << 20);

// Reads stream to its end into bytes. True on success; false after a
// message in the format voice (common/report.h) naming name (a read error,
// no memory, or more than kMaxStreamBytes bytes), with nothing left
// allocated.
bool ReadStreamBytes(FILE* stream, const char* name, StreamBytes* bytes);

void ReleaseStreamBytes(StreamBytes* bytes);
