/*
 * Grey PNG images are decoded into an Image and encoded from one, with libspng doing the format
 * work. The three readers differ only in the PngSource they fill: read_from hangs it on a decoder
 * context, read_source feeds libspng from it, read_image decodes the samples, and read_chunks
 * copies the ancillary data into PngInfo. That PngInfo is what the writer takes back, so bit
 * depth, interlacing and chunks survive a read and a write. WritePng puts WritePngStream between
 * OpenOutput and CommitOutput, while WritePngStream packs samples below 8 bits and encodes.
 */
#include "io/png_io.h"

#include <spng.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/alloc.h"
#include "common/image.h"
#include "common/report.h"
#include "io/closing_file.h"
#include "io/output_file.h"

namespace {

// Ancillary chunks kept in memory while decoding, at most.
constexpr size_t kChunkCacheLimit = size_t{64} << 20;

// Owns a libspng context, so that each early return frees it. What libspng's getters point to
// belongs to the context as well, which is why read_chunks copies all it keeps.
struct SpngContext {
    spng_ctx* ctx;
    ~SpngContext()
    {
        if (ctx != nullptr) spng_ctx_free(ctx);
    }
};

// Owns the packed rows of WritePngStream until that function returns; free takes the null of an
// image that needed no packing.
struct Buffer {
    uint8_t* data = nullptr;
    ~Buffer() { std::free(data); }
};

// Has no case for plain greyscale, since read_image asks for a name only after finding another
// colour type.
const char* colour_type_name(uint8_t colour_type)
{
    switch (colour_type) {
    case SPNG_COLOR_TYPE_TRUECOLOR: return "colour (RGB)";
    case SPNG_COLOR_TYPE_INDEXED: return "palette";
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return "grey with alpha";
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return "colour with alpha (RGBA)";
    default: return "unknown colour type";
    }
}

bool refuse_decode_error(const char* name, int error)
{
    // read_source returns these two codes when it can't deliver all the bytes asked for, so here
    // they mean that the input stopped inside the image.
    if (error == SPNG_IO_EOF || error == SPNG_IO_ERROR)
        return Fail(Voice::kFormat, "Error: '%s' is truncated: the PNG image ends before its last row", name);
    if (error == SPNG_EMEM) return Fail(Voice::kFormat, "Error: Out of memory decoding the PNG image '%s'", name);
    return Fail(Voice::kFormat, "Error: '%s' is a corrupt PNG image (%s)", name, spng_strerror(error));
}

// For input whose samples all decoded but whose tail is missing: read_image finds this through an
// error code, read_from through short_read.
bool refuse_cut_end(const char* name)
{
    return Fail(Voice::kFormat, "Error: '%s' is truncated: the PNG file ends before the end of its IEND chunk", name);
}

// Packs one-byte samples into PNG rows, leftmost sample in the highest bits, each row starting on
// a new byte. With 2 bits the samples 3, 0, 1, 2 are shifted by 6, 4, 2 and 0 and give 11000110,
// or 0xC6. bits must divide 8, so that no sample straddles two bytes.
void pack_rows(const uint8_t* samples, uint32_t w, uint32_t h, int bits, uint8_t* packed, size_t stride)
{
    // Cuts a sample too large for the bit depth to its low bits, which keeps it from spilling into
    // its neighbours.
    const unsigned mask = (1u << bits) - 1u;
    // The loop only ORs bits in, so the bytes must start at zero; this also leaves the unused bits
    // at the end of a row zero.
    std::memset(packed, 0, stride * h);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* src = samples + static_cast<size_t>(y) * w;
        uint8_t* row = packed + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < w; ++x) {
            const size_t bit = static_cast<size_t>(x) * static_cast<size_t>(bits);
            // With 4 bits, x = 3 starts at bit 12: that is row[1], and the shift is 8 - 4 - 4 = 0,
            // the low half of the byte.
            const unsigned shift = 8u - static_cast<unsigned>(bits) - static_cast<unsigned>(bit % 8);
            row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | ((src[x] & mask) << shift));
        }
    }
}

// The ancillary chunks the output repeats, once the whole file is read.
bool read_chunks(spng_ctx* ctx, const char* name, PngInfo* info)
{
    // Each getter returns 0 when it has a chunk to give. Another result is taken as no chunk, and
    // the field keeps the default that read_image has just set.
    spng_phys phys;
    if (spng_get_phys(ctx, &phys) == 0) {
        info->has_phys = true;
        info->phys_x = phys.ppu_x;
        info->phys_y = phys.ppu_y;
        info->phys_unit = phys.unit_specifier;
    }
    info->has_gama = spng_get_gama_int(ctx, &info->gama) == 0;
    spng_chrm_int chrm;
    if (spng_get_chrm_int(ctx, &chrm) == 0) {
        info->has_chrm = true;
        // set_chunks fills its struct from the same eight positions, so the order here and there
        // must change together.
        const uint32_t values[8] = {chrm.white_point_x, chrm.white_point_y, chrm.red_x,  chrm.red_y,
                                    chrm.green_x,       chrm.green_y,       chrm.blue_x, chrm.blue_y};
        std::memcpy(info->chrm, values, sizeof values);
    }
    info->has_srgb = spng_get_srgb(ctx, &info->srgb_intent) == 0;
    spng_sbit sbit;
    if (spng_get_sbit(ctx, &sbit) == 0) {
        info->has_sbit = true;
        // Only the grey member is taken from sBIT, and likewise from bKGD and tRNS below, because
        // read_image has refused every other colour type.
        info->sbit = sbit.grayscale_bits;
    }
    spng_bkgd bkgd;
    if (spng_get_bkgd(ctx, &bkgd) == 0) {
        info->has_bkgd = true;
        info->bkgd = bkgd.gray;
    }
    spng_trns trns;
    if (spng_get_trns(ctx, &trns) == 0) {
        info->has_trns = true;
        info->trns = trns.gray;
    }
    spng_iccp iccp;
    if (spng_get_iccp(ctx, &iccp) == 0) {
        info->has_iccp = true;
        info->iccp_name = iccp.profile_name;
        // Copied by length, since a profile is binary and may contain zero bytes.
        info->iccp_profile.assign(iccp.profile, iccp.profile_len);
    }
    uint32_t n_text = 0;
    // libspng is asked twice: a null array yields the number of texts, then the second call fills
    // an array of that size.
    if (spng_get_text(ctx, nullptr, &n_text) == 0 && n_text > 0) {
        std::vector<spng_text> texts(n_text);
        const int error = spng_get_text(ctx, texts.data(), &n_text);
        if (error != 0) return refuse_decode_error(name, error);
        for (uint32_t i = 0; i < n_text; ++i) {
            const spng_text& t = texts[i];
            PngText text;
            text.type = t.type;
            text.keyword = t.keyword;
            text.text.assign(t.text, t.length);
            text.compressed = t.compression_flag != 0;
            // A std::string can't be built from a null pointer, so an absent language tag or
            // translated keyword stays an empty string.
            if (t.language_tag != nullptr) text.language = t.language_tag;
            if (t.translated_keyword != nullptr) text.translated = t.translated_keyword;
            info->texts.push_back(std::move(text));
        }
    }
    return true;
}

// Sets the chunks of info on an encoder. Returns libspng's error, 0 when
// every chunk was taken.
int set_chunks(spng_ctx* ctx, const PngInfo& info)
{
    // The first chunk that libspng refuses sets error, which skips all the later steps, so the
    // code returned belongs to that chunk.
    int error = 0;
    if (error == 0 && info.has_phys) {
        spng_phys phys{info.phys_x, info.phys_y, info.phys_unit};
        error = spng_set_phys(ctx, &phys);
    }
    if (error == 0 && info.has_gama) error = spng_set_gama_int(ctx, info.gama);
    if (error == 0 && info.has_chrm) {
        spng_chrm_int chrm{info.chrm[0], info.chrm[1], info.chrm[2], info.chrm[3],
                           info.chrm[4], info.chrm[5], info.chrm[6], info.chrm[7]};
        error = spng_set_chrm_int(ctx, &chrm);
    }
    if (error == 0 && info.has_srgb) error = spng_set_srgb(ctx, info.srgb_intent);
    if (error == 0 && info.has_sbit) {
        spng_sbit sbit{};
        // The members for other colour types stay zero, as the image written is always grey.
        sbit.grayscale_bits = info.sbit;
        error = spng_set_sbit(ctx, &sbit);
    }
    if (error == 0 && info.has_bkgd) {
        spng_bkgd bkgd{};
        bkgd.gray = info.bkgd;
        error = spng_set_bkgd(ctx, &bkgd);
    }
    if (error == 0 && info.has_trns) {
        spng_trns trns{};
        trns.gray = info.trns;
        error = spng_set_trns(ctx, &trns);
    }
    if (error == 0 && info.has_iccp) {
        spng_iccp iccp{};
        // The name goes into a fixed array; snprintf cuts a longer one to fit and always ends it
        // with a zero.
        std::snprintf(iccp.profile_name, sizeof iccp.profile_name, "%s", info.iccp_name.c_str());
        iccp.profile_len = info.iccp_profile.size();
        // libspng's struct has a non-const pointer for reading and writing alike, hence the cast.
        // The bytes remain info's, and info outlives the encoding in WritePngStream; the same
        // holds for the text pointers below.
        iccp.profile = const_cast<char*>(info.iccp_profile.data());
        error = spng_set_iccp(ctx, &iccp);
    }
    if (error == 0 && !info.texts.empty()) {
        std::vector<spng_text> texts(info.texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            const PngText& t = info.texts[i];
            spng_text& out = texts[i];
            out = spng_text{};
            std::snprintf(out.keyword, sizeof out.keyword, "%s", t.keyword.c_str());
            out.type = t.type;
            out.length = t.text.size();
            out.text = const_cast<char*>(t.text.c_str());
            out.compression_flag = t.compressed ? 1 : 0;
            out.language_tag = const_cast<char*>(t.language.c_str());
            out.translated_keyword = const_cast<char*>(t.translated.c_str());
        }
        error = spng_set_text(ctx, texts.data(), static_cast<uint32_t>(texts.size()));
    }
    return error;
}

// Decodes the image of a context whose input is set.
bool read_image(spng_ctx* ctx, const char* name, PngInfo* info, const SizeCheck& check, Image* image)
{
    spng_set_image_limits(ctx, static_cast<uint32_t>(MAX_PNG_PIXELS), static_cast<uint32_t>(MAX_PNG_PIXELS));
    spng_set_chunk_limits(ctx, static_cast<size_t>(MAX_PNG_PIXELS), kChunkCacheLimit);
    // Every chunk's CRC is checked, the ancillary chunks' too.
    spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_ihdr ihdr;
    // This is the first call that reads input, so the limits and CRC actions above have to be set
    // before it.
    int error = spng_get_ihdr(ctx, &ihdr);
    if (error == SPNG_ESIGNATURE)
        return Fail(Voice::kFormat, "Error: '%s' is not a PNG image", name);
    if (error != 0)
        return refuse_decode_error(name, error);
    if (ihdr.color_type != SPNG_COLOR_TYPE_GRAYSCALE) {
        return Fail(Voice::kFormat, "Error: '%s' is a %s PNG image; convert it to grey first", name,
                    colour_type_name(ihdr.color_type));
    }
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
    const uint64_t count = static_cast<uint64_t>(ihdr.width) * ihdr.height;
    if (count == 0 || count > MAX_PNG_PIXELS)
        return Fail(Voice::kFormat, "Error: Unsupported image size in '%s': the pixel count must be 1 to %llu", name,
                    static_cast<unsigned long long>(MAX_PNG_PIXELS));
    const int bits = ihdr.bit_depth;
    // G8 expands the smaller depths to one byte a sample; SPNG_FMT_PNG keeps 8 and 16 bits as they
    // are, the latter in the machine's byte order, so the buffer can serve as uint16_t.
    const int format = bits < 8 ? SPNG_FMT_G8 : SPNG_FMT_PNG;
    const uint64_t bytes = bits == 16 ? count * 2 : count;
    size_t decoded = 0;
    error = spng_decoded_image_size(ctx, format, &decoded);
    if (error != 0)
        return refuse_decode_error(name, error);
    // The buffer is sized from bytes, so libspng has to agree on it before decoding: 100 x 50
    // pixels take 5000 bytes, or 10000 at 16 bits.
    if (decoded != bytes)
        return Fail(Voice::kFormat, "Error: '%s' is a corrupt PNG image (unexpected decoded size)", name);
    // Depths below 8 are put to check as one-byte samples with 256 levels, which is how the image
    // will hold them.
    if (!Admits(check, ImageExtent{ihdr.width, ihdr.height, 1, bits == 16 ? 2u : 1u, bits == 16 ? 65536 : 256}))
        return false;
    // Until image takes samples over at the end, every failing path below must free them itself.
    void* samples = xmalloc(bytes);
    if (samples == nullptr)
        return Fail(Voice::kFormat, "Error: Out of memory for the image '%s'", name);
    // Samples of fewer than 8 bits come one a byte, scaled to 0..255 by
    // the whole factor 255 / (2^bits - 1), which is undone here.
    error = spng_decode_image(ctx, samples, bytes, format, 0);
    // The file is read to its IEND chunk: the chunks after the image data,
    // and the CRC of the last image data chunk, are checked too.
    if (error == 0) {
        // The samples are complete by now, so input that runs out here lacks only its tail and
        // gets the other message. read_chunks relies on this call to see text stored after the
        // image data.
        error = spng_decode_chunks(ctx);
        if (error == SPNG_IO_EOF || error == SPNG_IO_ERROR) {
            std::free(samples);
            return refuse_cut_end(name);
        }
    }
    if (error != 0) {
        std::free(samples);
        return refuse_decode_error(name, error);
    }

    if (bits < 8) {
        // For 2 bits the factor is 255 / 3 = 85, so a stored 2 arrives as 170 and is divided back
        // to 2. The division is exact for 1, 2 and 4 bits, with factors 255, 85 and 17.
        const unsigned factor = 255u / ((1u << bits) - 1u);
        auto* bytes8 = static_cast<uint8_t*>(samples);
        for (uint64_t i = 0; i < count; ++i) bytes8[i] = static_cast<uint8_t>(bytes8[i] / factor);
    }
    *info = PngInfo{};
    // The reset just above waits until decoding has succeeded, so earlier failures leave *info
    // untouched. It also returns compression_level and filter_choice to -1: a caller who wants
    // other values must set them after reading.
    info->bit_depth = static_cast<uint8_t>(bits);
    info->interlace = ihdr.interlace_method;
    if (!read_chunks(ctx, name, info)) {
        std::free(samples);
        return false;
    }
    image->width = ihdr.width;
    image->height = ihdr.height;
    image->depth = 1;
    // Ownership passes to the image here, through the one pointer that matches the sample size.
    if (bits == 16) {
        image->samples16 = static_cast<uint16_t*>(samples);
        image->levels = 65536;
    } else {
        image->samples = static_cast<uint8_t*>(samples);
        image->levels = 256;
    }
    return true;
}

// The bytes of a PNG file as libspng reads them, from memory or from a
// stream, with a note of any read that came back short.
struct PngSource {
    const uint8_t* data = nullptr;  // the bytes in memory, or null for file
    size_t size = 0;
    FILE* file = nullptr;
    // For memory this is the offset of the next byte and never exceeds size; for a stream it only
    // counts the bytes read.
    size_t consumed = 0;
    // Once set it stays set, so read_from can still see it after libspng has returned success.
    bool short_read = false;
};

// libspng's read callback: it delivers exactly length bytes or an error code, and a non-null file
// takes precedence over data.
int read_source(spng_ctx*, void* user, void* dest, size_t length)
{
    auto* source = static_cast<PngSource*>(user);
    if (source->file != nullptr) {
        const size_t n = std::fread(dest, 1, length, source->file);
        source->consumed += n;
        if (n == length) return 0;
        source->short_read = true;
        return std::ferror(source->file) ? SPNG_IO_ERROR : SPNG_IO_EOF;
    }
    // Comparing with the remainder can't overflow, as consumed + length might. With size 10 and
    // consumed 8, a request for 4 bytes exceeds the 2 left and nothing is copied.
    if (length > source->size - source->consumed) {
        source->short_read = true;
        return SPNG_IO_EOF;
    }
    std::memcpy(dest, source->data + source->consumed, length);
    source->consumed += length;
    return 0;
}

// The path shared by all readers. The context dies on return, but the samples were allocated by
// read_image and live on in *image.
bool read_from(PngSource* source, const char* name, PngInfo* info, const SizeCheck& check, Image* image)
{
    SpngContext context{spng_ctx_new(0)};
    if (context.ctx == nullptr || spng_set_png_stream(context.ctx, read_source, source) != 0)
        return Fail(Voice::kFormat, "Error: Out of memory reading the PNG image '%s'", name);
    if (!read_image(context.ctx, name, info, check, image)) return false;
    // libspng reads the CRC of the IEND chunk last, and does not report a
    // file that ends before it.
    if (!source->short_read) return true;
    // read_image has already handed its samples to image, so they are released here to keep the
    // promise that a failed read leaves none.
    ReleaseImage(image);
    return refuse_cut_end(name);
}

}  // namespace

// The image is emptied before the file is opened, so a failed open leaves no stale samples in it
// either.
bool ReadPng(const char* path, PngInfo* info, Image* image, const SizeCheck& check)
{
    *image = Image{};
    const ClosingFile in(std::fopen(path, "rb"));
    if (in.file == nullptr)
        return Fail(Voice::kFormat, "Error: Can't read the image '%s': %s", path, std::strerror(errno));
    return ReadPngStream(in.file, path, info, image, check);
}

bool ReadPngStream(FILE* stream, const char* name, PngInfo* info, Image* image, const SizeCheck& check)
{
    *image = Image{};
    PngSource source;
    source.file = stream;
    return read_from(&source, name, info, check, image);
}

// data is needed only during the call, because the samples are decoded into a buffer of their own.
// Leaving source.file null is what makes read_source use the memory.
bool ReadPngBytes(const uint8_t* data, size_t count, const char* name, PngInfo* info, Image* image,
                  const SizeCheck& check)
{
    *image = Image{};
    PngSource source;
    source.data = data;
    source.size = count;
    return read_from(&source, name, info, check, image);
}

bool WritePngStream(FILE* stream, const char* name, const PngInfo& info, const Image& image)
{
    const int bits = info.bit_depth;
    const uint64_t width = image.width;
    // PNG has no third dimension, so the slices are stacked: 64 x 32 x 10 becomes 64 columns by
    // 320 rows.
    const uint64_t rows = image.height * image.depth;
    // The bit depth in info decides which sample pointer must be present, not the image's levels.
    const bool held = bits == 16 ? image.samples16 != nullptr : image.samples != nullptr;
    if ((bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) || width == 0 || rows == 0 ||
        width > MAX_PNG_PIXELS || rows > MAX_PNG_PIXELS || !held)
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': no %d-bit grey image to write", name, bits);
    SpngContext context{spng_ctx_new(SPNG_CTX_ENCODER)};
    if (context.ctx == nullptr)
        return Fail(Voice::kFormat, "Error: Out of memory writing the PNG image '%s'", name);
    spng_ctx* ctx = context.ctx;
    // Zeroing sets the compression and filter methods to 0, the only values PNG defines.
    spng_ihdr ihdr{};
    ihdr.width = static_cast<uint32_t>(width);
    ihdr.height = static_cast<uint32_t>(rows);
    ihdr.bit_depth = static_cast<uint8_t>(bits);
    ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    ihdr.interlace_method = info.interlace;
    int error = spng_set_png_file(ctx, stream);
    // The header goes in before the chunks, since libspng checks sBIT, bKGD and tRNS against its
    // colour type and bit depth.
    if (error == 0) error = spng_set_ihdr(ctx, &ihdr);
    if (error == 0) error = set_chunks(ctx, info);
    if (error == 0 && info.compression_level >= 0)
        error = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, info.compression_level);
    if (error == 0 && info.filter_choice >= 0) error = spng_set_option(ctx, SPNG_FILTER_CHOICE, info.filter_choice);
    Buffer packed;
    const void* pixels =
        bits == 16 ? static_cast<const void*>(image.samples16) : static_cast<const void*>(image.samples);
    // Rounds a row up to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2 bytes, and 10 of 16
    // bits give 20.
    const size_t stride = (static_cast<size_t>(width) * static_cast<size_t>(bits) + 7) / 8;
    const size_t bytes = stride * rows;
    // For encoding, SPNG_FMT_PNG means samples packed as in the file. 8 and 16 bits already are
    // one or two whole bytes each and go in directly.
    if (error == 0 && bits < 8) {
        packed.data = static_cast<uint8_t*>(xmalloc(bytes));
        if (packed.data == nullptr)
            return Fail(Voice::kFormat, "Error: Out of memory writing the PNG image '%s'", name);
        pack_rows(image.samples, ihdr.width, ihdr.height, bits, packed.data, stride);
        pixels = packed.data;
    }
    // Finalizing makes this one call write everything up to and including the IEND chunk.
    if (error == 0) error = spng_encode_image(ctx, pixels, bytes, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    if (error != 0)
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': %s", name,
                    error == SPNG_IO_ERROR ? std::strerror(errno) : spng_strerror(error));
    return true;
}

bool WritePng(const char* path, const PngInfo& info, const Image& image)
{
    OutputFile output = OpenOutput(path);
    if (output.file == nullptr)
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': %s", path, std::strerror(output.error));
    const bool written = WritePngStream(output.file, path, info, image);
    // The commit is called after a failed write too, and is told of it through written. Its own
    // failure is reported only if the write succeeded, since otherwise WritePngStream has already
    // given a message.
    if (!CommitOutput(&output, written) && written)
        return Fail(Voice::kFormat, "Error: Can't write the image '%s': %s", path, std::strerror(output.error));
    return written;
}
