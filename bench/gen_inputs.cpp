// Writes the benchmark inputs into a directory, skipping files that already
// exist with the expected size:
//   structured_4096.pgm    4096 x 4096 smooth structure, blobs, fine noise
//   noise_4096.pgm         4096 x 4096 uniform random bytes
//   vol256.fld             256^3 bytes of the structured kind
//   structured16_4096.pgm  the structured image at 16-bit depth (maxval 65535)
//   noise16_4096.pgm       4096 x 4096 uniform 16-bit values (maxval 65535)
//   vol256_16.fld          the 256^3 volume at 16-bit depth, AVS shorts: the
//                          16-bit value less 32768, so that the signed order
//                          of --full-range is the order of the values
//   structured_f32_4096.tif  the structured image in float32: its 8-bit level
//                          plus uniform fine noise in [0, 1), nearly every
//                          pixel a value of its own (uncompressed TIFF)
//   noise_f32_4096.tif     4096 x 4096 uniform float32 values in [0, 1)
//   vol256_f32.fld         the 256^3 volume in float32, AVS floats
//   vol512.fld             512^3 bytes of the structured kind (with --big)
//
//   gen_inputs <dir> [--big]
//
// With --volume N D it writes only volN_D.fld: N x N x D bytes of the
// structured kind (the scaling runs of mpi_bench.sh), and with --volume16
// N D volN_D_16.fld, the same at 16-bit depth as AVS shorts. --volume N D
// P writes volN_D_P.fld, the first P planes of the N x N x D volume, so
// that volumes of several depths have the structure of one.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "synth.h"

namespace {

std::string PgmHeader(uint64_t w, uint64_t rows, int maxval)
{
    return "P5\n" + std::to_string(w) + " " + std::to_string(rows) + "\n" + std::to_string(maxval) + "\n";
}

std::string AvsHeader(uint64_t n, uint64_t depth, const char* type)
{
    const std::string d = std::to_string(n);
    return "# AVS field file\nndim=3\ndim1=" + d + "\ndim2=" + d + "\ndim3=" + std::to_string(depth) +
           "\nnspace=3\nveclen=1\ndata=" + type + "\nfield=uniform\n\f\f";
}

bool Exists(const std::string& path, uint64_t bytes)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == bytes;
}

// The 16-bit samples of a PGM raster: most significant byte first.
std::vector<uint8_t> BigEndian(const std::vector<uint16_t>& v)
{
    std::vector<uint8_t> bytes(2 * v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(v[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(v[i]);
    }
    return bytes;
}

// AVS shorts in the host's byte order: the value less 32768 as a signed
// 16-bit integer, whose bits are the value's with the top bit flipped.
std::vector<uint8_t> SignedShorts(const std::vector<uint16_t>& v)
{
    std::vector<uint8_t> bytes(2 * v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        const uint16_t s = static_cast<uint16_t>(v[i] ^ 0x8000u);
        std::memcpy(&bytes[2 * i], &s, 2);
    }
    return bytes;
}

bool Write(const std::string& path, const std::string& header, const std::vector<uint8_t>& px)
{
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) {
        std::perror(tmp.c_str());
        return false;
    }
    bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
              std::fwrite(px.data(), 1, px.size(), f) == px.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::perror(path.c_str());
        return false;
    }
    std::printf("generated %s\n", path.c_str());
    return true;
}

bool MakeImage(const std::string& path, uint64_t w, uint64_t rows, bool noise, uint64_t seed)
{
    const std::string header = PgmHeader(w, rows, 255);
    if (Exists(path, header.size() + w * rows)) return true;
    std::vector<uint8_t> px(w * rows);
    if (noise)
        SynthNoise(px.size(), seed, px.data());
    else
        SynthStructured(w, 1, rows, seed, px.data());
    return Write(path, header, px);
}

bool MakeImage16(const std::string& path, uint64_t w, uint64_t rows, bool noise, uint64_t seed)
{
    const std::string header = PgmHeader(w, rows, 65535);
    if (Exists(path, header.size() + 2 * w * rows)) return true;
    std::vector<uint16_t> px(w * rows);
    if (noise)
        SynthNoise16(px.size(), seed, px.data());
    else
        SynthStructured16(w, 1, rows, seed, px.data());
    return Write(path, header, BigEndian(px));
}

bool MakeVolume(const std::string& path, uint64_t n, uint64_t seed, uint64_t depth = 0, uint64_t planes = 0)
{
    if (depth == 0) depth = n;
    if (planes == 0 || planes > depth) planes = depth;
    const std::string header = AvsHeader(n, planes, "byte");
    if (Exists(path, header.size() + n * n * planes)) return true;
    std::vector<uint8_t> px(n * n * depth);
    SynthStructured(n, n, depth, seed, px.data());
    px.resize(n * n * planes);
    return Write(path, header, px);
}

bool MakeVolume16(const std::string& path, uint64_t n, uint64_t seed, uint64_t depth = 0)
{
    if (depth == 0) depth = n;
    const std::string header = AvsHeader(n, depth, "short");
    if (Exists(path, header.size() + 2 * n * n * depth)) return true;
    std::vector<uint16_t> px(n * n * depth);
    SynthStructured16(n, n, depth, seed, px.data());
    return Write(path, header, SignedShorts(px));
}

// An uncompressed little-endian TIFF of one page of float32 samples, one
// strip: the header, the samples, then the directory.
std::string FloatTiffHeader() { return std::string("II*\0", 4) + std::string(4, '\0'); }

std::vector<uint8_t> FloatTiffTail(uint64_t w, uint64_t rows)
{
    const uint32_t data_bytes = static_cast<uint32_t>(w * rows * 4);
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const Entry entries[] = {
        {256, 4, 1, static_cast<uint32_t>(w)},    // ImageWidth
        {257, 4, 1, static_cast<uint32_t>(rows)}, // ImageLength
        {258, 3, 1, 32},                          // BitsPerSample
        {259, 3, 1, 1},                           // Compression: none
        {262, 3, 1, 1},                           // Photometric: min-is-black
        {273, 4, 1, 8},                           // StripOffsets
        {277, 3, 1, 1},                           // SamplesPerPixel
        {278, 4, 1, static_cast<uint32_t>(rows)}, // RowsPerStrip
        {279, 4, 1, data_bytes},                  // StripByteCounts
        {339, 3, 1, 3},                           // SampleFormat: IEEE floating point
    };
    std::vector<uint8_t> tail;
    const auto put = [&tail](const void* p, size_t n) {
        tail.insert(tail.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    const uint16_t n = sizeof entries / sizeof entries[0];
    put(&n, 2);
    for (const Entry& e : entries) put(&e, sizeof e);
    const uint32_t next = 0;
    put(&next, 4);
    return tail;
}

bool MakeImageF32(const std::string& path, uint64_t w, uint64_t rows, bool noise, uint64_t seed)
{
    const std::string header = FloatTiffHeader();
    const std::vector<uint8_t> tail = FloatTiffTail(w, rows);
    if (Exists(path, header.size() + 4 * w * rows + tail.size())) return true;
    std::vector<float> px(w * rows);
    if (noise)
        SynthNoiseF32(px.size(), seed, px.data());
    else
        SynthStructuredF32(w, 1, rows, seed, px.data());
    std::vector<uint8_t> bytes(4 * px.size());
    std::memcpy(bytes.data(), px.data(), bytes.size());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    std::string head = header;
    // The directory follows the samples.
    const uint32_t ifd = static_cast<uint32_t>(header.size() + 4 * px.size());
    std::memcpy(&head[4], &ifd, 4);
    return Write(path, head, bytes);
}

bool MakeVolumeF32(const std::string& path, uint64_t n, uint64_t seed)
{
    const std::string header = AvsHeader(n, n, "float");
    if (Exists(path, header.size() + 4 * n * n * n)) return true;
    std::vector<float> px(n * n * n);
    SynthStructuredF32(n, n, n, seed, px.data());
    std::vector<uint8_t> bytes(4 * px.size());
    std::memcpy(bytes.data(), px.data(), bytes.size());
    return Write(path, header, bytes);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <dir> [--big]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    if ((argc == 5 || argc == 6) &&
        (std::strcmp(argv[2], "--volume") == 0 || std::strcmp(argv[2], "--volume16") == 0)) {
        const uint64_t n = std::strtoull(argv[3], nullptr, 10), d = std::strtoull(argv[4], nullptr, 10);
        const uint64_t planes = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0;
        if (n == 0 || d == 0 || (argc == 6 && (planes == 0 || planes > d))) return 2;
        std::string name = dir + "/vol" + argv[3] + "_" + argv[4];
        if (argc == 6) name += std::string("_") + argv[5];
        const bool wide = std::strcmp(argv[2], "--volume16") == 0;
        if (wide && argc == 6) return 2;
        const bool ok = wide ? MakeVolume16(name + "_16.fld", n, 5, d) : MakeVolume(name + ".fld", n, 5, d, planes);
        return ok ? 0 : 1;
    }
    const bool big = argc > 2 && std::strcmp(argv[2], "--big") == 0;
    bool ok = MakeImage(dir + "/structured_4096.pgm", 4096, 4096, false, 1);
    ok = ok && MakeImage(dir + "/noise_4096.pgm", 4096, 4096, true, 2);
    ok = ok && MakeVolume(dir + "/vol256.fld", 256, 3);
    // The seeds of the 8-bit counterparts: the same background and blobs.
    ok = ok && MakeImage16(dir + "/structured16_4096.pgm", 4096, 4096, false, 1);
    ok = ok && MakeImage16(dir + "/noise16_4096.pgm", 4096, 4096, true, 2);
    ok = ok && MakeVolume16(dir + "/vol256_16.fld", 256, 3);
    ok = ok && MakeImageF32(dir + "/structured_f32_4096.tif", 4096, 4096, false, 1);
    ok = ok && MakeImageF32(dir + "/noise_f32_4096.tif", 4096, 4096, true, 2);
    ok = ok && MakeVolumeF32(dir + "/vol256_f32.fld", 256, 3);
    if (big) ok = ok && MakeVolume(dir + "/vol512.fld", 512, 4);
    return ok ? 0 : 1;
}
