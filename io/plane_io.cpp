#include "io/plane_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "io/closing_file.h"
#include "io/file_size.h"
#include "io/output_file.h"
#include "io/pgm.h"

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

constexpr uint64_t kMaxPlane = INT32_MAX;

// Samples moved through a buffer of this many when they are converted.
constexpr uint64_t kChunk = uint64_t{1} << 22;

// Moves count bytes at offset through step(p, ask, at) (pread or pwrite) in
// calls of at most 1 GiB, again where a call is interrupted.
template <typename Byte, typename Step>
bool transfer_all(Byte* p, uint64_t count, int64_t offset, Step step)
{
    while (count > 0) {
        const size_t ask = count < (uint64_t{1} << 30) ? static_cast<size_t>(count) : size_t{1} << 30;
        const ssize_t moved = step(p, ask, offset);
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return false;
        p += moved;
        count -= static_cast<uint64_t>(moved);
        offset += moved;
    }
    return true;
}

bool pread_all(int fd, void* data, uint64_t count, int64_t offset)
{
    return transfer_all(static_cast<unsigned char*>(data), count, offset,
                        [fd](unsigned char* p, size_t ask, int64_t at) { return pread(fd, p, ask, at); });
}

bool pwrite_all(int fd, const void* data, uint64_t count, int64_t offset)
{
    return transfer_all(static_cast<const unsigned char*>(data), count, offset,
                        [fd](const unsigned char* p, size_t ask, int64_t at) { return pwrite(fd, p, ask, at); });
}

void report_write_failure(const char* path, bool is_pgm)
{
    if (is_pgm)
        std::fprintf(stderr, "Error: Can't write the image: %s !", path);
    else
        std::printf("writeAVS: Cannot write the AVS field to %s\n", path);
}

// A new file beside path with the permissions that opening path for writing
// would give: an existing file's own, else 0666 less the umask.
int create_beside(const char* path, std::string* temp)
{
    *temp = std::string(path) + ".XXXXXX";
    const int fd = mkstemp(temp->data());
    if (fd < 0) return -1;
    struct stat st;
    mode_t mode;
    if (stat(path, &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd, mode) != 0) {
        close(fd);
        unlink(temp->c_str());
        return -1;
    }
    return fd;
}

// Sizes the file for its samples after the header; -1 (file removed) when
// that fails.
int size_for_samples(int fd, const std::string& temp, const RawLayout& layout)
{
    const uint64_t bytes = layout.width * layout.height * layout.depth * static_cast<uint64_t>(layout.sample_bytes);
    if (ftruncate(fd, layout.data_offset + static_cast<off_t>(bytes)) != 0) {
        close(fd);
        unlink(temp.c_str());
        return -1;
    }
    return fd;
}

uint16_t swap_bytes(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// Moves the 2-byte samples of the planes first_plane up to end_plane through
// a buffer of kChunk samples: step(buffer, done, n, offset) for the n samples
// from sample done on, at byte offset offset. False when the buffer cannot
// be had or a step fails.
template <typename Step>
bool by_chunks(const RawLayout& layout, uint64_t first_plane, uint64_t end_plane, Step step)
{
    const uint64_t plane = layout.width * layout.height;
    const uint64_t samples = (end_plane - first_plane) * plane;
    const int64_t at = layout.data_offset + static_cast<int64_t>(first_plane * plane) * 2;
    uint16_t* buffer = static_cast<uint16_t*>(std::malloc(kChunk * sizeof(uint16_t)));
    bool ok = buffer != nullptr;
    for (uint64_t done = 0; ok && done < samples; done += kChunk) {
        const uint64_t n = samples - done < kChunk ? samples - done : kChunk;
        ok = step(buffer, done, n, at + static_cast<int64_t>(done * 2));
    }
    std::free(buffer);
    return ok;
}

// The 2-byte samples of the planes first_plane up to end_plane, in the
// host's order, handed to store(index, sample) chunk by chunk.
template <typename Store>
bool read_samples(const char* path, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane, Store store)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    const bool ok = by_chunks(layout, first_plane, end_plane,
                              [&](uint16_t* buffer, uint64_t done, uint64_t n, int64_t offset) {
                                  if (!pread_all(fd, buffer, n * 2, offset)) return false;
                                  if (layout.big_endian)
                                      for (uint64_t i = 0; i < n; ++i) store(done + i, swap_bytes(buffer[i]));
                                  else
                                      for (uint64_t i = 0; i < n; ++i) store(done + i, buffer[i]);
                                  return true;
                              });
    close(fd);
    return ok;
}

// Writes the 2-byte samples sample(index) of the planes first_plane up to
// end_plane in the layout's byte order.
template <typename Sample>
bool write_samples(int fd, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane, Sample sample)
{
    return by_chunks(layout, first_plane, end_plane, [&](uint16_t* buffer, uint64_t done, uint64_t n, int64_t offset) {
        if (layout.big_endian)
            for (uint64_t i = 0; i < n; ++i) buffer[i] = swap_bytes(sample(done + i));
        else
            for (uint64_t i = 0; i < n; ++i) buffer[i] = sample(done + i);
        return pwrite_all(fd, buffer, n * 2, offset);
    });
}

}  // namespace

bool ProbeRawPgm(const char* path, RawLayout* layout)
{
    const ClosingFile in(std::fopen(path, "rb"));
    FILE* const file = in.file;
    if (file == nullptr) return false;
    char magic[3];
    if (std::fread(magic, 1, 3, file) != 3 || magic[0] != 'P' || magic[1] != '5' || !is_space(magic[2])) return false;
    PgmHeaderFields fields;
    if (ScanPgmHeader(file, &fields) != PgmHeaderFault::kNone) return false;
    const uint64_t w = fields.width, rows = fields.rows;
    const uint32_t maxval = fields.maxval;
    if (w < 1 || rows < 1 || w > kMaxPlane || rows >= kPgmHeaderNumberCap) return false;
    const int32_t bytes = maxval > 255 ? 2 : 1;
    const int64_t left = BytesLeft(file);
    if (left < 0 || static_cast<uint64_t>(left) / static_cast<uint64_t>(bytes) < w * rows) return false;
    *layout = RawLayout{w, 1, rows, fields.raster_offset, bytes, 1, maxval};
    return true;
}

int ProbeRawAvs(const char* path, AvsHeader* header, RawLayout* layout)
{
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return 0;
    if (avs_read_header(file, header) == 0) return -1;  // refused, and the file closed
    const ClosingFile in(file);
    if (header->ndim == 2) header->dim3 = 1;
    const int64_t plane = static_cast<int64_t>(header->dim1) * header->dim2;
    const int32_t code = header->datatype;
    if (header->dim1 < 1 || header->dim2 < 1 || header->dim3 < 1 || plane > static_cast<int64_t>(kMaxPlane) ||
        (code != 1 && code != 2 && code != 3))
        return 0;
    const int32_t bytes = code == 1 ? 1 : 2;
    const int64_t left = BytesLeft(file);
    if (left < 0 || left / bytes / plane < header->dim3) return 0;
    *layout = RawLayout{static_cast<uint64_t>(header->dim1), static_cast<uint64_t>(header->dim2),
                        static_cast<uint64_t>(header->dim3), static_cast<int64_t>(std::ftell(file)), bytes, 0, 0};
    Progress(code == 1 ? "read AVS: DataType: Bytes\n" : "read AVS: DataType: Shorts\n");
    return 1;
}

bool ReadPlanes(const char* path, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane, uint8_t* grey)
{
    if (layout.sample_bytes == 1) {
        const int fd = open(path, O_RDONLY);
        if (fd < 0) return false;
        const uint64_t plane = layout.width * layout.height;
        const bool ok = pread_all(fd, grey, (end_plane - first_plane) * plane,
                                  layout.data_offset + static_cast<int64_t>(first_plane * plane));
        close(fd);
        return ok;
    }
    return read_samples(path, layout, first_plane, end_plane, [grey](uint64_t i, uint16_t sample) {
        grey[i] = static_cast<uint8_t>(sample & 0xFFu);
    });
}

bool ReadPlanes16(const char* path, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                  uint16_t flip, uint16_t* levels)
{
    return read_samples(path, layout, first_plane, end_plane,
                        [levels, flip](uint64_t i, uint16_t sample) { levels[i] = sample ^ flip; });
}

bool WritePlanes(int fd, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane, const uint8_t* grey)
{
    const FileSizeSignalIgnored beyond_limit_fails;
    if (layout.sample_bytes == 1) {
        const uint64_t plane = layout.width * layout.height;
        return pwrite_all(fd, grey, (end_plane - first_plane) * plane,
                          layout.data_offset + static_cast<int64_t>(first_plane * plane));
    }
    return write_samples(fd, layout, first_plane, end_plane, [grey](uint64_t i) { return uint16_t{grey[i]}; });
}

bool WritePlanes16(int fd, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane, uint16_t flip,
                   const uint16_t* levels)
{
    const FileSizeSignalIgnored beyond_limit_fails;
    return write_samples(fd, layout, first_plane, end_plane,
                         [levels, flip](uint64_t i) { return static_cast<uint16_t>(levels[i] ^ flip); });
}

int CreatePgmPlanesOutput(const char* path, uint64_t width, uint64_t rows, uint32_t maxval, std::string* temp,
                          RawLayout* layout)
{
    const FileSizeSignalIgnored beyond_limit_fails;
    const int fd = create_beside(path, temp);
    char header[64];
    const int length = std::snprintf(header, sizeof header, "P5\n%ld %ld\n%u\n", static_cast<long>(width),
                                     static_cast<long>(rows), maxval);
    if (fd < 0 || !pwrite_all(fd, header, static_cast<uint64_t>(length), 0)) {
        if (fd >= 0) {
            close(fd);
            unlink(temp->c_str());
        }
        std::fprintf(stderr, "Error: Can't write the image: %s !", path);
        return -1;
    }
    *layout = RawLayout{width, 1, rows, length, maxval > 255 ? 2 : 1, 1, maxval};
    const int sized = size_for_samples(fd, *temp, *layout);
    if (sized < 0) std::fprintf(stderr, "Error: Can't write the image: %s !", path);
    return sized;
}

int CreateAvsPlanesOutput(const char* path, AvsHeader* header, std::string* temp, RawLayout* layout)
{
    const FileSizeSignalIgnored beyond_limit_fails;
    const int fd = create_beside(path, temp);
    if (fd < 0) {
        std::printf("Cannot open file: %s for writing the AVS field\n", path);
        return -1;
    }
    // 16-bit fields are written with the type code of "short", as writeAVS
    // writes them.
    if (header->datatype == 2) header->datatype = 3;
    const int copy = dup(fd);
    FILE* file = copy >= 0 ? fdopen(copy, "wb") : nullptr;
    bool ok = file != nullptr && avs_write_header(file, header) == 1 && std::fflush(file) == 0;
    const long length = file != nullptr ? std::ftell(file) : -1;
    if (file != nullptr)
        ok = std::fclose(file) == 0 && ok;
    else if (copy >= 0)
        close(copy);
    if (!ok || length <= 0) {
        close(fd);
        unlink(temp->c_str());
        std::printf("writeAVS: Cannot write the AVS field to %s\n", path);
        return -1;
    }
    *layout = RawLayout{static_cast<uint64_t>(header->dim1), static_cast<uint64_t>(header->dim2),
                        static_cast<uint64_t>(header->dim3), length, header->datatype == 1 ? 1 : 2, 0, 0};
    const int sized = size_for_samples(fd, *temp, *layout);
    if (sized < 0) std::printf("writeAVS: Cannot write the AVS field to %s\n", path);
    return sized;
}

bool FinishPlanesOutput(int fd, const std::string& temp, const char* path, bool is_pgm, bool ok)
{
    const FileSizeSignalIgnored beyond_limit_fails;
    if (!ok) {
        close(fd);
        unlink(temp.c_str());
        return false;
    }
    ok = fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(temp.c_str(), path) == 0;
    if (!ok) {
        unlink(temp.c_str());
        report_write_failure(path, is_pgm);
    }
    return ok;
}

bool PlanesOutputPossible(const char* path)
{
    if (std::strcmp(path, "-") == 0) return false;
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}
