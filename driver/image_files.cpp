#include "driver/image_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "io/closing_file.h"
#include "io/input_kind.h"
#include "io/pbm_pam.h"
#include "io/stream_bytes.h"

namespace {

bool IsStdio(const char* path) { return std::strcmp(path, "-") == 0; }

// A 2-D image read as width x height x 1 is held as width x 1 x height: the
// same samples in the same order, one plane per row, so that as many
// threads as rows can work on it (as on a PGM image).
void RowsAsPlanes(Image* image)
{
    if (image->depth == 1 && image->height > 1) {
        image->depth = image->height;
        image->height = 1;
    }
}

bool ReadKind(ImageFormat kind, const char* path, ImageFile* file, Image* image)
{
    switch (kind) {
    case ImageFormat::kPng:
        file->type = ImageFormat::kPng;
        return ReadPng(path, &file->png, image);
    case ImageFormat::kTiff:
        file->type = ImageFormat::kTiff;
        return ReadTiff(path, &file->tiff, image);
    case ImageFormat::kAvs:  // never told by the first bytes
    case ImageFormat::kPgm:
        break;
    }
    file->type = ImageFormat::kPgm;
    return ReadNetpbm(path, &file->pgm, image);
}

// An input that can be read only once, front to back. Its first byte tells
// whether it may be PNG (0x89) or TIFF ('I', 'M'); a PGM image ('P', or
// anything else, which the PGM reader then refuses) is read straight from
// the stream.
bool ReadStream(FILE* stream, const char* name, ImageFile* file, Image* image)
{
    const int first = std::getc(stream);
    if (first != EOF) std::ungetc(first, stream);
    if (first != 0x89 && first != 'I' && first != 'M') {
        file->type = ImageFormat::kPgm;
        return ReadNetpbmFile(stream, name, &file->pgm, image);
    }
    StreamBytes bytes;
    if (!ReadStreamBytes(stream, name, &bytes)) return false;
    bool ok = false;
    const size_t prefix = bytes.size < kInputKindPrefix ? bytes.size : kInputKindPrefix;
    switch (InputKindOfBytes(bytes.data, prefix)) {
    case ImageFormat::kPng:
        file->type = ImageFormat::kPng;
        ok = ReadPngBytes(bytes.data, bytes.size, name, &file->png, image);
        break;
    case ImageFormat::kTiff:
        file->type = ImageFormat::kTiff;
        ok = ReadTiffBytes(bytes.data, bytes.size, name, &file->tiff, image);
        break;
    case ImageFormat::kAvs:  // never told by the first bytes
    case ImageFormat::kPgm: {
        file->type = ImageFormat::kPgm;
        ClosingFile memory(fmemopen(bytes.data, bytes.size > 0 ? bytes.size : 1, "rb"));
        ok = memory.file != nullptr && ReadNetpbmFile(memory.file, name, &file->pgm, image);
        break;
    }
    }
    ReleaseStreamBytes(&bytes);
    return ok;
}

}  // namespace

bool ReadImageFile(const char* path, ImageFile* file, Image* image)
{
    *image = Image{};
    bool ok;
    struct stat st;
    if (IsStdio(path)) {
        ok = ReadStream(stdin, path, file, image);
    } else if (stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // A FIFO or a device: one pass only.
        ClosingFile stream(std::fopen(path, "rb"));
        ok = stream.file != nullptr ? ReadStream(stream.file, path, file, image)
                                     : ReadNetpbm(path, &file->pgm, image);
    } else {
        ok = ReadKind(InputKindOfPath(path), path, file, image);
    }
    if (ok && file->type != ImageFormat::kPgm) RowsAsPlanes(image);
    return ok;
}

bool WriteImageFile(const char* path, const ImageFile& file, const Image& output)
{
    switch (file.type) {
    case ImageFormat::kPng:
        return WritePng(path, file.png, output);
    case ImageFormat::kTiff:
        return WriteTiff(path, file.tiff, output);
    default:
        break;
    }
    const bool to_stdout = IsStdio(path);
    switch (file.pgm.kind) {
    case NetpbmKind::kPbm:
        return to_stdout ? WritePbmFile(stdout, path, output) : WritePbm(path, output);
    case NetpbmKind::kPam:
        return to_stdout ? WritePamFile(stdout, path, file.pgm, output) : WritePam(path, file.pgm, output);
    case NetpbmKind::kPgm:
        break;
    }
    if (to_stdout) return ImagePGMWriteFile(stdout, path, file.pgm.maxval, output);
    return ImagePGMWrite(path, file.pgm.maxval, output);
}

int32_t TopLevel(const ImageFile& file)
{
    switch (file.type) {
    case ImageFormat::kPng:
        return (int32_t{1} << file.png.bit_depth) - 1;
    case ImageFormat::kTiff:
        return file.tiff.bits == 16 ? 65535 : file.tiff.bits == 1 ? 1 : 255;
    default:
        return static_cast<int32_t>(file.pgm.maxval);
    }
}

bool IsTwoD(const ImageFile& file) { return file.type != ImageFormat::kTiff || file.tiff.pages == 1; }

const char* DefaultOutputName(const ImageFile& file)
{
    if (file.type == ImageFormat::kPgm && file.pgm.kind == NetpbmKind::kPbm) return "out.pbm";
    if (file.type == ImageFormat::kPgm && file.pgm.kind == NetpbmKind::kPam) return "out.pam";
    return DefaultOutputName(file.type);
}

const char* DefaultOutputName(ImageFormat type)
{
    switch (type) {
    case ImageFormat::kAvs:
        return "out.fld";
    case ImageFormat::kPng:
        return "out.png";
    case ImageFormat::kTiff:
        return "out.tif";
    default:
        return "out.pgm";
    }
}
