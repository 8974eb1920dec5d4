/*
 * Reads a single-file NIfTI image into an Image and writes an Image's samples back behind the
 * input's own header bytes. Reading goes in stages: the raw header is checked by hand, the NIfTI
 * library parses it without loading voxels, the parsed fields are tested against what the tool
 * accepts, and zlib reads the voxels last. NiftiInfo carries the header bytes, the datatype and
 * the byte order from reader to writer, so that the output keeps the input's layout. The reader
 * opens the path several times, so it needs a file that can be read again from its start.
 */
#include "io/nifti_io.h"

#include <nifti2_io.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/alloc.h"
#include "common/report.h"
#include "io/gzip_bytes.h"
#include "io/output_file.h"

namespace {

// The text in what continues the sentence after the file's name, so it starts with a verb, as in
// "holds complex voxels".
bool refuse(const char* name, const char* what) { return Fail(Voice::kFormat, "Error: '%s' %s", name, what); }

// The kind of a datatype's voxels; kNone with the reason for the refused
// ones.
SampleKind KindOf(int datatype, const char** refused)
{
    switch (datatype) {
    case DT_UINT8: return SampleKind::kUint8;
    case DT_INT8: return SampleKind::kInt8;
    case DT_UINT16: return SampleKind::kUint16;
    case DT_INT16: return SampleKind::kInt16;
    case DT_UINT32: return SampleKind::kUint32;
    case DT_INT32: return SampleKind::kInt32;
    case DT_UINT64: return SampleKind::kUint64;
    case DT_INT64: return SampleKind::kInt64;
    case DT_FLOAT32: return SampleKind::kFloat32;
    case DT_FLOAT64: return SampleKind::kFloat64;
    case DT_COMPLEX64:
    case DT_COMPLEX128:
    case DT_COMPLEX256: *refused = "holds complex voxels, which have no order; they are not read"; break;
    case DT_RGB24:
    case DT_RGBA32: *refused = "holds colour (RGB) voxels; only grey volumes are read"; break;
    case DT_FLOAT128: *refused = "holds 128-bit floating-point voxels, which are not read"; break;
    case DT_BINARY: *refused = "holds 1-bit voxels, which are not read"; break;
    default: *refused = "has an unknown datatype"; break;
    }
    return SampleKind::kNone;
}

// Frees the library's image on each return of ReadNifti, the early refusals included. A copy would
// free the same image twice.
struct NiftiHolder {
    nifti_image* image = nullptr;
    ~NiftiHolder()
    {
        if (image != nullptr) nifti_image_free(image);
    }
};

// Reads count bytes of a file open with zlib (compressed or not) into
// buffer.
bool ReadExactly(gzFile in, char* buffer, uint64_t count)
{
    uint64_t at = 0;
    while (at < count) {
        const uint64_t left = count - at;
        // gzread takes an unsigned count but returns an int, so a piece is at most 1 GiB: 2.5 GiB
        // is read as 1, 1 and 0.5. It may return fewer bytes than asked, hence the loop; 0 is the
        // end of the file and a negative value an error.
        const int got = gzread(in, buffer + at, static_cast<unsigned>(left < (1u << 30) ? left : (1u << 30)));
        if (got <= 0) return false;
        at += static_cast<uint64_t>(got);
    }
    return true;
}

// The bytes before the voxels (header bytes of them) into *header, and the
// voxels (voxel_bytes) into a new buffer, of the file at path, decompressed
// when it is gzip. The voxels are read here rather than by the library,
// which would replace non-finite floats by zeros. The buffer grows as the
// voxels arrive, so that a header that claims more than the file holds
// costs no more memory than the file. False when the file is shorter or no
// memory is left.
bool ReadHeaderAndVoxels(const char* path, uint64_t header_bytes, uint64_t voxel_bytes, std::string* header,
                         void** voxels)
{
    *voxels = nullptr;
    gzFile in = gzopen(path, "rb");
    if (in == nullptr) return false;
    bool ok = true;
    try {
        header->assign(header_bytes, '\0');
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    ok = ok && ReadExactly(in, header->data(), header_bytes);
    char* buffer = nullptr;
    uint64_t have = 0;
    while (ok && have < voxel_bytes) {
        // The first step is at most 16 MiB and later ones double the total: 40 MiB of voxels are
        // read at sizes 16, 32 and 40 MiB.
        const uint64_t want = have == 0 ? (voxel_bytes < (uint64_t{1} << 24) ? voxel_bytes : uint64_t{1} << 24)
                                        : (2 * have < voxel_bytes ? 2 * have : voxel_bytes);
        // The result goes to a separate pointer so that, if it is null, buffer still holds the
        // earlier block for the free below.
        char* grown = static_cast<char*>(xrealloc(buffer, want));
        if (grown == nullptr) {
            ok = false;
            break;
        }
        buffer = grown;
        ok = ReadExactly(in, buffer + have, want - have);
        have = want;
    }
    gzclose(in);
    // With no voxel bytes the loop never allocates; one byte gives the caller a non-null buffer,
    // since null stands for failure.
    if (ok && buffer == nullptr) buffer = static_cast<char*>(xmalloc(1));
    if (!ok || buffer == nullptr) {
        std::free(buffer);
        return false;
    }
    *voxels = buffer;
    return true;
}

template <typename T>
T Field(const uint8_t* header, size_t at, bool swap)
{
    T v;
    // Copying the bytes avoids a misaligned read, as a field may lie at any offset in the byte
    // array.
    std::memcpy(&v, header + at, sizeof v);
    if (swap) {
        uint8_t b[sizeof v];
        std::memcpy(b, &v, sizeof v);
        for (size_t i = 0; i < sizeof v / 2; ++i) std::swap(b[i], b[sizeof v - 1 - i]);
        std::memcpy(&v, b, sizeof v);
    }
    return v;
}

// Whether the file's header is one the library may be handed: a single-file
// NIfTI-1 header (348 bytes, magic "n+1") or NIfTI-2 header (540 bytes,
// magic "n+2\0\r\n\032\n"), in either byte order, of 1 to 7 dimensions
// each of at least one element. Its header converters trust dim[0].
bool SoundHeader(const char* path)
{
    gzFile in = gzopen(path, "rb");
    if (in == nullptr) return false;
    uint8_t h[540] = {};
    const int got = gzread(in, h, sizeof h);
    gzclose(in);
    if (got < 348) return false;
    // The size field tells the byte order. It is tried in the machine's order first, then
    // reversed: 348 is 0x0000015C, and in the other order it reads as 0x5C010000, which matches
    // neither size until swapped. Once a size matches, that order is used for the remaining fields
    // and the answer is final.
    for (const bool swap : {false, true}) {
        const int32_t size = Field<int32_t>(h, 0, swap);
        if (size == 348) {
            if (std::memcmp(h + 344, "n+1\0", 4) != 0) return false;
            const int16_t ndim = Field<int16_t>(h, 40, swap);
            if (ndim < 1 || ndim > 7) return false;
            // dim[0] is the number of axes and dim[1] onwards their lengths, 2 bytes each here and
            // 8 bytes each in NIfTI-2. The range test on ndim above keeps these reads inside the
            // dim array.
            for (int k = 1; k <= ndim; ++k)
                if (Field<int16_t>(h, 40 + 2 * static_cast<size_t>(k), swap) < 1) return false;
            return true;
        }
        if (size == 540) {
            if (got < 540 || std::memcmp(h + 4, "n+2\0\r\n\032\n", 8) != 0) return false;
            const int64_t ndim = Field<int64_t>(h, 16, swap);
            if (ndim < 1 || ndim > 7) return false;
            for (int k = 1; k <= ndim; ++k) {
                const int64_t n = Field<int64_t>(h, 16 + 8 * static_cast<size_t>(k), swap);
                if (n < 1 || n > static_cast<int64_t>(MAX_PIXELS)) return false;
            }
            // The voxels must start after the 540-byte header.
            return Field<int64_t>(h, 168, swap) >= 540;
        }
    }
    return false;
}

// Standard error sent to /dev/null for as long as one lives: the library
// prints its own refusals there, which ours say in the tool's voice.
struct QuietStderr {
    int saved = -1;
    QuietStderr()
    {
        // Text already buffered must reach the real standard error before the descriptor changes.
        std::fflush(stderr);
        saved = dup(2);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Redirects only if the old descriptor was saved, as it could not be restored otherwise.
        if (saved >= 0 && null >= 0) dup2(null, 2);
        if (null >= 0) close(null);
    }
    ~QuietStderr()
    {
        // Flushed while descriptor 2 still points at /dev/null, so that buffered library text does
        // not appear after the restore.
        std::fflush(stderr);
        if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
        }
    }
};

bool EndsWith(const char* text, const char* end)
{
    const size_t n = std::strlen(text), m = std::strlen(end);
    return n >= m && std::strcmp(text + n - m, end) == 0;
}

}  // namespace

// Both outputs are cleared first and *image is filled only after the last check, so a refusal
// leaves it empty. The order of the checks matters: SoundHeader must pass before the library sees
// the file, and the extents must be known to be in range before they are multiplied.
bool ReadNifti(const char* path, NiftiInfo* info, Image* image)
{
    *image = Image{};
    *info = NiftiInfo{};
    // The library's own messages would repeat ours in its voice.
    nifti_set_debug_level(0);
    // Opened only to get the system's reason, such as a missing file, which the later checks would
    // report as a bad format.
    FILE* probe = std::fopen(path, "rb");
    if (probe == nullptr)
        return Fail(Voice::kFormat, "Error: Can't read the image '%s': %s", path, std::strerror(errno));
    std::fclose(probe);
    if (!SoundHeader(path)) return refuse(path, "is not a readable single-file NIfTI-1 or NIfTI-2 image");
    NiftiHolder nim;
    {
        const QuietStderr quiet;
        // The 0 asks for the header without the voxels, which ReadHeaderAndVoxels loads later.
        nim.image = nifti_image_read(path, 0);
    }
    if (nim.image == nullptr) return refuse(path, "is not a readable NIfTI-1 or NIfTI-2 file (its header is refused)");
    nifti_image* n = nim.image;
    if (n->nifti_type != NIFTI_FTYPE_NIFTI1_1 && n->nifti_type != NIFTI_FTYPE_NIFTI2_1)
        return refuse(path, "is not a single-file NIfTI-1 or NIfTI-2 image ('.nii')");
    const char* refused = "";
    const SampleKind kind = KindOf(n->datatype, &refused);
    if (kind == SampleKind::kNone) return refuse(path, refused);
    const int64_t ndim = n->dim[0];
    if (ndim < 2 || ndim > 7) return refuse(path, "has a dimension count outside 2 to 7");
    // Axes beyond the fourth are accepted when their length is 1: dimensions 64 x 64 x 30 x 10 x 1
    // are read as a series of 10 volumes, while a fifth axis of 3 is refused.
    for (int64_t k = 5; k <= ndim; ++k)
        if (n->dim[k] > 1) {
            char what[128];
            std::snprintf(what, sizeof what,
                          "has %lld dimensions (dim[%lld] = %lld); only 3-D volumes and 4-D series of them are read",
                          static_cast<long long>(ndim), static_cast<long long>(k), static_cast<long long>(n->dim[k]));
            return refuse(path, what);
        }
    const int64_t nx = n->dim[1], ny = n->dim[2];
    const int64_t nz = ndim >= 3 ? n->dim[3] : 1;
    const int64_t nt = ndim >= 4 ? n->dim[4] : 1;
    const int64_t limit = static_cast<int64_t>(MAX_PIXELS);
    // Dividing the limit instead of multiplying the extents avoids overflow, and each test relies
    // on those before it for a nonzero divisor. For 2000 x 2000 slices, 2147483647 / 4000000
    // allows nz up to 536.
    if (nx < 1 || ny < 1 || nz < 1 || nt < 1 || nx > limit || ny > limit / nx || nz > limit / (nx * ny) ||
        nt > limit / (nx * ny * nz))
        return Fail(Voice::kFormat,
                    "Error: Unsupported image size in '%s': the voxel count must be 1 to 2147483647", path);
    // This offset becomes the size of the header buffer, so the bound also caps that allocation at
    // 1 GiB.
    if (n->iname_offset < 0 || n->iname_offset > (int64_t{1} << 30))
        return refuse(path, "is a corrupt NIfTI file: its voxel offset is out of range");
    const uint64_t count = static_cast<uint64_t>(nx * ny * nz * nt);
    if (n->nvox != static_cast<int64_t>(count) || n->nbyper != static_cast<int>(SampleKindBytes(kind)))
        return refuse(path, "is a corrupt NIfTI file: its voxel count or size does not match its dimensions");
    const uint32_t bytes = SampleKindBytes(kind);
    void* voxels = nullptr;
    // All bytes before the voxels are kept as stored, in the file's byte order, for WriteNifti to
    // put back.
    if (!ReadHeaderAndVoxels(path, static_cast<uint64_t>(n->iname_offset), count * bytes, &info->header, &voxels))
        return refuse(path, "is a corrupt or truncated NIfTI file: its voxels could not be read");
    info->datatype = n->datatype;
    info->swapped = n->byteorder != nifti_short_order();
    // The samples must be in the machine's order to be compared as numbers. Single bytes have no
    // order to change, though swapped is still recorded for them.
    if (info->swapped && bytes > 1) nifti_swap_Nbytes(static_cast<int64_t>(count), static_cast<int>(bytes), voxels);
    info->nx = static_cast<uint64_t>(nx);
    info->ny = static_cast<uint64_t>(ny);
    info->nz = static_cast<uint64_t>(nz);
    info->volumes = static_cast<uint64_t>(nt);
    image->width = info->nx;
    image->height = info->ny;
    // The volumes of a series are stacked along depth: 30 slices in 10 volumes give a depth of
    // 300. info keeps nz and volumes apart so that the boundaries between volumes can still be
    // found.
    image->depth = info->nz * info->volumes;
    image->kind = kind;
    // The buffer passes to *image here. It is separate from the library's image, which the holder
    // frees on return.
    image->samples_any = voxels;
    return true;
}

// Builds the whole output in memory before opening it, so running out of memory for the copy or
// the compression is reported before an output exists. The header goes out with the dimensions it
// was read with, so image must still have the extents that ReadNifti gave it.
bool WriteNifti(const char* path, const NiftiInfo& info, const Image& image)
{
    const char* refused = "";
    const uint32_t bytes = SampleKindBytes(KindOf(info.datatype, &refused));
    // The sample size must match the header's datatype, or the voxel data would have the wrong
    // length: float32 samples, 4 bytes each, are refused for an int16 header, which needs 2.
    if (image.samples_any == nullptr || bytes == 0 || SampleKindBytes(image.kind) != bytes)
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': no voxels of datatype %d to write", path,
                    info.datatype);
    const uint64_t count = ImageSize(image);
    std::string file;
    try {
        file.reserve(info.header.size() + count * bytes);
        file = info.header;
        file.append(static_cast<const char*>(image.samples_any), count * bytes);
    } catch (const std::bad_alloc&) {
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': no memory for it", path);
    }
    // Undoes the reader's swap, since the header is still in the file's order. It works on the
    // copy in file, so image is left unchanged.
    if (info.swapped && bytes > 1)
        nifti_swap_Nbytes(static_cast<int64_t>(count), static_cast<int>(bytes), &file[info.header.size()]);
    std::string compressed;
    const std::string* out = &file;
    // The output's name decides on compression, whether or not the input was compressed. The match
    // is case-sensitive.
    if (EndsWith(path, ".gz")) {
        if (!GzipBytes(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &compressed))
            return Fail(Voice::kFormat, "Error: Can't write the image '%s': no memory to compress it", path);
        out = &compressed;
    }
    OutputFile output = OpenOutput(path);
    if (output.file == nullptr)
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': %s", path, std::strerror(output.error));
    const bool ok = std::fwrite(out->data(), 1, out->size(), output.file) == out->size();
    // Saved at once, because the calls made by CommitOutput may change errno.
    const int write_error = errno;
    // Called after a failed write too, with ok telling it the outcome. The message then gives the
    // write's error if the write failed, and otherwise the one from the commit.
    if (!CommitOutput(&output, ok))
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': %s", path,
                    std::strerror(ok ? output.error : write_error));
    return true;
}
