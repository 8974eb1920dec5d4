// gzip streams in memory through zlib, for the formats whose files may be
// gzip-compressed (FITS, NIfTI).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// True when the bytes begin with gzip's magic number.
bool IsGzip(const uint8_t* data, size_t count);

// The decompressed bytes of the gzip stream (one member or several) at data
// into *out, at most limit of them. False, with the reason in *reason (a
// sentence fragment such as "a corrupt gzip stream"), when the stream is
// cut short or corrupt, would exceed limit, or memory runs out.
bool GunzipBytes(const uint8_t* data, size_t count, size_t limit, std::string* out, const char** reason);

// The gzip stream of count bytes at data into *out. False when memory runs
// out.
bool GzipBytes(const uint8_t* data, size_t count, std::string* out);
