// Writes the benchmark inputs into a directory, skipping files that already
// exist with the expected size:
//   structured_4096.pgm  4096 x 4096 smooth structure, blobs, fine noise
//   noise_4096.pgm       4096 x 4096 uniform random bytes
//   vol256.fld           256^3 bytes of the structured kind
//   vol512.fld           512^3 bytes of the structured kind (with --big)
//
//   gen_inputs <dir> [--big]

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "synth.h"

namespace {

std::string PgmHeader(uint64_t w, uint64_t rows)
{
    return "P5\n" + std::to_string(w) + " " + std::to_string(rows) + "\n255\n";
}

std::string AvsHeader(uint64_t n)
{
    const std::string d = std::to_string(n);
    return "# AVS field file\nndim=3\ndim1=" + d + "\ndim2=" + d + "\ndim3=" + d +
           "\nnspace=3\nveclen=1\ndata=byte\nfield=uniform\n\f\f";
}

bool Exists(const std::string& path, uint64_t bytes)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == bytes;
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
    const std::string header = PgmHeader(w, rows);
    if (Exists(path, header.size() + w * rows)) return true;
    std::vector<uint8_t> px(w * rows);
    if (noise)
        SynthNoise(px.size(), seed, px.data());
    else
        SynthStructured(w, 1, rows, seed, px.data());
    return Write(path, header, px);
}

bool MakeVolume(const std::string& path, uint64_t n, uint64_t seed)
{
    const std::string header = AvsHeader(n);
    if (Exists(path, header.size() + n * n * n)) return true;
    std::vector<uint8_t> px(n * n * n);
    SynthStructured(n, n, n, seed, px.data());
    return Write(path, header, px);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <dir> [--big]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const bool big = argc > 2 && std::strcmp(argv[2], "--big") == 0;
    bool ok = MakeImage(dir + "/structured_4096.pgm", 4096, 4096, false, 1);
    ok = ok && MakeImage(dir + "/noise_4096.pgm", 4096, 4096, true, 2);
    ok = ok && MakeVolume(dir + "/vol256.fld", 256, 3);
    if (big) ok = ok && MakeVolume(dir + "/vol512.fld", 512, 4);
    return ok ? 0 : 1;
}
