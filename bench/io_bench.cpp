// Reading and writing times of the tool's image files, apart from the
// filter: the tool's own read and write steps (ReadImageFile and
// WriteImageFile; readAVS and writeAVS for a field), timed in-process.
//
//   io_bench <dir> <runs> <image.pgm>... [-- <field.fld>...]
//
// Each PGM image (8 or 16 bits) is first converted, by the tool's writers,
// into <dir>: as P5, as uncompressed, LZW and Deflate TIFF (the last two
// with horizontal differencing) and as PNG, all at the image's bit depth.
// Then every file (and every AVS field named after "--") is read and
// written <runs> times, and the medians are printed, one line a file:
//
//   read     the read step, from the page cache (the file was just written
//            or read), so the disk is not in it
//   write    the write step as the tool makes it: a temporary file in the
//            output's folder, flushed, fsync'ed, renamed over the output
//   nosync   the same without the fsync (temporary file and rename kept)
//   direct   the same writer on the output file itself: no temporary file,
//            no fsync, no rename (the writer's own cost into the page cache)
//
// The program is linked with fsync and mkstemp wrapped (see CMakeLists.txt):
// "nosync" turns the fsync into a no-op, "direct" makes mkstemp fail with
// EACCES, which makes OpenOutput write the existing output in place, as it
// does in a folder where no temporary file can be made. Before each timed
// write, sync() is called (untimed) so that no earlier write is still being
// flushed. Outputs go to <dir>/out.* and are removed at the end.
//
//   io_bench --levels <dir> <runs> <image.pgm>...
//
// The writers' settings instead: each image is written as PNG at zlib
// levels 1, 3, 6 and 9 and libspng's default (-1), each with every filter
// tried on each row (libspng's default), no filter and the Up filter, and
// as Deflate TIFF at the same levels, with and without horizontal
// differencing. Every setting is written once a round, after an untimed
// P5 write, the rounds <runs> times, so that the settings are interleaved;
// the writes are direct (as above). One line a setting: its file's size
// and the median write time.

#include <sys/stat.h>
#include <spng.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/monotonic_clock.h"
#include "common/alloc.h"
#include "driver/image_files.h"
#include "io/avs_io.h"

namespace {

enum class WriteMode { kAtomic, kNoSync, kDirect };
WriteMode write_mode = WriteMode::kAtomic;

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_mkstemp(char* name);

int __wrap_fsync(int fd) { return write_mode == WriteMode::kAtomic ? __real_fsync(fd) : 0; }

int __wrap_mkstemp(char* name)
{
    if (write_mode != WriteMode::kDirect) return __real_mkstemp(name);
    errno = EACCES;
    return -1;
}
}

namespace {

struct Times {
    std::vector<double> read, write, nosync, direct;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
}

std::string Extension(const std::string& path)
{
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? "" : path.substr(dot);
}

// *output as a copy of the image read, as if filtered at lambda 0.
bool CopyInputToOutput(const Image& input, Image* output)
{
    *output = input;
    output->samples = nullptr;
    output->samples16 = nullptr;
    const uint64_t size = ImageSize(input);
    if (input.samples16 != nullptr) {
        output->samples16 = static_cast<uint16_t*>(xmalloc(size * sizeof(uint16_t)));
        if (output->samples16 == nullptr) return false;
        std::memcpy(output->samples16, input.samples16, size * sizeof(uint16_t));
    } else {
        output->samples = static_cast<uint8_t*>(xmalloc(size));
        if (output->samples == nullptr) return false;
        std::memcpy(output->samples, input.samples, size);
    }
    return true;
}

// One timed call of write(path), in the given mode, after an untimed sync.
template <typename Write>
bool TimeWrite(WriteMode mode, const std::string& path, Write write, std::vector<double>* into)
{
    sync();
    write_mode = mode;
    const double t0 = MonotonicSeconds();
    const bool ok = write(path.c_str());
    into->push_back(MonotonicSeconds() - t0);
    write_mode = WriteMode::kAtomic;
    return ok;
}

template <typename Write>
bool TimeWrites(const std::string& path, Write write, Times* times)
{
    return TimeWrite(WriteMode::kAtomic, path, write, &times->write) &&
           TimeWrite(WriteMode::kNoSync, path, write, &times->nosync) &&
           TimeWrite(WriteMode::kDirect, path, write, &times->direct);
}

bool BenchImage(const std::string& path, const std::string& dir, int runs, Times* times, uint64_t* sample_bytes)
{
    const std::string output = dir + "/out" + Extension(path);
    for (int r = 0; r < runs; ++r) {
        ImageFile file;
        Image input, filtered;
        const double t0 = MonotonicSeconds();
        if (!ReadImageFile(path.c_str(), &file, &input)) return false;
        times->read.push_back(MonotonicSeconds() - t0);
        *sample_bytes = ImageSize(input) * (input.samples16 != nullptr ? 2 : 1);
        bool ok = CopyInputToOutput(input, &filtered);
        ok = ok && TimeWrites(output, [&](const char* p) { return WriteImageFile(p, file, filtered); }, times);
        ReleaseImage(&input);
        ReleaseImage(&filtered);
        if (!ok) return false;
    }
    std::remove(output.c_str());
    return true;
}

bool BenchField(const std::string& path, const std::string& dir, int runs, Times* times, uint64_t* sample_bytes)
{
    const std::string output = dir + "/out.fld";
    for (int r = 0; r < runs; ++r) {
        AvsHeader header = {};
        Volume volume = {};
        const double t0 = MonotonicSeconds();
        if (!readAVS(path.c_str(), &header, &volume)) return false;
        times->read.push_back(MonotonicSeconds() - t0);
        *sample_bytes = static_cast<uint64_t>(volume.nvoxels) * SampleBytes(volume.datatype);
        const bool ok =
            TimeWrites(output, [&](const char* p) { return writeAVS(p, &header, &volume); }, times);
        DestroyVolume(&volume);
        if (!ok) return false;
    }
    std::remove(output.c_str());
    return true;
}

// Writes the image at source into dir in every format; appends the paths.
bool Convert(const std::string& source, const std::string& dir, std::vector<std::string>* paths)
{
    ImageFile file;
    Image input, output;
    const bool copied = ReadImageFile(source.c_str(), &file, &input) && CopyInputToOutput(input, &output);
    ReleaseImage(&input);
    if (!copied) {
        ReleaseImage(&output);
        return false;
    }
    const bool wide = output.samples16 != nullptr;
    const std::string bits = wide ? "16" : "8";
    struct Target {
        std::string name;
        ImageFormat type;
        uint16_t compression;
    };
    const Target targets[] = {
        {"p5_" + bits + ".pgm", ImageFormat::kPgm, 0},
        {"tiff" + bits + "_none.tif", ImageFormat::kTiff, COMPRESSION_NONE},
        {"tiff" + bits + "_lzw.tif", ImageFormat::kTiff, COMPRESSION_LZW},
        {"tiff" + bits + "_deflate.tif", ImageFormat::kTiff, COMPRESSION_ADOBE_DEFLATE},
        {"png" + bits + ".png", ImageFormat::kPng, 0},
    };
    for (const Target& target : targets) {
        ImageFile as = file;
        as.type = target.type;
        as.tiff = TiffInfo{};
        as.tiff.bits = wide ? 16 : 8;
        as.tiff.compression = target.compression;
        as.tiff.predictor = target.compression == COMPRESSION_NONE ? PREDICTOR_NONE : PREDICTOR_HORIZONTAL;
        as.png = PngInfo{};
        as.png.bit_depth = wide ? 16 : 8;
        const std::string path = dir + "/" + target.name;
        if (!WriteImageFile(path.c_str(), as, output)) {
            ReleaseImage(&output);
            return false;
        }
        paths->push_back(path);
    }
    ReleaseImage(&output);
    return true;
}

unsigned long long FileBytes(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A writer setting of io_bench --levels.
struct Setting {
    ImageFormat type;
    int level;      // zlib level, -1: the library's default
    int filters;    // PNG: SPNG_FILTER_CHOICE flags, -1: the default; TIFF: the predictor
    const char* filter_name;
};

int BenchLevels(const std::string& dir, int runs, const std::vector<std::string>& sources)
{
    std::vector<Setting> settings;
    for (const int level : {1, 3, 6, 9, -1}) {
        settings.push_back({ImageFormat::kPng, level, -1, "all"});
        settings.push_back({ImageFormat::kPng, level, SPNG_FILTER_CHOICE_NONE, "none"});
        settings.push_back({ImageFormat::kPng, level, SPNG_FILTER_CHOICE_UP, "up"});
        settings.push_back({ImageFormat::kTiff, level, PREDICTOR_NONE, "none"});
        settings.push_back({ImageFormat::kTiff, level, PREDICTOR_HORIZONTAL, "horizontal"});
    }
    std::printf("# writer=png|tiff bits=B level=L filters=F file_bytes=B write=S (direct writes, medians of %d)\n",
                runs);
    for (const std::string& source : sources) {
        ImageFile file;
        Image input, output;
        const bool copied = ReadImageFile(source.c_str(), &file, &input) && CopyInputToOutput(input, &output);
        ReleaseImage(&input);
        if (!copied) {
            ReleaseImage(&output);
            return 1;
        }
        const bool wide = output.samples16 != nullptr;
        std::vector<std::vector<double>> times(settings.size());
        std::vector<unsigned long long> sizes(settings.size());
        for (int r = 0; r < runs; ++r) {
            // The first write of a round takes longer whatever its setting:
            // an untimed one comes first.
            ImageFile warm = file;
            warm.type = ImageFormat::kPgm;
            if (!WriteImageFile((dir + "/level.pgm").c_str(), warm, output)) {
                ReleaseImage(&output);
                return 1;
            }
            for (size_t k = 0; k < settings.size(); ++k) {
                const Setting& setting = settings[k];
                ImageFile as = file;
                as.type = setting.type;
                as.png = PngInfo{};
                as.png.bit_depth = wide ? 16 : 8;
                as.png.compression_level = static_cast<int8_t>(setting.level);
                as.png.filter_choice = static_cast<int16_t>(setting.type == ImageFormat::kPng ? setting.filters : -1);
                as.tiff = TiffInfo{};
                as.tiff.bits = wide ? 16 : 8;
                as.tiff.compression = COMPRESSION_ADOBE_DEFLATE;
                as.tiff.predictor = static_cast<uint16_t>(setting.type == ImageFormat::kTiff ? setting.filters : 1);
                as.tiff.compression_level = static_cast<int8_t>(setting.level);
                const std::string path = dir + (setting.type == ImageFormat::kPng ? "/level.png" : "/level.tif");
                // A direct write writes an existing file in place: the first
                // round makes it, untimed.
                if (r == 0 && !WriteImageFile(path.c_str(), as, output)) {
                    ReleaseImage(&output);
                    return 1;
                }
                if (!TimeWrite(WriteMode::kDirect, path, [&](const char* p) { return WriteImageFile(p, as, output); },
                               &times[k])) {
                    ReleaseImage(&output);
                    return 1;
                }
                sizes[k] = FileBytes(path);
            }
        }
        for (size_t k = 0; k < settings.size(); ++k)
            std::printf("writer=%s bits=%d level=%d filters=%s file_bytes=%llu write=%.6f\n",
                        settings[k].type == ImageFormat::kPng ? "png" : "tiff", wide ? 16 : 8, settings[k].level,
                        settings[k].filter_name, sizes[k], Median(times[k]));
        std::fflush(stdout);
        ReleaseImage(&output);
    }
    std::remove((dir + "/level.pgm").c_str());
    std::remove((dir + "/level.png").c_str());
    std::remove((dir + "/level.tif").c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::strcmp(argv[1], "--levels") == 0)
        return BenchLevels(argv[2], std::max(1, std::atoi(argv[3])), std::vector<std::string>(argv + 4, argv + argc));
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <dir> <runs> <image.pgm>... [-- <field.fld>...]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int runs = std::max(1, std::atoi(argv[2]));
    std::vector<std::string> images, fields;
    bool after_dash = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            after_dash = true;
            continue;
        }
        if (after_dash) {
            fields.push_back(argv[i]);
        } else if (!Convert(argv[i], dir, &images)) {
            std::fprintf(stderr, "\ncannot convert %s\n", argv[i]);
            return 1;
        }
    }
    std::printf("# file=name sample_bytes=B file_bytes=B read=S write=S nosync=S direct=S (medians of %d)\n", runs);
    bool ok = true;
    // One row a file: the image files through their readers and writers,
    // then the fields through the AVS steps.
    const auto bench = [&](const std::string& path, bool field) {
        Times times;
        uint64_t bytes = 0;
        ok = (field ? BenchField(path, dir, runs, &times, &bytes) : BenchImage(path, dir, runs, &times, &bytes)) && ok;
        std::printf("file=%s sample_bytes=%llu file_bytes=%llu read=%.6f write=%.6f nosync=%.6f direct=%.6f\n",
                    BaseName(path).c_str(), static_cast<unsigned long long>(bytes),
                    FileBytes(path), Median(times.read),
                    Median(times.write), Median(times.nosync), Median(times.direct));
        std::fflush(stdout);
    };
    for (const std::string& path : images) bench(path, false);
    for (const std::string& path : fields) bench(path, true);
    return ok ? 0 : 1;
}
