/*
 * Collects a stream of unknown length in one growing block, which the caller then owns and frees
 * with ReleaseStreamBytes.
 */
#include "io/stream_bytes.h"

#include <cstdlib>
#include <cstring>

#include "common/alloc.h"
#include "common/report.h"

bool ReadStreamBytes(FILE* stream, const char* name, StreamBytes* bytes)
{
    *bytes = StreamBytes{};
    size_t capacity = 0;
    for (;;) {
        if (bytes->size == capacity) {
            // A full block at the limit may be the whole input, so one more byte is tried: end of
            // file accepts it, a byte refuses it.
            if (capacity >= kMaxStreamBytes) {
                if (std::getc(stream) == EOF) break;
                ReleaseStreamBytes(bytes);
                return Fail(Voice::kFormat, "Error: '%s' holds more than %zu bytes, more than any image it may hold",
                            name, kMaxStreamBytes);
            }
            // Capacity runs 64 KiB, 128 KiB, 256 KiB and so on, with the last step cut to the
            // limit.
            size_t grown = capacity == 0 ? size_t{1} << 16 : capacity * 2;
            if (grown > kMaxStreamBytes) grown = kMaxStreamBytes;
            uint8_t* data = static_cast<uint8_t*>(xmalloc(grown));
            if (data == nullptr) {
                ReleaseStreamBytes(bytes);
                return Fail(Voice::kFormat, "Error: Out of memory reading '%s'", name);
            }
            if (bytes->size > 0) std::memcpy(data, bytes->data, bytes->size);
            std::free(bytes->data);
            bytes->data = data;
            capacity = grown;
        }
        const size_t got = std::fread(bytes->data + bytes->size, 1, capacity - bytes->size, stream);
        bytes->size += got;
        // Zero bytes means the end or a read error, which ferror tells apart below.
        if (got == 0) break;
    }
    if (std::ferror(stream)) {
        ReleaseStreamBytes(bytes);
        return Fail(Voice::kFormat, "Error: Can't read '%s'", name);
    }
    return true;
}

void ReleaseStreamBytes(StreamBytes* bytes)
{
    std::free(bytes->data);
    *bytes = StreamBytes{};
}
