/*
 * Packs and unpacks gzip data held wholly in memory by driving zlib's inflate and deflate in
 * loops. Each pass hands zlib the next window of input and output, then works out from the counts
 * zlib leaves how far each side has moved. The windows are capped because zlib counts available
 * bytes in a uInt while sizes here are size_t. Once a z_stream is initialised, each way out of the
 * function ends it.
 */
#include "io/gzip_bytes.h"

#include <zlib.h>

#include <climits>
#include <new>

bool IsGzip(const uint8_t* data, size_t count) { return count >= 2 && data[0] == 0x1f && data[1] == 0x8b; }

bool GunzipBytes(const uint8_t* data, size_t count, size_t limit, std::string* out, const char** reason)
{
    out->clear();
    z_stream z{};
    // 16 + MAX_WBITS: a gzip header and trailer around the deflate stream.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        *reason = "no memory to decompress it";
        return false;
    }
    size_t in_at = 0;
    int ret = Z_OK;
    try {
        for (;;) {
            if (out->size() == limit) {
                inflateEnd(&z);
                *reason = "it decompresses to more than the largest image";
                return false;
            }
            // The output doubles, by at least 64 KiB a step, but stops at limit: with limit 100000
            // the buffer grows to 65536 and then to 100000, not 131072.
            const size_t room = out->size() < 65536 ? 65536 : out->size();
            const size_t grow = room < limit - out->size() ? room : limit - out->size();
            const size_t at = out->size();
            out->resize(at + grow);
            z.next_out = reinterpret_cast<Bytef*>(&(*out)[at]);
            z.avail_out = static_cast<uInt>(grow < UINT_MAX ? grow : UINT_MAX);
            const size_t before_out = z.avail_out;
            const size_t in_left = count - in_at;
            z.next_in = const_cast<Bytef*>(data + in_at);
            z.avail_in = static_cast<uInt>(in_left < UINT_MAX ? in_left : UINT_MAX);
            const size_t before_in = z.avail_in;
            ret = inflate(&z, Z_NO_FLUSH);
            in_at += before_in - z.avail_in;
            // Drops the tail that inflate did not fill, so that size() again counts real bytes
            // when the loop tests it against limit.
            out->resize(at + (before_out - z.avail_out));
            if (ret == Z_STREAM_END) {
                // Another member may follow.
                if (in_at < count && IsGzip(data + in_at, count - in_at)) {
                    // The reset keeps the gzip setting, and the next member's bytes are appended
                    // to those already in *out.
                    inflateReset(&z);
                    continue;
                }
                break;
            }
            if (ret != Z_OK && ret != Z_BUF_ERROR) break;
            // Z_BUF_ERROR only says that this pass made no progress; with no input left, it means
            // that the stream ended early. An empty input stops here too.
            if (ret == Z_BUF_ERROR && in_at >= count) break;
        }
    } catch (const std::bad_alloc&) {
        inflateEnd(&z);
        out->clear();
        *reason = "no memory to decompress it";
        return false;
    }
    inflateEnd(&z);
    if (ret != Z_STREAM_END) {
        *reason = ret == Z_BUF_ERROR || ret == Z_OK ? "a gzip stream cut short" : "a corrupt gzip stream";
        return false;
    }
    return true;
}

bool GzipBytes(const uint8_t* data, size_t count, std::string* out)
{
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    try {
        out->assign(deflateBound(&z, count) + 64, '\0');
    } catch (const std::bad_alloc&) {
        deflateEnd(&z);
        return false;
    }
    size_t in_at = 0, out_at = 0;
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
        const size_t in_left = count - in_at;
        z.next_in = const_cast<Bytef*>(data + in_at);
        z.avail_in = static_cast<uInt>(in_left < UINT_MAX ? in_left : UINT_MAX);
        const size_t out_left = out->size() - out_at;
        z.next_out = reinterpret_cast<Bytef*>(&(*out)[out_at]);
        z.avail_out = static_cast<uInt>(out_left < UINT_MAX ? out_left : UINT_MAX);
        const size_t before_in = z.avail_in, before_out = z.avail_out;
        // Z_FINISH closes the stream, so it is passed only when this window reaches the end of the
        // data.
        ret = deflate(&z, in_at + before_in == count ? Z_FINISH : Z_NO_FLUSH);
        in_at += before_in - z.avail_in;
        out_at += before_out - z.avail_out;
        if (ret != Z_OK && ret != Z_STREAM_END) {
            deflateEnd(&z);
            return false;
        }
    }
    deflateEnd(&z);
    out->resize(out_at);
    return true;
}
