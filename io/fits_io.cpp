/*
 * Reads a grey FITS image or volume into memory and writes samples back into a copy of the same
 * file. Both readers go through OpenBytes, which unpacks, checks and pads the bytes and opens them
 * with cfitsio, and then ReadOpen, which finds the image and takes its stored values unscaled.
 * They note the HDU, the BITPIX and either the bytes or the path in FitsInfo; WriteFits uses these
 * to open the input again, copy its HDUs and replace the samples of one.
 */
#include "io/fits_io.h"

#include <fitsio.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/alloc.h"
#include "common/report.h"
#include "io/closing_file.h"
#include "io/gzip_bytes.h"
#include "io/output_file.h"
#include "io/stream_bytes.h"

namespace {

// The most bytes a FITS input may decompress to: the largest image of
// 8-byte samples, with room for its headers and other HDUs.
constexpr size_t kMaxFitsBytes = (size_t{1} << 34) + (size_t{1} << 24);

// cfitsio's first queued message for status, or its text for the code.
std::string FitsReason(int status)
{
    char text[FLEN_ERRMSG] = {};
    // The message queue belongs to the whole library, not to one file, so it is emptied here; a
    // leftover message would otherwise be given as the reason for a later failure.
    // fits_read_errmsg returns 0 when the queue is empty.
    if (fits_read_errmsg(text) == 0 || text[0] == '\0') fits_get_errstatus(status, text);
    fits_clear_errmsg();
    return text;
}

bool refuse(const char* name, const char* what) { return Fail(Voice::kFormat, "Error: '%s' %s", name, what); }

bool refuse_corrupt(const char* name, int status)
{
    const std::string reason = FitsReason(status);
    return Fail(Voice::kFormat, "Error: '%s' is a corrupt or truncated FITS file (%s)", name, reason.c_str());
}

// An open FITS file closed at the end of its scope. A file opened in memory
// keeps the address of its buffer and size, which cfitsio reads through as
// long as the file is open.
struct FitsCloser {
    fitsfile* file = nullptr;
    void* memory = nullptr;
    size_t size = 0;
    size_t length = 0;  // the file's true length, before padding
    ~FitsCloser()
    {
        int status = 0;
        if (file != nullptr) fits_close_file(file, &status);
    }
};

struct StoredType {
    SampleKind kind;
    int datatype;  // cfitsio's type code of the stored samples
};

bool StoredTypeOf(int bitpix, StoredType* type)
{
    // The codes name C types of the stored width. LONG_IMG means 32-bit samples and is paired with
    // TINT, because TLONG stands for a C long, which has 64 bits on many platforms and would
    // overrun a buffer of 4-byte samples.
    switch (bitpix) {
    case BYTE_IMG: *type = {SampleKind::kUint8, TBYTE}; return true;
    case SHORT_IMG: *type = {SampleKind::kInt16, TSHORT}; return true;
    case LONG_IMG: *type = {SampleKind::kInt32, TINT}; return true;
    case LONGLONG_IMG: *type = {SampleKind::kInt64, TLONGLONG}; return true;
    case FLOAT_IMG: *type = {SampleKind::kFloat32, TFLOAT}; return true;
    case DOUBLE_IMG: *type = {SampleKind::kFloat64, TDOUBLE}; return true;
    default: return false;
    }
}

// The first pixel of an integer image whose stored value is BLANK, or -1.
template <typename S>
int64_t FirstBlank(const void* samples, uint64_t count, long long blank)
{
    // Widening the sample lets one comparison serve each integer width. A BLANK of 300 never
    // equals an 8-bit sample, whereas narrowing it would turn it into 44 and give false matches.
    const S* s = static_cast<const S*>(samples);
    for (uint64_t i = 0; i < count; ++i)
        if (static_cast<long long>(s[i]) == blank) return static_cast<int64_t>(i);
    return -1;
}

// The BLANK card of an integer image: its value in *blank and *present true,
// or *present false when the header has none or its value lies past what
// 64 bits hold (no sample can equal it). cfitsio's own conversion of a
// keyword to an integer overruns its message buffer on a value that is not
// a number, so the value is checked and converted here. False after a
// message when the value is not an integer.
bool ReadBlank(fitsfile* f, const char* name, long long* blank, bool* present)
{
    *present = false;
    char value[FLEN_VALUE] = {};
    int status = 0;
    if (fits_read_keyword(f, "BLANK", value, nullptr, &status) != 0) {
        fits_clear_errmsg();
        return true;
    }
    char type = 0;
    status = 0;
    if (fits_get_keytype(value, &type, &status) != 0 || type != 'I') {
        fits_clear_errmsg();
        return Fail(Voice::kFormat, "Error: '%s' has a BLANK card whose value (%s) is not an integer", name,
                    value);
    }
    // strtoll sets errno on overflow but does not clear it, so an older ERANGE would be taken for
    // its own.
    errno = 0;
    const long long v = std::strtoll(value, nullptr, 10);
    if (errno == ERANGE) return true;
    *blank = v;
    *present = true;
    return true;
}

// Moves to the image of an open file: the primary array, or the first image
// extension when the primary array has no axes. False after a message.
bool FindImage(fitsfile* f, const char* name, int* hdu)
{
    int status = 0, naxis = 0;
    if (fits_get_img_dim(f, &naxis, &status) != 0) return refuse_corrupt(name, status);
    if (naxis > 0) {
        *hdu = 1;
        return true;
    }
    int count = 0;
    if (fits_get_num_hdus(f, &count, &status) != 0) return refuse_corrupt(name, status);
    // HDU numbers start at 1 and the primary array is done, so the search starts at 2. On success
    // the file stands at the HDU found, which ReadOpen relies on. An image extension without axes
    // is taken too; ReadOpen then refuses it by its axis count.
    for (int k = 2; k <= count; ++k) {
        int type = 0;
        if (fits_movabs_hdu(f, k, &type, &status) != 0) return refuse_corrupt(name, status);
        if (type == IMAGE_HDU) {
            *hdu = k;
            return true;
        }
    }
    return refuse(name, "holds no image: its primary array is empty and it has no image extension");
}

bool ReadOpen(fitsfile* f, size_t length, const char* name, FitsInfo* info, Image* image)
{
    int hdu = 1;
    if (!FindImage(f, name, &hdu)) return false;
    int status = 0, bitpix = 0, naxis = 0;
    long long naxes[9] = {};
    if (fits_get_img_paramll(f, 9, &bitpix, &naxis, naxes, &status) != 0) return refuse_corrupt(name, status);
    StoredType stored;
    if (!StoredTypeOf(bitpix, &stored)) {
        char what[96];
        std::snprintf(what, sizeof what, "has BITPIX %d; only 8, 16, 32, 64, -32 and -64 are read", bitpix);
        return refuse(name, what);
    }
    // Must come before the loop below: naxes has nine entries, and a higher naxis would index past
    // them.
    if (naxis < 2 || naxis > 9) {
        char what[96];
        std::snprintf(what, sizeof what, "has an image of %d axes; only 2-D and 3-D images are read", naxis);
        return refuse(name, what);
    }
    // Axes past the third are accepted while their length is 1, so 512 x 512 x 20 x 1 is read as a
    // volume of depth 20.
    for (int k = 3; k < naxis; ++k)
        if (naxes[k] != 1) {
            char what[128];
            std::snprintf(what, sizeof what,
                          "has an image of %d axes (NAXIS%d = %lld); only 2-D and 3-D images are read", naxis, k + 1,
                          naxes[k]);
            return refuse(name, what);
        }
    const long long depth = naxis >= 3 ? naxes[2] : 1;
    if (depth == 3) {
        char ctype3[FLEN_VALUE] = {};
        // A separate status, because the card may be missing and cfitsio skips later calls that
        // are handed an error already set.
        int key_status = 0;
        if (fits_read_key(f, TSTRING, "CTYPE3", ctype3, nullptr, &key_status) == 0) {
            char upper[4] = {};
            for (int i = 0; i < 3 && ctype3[i] != '\0'; ++i)
                upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(ctype3[i])));
            if (std::strcmp(upper, "RGB") == 0)
                return refuse(name, "is a colour (RGB) cube; only grey images and volumes are read");
        }
        fits_clear_errmsg();
    }
    const long long width = naxes[0], height = naxes[1];
    // Tested by division, since a product of header values could overflow. The order matters: each
    // divisor is known to be at least 1 when it is used. For 50000 x 50000, 2147483647 / 50000 is
    // 42949, so the height is refused.
    if (width < 1 || height < 1 || depth < 1 || width > static_cast<long long>(MAX_PIXELS) ||
        height > static_cast<long long>(MAX_PIXELS) / width ||
        depth > static_cast<long long>(MAX_PIXELS) / (width * height))
        return Fail(Voice::kFormat,
                    "Error: Unsupported image size in '%s': the pixel count must be 1 to 2147483647", name);
    const uint64_t count = static_cast<uint64_t>(width * height * depth);

    double bscale = 1.0;
    int key_status = 0;
    // A missing or unreadable BSCALE counts as 1. The samples are not scaled by it; its sign is
    // kept in info->reversed, since a negative factor reverses the order of the stored values
    // against the physical ones.
    if (fits_read_key(f, TDOUBLE, "BSCALE", &bscale, nullptr, &key_status) != 0) bscale = 1.0;
    fits_clear_errmsg();
    if (bscale == 0.0) return refuse(name, "has BSCALE 0, which makes every sample one value");

    const uint32_t bytes = SampleKindBytes(stored.kind);
    LONGLONG head = 0, data_start = 0, data_end = 0;
    if (fits_get_hduaddrll(f, &head, &data_start, &data_end, &status) != 0) return refuse_corrupt(name, status);
    // Measured against the length before padding. A 100 x 100 image of 16-bit samples behind a
    // 2880-byte header needs 22880 bytes; a file cut to 22000 is padded to 23040 and would look
    // long enough, but is refused here, before the samples are allocated.
    if (static_cast<uint64_t>(data_start) + count * bytes > length)
        return Fail(Voice::kFormat, "Error: '%s' is truncated: its image needs %llu bytes after its header, the file "
                    "has %llu", name, static_cast<unsigned long long>(count * bytes),
                    static_cast<unsigned long long>(length > static_cast<uint64_t>(data_start)
                                                        ? length - static_cast<uint64_t>(data_start) : 0));
    void* samples = xmalloc(count * bytes);
    if (samples == nullptr) return Fail(Voice::kFormat, "Error: Out of memory for the image '%s'", name);
    // The stored values, unscaled.
    if (fits_set_bscale(f, 1.0, 0.0, &status) != 0 ||
        fits_read_img(f, stored.datatype, 1, static_cast<LONGLONG>(count), nullptr, samples, nullptr, &status) != 0) {
        std::free(samples);
        return refuse_corrupt(name, status);
    }
    // fits_read_img was given no null value, so undefined samples came through as plain numbers
    // and have to be looked for here. BLANK applies to integer images, whose BITPIX is positive.
    if (bitpix > 0) {
        long long blank = 0;
        bool has_blank = false;
        if (!ReadBlank(f, name, &blank, &has_blank)) {
            std::free(samples);
            return false;
        }
        if (has_blank) {
            int64_t at = -1;
            switch (stored.kind) {
            case SampleKind::kUint8: at = FirstBlank<uint8_t>(samples, count, blank); break;
            case SampleKind::kInt16: at = FirstBlank<int16_t>(samples, count, blank); break;
            case SampleKind::kInt32: at = FirstBlank<int32_t>(samples, count, blank); break;
            default: at = FirstBlank<int64_t>(samples, count, blank); break;
            }
            if (at >= 0) {
                std::free(samples);
                // Takes the index apart into zero-based coordinates, x running fastest: with width
                // 10 and height 5, index 73 is x 3, y 2, z 1.
                const uint64_t i = static_cast<uint64_t>(at);
                const uint64_t plane = static_cast<uint64_t>(width * height);
                return Fail(Voice::kFormat,
                            "Error: '%s' has an undefined (BLANK) sample at x %llu, y %llu, z %llu; undefined "
                            "samples have no place in the order of the values",
                            name, static_cast<unsigned long long>(i % static_cast<uint64_t>(width)),
                            static_cast<unsigned long long>((i % plane) / static_cast<uint64_t>(width)),
                            static_cast<unsigned long long>(i / plane));
            }
        }
        fits_clear_errmsg();
    }
    info->hdu = hdu;
    info->bitpix = bitpix;
    info->naxis = naxis;
    info->planes = static_cast<uint64_t>(depth);
    info->reversed = bscale < 0;
    image->width = static_cast<uint64_t>(width);
    image->height = static_cast<uint64_t>(height);
    image->depth = static_cast<uint64_t>(depth);
    image->kind = stored.kind;
    image->samples_any = samples;
    return true;
}

// Opens count bytes of a FITS file (decompressed first when gzip) held in
// *held, which keeps them for as long as the file is open.
bool OpenBytes(const uint8_t* data, size_t count, const char* name, std::string* held, bool* gzip, FitsCloser* in)
{
    *gzip = IsGzip(data, count);
    if (*gzip) {
        const char* reason = "";
        // The limit bounds the memory a small compressed file can ask for. Its 2^34 bytes cover
        // 2147483647 samples of 8 bytes, and 2^24 more are left for the rest.
        if (!GunzipBytes(data, count, kMaxFitsBytes, held, &reason)) {
            Report(Voice::kFormat, "Error: '%s' is not a readable gzip-compressed FITS file (%s)", name, reason);
            return false;
        }
    } else {
        try {
            held->assign(reinterpret_cast<const char*>(data), count);
        } catch (const std::bad_alloc&) {
            return Fail(Voice::kFormat, "Error: Out of memory for the image '%s'", name);
        }
    }
    if (!IsFitsPrefix(reinterpret_cast<const uint8_t*>(held->data()), held->size()))
        return refuse(name, "is not a FITS file: it does not begin with \"SIMPLE  =\"");
    // cfitsio reads a file in memory by whole records of 2880 bytes: a
    // file cut short within one is padded with zeros (its data units are
    // checked against the true length before they are read).
    in->length = held->size();
    try {
        // Rounds up to whole records: 5000 bytes become 5760, and 5760 stay as they are. The
        // address is taken only afterwards, because resize may move the buffer.
        held->resize((held->size() + 2879) / 2880 * 2880, '\0');
    } catch (const std::bad_alloc&) {
        return Fail(Voice::kFormat, "Error: Out of memory for the image '%s'", name);
    }
    in->memory = held->data();
    in->size = held->size();
    int status = 0;
    if (fits_open_memfile(&in->file, name, READONLY, &in->memory, &in->size, 0, nullptr, &status) != 0) {
        // Keeps FitsCloser from closing a file that was not opened.
        in->file = nullptr;
        return refuse_corrupt(name, status);
    }
    return true;
}

// The bytes of the file at path, whole.
bool ReadWhole(const char* path, std::string* bytes)
{
    const ClosingFile in(std::fopen(path, "rb"));
    if (in.file == nullptr) return Fail(Voice::kFormat, "Error: Can't read the image '%s': %s", path, std::strerror(errno));
    StreamBytes read;
    if (!ReadStreamBytes(in.file, path, &read)) return false;
    bool ok = true;
    try {
        bytes->assign(reinterpret_cast<const char*>(read.data), read.size);
    } catch (const std::bad_alloc&) {
        ok = Fail(Voice::kFormat, "Error: Out of memory for the image '%s'", path);
    }
    ReleaseStreamBytes(&read);
    return ok;
}

bool EndsWith(const char* text, const char* end)
{
    // The length test comes first, since text + n - m would otherwise point before the text. For
    // "a.fits.gz" and ".gz" the comparison starts at character 6.
    const size_t n = std::strlen(text), m = std::strlen(end);
    return n >= m && std::strcmp(text + n - m, end) == 0;
}

}  // namespace

bool IsFitsPrefix(const uint8_t* prefix, size_t count)
{
    return count >= 9 && std::memcmp(prefix, "SIMPLE  =", 9) == 0;
}

bool ReadFits(const char* path, FitsInfo* info, Image* image)
{
    *image = Image{};
    std::string file;
    if (!ReadWhole(path, &file)) return false;
    *info = FitsInfo{};
    // Declared before in and so destroyed after it: cfitsio may read from this buffer until the
    // file is closed.
    std::string held;
    FitsCloser in;
    if (!OpenBytes(reinterpret_cast<const uint8_t*>(file.data()), file.size(), path, &held, &info->gzip, &in))
        return false;
    file.clear();
    file.shrink_to_fit();
    if (!ReadOpen(in.file, in.length, path, info, image)) return false;
    // info->bytes is left empty here, which tells WriteFits to read the input again from this
    // path.
    info->path = path;
    return true;
}

bool ReadFitsBytes(const uint8_t* data, size_t count, const char* name, FitsInfo* info, Image* image)
{
    *image = Image{};
    *info = FitsInfo{};
    std::string held;
    {
        // The inner scope closes the file before held is moved into info, because the move may
        // change the buffer's address while cfitsio still uses it.
        FitsCloser in;
        if (!OpenBytes(data, count, name, &held, &info->gzip, &in)) return false;
        if (!ReadOpen(in.file, in.length, name, info, image)) return false;
    }
    info->bytes = std::move(held);
    return true;
}

bool WriteFits(const char* path, const FitsInfo& info, const Image& image)
{
    StoredType stored;
    if (image.samples_any == nullptr || !StoredTypeOf(info.bitpix, &stored) || stored.kind != image.kind)
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': no samples of BITPIX %d to write", path,
                    info.bitpix);
    // The input again, for its header cards and its other HDUs.
    std::string source;
    const std::string* input = &info.bytes;
    // An input read from a path is loaded whole again, so it must still be there. It is in memory
    // before the output is opened, so path may name the input itself.
    if (info.bytes.empty()) {
        std::string file;
        if (!ReadWhole(info.path.c_str(), &file)) return false;
        const char* reason = "";
        if (IsGzip(reinterpret_cast<const uint8_t*>(file.data()), file.size())) {
            if (!GunzipBytes(reinterpret_cast<const uint8_t*>(file.data()), file.size(), kMaxFitsBytes, &source,
                             &reason))
                return Fail(Voice::kFormat, "Error: Can't write the image '%s': its input '%s' changed (%s)", path,
                            info.path.c_str(), reason);
        } else {
            source = std::move(file);
        }
        input = &source;
    }
    FitsCloser in;
    std::string padded;
    if (input->size() % 2880 != 0) {
        padded = *input;
        padded.resize((padded.size() + 2879) / 2880 * 2880, '\0');
        input = &padded;
    }
    in.memory = const_cast<char*>(input->data());
    in.size = input->size();
    int status = 0;
    if (fits_open_memfile(&in.file, info.path.c_str(), READONLY, &in.memory, &in.size, 0, nullptr, &status) != 0) {
        in.file = nullptr;
        const std::string reason = FitsReason(status);
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': %s", path, reason.c_str());
    }
    size_t out_size = 2880;
    // Comes from malloc because cfitsio grows it with realloc. The buffer may move, and cfitsio
    // updates out_memory and out_size through their addresses; it remains this function's to free
    // after the close.
    void* out_memory = std::malloc(out_size);
    fitsfile* out = nullptr;
    if (out_memory == nullptr ||
        fits_create_memfile(&out, &out_memory, &out_size, 2880 * 64, std::realloc, &status) != 0) {
        std::free(out_memory);
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': no memory for it", path);
    }
    int count = 0;
    fits_get_num_hdus(in.file, &count, &status);
    const uint64_t samples = ImageSize(image);
    // The HDUs are copied in their own order, so each keeps its number and the image lands at
    // info.hdu again. An error in a call ends the loop through status.
    for (int k = 1; k <= count && status == 0; ++k) {
        int type = 0;
        if (fits_movabs_hdu(in.file, k, &type, &status) != 0) break;
        if (k != info.hdu) {
            fits_copy_hdu(in.file, out, 0, &status);
            continue;
        }
        // The header keeps its BSCALE and BZERO cards, while the scaling for the write is set to
        // none: the stored values go back just as ReadOpen took them.
        fits_copy_header(in.file, out, &status);
        fits_set_bscale(out, 1.0, 0.0, &status);
        fits_write_img(out, stored.datatype, 1, static_cast<LONGLONG>(samples), image.samples_any, &status);
        // A checksum of the input's data would no longer hold.
        char value[FLEN_VALUE];
        // A missing CHECKSUM leaves key_status set, and cfitsio would then skip the DATASUM
        // lookup, so it is cleared between the two.
        int key_status = 0;
        if (fits_read_keyword(out, "CHECKSUM", value, nullptr, &key_status) == 0 ||
            (key_status = 0, fits_read_keyword(out, "DATASUM", value, nullptr, &key_status) == 0))
            fits_write_chksum(out, &status);
    }
    // The file's length: the end of its last HDU.
    LONGLONG head = 0, data = 0, end = 0;
    if (status == 0) fits_get_hduaddrll(out, &head, &data, &end, &status);
    const std::string reason = status != 0 ? FitsReason(status) : std::string();
    int close_status = 0;
    fits_close_file(out, &close_status);
    if (status != 0) {
        std::free(out_memory);
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': %s", path, reason.c_str());
    }
    // The buffer grows in steps of 64 records, 184320 bytes, so it can be longer than the file;
    // only the part up to the end of the last HDU is written.
    const size_t length = static_cast<size_t>(end) <= out_size ? static_cast<size_t>(end) : out_size;
    std::string compressed;
    const char* bytes = static_cast<const char*>(out_memory);
    size_t size = length;
    if (EndsWith(path, ".gz")) {
        if (!GzipBytes(static_cast<const uint8_t*>(out_memory), length, &compressed)) {
            std::free(out_memory);
            return Fail(Voice::kFormat, "Error: Can't write the image '%s': no memory to compress it", path);
        }
        std::free(out_memory);
        out_memory = nullptr;
        bytes = compressed.data();
        size = compressed.size();
    }
    // Opened only when the bytes to be written are ready, so a failure above leaves an existing
    // file untouched.
    OutputFile output = OpenOutput(path);
    if (output.file == nullptr) {
        std::free(out_memory);
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': %s", path, std::strerror(output.error));
    }
    const bool ok = std::fwrite(bytes, 1, size, output.file) == size;
    // Saved at once, since the calls below may change errno. It is reported only when fwrite fell
    // short; otherwise output.error gives the cause.
    const int write_error = errno;
    std::free(out_memory);
    if (!CommitOutput(&output, ok))
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': %s", path,
                    std::strerror(ok ? output.error : write_error));
    return true;
}
