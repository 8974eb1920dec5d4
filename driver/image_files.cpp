/*
 * Reads an image by whichever reader fits it and later writes the result in the same format.
 * ReadImageFile picks the route: a stream that can be read once goes to ReadStream, any other path
 * to ReadKind. Both record the format in file->type and fill the matching info member of
 * ImageFile. WriteImageFile and the query functions branch on that type, so they need an ImageFile
 * that a successful read has filled.
 */
#include "driver/image_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "driver/input_type.h"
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
    // Sample (x, y) stays at index y * width + x, so no data moves: 640 x 480 x 1 becomes 640 x 1
    // x 480. An image of one row is left as it is.
    if (image->depth == 1 && image->height > 1) {
        image->depth = image->height;
        image->height = 1;
    }
}

bool ReadKind(ImageFormat kind, const char* path, ImageFile* file, Image* image, const SizeCheck& check)
{
    switch (kind) {
    case ImageFormat::kPng:
        file->type = ImageFormat::kPng;
        return ReadPng(path, &file->png, image, check);
    case ImageFormat::kTiff:
        file->type = ImageFormat::kTiff;
        return ReadTiff(path, &file->tiff, image, check);
    case ImageFormat::kFits:
        file->type = ImageFormat::kFits;
        return ReadFits(path, &file->fits, image);
    case ImageFormat::kNifti:
        file->type = ImageFormat::kNifti;
        return ReadNifti(path, &file->nifti, image);
    case ImageFormat::kAvs:  // never told by the first bytes
    case ImageFormat::kPgm:
        break;
    }
    // Reached for whatever has no reader of its own above, so the Netpbm reader is the one that
    // accepts or refuses unknown content.
    file->type = ImageFormat::kPgm;
    return ReadNetpbm(path, &file->pgm, image, check);
}

// An input that can be read only once, front to back. Its first byte tells
// whether it may be PNG (0x89) or TIFF ('I', 'M'); a PGM image ('P', or
// anything else, which the PGM reader then refuses) is read straight from
// the stream.
bool ReadStream(FILE* stream, const char* name, ImageFile* file, Image* image, const SizeCheck& check)
{
    // The byte is pushed back so that the reader chosen below still sees the stream from its
    // start; one byte of pushback is all that stdio guarantees. An empty stream gives EOF, which
    // is not pushed back, and goes to the Netpbm reader.
    const int first = std::getc(stream);
    if (first != EOF) std::ungetc(first, stream);
    // 'S' may begin a FITS header (SIMPLE) and 0x1f a gzip stream; these too need the whole input
    // in memory.
    if (first != 0x89 && first != 'I' && first != 'M' && first != 'S' && first != 0x1f) {
        file->type = ImageFormat::kPgm;
        return ReadNetpbmFile(stream, name, &file->pgm, image, check);
    }
    StreamBytes bytes;
    if (!ReadStreamBytes(stream, name, &bytes)) return false;
    bool ok = false;
    // Capped at the bytes present, so that a very short stream is not examined past its end.
    const size_t prefix = bytes.size < kInputKindPrefix ? bytes.size : kInputKindPrefix;
    // A gzip stream on standard input is taken for a compressed FITS file.
    const ImageFormat kind = bytes.size >= 2 && bytes.data[0] == 0x1f && bytes.data[1] == 0x8b
                                 ? ImageFormat::kFits
                                 : InputKindOfBytes(bytes.data, prefix);
    switch (kind) {
    case ImageFormat::kPng:
        file->type = ImageFormat::kPng;
        ok = ReadPngBytes(bytes.data, bytes.size, name, &file->png, image, check);
        break;
    case ImageFormat::kTiff:
        file->type = ImageFormat::kTiff;
        ok = ReadTiffBytes(bytes.data, bytes.size, name, &file->tiff, image, check);
        break;
    case ImageFormat::kFits:
        file->type = ImageFormat::kFits;
        ok = ReadFitsBytes(bytes.data, bytes.size, name, &file->fits, image);
        break;
    case ImageFormat::kNifti:  // never told by the first bytes
    case ImageFormat::kAvs:
    case ImageFormat::kPgm: {
        file->type = ImageFormat::kPgm;
        // The first byte suggested another format but the prefix did not confirm it. The stream is
        // used up by now, so the Netpbm reader gets the bytes through a memory stream. That stream
        // goes out of scope at the end of this case, before the bytes are released.
        ClosingFile memory(fmemopen(bytes.data, bytes.size > 0 ? bytes.size : 1, "rb"));
        ok = memory.file != nullptr && ReadNetpbmFile(memory.file, name, &file->pgm, image, check);
        break;
    }
    }
    // The cases set ok and break instead of returning, so that the bytes are released after a
    // failed read as well.
    ReleaseStreamBytes(&bytes);
    return ok;
}

}  // namespace

// A path that stat cannot find, and a directory, take the last branch like a regular file, which
// leaves the failure to the reader.
bool ReadImageFile(const char* path, ImageFile* file, Image* image, const SizeCheck& check)
{
    *image = Image{};
    bool ok;
    struct stat st;
    if (IsStdio(path)) {
        ok = ReadStream(stdin, path, file, image, check);
    } else if (stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // A FIFO or a device: one pass only.
        ClosingFile stream(std::fopen(path, "rb"));
        // When the open fails, the result is that of ReadNetpbm on the path itself.
        ok = stream.file != nullptr ? ReadStream(stream.file, path, file, image, check)
                                     : ReadNetpbm(path, &file->pgm, image, check);
    } else {
        const ImageFormat named = InputTypeOfPath(path);
        const bool by_name = named == ImageFormat::kFits || named == ImageFormat::kNifti;
        // InputTypeOfPath looks at the content before the name, so a PNG file called scan.fits is
        // not taken by name here and is still read as PNG.
        ok = ReadKind(by_name ? named : InputKindOfPath(path), path, file, image, check);
    }
    // Netpbm images are left out because their reader already gives one plane per row.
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
    case ImageFormat::kFits:
        return WriteFits(path, file.fits, output);
    case ImageFormat::kNifti:
        return WriteNifti(path, file.nifti, output);
    default:
        break;
    }
    // Only the Netpbm writers have separate functions for an open stream; the writers above are
    // given "-" as their path.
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
        // A bit depth of 8 gives 256 - 1 = 255, and 16 gives 65535.
        return (int32_t{1} << file.png.bit_depth) - 1;
    case ImageFormat::kTiff:
        return file.tiff.bits == 16 ? 65535 : file.tiff.bits == 1 ? 1 : 255;
    default:
        return static_cast<int32_t>(file.pgm.maxval);
    }
}

bool IsTwoD(const ImageFile& file)
{
    switch (file.type) {
    case ImageFormat::kTiff: return file.tiff.pages == 1;
    case ImageFormat::kFits: return file.fits.planes == 1;
    case ImageFormat::kNifti: return file.nifti.nz == 1;
    default: return true;
    }
}

bool ValuesReversed(const ImageFile& file) { return file.type == ImageFormat::kFits && file.fits.reversed; }

uint64_t SeriesVolumes(const ImageFile& file) { return file.type == ImageFormat::kNifti ? file.nifti.volumes : 1; }

const char* DefaultOutputName(const ImageFile& file)
{
    // pgm.kind describes the input only when the type is kPgm, so the type is tested first; other
    // files fall through to the overload by format.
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
    case ImageFormat::kFits:
        return "out.fits";
    case ImageFormat::kNifti:
        return "out.nii";
    default:
        return "out.pgm";
    }
}
