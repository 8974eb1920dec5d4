/*
 * Moves chosen ranges of planes between memory and the uncompressed samples of PGM, AVS and TIFF
 * files, without holding a whole image. A probe checks that the samples can be reached by file
 * offset and fills a RawLayout; the plane reads take that layout and reopen the path on each call.
 * For output, a Create function makes a temporary file beside the target with its header or
 * directories in place, the plane writes fill it by offset in whatever order, and
 * FinishPlanesOutput renames it over the target or removes it. PGM and AVS samples form one block
 * at data_offset; a nonzero tiff_pages marks a TIFF layout, whose samples are found through byte
 * runs gathered from the directories.
 */
#include "io/plane_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/image.h"
#include "common/report.h"
#include "io/closing_file.h"
#include "io/file_size.h"
#include "io/output_file.h"
#include "io/pgm.h"
#include "io/tiff_adapter.h"
#include "io/tiff_stacks.h"
#include "io/tiff_tags.h"
#include "io/volume.h"

namespace {

// An explicit list, so the result does not change with the locale as that of std::isspace can.
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Bounds the width alone for PGM and TIFF files, and dim1 x dim2 for AVS fields.
constexpr uint64_t kMaxPlane = INT32_MAX;

// Samples moved through a buffer of this many when they are converted.
constexpr uint64_t kChunk = uint64_t{1} << 22;

// Moves count bytes at offset through step(p, ask, at) (pread or pwrite) in
// calls of at most 1 GiB, again where a call is interrupted.
template <typename Byte, typename Step>
bool transfer_all(Byte* p, uint64_t count, int64_t offset, Step step)
{
    // pread and pwrite may move less than asked, so pointer, count and offset advance by what was
    // really moved. A count of 0 succeeds without a call.
    while (count > 0) {
        // Linux moves a little under 2 GiB in one call at the most, and 1 GiB stays below that:
        // 2.5 GiB go as 1, 1 and 0.5 GiB.
        const size_t ask = count < (uint64_t{1} << 30) ? static_cast<size_t>(count) : size_t{1} << 30;
        const ssize_t moved = step(p, ask, offset);
        if (moved < 0 && errno == EINTR) continue;
        // Zero means end of file for pread and no progress for pwrite; going on would loop
        // forever. A file shorter than the range asked for is therefore a failure, with the part
        // before its end already in memory.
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

// The AVS message goes to standard output with a line feed, the PGM one to standard error without.
// Only the TIFF message uses error, where 0 stands for a failure without a known errno.
void report_write_failure(const char* path, PlanesFormat format, int error)
{
    switch (format) {
    case PlanesFormat::kPgm:
        std::fprintf(stderr, "Error: Can't write the image: %s !", path);
        break;
    case PlanesFormat::kAvs:
        std::printf("writeAVS: Cannot write the AVS field to %s\n", path);
        break;
    case PlanesFormat::kTiff:
        std::fprintf(stderr, "Error: Can't write the image '%s': %s\n", path,
                     error != 0 ? std::strerror(error) : "write failed");
        break;
    }
}

// A new file beside path with the permissions that opening path for writing
// would give: an existing file's own, else 0666 less the umask.
int create_beside(const char* path, std::string* temp)
{
    *temp = std::string(path) + ".XXXXXX";
    // mkstemp turns the six X into a unique name inside *temp and opens the new file for reading
    // and writing. The file lies in the target's directory because rename, in FinishPlanesOutput,
    // cannot cross file systems.
    const int fd = mkstemp(temp->data());
    if (fd < 0) return -1;
    struct stat st;
    mode_t mode;
    if (stat(path, &st) == 0) {
        // Drops the file-type bits and keeps the permission, set-ID and sticky bits: 0100644
        // becomes 0644.
        mode = st.st_mode & 07777;
    } else {
        // umask gives the old mask only in exchange for a new one, so 0 is set and the old one put
        // straight back. A mask of 022 gives 0666 & ~022 = 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    // mkstemp creates the file readable and writable by its owner alone, so the mode has to be
    // set. After a failure the file is removed here: a caller that gets -1 has nothing to clean
    // up.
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
    // The part added by ftruncate reads as zeros, so planes can be written in whatever order. A
    // 16-byte header and 100 x 1 x 50 samples of 2 bytes give 16 + 10000 = 10016 bytes.
    if (ftruncate(fd, layout.data_offset + static_cast<off_t>(bytes)) != 0) {
        close(fd);
        unlink(temp.c_str());
        return -1;
    }
    return fd;
}

// 0x1234 becomes 0x3412. The shift is done in int, so the cast is what drops the bits above the
// lower 16.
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
    // Planes follow each other without gaps: with 100 samples a plane and data_offset 16, plane 3
    // starts at 16 + 300 * 2 = 616.
    const int64_t at = layout.data_offset + static_cast<int64_t>(first_plane * plane) * 2;
    uint16_t* buffer = static_cast<uint16_t*>(std::malloc(kChunk * sizeof(uint16_t)));
    bool ok = buffer != nullptr;
    // 10,000,000 samples take three steps, of 4,194,304, 4,194,304 and 1,611,392. An empty range
    // takes none and succeeds.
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
                                  // store sees only chunks that were read whole. When a later
                                  // chunk fails, the earlier ones have already been stored, so the
                                  // caller's array is then partly filled.
                                  if (!pread_all(fd, buffer, n * 2, offset)) return false;
                                  // Only the file's flag decides on the swap, which yields host
                                  // order on a little-endian host. The sample indexes count from
                                  // the first sample of first_plane, not of the file.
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
    // The samples are converted in the chunk buffer, so the caller's array is left as it is.
    return by_chunks(layout, first_plane, end_plane, [&](uint16_t* buffer, uint64_t done, uint64_t n, int64_t offset) {
        if (layout.big_endian)
            for (uint64_t i = 0; i < n; ++i) buffer[i] = swap_bytes(sample(done + i));
        else
            for (uint64_t i = 0; i < n; ++i) buffer[i] = sample(done + i);
        return pwrite_all(fd, buffer, n * 2, offset);
    });
}

// A run of contiguous sample bytes in a TIFF file.
struct ByteRun {
    int64_t offset;
    // Made of whole rows, hence a multiple of the sample size; by_runs relies on this when it
    // turns bytes into sample counts.
    uint64_t bytes;
};

// Opens a TIFF file for reading its directories, printing nothing.
struct TiffFile {
    // The order of the members matters: options is built from the address of messages, and tif,
    // declared last, is destroyed before the two it was opened with.
    TiffMessages messages;
    TiffOptions options{&messages};
    TiffCloser tif{nullptr};
    explicit TiffFile(const char* path)
    {
        // A failed open leaves tif.tif null, which is what callers test for.
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        // The "m" in the mode turns off libtiff's memory mapping of the file.
        tif.tif = TIFFFdOpenExt(fd, path, "rm", options.get());
        // libtiff does not close the descriptor when its open fails, so it is closed here.
        if (tif.tif == nullptr) close(fd);
    }
};

// The current directory's page as the plane reads take it: one grey sample
// a pixel of width x rows (8-bit unsigned, 16- or 32-bit integer, 32- or
// 64-bit floating point), uncompressed, in strips whose byte counts hold
// their rows, the first bit of a byte highest. Its strips' offsets in
// *offsets, their rows in *rows_per_strip.
bool plain_page(TIFF* tif, uint64_t file_size, uint32_t* width, uint32_t* rows, uint16_t* bits,
                uint16_t* sample_format, uint32_t* rows_per_strip, std::vector<uint64_t>* offsets)
{
    uint16_t spp = 1, compression = COMPRESSION_NONE, photometric = PHOTOMETRIC_MINISBLACK, fill = FILLORDER_MSB2LSB;
    uint16_t planar = PLANARCONFIG_CONTIG;
    // The defaulted calls supply the TIFF default for an absent tag. A page without BitsPerSample
    // thus counts as 1 bit a sample and is refused below.
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    // PhotometricInterpretation has no default in TIFF, so a page without it is taken as
    // min-is-black.
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISBLACK;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, rows)) return false;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const bool integer = *sample_format == SAMPLEFORMAT_UINT || *sample_format == SAMPLEFORMAT_INT;
    // Left out, among others, are signed 8-bit, 16-bit floating-point and 64-bit integer samples,
    // and all sizes that are not whole bytes, such as 1 or 12 bits.
    const bool read = (*bits == 8 && *sample_format == SAMPLEFORMAT_UINT) ||
                      ((*bits == 16 || *bits == 32) && integer) ||
                      ((*bits == 32 || *bits == 64) && *sample_format == SAMPLEFORMAT_IEEEFP);
    if (spp != 1 || !grey || !read || compression != COMPRESSION_NONE || fill != FILLORDER_MSB2LSB ||
        planar != PLANARCONFIG_CONTIG || TIFFIsTiled(tif) || *width == 0 || *rows == 0 || *width > kMaxPlane)
        return false;
    const uint64_t row_bytes = uint64_t{*width} * (*bits / 8);
    // libtiff's own row size must agree with the one used for the offsets: a row of 100 samples of
    // 16 bits has to be 200 bytes.
    if (static_cast<uint64_t>(TIFFScanlineSize64(tif)) != row_bytes) return false;
    *rows_per_strip = *rows;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    // The TIFF default for RowsPerStrip is 4294967295, one strip for the whole page, so larger
    // values are cut to the row count. A stored 0 is replaced as well, as it would divide by zero
    // in the next steps.
    if (*rows_per_strip == 0 || *rows_per_strip > *rows) *rows_per_strip = *rows;
    const uint32_t strips = TIFFNumberOfStrips(tif);
    // Division rounded up: 100 rows in strips of 30 need (100 + 29) / 30 = 4 strips. The sum is
    // formed in 64 bits so that large row counts cannot wrap.
    if (strips != (uint64_t{*rows} + *rows_per_strip - 1) / *rows_per_strip) return false;
    uint64_t* at = nullptr;
    uint64_t* counts = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &at) || !TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) ||
        at == nullptr || counts == nullptr)
        return false;
    // The arrays belong to libtiff and last only as long as the current directory, so the offsets
    // are copied before a caller moves on to the next page.
    offsets->assign(at, at + strips);
    for (uint32_t k = 0; k < strips; ++k) {
        const uint64_t first = uint64_t{k} * *rows_per_strip;
        // The last strip may be short: with 100 rows in strips of 30, strip 3 starts at row 90 and
        // needs to hold only 10 rows.
        const uint64_t held = (uint64_t{*rows} - first < *rows_per_strip ? *rows - first : *rows_per_strip) * row_bytes;
        // The offset is compared with the file size first, so that the subtraction after it cannot
        // wrap below zero.
        if (counts[k] < held || at[k] > file_size || file_size - at[k] < held) return false;
    }
    return true;
}

// The byte runs of the planes first_plane up to end_plane of the TIFF file
// at path, in the order of their samples. False when a page is not one that
// plain_page takes.
bool plane_runs(const char* path, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                std::vector<ByteRun>* runs)
{
    runs->clear();
    // An empty range succeeds with no runs, and the file is not even opened.
    if (first_plane >= end_plane) return true;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    TiffFile file(path);
    TIFF* const tif = file.tif.tif;
    if (tif == nullptr) return false;
    const uint64_t row_bytes = layout.width * static_cast<uint64_t>(layout.sample_bytes);
    // A single page's planes are its rows; a stack's, its pages' rows.
    const bool rows_are_planes = layout.tiff_pages == 1;
    const uint64_t first_page = rows_are_planes ? 0 : first_plane;
    const uint64_t end_page = rows_are_planes ? 1 : end_plane;
    // Only page numbers that fit 32 bits reach the cast, so it cannot wrap round to a different
    // page.
    if (first_page >= UINT32_MAX || !TIFFSetDirectory(tif, static_cast<tdir_t>(first_page))) return false;
    std::vector<uint64_t> offsets;
    for (uint64_t page = first_page; page < end_page; ++page) {
        // TIFFSetDirectory has already read the first page wanted; the later ones are read one
        // after another.
        if (page > first_page && !TIFFReadDirectory(tif)) return false;
        uint32_t width = 0, rows = 0, rows_per_strip = 0;
        uint16_t bits = 0, sample_format = SAMPLEFORMAT_UINT;
        // The file is opened anew by its path on each call, so every page used is checked against
        // the layout again before its offsets are trusted.
        if (!plain_page(tif, static_cast<uint64_t>(st.st_size), &width, &rows, &bits, &sample_format, &rows_per_strip,
                        &offsets) ||
            width != layout.width || bits / 8 != layout.sample_bytes)
            return false;
        if (rows_are_planes ? rows != layout.depth : rows != layout.height) return false;
        const uint64_t from = rows_are_planes ? first_plane : 0;
        const uint64_t to = rows_are_planes ? end_plane : rows;
        // One step per strip touched. For rows 25 up to 70 in strips of 30 and rows of 100 bytes,
        // the steps take 500 bytes from offset 2500 of strip 0, then all 3000 bytes of strip 1,
        // then the first 1000 bytes of strip 2.
        for (uint64_t row = from; row < to;) {
            const uint64_t strip = row / rows_per_strip;
            const uint64_t end = std::min<uint64_t>(to, (strip + 1) * rows_per_strip);
            const int64_t at = static_cast<int64_t>(offsets[strip] + (row - strip * rows_per_strip) * row_bytes);
            const uint64_t bytes = (end - row) * row_bytes;
            // Strips that lie back to back in the file join into one run, across pages too, which
            // saves system calls. A strip that lies elsewhere starts a new run.
            if (!runs->empty() && runs->back().offset + static_cast<int64_t>(runs->back().bytes) == at)
                runs->back().bytes += bytes;
            else
                runs->push_back(ByteRun{at, bytes});
            row = end;
        }
    }
    // libtiff can report a problem and still go on, so a message during the walk makes the whole
    // result false even though each page passed.
    return !file.messages.any;
}

// Moves the sample bytes of runs, in order, through move(buffer_index, run
// offset, bytes), one piece of at most kChunk samples at a time.
template <typename Move>
bool by_runs(const std::vector<ByteRun>& runs, uint64_t sample_bytes, Move move)
{
    // Counts samples, not bytes, from the start of the range. Runs scattered over the file
    // therefore end up side by side in the caller's memory.
    uint64_t done = 0;
    // A piece is 8 MiB for 2-byte samples and 32 MiB for 8-byte ones. write_tiff_planes allocates
    // its buffer to this size, so the two must change together.
    const uint64_t piece = kChunk * sample_bytes;
    for (const ByteRun& r : runs)
        for (uint64_t k = 0; k < r.bytes; k += piece) {
            const uint64_t n = r.bytes - k < piece ? r.bytes - k : piece;
            if (!move(done, r.offset + static_cast<int64_t>(k), n)) return false;
            done += n / sample_bytes;
        }
    return true;
}

// Swaps the bytes of count samples of bytes bytes each (2, 4 or 8) in place.
void swap_samples(unsigned char* data, uint64_t bytes, uint64_t count)
{
    // Other sizes fall through unchanged. The casts below need data aligned for its sample type.
    const tmsize_t n = static_cast<tmsize_t>(count);
    if (bytes == 2)
        TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(data), n);
    else if (bytes == 4)
        TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(data), n);
    else if (bytes == 8)
        TIFFSwabArrayOfLong8(reinterpret_cast<uint64_t*>(data), n);
}

// The planes of a TIFF file into grey values, 16-bit levels (each sample in
// the file's byte order, exclusive-or flip) or samples of 4 or 8 bytes in
// the host's order.
bool read_tiff_planes(const char* path, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                      uint16_t flip, void* samples)
{
    std::vector<ByteRun> runs;
    if (!plane_runs(path, layout, first_plane, end_plane, &runs)) return false;
    const ClosingFd in(open(path, O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return false;
    const uint64_t bytes = static_cast<uint64_t>(layout.sample_bytes);
    unsigned char* const out = static_cast<unsigned char*>(samples);
    return by_runs(runs, bytes, [&](uint64_t index, int64_t offset, uint64_t n) {
        // The bytes go straight into the caller's array and are converted there in place, so no
        // buffer is needed. After a failure the array may hold some planes already.
        if (!pread_all(in.fd, out + index * bytes, n, offset)) return false;
        if (bytes == 2) {
            uint16_t* const level = reinterpret_cast<uint16_t*>(out) + index;
            const uint64_t count = n / 2;
            // The swap comes before the flip, as flip is in host order. With flip 0x8000, the file
            // bytes 12 34 of a big-endian file load as 0x3412 on a little-endian host, swap to
            // 0x1234 and end as 0x9234. Samples of other sizes ignore flip.
            if (layout.big_endian)
                for (uint64_t i = 0; i < count; ++i) level[i] = swap_bytes(level[i]) ^ flip;
            else if (flip != 0)
                for (uint64_t i = 0; i < count; ++i) level[i] ^= flip;
        } else if (bytes > 2 && layout.big_endian) {
            swap_samples(out + index * bytes, bytes, n / bytes);
        }
        return true;
    });
}

// The planes' grey values, 16-bit levels or samples of 4 or 8 bytes (in the
// host's order) into the strips of a TIFF file open as fd.
bool write_tiff_planes(int fd, const char* temp, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                       uint16_t flip, const void* samples)
{
    // A write past the process's file-size limit normally raises SIGXFSZ, which ends the process.
    // With the signal ignored, the write fails instead and the function can return false.
    const FileSizeSignalIgnored beyond_limit_fails;
    std::vector<ByteRun> runs;
    // The runs come from the directories found under the name temp while the samples go out
    // through fd, so both must stand for the same file.
    if (!plane_runs(temp, layout, first_plane, end_plane, &runs)) return false;
    const uint64_t bytes = static_cast<uint64_t>(layout.sample_bytes);
    const unsigned char* const in = static_cast<const unsigned char*>(samples);
    // These samples need no conversion and are written straight from the caller's memory. 2-byte
    // samples go through the buffer even when neither swap nor flip changes them.
    if (bytes == 1 || (bytes > 2 && !layout.big_endian))
        return by_runs(runs, bytes, [&](uint64_t index, int64_t offset, uint64_t n) {
            return pwrite_all(fd, in + index * bytes, n, offset);
        });
    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(kChunk * bytes));
    if (buffer == nullptr) return false;
    const bool ok = by_runs(runs, bytes, [&](uint64_t index, int64_t offset, uint64_t n) {
        if (bytes == 2) {
            uint16_t* const out = reinterpret_cast<uint16_t*>(buffer);
            const uint16_t* const level = static_cast<const uint16_t*>(samples) + index;
            const uint64_t count = n / 2;
            // The reverse of the read: the flip comes first, then the swap. With flip 0x8000,
            // level 0x9234 becomes 0x1234 and is stored as the bytes 12 34 in a big-endian file.
            if (layout.big_endian)
                for (uint64_t i = 0; i < count; ++i) out[i] = swap_bytes(static_cast<uint16_t>(level[i] ^ flip));
            else
                for (uint64_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(level[i] ^ flip);
        } else {
            // swap_samples works in place and the caller's samples are const, so a copy is
            // swapped.
            std::memcpy(buffer, in + index * bytes, n);
            swap_samples(buffer, bytes, n / bytes);
        }
        return pwrite_all(fd, buffer, n, offset);
    });
    std::free(buffer);
    return ok;
}

}  // namespace

bool ProbeRawPgm(const char* path, RawLayout* layout)
{
    const ClosingFile in(std::fopen(path, "rb"));
    FILE* const file = in.file;
    if (file == nullptr) return false;
    char magic[3];
    // Plain "P2" files are refused as well: their samples are text of varying length and have no
    // fixed offsets.
    if (std::fread(magic, 1, 3, file) != 3 || magic[0] != 'P' || magic[1] != '5' || !is_space(magic[2])) return false;
    PgmHeaderFields fields;
    if (ScanPgmHeader(file, &fields) != PgmHeaderFault::kNone) return false;
    const uint64_t w = fields.width, rows = fields.rows;
    const uint32_t maxval = fields.maxval;
    // ReadPnmNumber cuts larger numbers down to the cap, so a row count equal to it is not a real
    // count.
    if (w < 1 || rows < 1 || w > kMaxPlane || rows >= kPgmHeaderNumberCap) return false;
    const int32_t bytes = maxval > 255 ? 2 : 1;
    // Negative when the length is not known, as for a pipe, which could not be read by offset
    // anyway. Bytes after the raster are accepted. Sample values are not looked at here, so one
    // above the maxval goes unnoticed.
    const int64_t left = BytesLeft(file);
    if (left < 0 || static_cast<uint64_t>(left) / static_cast<uint64_t>(bytes) < w * rows) return false;
    *layout = RawLayout{w, 1, rows, fields.raster_offset, bytes, 1, maxval};
    return true;
}

// Returns 1 with *layout filled, 0 when the file cannot be read by planes, and -1 when
// avs_read_header has refused it.
int ProbeRawAvs(const char* path, AvsHeader* header, RawLayout* layout)
{
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return 0;
    if (avs_read_header(file, header) == 0) return -1;  // refused, and the file closed
    // Takes charge of the file only now, because avs_read_header closes it on refusal and a guard
    // made earlier would close it a second time.
    const ClosingFile in(file);
    // A two-dimensional field is a single plane, whatever dim3 held; the checks below need it to
    // be at least 1.
    if (header->ndim == 2) header->dim3 = 1;
    // Formed in 64 bits: 65536 x 65536 is 2^32, which would not fit 32 bits and is then refused as
    // above kMaxPlane.
    const int64_t plane = static_cast<int64_t>(header->dim1) * header->dim2;
    const int32_t code = header->datatype;
    if (header->dim1 < 1 || header->dim2 < 1 || header->dim3 < 1 || plane > static_cast<int64_t>(kMaxPlane) ||
        (code != AVS_BYTE && code != 2 && code != 3 && code != AVS_INTEGER && code != AVS_FLOAT && code != AVS_DOUBLE))
        return 0;
    const int32_t bytes = static_cast<int32_t>(SampleBytes(code));
    const int64_t left = BytesLeft(file);
    // Dividing avoids a product that could overflow, and both divisors are known to be above zero
    // here. With 1000 bytes left, 2-byte samples and planes of 100, up to 1000 / 2 / 100 = 5
    // planes pass.
    if (left < 0 || left / bytes / plane < header->dim3) return 0;
    *layout = RawLayout{static_cast<uint64_t>(header->dim1), static_cast<uint64_t>(header->dim2),
                        static_cast<uint64_t>(header->dim3), static_cast<int64_t>(std::ftell(file)), bytes, 0, 0};
    // Printed only after all the checks, so a file that is turned down with 0 leaves no progress
    // line from here. Codes 2 and 3 are both reported as shorts.
    Progress(code == AVS_BYTE      ? "read AVS: DataType: Bytes\n"
             : code == AVS_INTEGER ? "read AVS: DataType: Integers\n"
             : code == AVS_FLOAT   ? "read AVS: DataType: Floats\n"
             : code == AVS_DOUBLE  ? "read AVS: DataType: Doubles\n"
                                   : "read AVS: DataType: Shorts\n");
    return 1;
}

bool ReadPlanes(const char* path, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane, uint8_t* grey)
{
    // Unlike the raw formats below, a TIFF layout with wider samples is not narrowed to bytes but
    // refused.
    if (layout.tiff_pages != 0)
        return layout.sample_bytes == 1 && read_tiff_planes(path, layout, first_plane, end_plane, 0, grey);
    if (layout.sample_bytes == 1) {
        const int fd = open(path, O_RDONLY);
        if (fd < 0) return false;
        const uint64_t plane = layout.width * layout.height;
        const bool ok = pread_all(fd, grey, (end_plane - first_plane) * plane,
                                  layout.data_offset + static_cast<int64_t>(first_plane * plane));
        close(fd);
        return ok;
    }
    // Keeps the low byte without scaling: 0x0123 becomes 0x23.
    return read_samples(path, layout, first_plane, end_plane, [grey](uint64_t i, uint16_t sample) {
        grey[i] = static_cast<uint8_t>(sample & 0xFFu);
    });
}

bool ReadPlanes16(const char* path, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                  uint16_t flip, uint16_t* levels)
{
    if (layout.tiff_pages != 0)
        return layout.sample_bytes == 2 && read_tiff_planes(path, layout, first_plane, end_plane, flip, levels);
    // sample_bytes is not tested on this path, and by_chunks counts 2 bytes a sample, so the
    // layout must be one of 2-byte samples.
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
    // Each grey value keeps its number in the wider sample: 200 is stored as the bytes 00 C8 in a
    // big-endian layout.
    return write_samples(fd, layout, first_plane, end_plane, [grey](uint64_t i) { return uint16_t{grey[i]}; });
}

bool WritePlanes16(int fd, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane, uint16_t flip,
                   const uint16_t* levels)
{
    const FileSizeSignalIgnored beyond_limit_fails;
    return write_samples(fd, layout, first_plane, end_plane,
                         [levels, flip](uint64_t i) { return static_cast<uint16_t>(levels[i] ^ flip); });
}

bool ReadPlaneSamples(const char* path, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                      void* samples)
{
    if (layout.tiff_pages != 0)
        return layout.sample_bytes >= 4 && read_tiff_planes(path, layout, first_plane, end_plane, 0, samples);
    // Outside TIFF the bytes are taken as stored, without a swap, which suits layouts with
    // big_endian 0 such as those of ProbeRawAvs.
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    const uint64_t plane_bytes = layout.width * layout.height * static_cast<uint64_t>(layout.sample_bytes);
    const bool ok = pread_all(fd, samples, (end_plane - first_plane) * plane_bytes,
                              layout.data_offset + static_cast<int64_t>(first_plane * plane_bytes));
    close(fd);
    return ok;
}

bool WritePlaneSamples(int fd, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane, const void* samples)
{
    const FileSizeSignalIgnored beyond_limit_fails;
    const uint64_t plane_bytes = layout.width * layout.height * static_cast<uint64_t>(layout.sample_bytes);
    return pwrite_all(fd, samples, (end_plane - first_plane) * plane_bytes,
                      layout.data_offset + static_cast<int64_t>(first_plane * plane_bytes));
}

int CreatePgmPlanesOutput(const char* path, uint64_t width, uint64_t rows, uint32_t maxval, std::string* temp,
                          RawLayout* layout)
{
    const FileSizeSignalIgnored beyond_limit_fails;
    const int fd = create_beside(path, temp);
    char header[64];
    // The header's length becomes data_offset. For 640 x 480 at maxval 255 it is 3 + 8 + 4 = 15
    // bytes.
    const int length = std::snprintf(header, sizeof header, "P5\n%ld %ld\n%u\n", static_cast<long>(width),
                                     static_cast<long>(rows), maxval);
    if (fd < 0 || !pwrite_all(fd, header, static_cast<uint64_t>(length), 0)) {
        // create_beside may have failed instead of the write, in which case there is no file to
        // close or remove.
        if (fd >= 0) {
            close(fd);
            unlink(temp->c_str());
        }
        std::fprintf(stderr, "Error: Can't write the image: %s !", path);
        return -1;
    }
    *layout = RawLayout{width, 1, rows, length, maxval > 255 ? 2 : 1, 1, maxval};
    const int sized = size_for_samples(fd, *temp, *layout);
    // size_for_samples has already closed and removed the file, so only the message is left to do.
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
    // avs_write_header needs a FILE, and fclose closes the descriptor beneath it, so the stream
    // gets a duplicate and fd stays open for the plane writes. The two share a file position, but
    // pwrite does not use it.
    const int copy = dup(fd);
    FILE* file = copy >= 0 ? fdopen(copy, "wb") : nullptr;
    bool ok = file != nullptr && avs_write_header(file, header) == 1 && std::fflush(file) == 0;
    // The position after the header is where the samples begin. It is taken before the stream is
    // closed.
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
                        static_cast<uint64_t>(header->dim3), length, static_cast<int32_t>(SampleBytes(header->datatype)),
                        0, 0};
    const int sized = size_for_samples(fd, *temp, *layout);
    if (sized < 0) std::printf("writeAVS: Cannot write the AVS field to %s\n", path);
    return sized;
}

bool FinishPlanesOutput(int fd, const std::string& temp, const char* path, PlanesFormat format, bool ok)
{
    const FileSizeSignalIgnored beyond_limit_fails;
    // The caller reports what made ok false; here the temporary file just goes, without a message,
    // and the target is untouched.
    if (!ok) {
        close(fd);
        unlink(temp.c_str());
        return false;
    }
    // The data is forced to disk before the rename, so that a crash cannot leave the target's name
    // on a file whose samples were never stored.
    ok = fsync(fd) == 0;
    // errno is saved at once because the calls below can overwrite it. The first failure is the
    // one reported.
    int error = ok ? 0 : errno;
    // close comes first in the condition, so the descriptor is released even after a failed fsync.
    ok = close(fd) == 0 && ok;
    if (!ok && error == 0) error = errno;
    // rename replaces the target in one step: other programs see the old file or the complete new
    // one, and when it fails the old one stays.
    ok = ok && std::rename(temp.c_str(), path) == 0;
    if (!ok && error == 0) error = errno;
    if (!ok) {
        unlink(temp.c_str());
        report_write_failure(path, format, error);
    }
    return ok;
}

namespace {

// A page of reduced resolution, or one with images in SubIFDs: ReadTiff
// leaves those images out, with a note.
bool reduced_or_nested(TIFF* tif)
{
    uint32_t subfile = 0;
    uint16_t old_subfile = 0, nested = 0;
    uint64_t* nested_offsets = nullptr;
    // NewSubfileType is a set of flags, so one bit is tested; the older SubfileType is a single
    // value, so it is compared whole.
    return (TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile) && (subfile & FILETYPE_REDUCEDIMAGE) != 0) ||
           (TIFFGetField(tif, TIFFTAG_OSUBFILETYPE, &old_subfile) && old_subfile == OFILETYPE_REDUCEDIMAGE) ||
           (TIFFGetField(tif, TIFFTAG_SUBIFD, &nested, &nested_offsets) && nested > 0);
}

}  // namespace

// Returns 1 with *layout and *info filled, 0 to leave the file to the full reader, and -1 when
// ReadTiffStacks refuses its description.
int ProbeRawTiff(const char* path, RawLayout* layout, TiffInfo* info)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    TiffFile file(path);
    TIFF* const tif = file.tif.tif;
    if (tif == nullptr) return 0;
    uint32_t first_width = 0, first_rows = 0;
    uint16_t first_bits = 0, first_format = 0;
    uint32_t pages = 0;
    std::vector<uint64_t> offsets;
    std::vector<TiffPageTags> tags;
    // Opening the file has already read the first directory, so the body runs once before
    // TIFFReadDirectory moves on.
    do {
        uint32_t width = 0, rows = 0, rows_per_strip = 0;
        uint16_t bits = 0, sample_format = SAMPLEFORMAT_UINT;
        if (!plain_page(tif, static_cast<uint64_t>(st.st_size), &width, &rows, &bits, &sample_format, &rows_per_strip,
                        &offsets) ||
            reduced_or_nested(tif))
            return 0;
        tags.push_back(ReadTiffPageTags(tif));
        if (pages == 0) {
            first_width = width;
            first_rows = rows;
            first_bits = bits;
            first_format = sample_format;
        } else if (width != first_width || rows != first_rows || bits != first_bits || sample_format != first_format) {
            return 0;
        }
        ++pages;
    } while (TIFFReadDirectory(tif));
    // Pages that need more bytes than the file holds are left to the
    // reader, which refuses them as truncated, even where each strip seems
    // to lie within the file (libtiff fills in strips that StripOffsets does
    // not list at offset 0).
    if (!UncompressedPagesFit(static_cast<uint64_t>(st.st_size), uint64_t{first_width} * (first_bits / 8), first_rows,
                              pages))
        return 0;
    // TIFFReadDirectory returns 0 after the last page and on an error alike; a message tells the
    // two apart. The second test catches what DescribeTiff brings up.
    if (file.messages.any || !DescribeTiff(tif, pages, info) || file.messages.any) return 0;
    // A hyperstack is read whole (and refused there); a description that
    // does not match the pages is refused as ReadTiff refuses it.
    const char* description = nullptr;
    for (const TiffTag& t : tags.front().tags)
        if (t.tag == TIFFTAG_IMAGEDESCRIPTION) description = reinterpret_cast<const char*>(t.value.data());
    TiffStacks stacks;
    const int stacked = ReadTiffStacks(description, pages, path, &stacks);
    // Above zero the file is left to the full reader, below zero it is refused; only 0 goes on to
    // the layout.
    if (stacked != 0) return stacked > 0 ? 0 : -1;
    // description points into these tags, so they are moved only after ReadTiffStacks has used it.
    info->page_tags = std::move(tags);
    // A single page of 100 x 50 becomes 50 planes of 100 x 1, while 7 such pages become 7 planes
    // of 100 x 50. plane_runs makes the same choice from tiff_pages.
    const bool rows_are_planes = pages == 1;
    *layout = RawLayout{first_width, rows_are_planes ? 1 : uint64_t{first_rows}, rows_are_planes ? uint64_t{first_rows} : pages,
                        0, first_bits / 8, TIFFIsBigEndian(tif) ? 1 : 0, 0, pages};
    return 1;
}

int CreateTiffPlanesOutput(const char* path, const TiffInfo& info, uint64_t width, uint64_t height, uint64_t depth,
                           std::string* temp, RawLayout* layout)
{
    const uint64_t bytes = info.bits / 8;
    const uint64_t size = width * height * depth * bytes;
    // Claims a unique name with the right permissions. The descriptor is closed because WriteTiff
    // works by path; the file is opened again below.
    const int placeholder = create_beside(path, temp);
    if (placeholder < 0) return -1;
    close(placeholder);
    // The zero image: pages of the zero page, read by the writer and never
    // written.
    void* zeros = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                           : MAP_FAILED;
    // An image of size 0 skips the mapping and takes this failure path too, which removes the
    // placeholder.
    bool ok = zeros != MAP_FAILED;
    if (ok) {
        Image image{width, height, depth, nullptr, nullptr, info.bits == 16 ? 65536 : 256};
        image.kind = TiffValueKind(info.bits, info.sample_format);
        if (image.kind != SampleKind::kNone)
            image.samples_any = zeros;
        else if (info.bits == 16)
            image.samples16 = static_cast<uint16_t*>(zeros);
        else
            image.samples = static_cast<uint8_t*>(zeros);
        // The writer's message would name the temporary file: the caller
        // writes the output another way when this one fails, and that
        // reports it.
        std::fflush(stderr);
        // The descriptor itself is redirected, so text is silenced whichever way it is written.
        // This happens only when both descriptors were obtained, since without the saved one
        // standard error could not be restored.
        const int saved = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        // Writes the directories and strips with zero samples; the plane writes later find those
        // strips with plane_runs and overwrite them.
        ok = WriteTiff(temp->c_str(), info, image);
        // Flushed while still redirected, or buffered text would appear once standard error is
        // back.
        std::fflush(stderr);
        if (saved >= 0 && null >= 0) dup2(saved, STDERR_FILENO);
        if (saved >= 0) close(saved);
        if (null >= 0) close(null);
        munmap(zeros, size);
    }
    const int fd = ok ? open(temp->c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) {
        unlink(temp->c_str());
        return -1;
    }
    *layout = RawLayout{width, info.pages == 1 ? 1 : height, info.pages == 1 ? height * depth : info.pages, 0,
                        static_cast<int32_t>(bytes), info.big_endian ? 1 : 0, 0, info.pages};
    return fd;
}

bool WriteTiffPlanes(int fd, const char* temp, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                     const uint8_t* grey)
{
    // A layout of another sample size returns false before the file is touched; the three TIFF
    // writers split the sizes into 1, 2 and 4 or more bytes.
    return layout.sample_bytes == 1 && write_tiff_planes(fd, temp, layout, first_plane, end_plane, 0, grey);
}

bool WriteTiffPlanes16(int fd, const char* temp, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                       uint16_t flip, const uint16_t* levels)
{
    return layout.sample_bytes == 2 && write_tiff_planes(fd, temp, layout, first_plane, end_plane, flip, levels);
}

bool WriteTiffPlaneSamples(int fd, const char* temp, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                           const void* samples)
{
    return layout.sample_bytes >= 4 && write_tiff_planes(fd, temp, layout, first_plane, end_plane, 0, samples);
}

bool PlanesOutputPossible(const char* path)
{
    // "-" means standard output, which cannot be replaced by a rename.
    if (std::strcmp(path, "-") == 0) return false;
    struct stat st;
    // A target that does not exist yet is fine. Other failures, such as a directory that may not
    // be searched, rule planes out.
    if (stat(path, &st) != 0) return errno == ENOENT;
    // For a device or a pipe the final rename would put a regular file in its place instead of
    // writing to it.
    return S_ISREG(st.st_mode);
}
