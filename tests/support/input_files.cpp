/*
 * Builds the bytes of input files for tests and parses PGM images back into samples. Netpbm and
 * AVS contents are put together directly as strings. PNG and TIFF contents come from the tool's
 * writers: each function fills an info struct and hands a lambda to WrittenBytes, which writes
 * into a temporary folder and reads the file back. Level images go through HeldImage on the way,
 * while ValueTiffBytes points an Image straight at the caller's samples.
 */
#include "tests/support/input_files.h"

#include <cctype>
#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "io/png_io.h"
#include "io/tiff_io.h"
#include "tests/support/image_values.h"

GreyImage RandomGrey(uint32_t w, uint32_t h, uint32_t maxval, uint32_t seed, uint32_t max_run)
{
    GreyImage img{w, h, maxval, {}};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> value(0, maxval);
    std::uniform_int_distribution<uint32_t> run(1, max_run);
    img.px.resize(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < img.px.size();) {
        const uint16_t v = static_cast<uint16_t>(value(rng));
        // The run is cut at the end of the image, so px keeps exactly w * h samples.
        for (uint32_t n = run(rng); n > 0 && i < img.px.size(); --n) img.px[i++] = v;
    }
    // Both ends of the range, so that a lost top bit or sign shows.
    if (!img.px.empty()) {
        img.px.front() = 0;
        // In an image of one sample this overwrites the 0 just stored.
        img.px.back() = static_cast<uint16_t>(maxval);
    }
    return img;
}

std::string P5Bytes(const GreyImage& img)
{
    std::string bytes = "P5\n" + std::to_string(img.w) + " " + std::to_string(img.h) + "\n" +
                        std::to_string(img.maxval) + "\n";
    for (uint16_t v : img.px) {
        // Maxval 255 still takes one byte a sample; at 256 and up, 300 is written as 1 and then
        // 44.
        if (img.maxval > 255) bytes += static_cast<char>(v >> 8);
        bytes += static_cast<char>(v & 0xFF);
    }
    return bytes;
}

namespace {

void skip_blanks_and_comments(const std::string& s, size_t* at)
{
    // A comment stops at its newline, which the next turn then skips as white space.
    while (*at < s.size()) {
        if (s[*at] == '#') {
            while (*at < s.size() && s[*at] != '\n') ++*at;
        } else if (std::isspace(static_cast<unsigned char>(s[*at]))) {
            ++*at;
        } else {
            break;
        }
    }
}

bool read_number(const std::string& s, size_t* at, uint32_t* value)
{
    skip_blanks_and_comments(s, at);
    if (*at >= s.size() || !std::isdigit(static_cast<unsigned char>(s[*at]))) return false;
    uint64_t v = 0;
    while (*at < s.size() && std::isdigit(static_cast<unsigned char>(s[*at])) && v < (1u << 30))
        v = v * 10 + static_cast<uint64_t>(s[(*at)++] - '0');
    *value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

bool ParsePgm(const std::string& bytes, std::vector<GreyImage>* images)
{
    images->clear();
    size_t at = 0;
    while (at < bytes.size()) {
        // compare cuts the range at the end of bytes, so one leftover character fails the match
        // instead of being read past.
        if (bytes.compare(at, 2, "P5") != 0 && bytes.compare(at, 2, "P2") != 0) return false;
        const bool plain = bytes[at + 1] == '2';
        at += 2;
        GreyImage img;
        if (!read_number(bytes, &at, &img.w) || !read_number(bytes, &at, &img.h) ||
            !read_number(bytes, &at, &img.maxval))
            return false;
        img.px.resize(static_cast<size_t>(img.w) * img.h);
        if (plain) {
            for (uint16_t& v : img.px) {
                uint32_t n = 0;
                if (!read_number(bytes, &at, &n)) return false;
                v = static_cast<uint16_t>(n);
            }
        } else {
            if (at >= bytes.size()) return false;
            // Exactly one character ends the raw header. Skipping blanks here would swallow first
            // samples that happen to equal 10 or 32.
            ++at;
            const size_t width = img.maxval > 255 ? 2 : 1;
            // at is at most the size here, so the subtraction cannot wrap, and the check keeps the
            // reads through b inside bytes.
            if (bytes.size() - at < img.px.size() * width) return false;
            for (size_t i = 0; i < img.px.size(); ++i) {
                const auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[at + k]); };
                img.px[i] = width == 2 ? static_cast<uint16_t>(b(2 * i) << 8 | b(2 * i + 1)) : b(i);
            }
            at += img.px.size() * width;
        }
        images->push_back(img);
        // Takes a trailing newline too, so that the loop ends there rather than failing the P5 or
        // P2 match.
        skip_blanks_and_comments(bytes, &at);
    }
    return !images->empty();
}

// The shape comes from the first page, so the pages of a stack must share it. Three pages of 4 x 5
// give w 4, h 5, d 3; one such page gives w 4, h 1, d 5.
TestImage16 PagesAsVolume(const std::vector<GreyImage>& images)
{
    TestImage16 img;
    if (images.empty()) return img;
    const bool stack = images.size() > 1;
    img.w = images[0].w;
    img.h = stack ? images[0].h : 1;
    img.d = stack ? images.size() : images[0].h;
    for (const GreyImage& g : images) img.px.insert(img.px.end(), g.px.begin(), g.px.end());
    return img;
}

std::string PgmBytes(const TestImage& img)
{
    // The planes become the rows, so d is passed as the height; the bytes widen to 16 bits for
    // P5Bytes, which narrows them again at maxval 255.
    return P5Bytes(GreyImage{static_cast<uint32_t>(img.w), static_cast<uint32_t>(img.d), 255,
                             std::vector<uint16_t>(img.px.begin(), img.px.end())});
}

std::string PgmBytes(const TestImage16& img, uint32_t maxval)
{
    return P5Bytes(GreyImage{static_cast<uint32_t>(img.w), static_cast<uint32_t>(img.d), maxval, img.px});
}

std::string P2Bytes(const TestImage& img)
{
    std::string s = "P2\n" + std::to_string(img.w) + " " + std::to_string(img.d) + "\n255\n";
    for (uint8_t v : img.px) s += std::to_string(v) + "\n";
    return s;
}

namespace {

// What write(path, image) leaves in a file, with the image's levels as the
// output samples of shape w x h x d; empty when the writer fails.
template <typename Write>
std::string WrittenBytes(const Image& image, Write write)
{
    // The folder is removed on return, after ReadFile has copied the contents into the result.
    const TempDir folder;
    const std::string path = folder / "image";
    testing::internal::CaptureStderr();
    const bool written = write(path.c_str(), image);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(written) << messages;
    return written ? ReadFile(path) : std::string();
}

template <typename Write>
std::string WrittenBytes(const TestImage16& img, bool sixteen, Write write)
{
    // held owns the sample vectors its image points into, so it has to outlive the write.
    const HeldImage held(img.px, img.w, img.h, img.d, sixteen);
    return WrittenBytes(held.image, write);
}

}  // namespace

std::string PngBytes(const TestImage16& img, int bits)
{
    PngInfo info;
    info.bit_depth = static_cast<uint8_t>(bits);
    return WrittenBytes(img, bits == 16, [&](const char* path, const Image& image) { return WritePng(path, info, image); });
}

std::string TiffBytes(const TestImage16& img, int bits, uint16_t compression)
{
    TiffInfo info;
    info.pages = static_cast<uint32_t>(img.d);
    info.bits = static_cast<uint16_t>(bits);
    info.compression = compression;
    return WrittenBytes(img, bits == 16, [&](const char* path, const Image& image) { return WriteTiff(path, info, image); });
}

std::string ValueTiffBytes(const void* samples, SampleKind kind, uint64_t w, uint64_t h, uint64_t d, bool big_endian,
                           uint16_t compression)
{
    TiffInfo info;
    info.pages = static_cast<uint32_t>(d);
    info.bits = static_cast<uint16_t>(SampleKindBytes(kind) * 8);
    // TIFF's SampleFormat codes: 3 floating point, 2 signed integer, 1 unsigned integer.
    info.sample_format = kind == SampleKind::kFloat32 || kind == SampleKind::kFloat64 ? 3
                         : kind == SampleKind::kInt32                                 ? 2
                                                                                      : 1;
    info.big_endian = big_endian;
    info.compression = compression;
    Image image{w, h, d, nullptr, nullptr, 256};
    image.kind = kind;
    // samples_any is not a pointer to const, hence the cast; both level arrays stay null.
    image.samples_any = const_cast<void*>(samples);
    return WrittenBytes(image, [&](const char* path, const Image& written) { return WriteTiff(path, info, written); });
}

std::string AvsFile(const std::vector<std::string>& lines, const std::string& samples)
{
    std::string s = "# AVS field file\n";
    for (const std::string& l : lines) s += l + "\n";
    return s + "\f\f" + samples;
}

std::vector<std::string> AvsLines(int ndim, int d1, int d2, int d3, const std::string& type)
{
    return {"ndim = " + std::to_string(ndim), "dim1 = " + std::to_string(d1), "dim2 = " + std::to_string(d2),
            "dim3 = " + std::to_string(d3), "nspace = " + std::to_string(ndim), "veclen = 1", "data = " + type,
            "field = uniform"};
}

std::vector<std::string> With(std::vector<std::string> lines, const std::string& extra)
{
    lines.push_back(extra);
    return lines;
}

AvsHeaderWrite WriteAvsHeader(const AvsHeader& h)
{
    AvsHeaderWrite w;
    FILE* file = std::tmpfile();
    if (file == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return w;
    }
    testing::internal::CaptureStdout();
    w.result = avs_write_header(file, &h);
    w.out = testing::internal::GetCapturedStdout();
    // C requires a flush or a reposition before a stream goes from writing to reading.
    std::fflush(file);
    std::rewind(file);
    // An int, so that a byte of 255 stays distinct from EOF.
    int c;
    while ((c = std::fgetc(file)) != EOF) w.bytes += static_cast<char>(c);
    std::fclose(file);
    return w;
}
