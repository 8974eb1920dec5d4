/*
 * Reads grey TIFF files into an Image and writes an Image back as TIFF, refusing with a message
 * what it does not handle. A path, a stream and a block of memory each end in read_pages, which
 * walks the directories once to check and count them and again to decode. The TiffInfo filled on
 * the way carries the file's encoding and page tags to WriteTiff, which hands them to write_pages.
 * Handles are opened with a TiffMessages, whose any flag counts as failure even where libtiff's
 * return value shows none.
 */
#include "io/tiff_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/alloc.h"
#include "common/image.h"
#include "common/report.h"
#include "io/closing_file.h"
#include "io/output_file.h"
#include "io/stream_bytes.h"
#include "io/tiff_adapter.h"

namespace {

// A tile buffer may exceed a page by this much (tiles are whole multiples of
// 16 pixels, so a small page can have a larger tile).
constexpr uint64_t kTileSlack = uint64_t{64} << 20;
// Output beyond this size needs BigTIFF.
constexpr uint64_t kClassicTiffLimit = uint64_t{4000} << 20;

// Holds one block from xmalloc, so that the many early returns need no free. The owner may free
// data and put a larger block in its place, as write_pages does, since only the last pointer is
// freed here.
struct Buffer {
    uint8_t* data = nullptr;
    ~Buffer() { std::free(data); }
};

// Null covers both the two grey interpretations and values not listed, so read_layout needs a
// second test to tell these apart.
const char* photometric_name(uint16_t photometric)
{
    switch (photometric) {
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette";
    case PHOTOMETRIC_SEPARATED: return "CMYK";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB: return "L*a*b*";
    case PHOTOMETRIC_CFA: return "colour filter array";
    case PHOTOMETRIC_LOGLUV: return "LogLuv";
    default: return nullptr;
    }
}

// The layout of one page.
struct PageLayout {
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, sample_format = 0, photometric = 0, compression = 0;
};

// Reads and checks the current page's layout. Returns false after a message.
bool read_layout(TIFF* tif, const char* name, uint32_t page, PageLayout* layout)
{
    // MinIsBlack stands in when the tag is absent, so a file that omits it is read as grey rather
    // than refused.
    uint16_t spp = 1, photometric = PHOTOMETRIC_MINISBLACK;
    // The Defaulted calls supply the TIFF default for an absent tag: 1 sample a pixel, 1 bit a
    // sample, unsigned integers, no compression. The size below has no default and is required.
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &layout->bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &layout->sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &layout->compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISBLACK;
    layout->photometric = photometric;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &layout->w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &layout->h))
        return Fail(Voice::kFormat, "Error: '%s' is a corrupt TIFF file: page %u has no image size", name, page + 1);
    const char* colour = photometric_name(photometric);
    if (colour != nullptr)
        return Fail(Voice::kFormat, "Error: '%s' is a colour TIFF image (%s); convert it to grey first", name, colour);
    if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE)
        return Fail(Voice::kFormat,
                    "Error: '%s' has photometric interpretation %u; only grey TIFF images are read", name,
                    photometric);
    if (spp != 1)
        return Fail(Voice::kFormat,
                    "Error: '%s' has %u samples a pixel; only grey TIFF images of one sample a pixel are read",
                    name, spp);
    // Each format is paired with its own widths: floats with 32 and 64 bits, integers with 1, 8,
    // 16 and 32. The integer width test comes last, so it is reached only by signed or unsigned
    // integers; an untyped (void) format is stopped one branch earlier.
    if (layout->sample_format == SAMPLEFORMAT_IEEEFP) {
        if (layout->bits != 32 && layout->bits != 64)
            return Fail(Voice::kFormat,
                        "Error: '%s' has %u-bit floating-point samples; only 32- and 64-bit ones are read", name,
                        layout->bits);
    } else if (layout->sample_format == SAMPLEFORMAT_COMPLEXIEEEFP || layout->sample_format == SAMPLEFORMAT_COMPLEXINT) {
        return Fail(Voice::kFormat, "Error: '%s' holds complex samples, which have no order; they are not read",
                    name);
    } else if (layout->sample_format != SAMPLEFORMAT_UINT && layout->sample_format != SAMPLEFORMAT_INT) {
        return Fail(Voice::kFormat,
                    "Error: '%s' holds samples of format %u; only integer and floating-point TIFF images are read",
                    name, layout->sample_format);
    } else if (layout->bits != 1 && layout->bits != 8 && layout->bits != 16 && layout->bits != 32) {
        return Fail(Voice::kFormat,
                    "Error: '%s' has %u-bit samples; only 1-, 8-, 16- and 32-bit integer grey TIFF images are read",
                    name, layout->bits);
    }
    // The width test above lets signed samples of 1 and 8 bits through. Refused here and below,
    // they leave 16 and 32 bits as the signed widths that the rest of the code has to handle.
    if (layout->sample_format == SAMPLEFORMAT_INT && layout->bits == 1)
        return Fail(Voice::kFormat, "Error: '%s' has signed 1-bit samples; 1-bit TIFF images are read unsigned", name);
    if (layout->sample_format == SAMPLEFORMAT_INT && layout->bits == 8)
        return Fail(Voice::kFormat,
                    "Error: '%s' has signed 8-bit samples; only unsigned 8-bit and 16-bit TIFF images are read",
                    name);
    // Compression is tested before anything is allocated, so a codec missing from this libtiff is
    // reported by its number rather than as a corrupt page.
    if (!TIFFIsCODECConfigured(layout->compression))
        return Fail(Voice::kFormat, "Error: '%s' uses TIFF compression %u, which this libtiff cannot decode", name,
                    layout->compression);
    return true;
}

// The page is the 0-based directory number, counting skipped directories too, and is printed from
// 1. libtiff's own first message is added when there is one.
bool refuse_corrupt(const char* name, uint32_t page, const TiffMessages& messages)
{
    if (messages.any)
        return Fail(Voice::kFormat, "Error: '%s' is a corrupt or truncated TIFF file (page %u: %s)", name, page + 1,
                    messages.first);
    return Fail(Voice::kFormat, "Error: '%s' is a corrupt or truncated TIFF file (page %u)", name, page + 1);
}

// The levels of packed 1-bit rows, white as level 1: bit 1 is white for
// MinIsBlack, black for MinIsWhite.
void unpack_bits(const uint8_t* packed, uint32_t w, uint32_t h, bool min_is_white, uint8_t* levels)
{
    // Rows are padded to whole bytes. With w = 10 a row takes (10 + 7) / 8 = 2 bytes, and pixel 9
    // is bit 7 - 9 % 8 = 6 of byte 1, the highest bit being the leftmost pixel.
    const uint64_t row_bytes = (uint64_t{w} + 7) / 8;
    const uint8_t one = min_is_white ? 0 : 1;
    for (uint64_t y = 0; y < h; ++y) {
        const uint8_t* row = packed + y * row_bytes;
        for (uint64_t x = 0; x < w; ++x)
            levels[y * w + x] = ((row[x / 8] >> (7 - x % 8)) & 1u) != 0 ? one : static_cast<uint8_t>(1 - one);
    }
}

// The rows of levels (0 and 1) packed back into 1-bit rows.
void pack_bits(const uint8_t* levels, uint64_t w, uint64_t rows, bool min_is_white, uint8_t* packed)
{
    const uint64_t row_bytes = (w + 7) / 8;
    // The loop only sets bits, and the caller reuses one buffer for many strips, so old bits must
    // be cleared first. This also leaves the padding at the end of a row at zero.
    std::memset(packed, 0, row_bytes * rows);
    // The level stored as bit 1: white for MinIsBlack, black for MinIsWhite. With w = 10,
    // MinIsBlack and only pixel 9 white, byte 0 is 0 and byte 1 is 0x80 >> 1 = 0x40.
    const uint8_t one = min_is_white ? 0 : 1;
    for (uint64_t y = 0; y < rows; ++y)
        for (uint64_t x = 0; x < w; ++x)
            if (levels[y * w + x] == one) packed[y * row_bytes + x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
}

// What a bilevel page's encoding keeps: its bit order and its fax options.
void read_bilevel_options(TIFF* tif, TiffInfo* info)
{
    // info->compression must already be set, which describe_directory does, because it decides
    // which of the two fax tags is asked for. An absent fax tag leaves fax_options as it was.
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &info->fill_order);
    if (info->compression == COMPRESSION_CCITTFAX3) TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &info->fax_options);
    if (info->compression == COMPRESSION_CCITTFAX4) TIFFGetField(tif, TIFFTAG_GROUP4OPTIONS, &info->fax_options);
}

// Bytes of a row of w samples of bits bits: 1-bit rows are packed, each
// starting on a byte.
uint64_t packed_row_bytes(uint64_t w, uint16_t bits) { return (w * bits + 7) / 8; }

// Decodes the current page into samples (w x h of bytes bytes each; a
// 1-bit page as packed rows).
bool read_page(TIFF* tif, const char* name, uint32_t page, const PageLayout& layout, uint8_t* samples,
               const TiffMessages& messages)
{
    // samples must hold row_bytes * layout.h bytes. read_pages compares the layout with the first
    // page's before calling, since its buffers are sized from that page.
    const uint64_t row_bytes = packed_row_bytes(layout.w, layout.bits);
    const uint64_t page_bytes = row_bytes * layout.h;
    // libtiff works out the row size from the tags itself. Unless both sizes agree, the offsets
    // below would not match what it decodes.
    if (TIFFScanlineSize64(tif) != row_bytes)
        return refuse_corrupt(name, page, messages);
    if (TIFFIsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        const uint64_t tile_bytes = TIFFTileSize64(tif);
        const uint64_t tile_row_bytes = packed_row_bytes(tw, layout.bits);
        // The tile size comes from the file, so it is bounded before it is allocated. A width that
        // is a multiple of 8 lets each tile column start on a whole byte in 1-bit rows, and the
        // byte count must be the one that the row copy below steps through.
        if (tw == 0 || th == 0 || tw % 8 != 0 || tile_bytes != tile_row_bytes * th || tile_bytes > page_bytes + kTileSlack)
            return Fail(Voice::kFormat, "Error: '%s' is a corrupt TIFF file: page %u has tiles of %u x %u pixels", name,
                        page + 1, tw, th);
        Buffer tile;
        tile.data = static_cast<uint8_t*>(xmalloc(tile_bytes));
        if (tile.data == nullptr)
            return Fail(Voice::kFormat, "Error: Out of memory for a tile of '%s'", name);
        for (uint32_t y = 0; y < layout.h; y += th) {
            for (uint32_t x = 0; x < layout.w; x += tw) {
                const uint32_t index = TIFFComputeTile(tif, x, y, 0, 0);
                if (TIFFReadEncodedTile(tif, index, tile.data, static_cast<tmsize_t>(tile_bytes)) < 0)
                    return refuse_corrupt(name, page, messages);
                // Tiles at the right and bottom edges reach past the page, and only the part
                // inside is copied. For a page 100 pixels wide with tiles of 64, the second column
                // has x = 64 and cols = 36: at 8 bits that is 36 bytes at offset 64, at 1 bit (36
                // + 7) / 8 = 5 bytes at offset 8.
                const uint32_t cols = layout.w - x < tw ? layout.w - x : tw;
                const uint32_t rows = layout.h - y < th ? layout.h - y : th;
                // Tiles are whole multiples of 16 pixels wide: a tile's
                // column x starts on a byte also in a packed row.
                for (uint32_t r = 0; r < rows; ++r)
                    std::memcpy(samples + (uint64_t{y} + r) * row_bytes + uint64_t{x} * layout.bits / 8,
                                tile.data + uint64_t{r} * tile_row_bytes, packed_row_bytes(cols, layout.bits));
            }
        }
        return true;
    }
    uint32_t rows_per_strip = layout.h;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    // Without the tag libtiff gives a huge default, meaning one strip for the whole page. Clamping
    // to the page height keeps the strip arithmetic in range.
    if (rows_per_strip == 0 || rows_per_strip > layout.h) rows_per_strip = layout.h;
    const uint32_t strips = TIFFNumberOfStrips(tif);
    // The strip count has to match the height rounded up to whole strips. A page of 100 rows in
    // strips of 30 needs (100 + 29) / 30 = 4, so the loop below covers each row once and stays
    // inside the page.
    if (strips != (uint64_t{layout.h} + rows_per_strip - 1) / rows_per_strip)
        return refuse_corrupt(name, page, messages);
    for (uint32_t s = 0; s < strips; ++s) {
        const uint64_t first = uint64_t{s} * rows_per_strip;
        // The last strip may be short: of 100 rows in strips of 30, strip 3 starts at row 90 and
        // has 10.
        const uint64_t rows = layout.h - first < rows_per_strip ? layout.h - first : rows_per_strip;
        const tmsize_t want = static_cast<tmsize_t>(rows * row_bytes);
        // Strips are decoded straight into the page, with no copy between. A strip that yields
        // fewer bytes than expected is refused, as the rest of its rows would stay uninitialized.
        if (TIFFReadEncodedStrip(tif, s, samples + first * row_bytes, want) != want)
            return refuse_corrupt(name, page, messages);
    }
    return true;
}

// Used both for a first page that is empty or too large and for a running total of pages that
// passes the limit.
bool refuse_size(const char* name)
{
    return Fail(Voice::kFormat, "Error: Unsupported image size in '%s': the pixel count must be 1 to %llu", name,
                static_cast<unsigned long long>(MAX_PIXELS));
}

// A page of a lower resolution than the image: a thumbnail, or a level of
// a pyramid kept in the main chain of pages.
bool reduced_resolution(TIFF* tif)
{
    // Two tags can mark a reduced image. The current one is a set of flags, so its bit is masked
    // out and may stand beside others; the older one is a single value and is compared whole.
    uint32_t subfile = 0;
    uint16_t old_subfile = 0;
    return (TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile) && (subfile & FILETYPE_REDUCEDIMAGE) != 0) ||
           (TIFFGetField(tif, TIFFTAG_OSUBFILETYPE, &old_subfile) && old_subfile == OFILETYPE_REDUCEDIMAGE);
}

// The reduced-resolution images of a file that the reader leaves out.
struct SkippedImages {
    // first, w and h have a meaning only when this is above zero.
    uint32_t pages = 0;             // pages of the main chain
    uint32_t first = 0, w = 0, h = 0;  // the first of them (0-based) and its size
    // Added up from the lengths of the SubIFD tags; the images themselves are not opened. SubIFDs
    // of a skipped page are not counted, since read_pages moves on before it looks for them.
    uint32_t sub_ifds = 0;          // images in SubIFDs of the full-resolution pages
};

// read_pages calls this once nothing can fail any more, so a refused file gets its error without a
// note about skipped pages. A file with both kinds of reduced image gets two notes.
void note_skipped(const char* name, const SkippedImages& skipped, uint32_t first_dir, uint32_t w, uint32_t h,
                  uint32_t pages)
{
    if (skipped.pages > 0)
        Report(Voice::kFormat,
               "Note: '%s': %u reduced-resolution %s skipped (page %u is %u x %u pixels, page %u is %u x %u); the "
               "output holds the %u full-resolution %s, filtered",
               name, skipped.pages, skipped.pages == 1 ? "page is" : "pages are", skipped.first + 1, skipped.w,
               skipped.h, first_dir + 1, w, h, pages, pages == 1 ? "page" : "pages");
    if (skipped.sub_ifds > 0)
        Report(Voice::kFormat,
               "Note: '%s': %u reduced-resolution %s in SubIFDs %s skipped; the output holds the %u full-resolution "
               "%s, filtered",
               name, skipped.sub_ifds, skipped.sub_ifds == 1 ? "image" : "images", skipped.sub_ifds == 1 ? "is" : "are",
               pages, pages == 1 ? "page" : "pages");
}

// DescribeTiff of directory dir, which becomes the current one.
bool describe_directory(TIFF* tif, uint32_t dir, uint32_t pages, TiffInfo* info)
{
    // Moves the handle, which after the first walk of read_pages stands at the end of the chain.
    // *info is then reset whole, so page tags and stacks must be added after this call.
    if (!TIFFSetDirectory(tif, static_cast<tdir_t>(dir))) return false;
    *info = TiffInfo{};
    // Only gathers values and refuses nothing; whether the layout can be read is for read_layout
    // to decide.
    PageLayout layout;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &layout.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &layout.sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &layout.compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &layout.photometric)) layout.photometric = PHOTOMETRIC_MINISBLACK;
    info->compression = layout.compression;
    info->photometric = layout.photometric;
    // A predictor is kept only if it is horizontal, or floating-point on floating-point samples.
    // With another value info->predictor stays at its default, so it is not passed on when the
    // image is written.
    uint16_t predictor = PREDICTOR_NONE;
    if (TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor) &&
        (predictor == PREDICTOR_HORIZONTAL ||
         (predictor == PREDICTOR_FLOATINGPOINT && layout.sample_format == SAMPLEFORMAT_IEEEFP)))
        info->predictor = predictor;
    float xr = 0, yr = 0;
    // Resolution counts only when both axes are present; one alone is dropped.
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xr) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yr)) {
        info->has_resolution = true;
        info->x_resolution = xr;
        info->y_resolution = yr;
        TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &info->resolution_unit);
    }
    info->pages = pages;
    info->bits = layout.bits;
    info->sample_format = layout.sample_format;
    info->big_endian = TIFFIsBigEndian(tif) != 0;
    info->big_tiff = TIFFIsBigTIFF(tif) != 0;
    return true;
}

// Reads every full-resolution page of an open file of file_size bytes into
// *image, asking check before the samples are allocated; reduced-resolution
// pages are skipped with a note.
bool read_pages(TIFF* tif, const char* name, uint64_t file_size, TiffInfo* info, const TiffMessages& messages,
                const SizeCheck& check, Image* image)
{
    // Two walks over the directories: the first checks sizes and types and counts the pages, so
    // that one block can be allocated for the whole volume; the second decodes into it. Between
    // them come the checks that can refuse the file cheaply.
    PageLayout first;
    // pages counts full-resolution pages, dirs all directories. For a chain of thumbnail, page,
    // thumbnail, page the walk ends with dirs = 4, pages = 2, first_dir = 1 and skip = {true,
    // false, true, false}.
    uint32_t pages = 0, dirs = 0, first_dir = 0;
    std::vector<bool> skip;
    SkippedImages skipped;
    do {
        const uint32_t dir = dirs++;
        if (reduced_resolution(tif)) {
            uint32_t w = 0, h = 0;
            TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
            TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
            if (skipped.pages++ == 0) skipped.first = dir, skipped.w = w, skipped.h = h;
            skip.push_back(true);
            // In a do-while loop, continue goes to the condition, so the next directory is still
            // read.
            continue;
        }
        skip.push_back(false);
        uint16_t sub_ifds = 0;
        uint64_t* offsets = nullptr;
        if (TIFFGetField(tif, TIFFTAG_SUBIFD, &sub_ifds, &offsets)) skipped.sub_ifds += sub_ifds;
        PageLayout layout;
        if (!read_layout(tif, name, dir, &layout)) return false;
        // The first full-resolution page sets the size and sample type for the volume. Compression
        // and photometric interpretation may differ from page to page, because the second walk
        // reads them anew for each one.
        if (pages == 0) {
            first = layout;
            first_dir = dir;
            const uint64_t count = uint64_t{layout.w} * layout.h;
            if (count == 0 || count > MAX_PIXELS) return refuse_size(name);
        } else if (layout.w != first.w || layout.h != first.h) {
            return Fail(Voice::kFormat,
                        "Error: '%s': page %u is %u x %u pixels, page %u is %u x %u; the pages of a volume must "
                        "have one size",
                        name, dir + 1, layout.w, layout.h, first_dir + 1, first.w, first.h);
        } else if (layout.bits != first.bits || layout.sample_format != first.sample_format) {
            return Fail(Voice::kFormat,
                        "Error: '%s': page %u has %s %u-bit samples, page %u %s %u-bit ones; the pages of a "
                        "volume must have one sample type",
                        name, dir + 1, layout.sample_format == SAMPLEFORMAT_INT ? "signed" : "unsigned",
                        layout.bits, first_dir + 1, first.sample_format == SAMPLEFORMAT_INT ? "signed" : "unsigned",
                        first.bits);
        }
        ++pages;
        // The page's pixel count is at most MAX_PIXELS: the product of the
        // pages does not overflow.
        if (uint64_t{first.w} * first.h * pages > MAX_PIXELS) return refuse_size(name);
    } while (TIFFReadDirectory(tif));
    // TIFFReadDirectory returns 0 at the end of the chain and also on a damaged directory. Only a
    // recorded message tells the two apart; without this test a broken file would be read as a
    // shorter volume.
    if (messages.any)
        return refuse_corrupt(name, dirs, messages);
    if (pages == 0)
        return Fail(Voice::kFormat, "Error: '%s' holds reduced-resolution pages only; there is no image to filter",
                    name);
    // One byte a sample in memory, also for 1-bit pages.
    const uint64_t bytes = first.bits == 1 ? 1 : first.bits / 8;
    const uint64_t page_pixels = uint64_t{first.w} * first.h;
    const uint64_t total = page_pixels * pages;
    const uint64_t row_bytes = packed_row_bytes(first.w, first.bits);
    // Catches a short file before memory for the claimed size is requested. The divisions in
    // UncompressedPagesFit are defined here because the first page's pixel count, and so its width
    // and height, is not zero. Compressed pages have no size to compare in advance.
    if (first.compression == COMPRESSION_NONE && !UncompressedPagesFit(file_size, row_bytes, first.h, pages))
        return Fail(Voice::kFormat,
                    "Error: '%s' is truncated: its %u uncompressed pages need %llu bytes, the file has %llu",
                    name, pages, static_cast<unsigned long long>(row_bytes * first.h * pages),
                    static_cast<unsigned long long>(file_size));
    // Also makes the first full-resolution page the current directory, where the second walk
    // starts.
    if (!describe_directory(tif, first_dir, pages, info))
        return refuse_corrupt(name, first_dir, messages);
    const int32_t levels = first.bits == 1 ? 2 : bytes == 2 ? 65536 : 256;
    // The caller's check sees the size in memory, with one byte a pixel for 1-bit pages, and can
    // still refuse before the large allocation.
    if (!Admits(check, ImageExtent{first.w, first.h, pages, static_cast<uint32_t>(bytes), levels}))
        return false;
    // samples is a bare pointer until it is handed to *image at the end, so each failing return
    // from here on has to free it. The packed buffer frees itself.
    uint8_t* samples = static_cast<uint8_t*>(xmalloc(total * bytes));
    if (samples == nullptr)
        return Fail(Voice::kFormat, "Error: Out of memory for the image '%s'", name);
    // A 1-bit page is decoded packed, then spread to a byte a pixel.
    Buffer packed;
    if (first.bits == 1) {
        packed.data = static_cast<uint8_t*>(xmalloc(packed_row_bytes(first.w, 1) * first.h));
        if (packed.data == nullptr) {
            std::free(samples);
            return Fail(Voice::kFormat, "Error: Out of memory for the image '%s'", name);
        }
    }
    // The directories before the first full-resolution page are all skipped.
    uint32_t page = 0;
    for (uint32_t dir = first_dir; dir < dirs; ++dir) {
        // The directory at first_dir is already current, so reading on at the first step would
        // lose that page.
        if (dir > first_dir && !TIFFReadDirectory(tif)) {
            std::free(samples);
            return refuse_corrupt(name, dir, messages);
        }
        if (skip[dir]) continue;
        PageLayout layout;
        // The layout is read and compared again because the buffers were sized in the first walk.
        // Should the file have changed since, a larger page would otherwise be decoded past the
        // end of its slot.
        if (!read_layout(tif, name, dir, &layout)) {
            std::free(samples);
            return false;
        }
        // One entry for each full-resolution page, in page order, so that the index matches the
        // page number that write_pages uses.
        info->page_tags.push_back(ReadTiffPageTags(tif));
        const bool same = layout.w == first.w && layout.h == first.h && layout.bits == first.bits &&
                          layout.sample_format == first.sample_format;
        // Where this page starts in the volume. Page 2 of 100 x 50 pixels at 16 bits starts at 2 *
        // 5000 * 2 = 20000 bytes.
        uint8_t* const target = samples + page * page_pixels * bytes;
        if (!same || !read_page(tif, name, dir, layout, first.bits == 1 ? packed.data : target, messages)) {
            std::free(samples);
            // When the layouts agree, it was read_page that failed, and it has already given its
            // message; a second one is needed only for a changed layout.
            return same ? false : refuse_corrupt(name, dir, messages);
        }
        if (first.bits == 1) {
            if (page == 0) read_bilevel_options(tif, info);
            // The polarity is taken from this page, not from the first, so a volume may mix both
            // kinds and still hold white as level 1 throughout.
            unpack_bits(packed.data, first.w, first.h, layout.photometric == PHOTOMETRIC_MINISWHITE, target);
        }
        ++page;
    }
    if (page != pages) {
        std::free(samples);
        return refuse_corrupt(name, dirs, messages);
    }
    const char* description = nullptr;
    // front() is valid because at least one page was read. The stack layout is taken from the
    // first page's description alone, and a negative result below fails the whole read.
    for (const TiffTag& t : info->page_tags.front().tags)
        if (t.tag == TIFFTAG_IMAGEDESCRIPTION) description = reinterpret_cast<const char*>(t.value.data());
    if (ReadTiffStacks(description, pages, name, &info->stacks) < 0) {
        std::free(samples);
        return false;
    }
    // *image is filled only from here on, where nothing can fail, so after a refusal it is still
    // the empty image that the entry points set.
    image->width = first.w;
    image->height = first.h;
    image->depth = pages;
    note_skipped(name, skipped, first_dir, first.w, first.h, pages);
    if (first.bits >= 32) {
        // Kept at their own type and value (common/image.h).
        image->kind = TiffValueKind(first.bits, first.sample_format);
        image->samples_any = samples;
    } else if (first.bits == 16) {
        uint16_t* const samples16 = reinterpret_cast<uint16_t*>(samples);
        // Signed 16-bit samples are converted in place here, and write_pages makes the same call
        // on the way out. The two belong together: changing one alone would alter the values
        // written.
        if (first.sample_format == SAMPLEFORMAT_INT)
            FlipSigns(samples16, total);
        image->samples16 = samples16;
        image->levels = 65536;
    } else {
        image->samples = samples;
        image->levels = first.bits == 1 ? 2 : 256;
    }
    return true;
}

// Decides which compressions may be written again as they were. The fax schemes are left out
// because they apply to 1-bit pages only, which TiffWriteCompression tests itself.
bool lossless_compression(uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_LZMA:
    case COMPRESSION_ZSTD: return true;
    default: return false;
    }
}

bool takes_predictor(uint16_t compression)
{
    return compression == COMPRESSION_LZW || compression == COMPRESSION_DEFLATE ||
           compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_LZMA ||
           compression == COMPRESSION_ZSTD;
}

// Writes every page of the image into an open output file.
bool write_pages(TIFF* tif, const TiffInfo& info, uint64_t rows_per_page, const Image& image)
{
    const uint64_t width = image.width;
    const uint16_t compression = TiffWriteCompression(info);
    const bool bilevel = info.bits == 1;
    // Bytes of a row in memory, and in the file (1-bit rows packed).
    const uint64_t bytes = info.bits == 1 ? 1 : info.bits / 8;
    // The two row sizes differ for 1-bit images: a row of 10 pixels takes 10 bytes in memory and 2
    // in the file. Offsets into the image use row_bytes, sizes given to libtiff use
    // file_row_bytes.
    const uint64_t row_bytes = width * bytes;
    const uint64_t file_row_bytes = packed_row_bytes(width, info.bits);
    const bool min_is_white = info.photometric == PHOTOMETRIC_MINISWHITE;
    // The pointer follows info.bits, and WriteTiff has checked that the matching one is not null.
    const uint8_t* pixels = info.bits >= 32   ? static_cast<const uint8_t*>(image.samples_any)
                            : info.bits == 16 ? reinterpret_cast<const uint8_t*>(image.samples16)
                                              : image.samples;
    Buffer strip;
    uint64_t strip_capacity = 0;
    DefineTiffFields(tif, info.page_tags);
    for (uint32_t page = 0; page < info.pages; ++page) {
        // The tags are set again for each page because TIFFWriteDirectory starts the next one
        // empty. Compression has to come before the deflate level, predictor and fax options,
        // which libtiff knows only once their codec is chosen.
        bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) &&
                  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rows_per_page)) &&
                  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, info.bits) &&
                  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, info.sample_format) &&
                  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, info.photometric) &&
                  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
        // A negative level leaves libtiff's own default in force.
        if (ok && info.compression_level >= 0 &&
            (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE))
            ok = TIFFSetField(tif, TIFFTAG_ZIPQUALITY, static_cast<int>(info.compression_level));
        // The compression written may not be the one read, so the predictor is set only where the
        // chosen codec has one. libtiff's predictors do not work on 1-bit samples.
        if (ok && info.predictor != PREDICTOR_NONE && takes_predictor(compression) && !bilevel)
            ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, info.predictor);
        if (ok && bilevel) ok = TIFFSetField(tif, TIFFTAG_FILLORDER, info.fill_order);
        // Fax options belong to the scheme they were read with, so they are dropped when another
        // compression has been put in its place.
        if (ok && bilevel && compression == info.compression && compression == COMPRESSION_CCITTFAX3)
            ok = TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, info.fax_options);
        if (ok && bilevel && compression == info.compression && compression == COMPRESSION_CCITTFAX4)
            ok = TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, info.fax_options);
        if (ok && info.has_resolution)
            ok = TIFFSetField(tif, TIFFTAG_XRESOLUTION, info.x_resolution) &&
                 TIFFSetField(tif, TIFFTAG_YRESOLUTION, info.y_resolution) &&
                 TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, info.resolution_unit);
        // Both page number fields are 16 bits wide, so larger values are held at 65535: page 70000
        // of 80000 is written as 65535 of 65535 instead of wrapping round.
        if (ok && info.pages > 1)
            ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
                 TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(page < 65535 ? page : 65535),
                              static_cast<uint16_t>(info.pages < 65535 ? info.pages : 65535));
        // page_tags may hold fewer entries than there are pages; the pages beyond its end get
        // none.
        if (ok && page < info.page_tags.size()) ok = SetTiffPageTags(tif, info.page_tags[page]);
        if (!ok) return false;
        // Strips of about 1 MiB: libtiff's default of 8 KiB costs two system
        // calls a strip, several thousand for a large page.
        constexpr uint64_t kStripBytes = uint64_t{1} << 20;
        // For rows of 3000 bytes this gives 1048576 / 3000 = 349 rows a strip. A row longer than 1
        // MiB gives 0, which is raised to one row.
        uint64_t strip_rows = file_row_bytes > 0 ? kStripBytes / file_row_bytes : 1;
        if (strip_rows == 0) strip_rows = 1;
        if (strip_rows > rows_per_page) strip_rows = rows_per_page;
        const uint32_t rows_per_strip = static_cast<uint32_t>(strip_rows);
        if (!TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip)) return false;
        const uint64_t strip_bytes = uint64_t{rows_per_strip} * file_row_bytes;
        // One buffer serves all strips of all pages and is replaced only when a larger one is
        // needed.
        if (strip_bytes > strip_capacity) {
            std::free(strip.data);
            strip.data = static_cast<uint8_t*>(xmalloc(strip_bytes));
            if (strip.data == nullptr) return false;
            strip_capacity = strip_bytes;
        }
        const uint8_t* page_data = pixels + uint64_t{page} * rows_per_page * row_bytes;
        const uint32_t strips = static_cast<uint32_t>((rows_per_page + rows_per_strip - 1) / rows_per_strip);
        for (uint32_t s = 0; s < strips; ++s) {
            const uint64_t first = uint64_t{s} * rows_per_strip;
            const uint64_t rows = rows_per_page - first < rows_per_strip ? rows_per_page - first : rows_per_strip;
            // libtiff may byte-swap or difference the buffer it is given, so
            // it gets a copy.
            if (bilevel)
                pack_bits(page_data + first * row_bytes, width, rows, min_is_white, strip.data);
            else
                std::memcpy(strip.data, page_data + first * row_bytes, rows * row_bytes);
            // Works on the copy, so the caller's image keeps its values.
            if (info.sample_format == SAMPLEFORMAT_INT && info.bits == 16) {
                auto* samples = reinterpret_cast<uint16_t*>(strip.data);
                FlipSigns(samples, rows * width);
            }
            // The size is that of the rows actually present, which in the last strip of a page may
            // be fewer than rows_per_strip.
            if (TIFFWriteEncodedStrip(tif, s, strip.data, static_cast<tmsize_t>(rows * file_row_bytes)) < 0)
                return false;
        }
        if (!TIFFWriteDirectory(tif)) return false;
    }
    return true;
}

// The reason printed is libtiff's message if there is one, then the system error, then a plain
// "write failed". A caller that wants the system error first passes an empty TiffMessages.
bool refuse_write_error(const char* path, const TiffMessages& messages, int error)
{
    return Fail(Voice::kFormat, "Error: Can't write the image '%s': %s", path,
                messages.any ? messages.first : error != 0 ? std::strerror(error) : "write failed");
}

// A file that libtiff could not open.
bool refuse_unopened(const char* name, const TiffMessages& messages)
{
    // No page is named, since the file failed before a directory could be handed to read_pages.
    if (messages.any)
        return Fail(Voice::kFormat, "Error: '%s' is a corrupt or truncated TIFF file (%s)", name, messages.first);
    return Fail(Voice::kFormat, "Error: '%s' is a corrupt or truncated TIFF file", name);
}

}  // namespace

// Describes the first directory and leaves it current. The page count is taken from the caller and
// recorded, not checked.
bool DescribeTiff(TIFF* tif, uint32_t pages, TiffInfo* info) { return describe_directory(tif, 0, pages, info); }

// Names a kind only for 32-bit integers and for 32- and 64-bit floats. Other layouts, such as
// 16-bit integers, give kNone, because read_pages keeps those in the image's 8- or 16-bit samples.
SampleKind TiffValueKind(uint16_t bits, uint16_t sample_format)
{
    if (sample_format == SAMPLEFORMAT_IEEEFP)
        return bits == 32 ? SampleKind::kFloat32 : bits == 64 ? SampleKind::kFloat64 : SampleKind::kNone;
    if (bits != 32) return SampleKind::kNone;
    return sample_format == SAMPLEFORMAT_INT    ? SampleKind::kInt32
           : sample_format == SAMPLEFORMAT_UINT ? SampleKind::kUint32
                                                : SampleKind::kNone;
}

uint16_t TiffWriteCompression(const TiffInfo& info)
{
    const uint16_t compression = info.compression;
    const bool fax = compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
    // Compression is kept if it is lossless, or a fax scheme on 1-bit samples, and this libtiff
    // has the codec. A JPEG page, or a fax scheme with info.bits = 8, is written with Adobe
    // Deflate instead, or uncompressed where deflate is not built in.
    if ((!lossless_compression(compression) && !(info.bits == 1 && fax)) || !TIFFIsCODECConfigured(compression))
        return TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE) ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE;
    return compression;
}

// Asks about the compression that will be written, so it is also true for a JPEG source that falls
// back to deflate.
bool TiffWriteDeflates(const TiffInfo& info)
{
    const uint16_t compression = TiffWriteCompression(info);
    return compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
}

// row_bytes and rows must not be zero. The first test must stay first: once it holds, row_bytes *
// rows is at most file_bytes and cannot overflow. With 1000 bytes, rows of 100 bytes and 5 rows a
// page, 2 pages fit (1000 / 500 = 2) and 3 do not. Headers and directories are not counted.
bool UncompressedPagesFit(uint64_t file_bytes, uint64_t row_bytes, uint64_t rows, uint64_t pages)
{
    // Divided rather than multiplied: the product may not fit 64 bits.
    return rows <= file_bytes / row_bytes && pages <= file_bytes / (row_bytes * rows);
}

bool ReadTiff(const char* path, TiffInfo* info, Image* image, const SizeCheck& check)
{
    *image = Image{};
    ClosingFd in(open(path, O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return Fail(Voice::kFormat, "Error: Can't read the image '%s': %s", path, std::strerror(errno));
    struct stat st;
    // A failed fstat takes the stream route as well, since st then says nothing about the file.
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A TIFF file is read by seeking: a pipe is read whole first, from
        // the descriptor already open (opening a FIFO again would lose
        // what its writer has written so far).
        const ClosingFile stream(fdopen(in.fd, "rb"));
        if (stream.file == nullptr)
            return Fail(Voice::kFormat, "Error: Can't read the image '%s': %s", path, std::strerror(errno));
        // From a successful fdopen on, the stream owns the descriptor. Releasing it only now
        // avoids closing it twice, while a failed fdopen leaves it with its holder.
        in.release();
        return ReadTiffStream(stream.file, path, info, image, check);
    }
    // The order of these three declarations matters: they are destroyed in reverse, so the handle
    // is closed while the options and the message buffer it may still report to exist.
    TiffMessages messages;
    TiffOptions options(&messages);
    // "m": no memory mapping, so that a file cut short while being read is
    // an error rather than a bus fault. Once open, libtiff closes the
    // descriptor.
    TiffCloser tif{TIFFFdOpenExt(in.fd, path, "rm", options.get())};
    if (tif.tif == nullptr) return refuse_unopened(path, messages);
    // Not before the open has succeeded: on failure libtiff leaves the descriptor open, and the
    // holder has to close it.
    in.release();
    return read_pages(tif.tif, path, static_cast<uint64_t>(st.st_size), info, messages, check, image);
}

bool ReadTiffStream(FILE* stream, const char* name, TiffInfo* info, Image* image, const SizeCheck& check)
{
    *image = Image{};
    StreamBytes bytes;
    if (!ReadStreamBytes(stream, name, &bytes)) return false;
    const bool read = ReadTiffBytes(bytes.data, bytes.size, name, info, image, check);
    // The bytes can go at this point because ReadTiffBytes has closed its handle, and the image
    // has its own sample block rather than pointing into them.
    ReleaseStreamBytes(&bytes);
    return read;
}

bool ReadTiffBytes(const uint8_t* data, size_t count, const char* name, TiffInfo* info, Image* image,
                   const SizeCheck& check)
{
    *image = Image{};
    TiffMessages messages;
    TiffOptions options(&messages);
    // Declared before the handle, so that it outlives it. It borrows data, which must stay valid
    // for the whole call and is not freed here.
    MemoryFile file;
    file.in = data;
    file.size = count;
    TiffCloser tif{OpenMemoryTiff(&file, name, "rm", options)};
    if (tif.tif == nullptr) return refuse_unopened(name, messages);
    return read_pages(tif.tif, name, count, info, messages, check, image);
}

bool WriteTiff(const char* path, const TiffInfo& info, const Image& image)
{
    const uint64_t width = image.width;
    // The image is treated as one stack of rows cut into info.pages equal pages, so pages need not
    // equal depth. With height 100 and depth 6, 6 pages get 100 rows each and 3 pages get 200; 7
    // pages are refused because 600 does not divide evenly.
    const uint64_t rows = image.height * image.depth;
    // The sample pointer has to match the bit depth, since write_pages picks its source from
    // info.bits alone. For 32 bits and more, the width of the image's kind must agree too.
    const bool layout_ok = ((info.bits == 8 || info.bits == 1) && info.sample_format == SAMPLEFORMAT_UINT &&
                            image.samples != nullptr) ||
                           (info.bits == 16 && (info.sample_format == SAMPLEFORMAT_UINT ||
                                                info.sample_format == SAMPLEFORMAT_INT) && image.samples16 != nullptr) ||
                           (info.bits >= 32 && image.samples_any != nullptr &&
                            SampleKindBytes(image.kind) * 8 == info.bits);
    if (!layout_ok || info.pages == 0 || width == 0 || width > UINT32_MAX || rows % info.pages != 0 ||
        rows / info.pages > UINT32_MAX)
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': no %u-bit image of %u pages to write", path,
                    info.bits, info.pages);
    const uint64_t rows_per_page = rows / info.pages;
    TiffMessages messages;
    TiffOptions options(&messages);
    // Gives "wl" or "wb" for the byte order, with "8" added for BigTIFF; the zeros end the string.
    // The size compared is the uncompressed one, and the limit lies below the 4 GiB reach of
    // classic TIFF offsets, leaving room for tags and directories.
    char mode[5] = {'w', info.big_endian ? 'b' : 'l', 0, 0, 0};
    if (info.big_tiff || ImageSize(image) * info.bits / 8 > kClassicTiffLimit) mode[2] = '8';

    OutputFile output = OpenOutput(path);
    if (output.file == nullptr)
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': %s", path, std::strerror(output.error));
    bool ok = false;
    // Standard output takes the memory route even when it is redirected to a seekable file. For
    // other outputs, lseek tells a regular file from a pipe.
    const int fd = output.is_stdout ? -1 : fileno(output.file);
    if (fd >= 0 && lseek(fd, 0, SEEK_CUR) >= 0) {
        // A seekable output is written by libtiff itself, through a second
        // descriptor that TIFFClose closes; the stream stays empty.
        ClosingFd copy(dup(fd));
        DescriptorFile file;
        file.fd = copy.fd;
        TIFF* tif = copy.fd >= 0 ? OpenDescriptorTiff(&file, path, mode, options) : nullptr;
        if (tif != nullptr) {
            // Released only once the open has succeeded, as the descriptor stays with the caller
            // otherwise.
            copy.release();
            ok = write_pages(tif, info, rows_per_page, image);
            TIFFClose(tif);
        }
        // The system's reason comes before libtiff's message.
        if (file.error != 0) {
            CommitOutput(&output, false);
            return refuse_write_error(path, TiffMessages{}, file.error);
        }
    } else {
        // Standard output, a pipe or a FIFO: the file is made in memory,
        // where libtiff can seek, and then copied out.
        MemoryFile file;
        TIFF* tif = OpenMemoryTiff(&file, path, mode, options);
        if (tif != nullptr) {
            ok = write_pages(tif, info, rows_per_page, image);
            TIFFClose(tif);
        }
        // Copied out only after TIFFClose has flushed what was left, so data and size are final. A
        // short fwrite counts as failure.
        ok = ok && !messages.any && std::fwrite(file.data, 1, file.size, output.file) == file.size;
        std::free(file.data);
    }
    // TIFFClose returns nothing, so a recorded message is the only sign that libtiff's last writes
    // failed.
    ok = ok && !messages.any;
    // Saved before CommitOutput, whose own system calls may change errno. If the pages were
    // written and the commit failed, the reason is output.error instead.
    const int write_error = errno;
    if (!CommitOutput(&output, ok)) return refuse_write_error(path, messages, ok ? output.error : write_error);
    return true;
}
