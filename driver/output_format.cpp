/*
 * Chooses the format of the output and, where it differs from the input's, maps the filtered
 * levels to the new format's samples. MeaningOf or MeaningOfField condenses the input into an
 * InputMeaning, PlanOutput weighs that against the path's extension, and WritePlannedOutput
 * carries out a plan whose convert is true. SetCompressionLevel belongs between the last two,
 * because it puts the level into the plan's file that the writer gets. Samples with a kind other
 * than kNone skip the level mapping throughout and are handed on as values.
 */
#include "driver/output_format.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/alloc.h"
#include "common/report.h"
#include "driver/avs_steps.h"
#include "io/volume.h"

namespace {

// kFits and kNifti are input formats only: no output is converted to them.
enum class Target : uint8_t { kInput, kPgm, kPnm, kPbm, kPam, kPng, kTiff, kAvs, kFits, kNifti };

// The target the extension of the path's own name names.
Target TargetOfPath(const char* path)
{
    // The directory part is cut off first, so the dot in "out.d/image" is not taken for an
    // extension.
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    const char* dot = std::strrchr(name, '.');
    // A name that only begins with a dot, such as ".png", counts as having no extension.
    if (dot == nullptr || dot == name) return Target::kInput;
    char ext[8] = {0};
    const size_t length = std::strlen(dot + 1);
    // ext keeps its last byte for the terminator, so at most 7 characters fit; the longest known
    // extension has 4.
    if (length == 0 || length >= sizeof ext) return Target::kInput;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    for (size_t i = 0; i < length; ++i) ext[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(dot[1 + i])));
    const struct {
        const char* ext;
        Target target;
    } kExtensions[] = {
        {"pgm", Target::kPgm}, {"pnm", Target::kPnm},  {"pbm", Target::kPbm},  {"pam", Target::kPam},
        {"png", Target::kPng}, {"tif", Target::kTiff}, {"tiff", Target::kTiff}, {"fld", Target::kAvs},
    };
    for (const auto& e : kExtensions)
        if (std::strcmp(ext, e.ext) == 0) return e.target;
    // An unknown extension is no error and raises no note: it means the input's format.
    return Target::kInput;
}

const char* TargetName(Target target)
{
    switch (target) {
    case Target::kPgm: return "PGM";
    case Target::kPnm: return "PNM";
    case Target::kPbm: return "PBM";
    case Target::kPam: return "PAM";
    case Target::kPng: return "PNG";
    case Target::kTiff: return "TIFF";
    case Target::kAvs: return "an AVS field";
    case Target::kFits: return "FITS";
    case Target::kNifti: return "NIfTI";
    case Target::kInput: break;
    }
    return "the input's format";
}

// The target that is the input's own format.
Target InputTarget(const InputMeaning& input)
{
    // kPgm stands for the whole netpbm family, so it falls through to the second switch, which
    // tells PGM, PBM and PAM apart.
    switch (input.format) {
    case ImageFormat::kPng: return Target::kPng;
    case ImageFormat::kTiff: return Target::kTiff;
    case ImageFormat::kAvs: return Target::kAvs;
    case ImageFormat::kFits: return Target::kFits;
    case ImageFormat::kNifti: return Target::kNifti;
    case ImageFormat::kPgm: break;
    }
    switch (input.netpbm) {
    case NetpbmKind::kPbm: return Target::kPbm;
    case NetpbmKind::kPam: return Target::kPam;
    case NetpbmKind::kPgm: break;
    }
    return Target::kPgm;
}

// Why the target cannot hold samples of a kind filtered at their own
// value (a TIFF image holds 32-bit integers and floating point of 32 and 64
// bits, an AVS field signed 32-bit integers and the same floating point);
// null when it can.
const char* UnfitValues(Target target, SampleKind kind)
{
    const bool tiff_kind = kind == SampleKind::kInt32 || kind == SampleKind::kUint32 ||
                           kind == SampleKind::kFloat32 || kind == SampleKind::kFloat64;
    // TIFF takes all four kinds and AVS all but kUint32, which gets a reason of its own. The
    // switch below then words the refusal for the remaining targets.
    if (target == Target::kTiff && tiff_kind) return nullptr;
    if (target == Target::kAvs && tiff_kind && kind != SampleKind::kUint32) return nullptr;
    if (target == Target::kAvs && kind == SampleKind::kUint32)
        return "unsigned 32-bit samples (AVS integer samples are signed)";
    switch (kind) {
    case SampleKind::kInt32:
    case SampleKind::kUint32: return "32-bit integer samples";
    case SampleKind::kFloat32: return "32-bit floating-point samples";
    case SampleKind::kFloat64: return "64-bit floating-point samples";
    default: return "samples of more than 16 bits";
    }
}

// Why the target cannot hold the image; null when it can.
const char* Unfit(Target target, const InputMeaning& input)
{
    // A FITS image or NIfTI volume keeps its header and the scaling of its
    // values only in its own format.
    if (input.format == ImageFormat::kFits) return "the header and scaling of a FITS image";
    // No extension leads to kFits or kNifti, so for these inputs each recognised extension ends in
    // a refusal here or just above.
    if (input.format == ImageFormat::kNifti) return "the header and scaling of a NIfTI volume";
    // Below this line the samples are levels of at most 16 bits, and top and is_signed describe
    // them.
    if (input.kind != SampleKind::kNone) return UnfitValues(target, input.kind);
    const bool netpbm_or_png = target == Target::kPgm || target == Target::kPbm || target == Target::kPam ||
                               target == Target::kPng;
    // TIFF can put the planes on pages and AVS has a third dimension, so a volume is refused for
    // the netpbm formats and PNG alone.
    if (netpbm_or_png && input.planes > 1) return "a volume";
    if (netpbm_or_png && input.is_signed) return "signed samples";
    // The test is on the range, not on bilevel, so a grey image whose top level is 1 can still
    // become a bitmap.
    if (target == Target::kPbm && input.top != 1) return "more than two levels";
    // An AVS byte ends at 255, and the next wider integer type is a signed short, which has no
    // room for the upper half of unsigned 16-bit levels.
    if (target == Target::kAvs && !input.is_signed && input.top > 255)
        return "unsigned 16-bit samples (AVS short samples are signed)";
    return nullptr;
}

// The smallest PNG bit depth that holds levels up to top.
uint8_t PngBits(int32_t top)
{
    // A top of 1 gives 1 bit, 3 gives 2, 5 gives 4, 255 gives 8 and 256 gives 16.
    for (const uint8_t bits : {1, 2, 4, 8})
        if (top <= (1 << bits) - 1) return bits;
    return 16;
}

// The header of an AVS field of plan.avs_datatype and input's shape.
void set_field_header(OutputPlan* plan, const InputMeaning& input)
{
    AvsHeader& header = plan->header;
    // A volume of a single plane becomes a 2-D field; dim3 is still set, to 1.
    header.ndim = input.planes > 1 ? 3 : 2;
    header.dim1 = static_cast<int32_t>(input.width);
    header.dim2 = static_cast<int32_t>(input.height);
    header.dim3 = static_cast<int32_t>(input.planes);
    header.datatype = plan->avs_datatype;
    header.nspace = header.ndim;
    header.veclen = 1;
    // The extents count the steps between samples, not the samples: a width of 512 gives 511, and
    // a single plane gives 0. The dimensions must be at least 1, since the unsigned subtraction
    // would wrap at 0.
    header.max_ext[0] = static_cast<float>(input.width - 1);
    header.max_ext[1] = static_cast<float>(input.height - 1);
    header.max_ext[2] = static_cast<float>(input.planes - 1);
}

}  // namespace

InputMeaning MeaningOf(const ImageFile& file, const Image& levels)
{
    InputMeaning m;
    m.format = file.type;
    m.netpbm = file.pgm.kind;
    m.width = levels.width;
    m.top = TopLevel(file);
    // A 2-D image may be held as many planes of one row, so its height is the product: 1 row by
    // 480 planes gives height 480 and 1 plane. WritePlannedOutput undoes this for netpbm output.
    if (IsTwoD(file)) {
        m.height = levels.height * levels.depth;
        m.planes = 1;
    } else {
        m.height = levels.height;
        m.planes = levels.depth;
    }
    if (file.type == ImageFormat::kTiff) {
        // In TIFF, sample format 2 means signed integers and photometric 0 means that the lowest
        // value is white.
        m.is_signed = file.tiff.sample_format == 2;
        // 1-bit levels are white at 1 already.
        m.min_is_white = file.tiff.photometric == 0 && file.tiff.bits != 1;
        m.tiff_bits = file.tiff.bits;
    }
    // The samples_any pointer decides, not the kind alone: without it the image holds levels and
    // kind stays kNone.
    m.kind = levels.samples_any != nullptr ? levels.kind : SampleKind::kNone;
    // This flag steers two choices in PlanOutput: whether a .pnm path means PBM or PGM, and
    // whether PAM output is marked black and white.
    m.bilevel = (file.type == ImageFormat::kPgm &&
                 (file.pgm.kind == NetpbmKind::kPbm ||
                  (file.pgm.kind == NetpbmKind::kPam && file.pgm.black_and_white))) ||
                (file.type == ImageFormat::kTiff && file.tiff.bits == 1);
    return m;
}

InputMeaning MeaningOfField(int32_t datatype, bool full_range, uint64_t dim1, uint64_t dim2, uint64_t dim3)
{
    InputMeaning m;
    m.format = ImageFormat::kAvs;
    m.width = dim1;
    m.height = dim2;
    m.planes = dim3;
    // Bytes and shorts keep kNone, because they are filtered as levels and not at their own value.
    m.kind = datatype == AVS_INTEGER ? SampleKind::kInt32
             : datatype == AVS_FLOAT ? SampleKind::kFloat32
             : datatype == AVS_DOUBLE ? SampleKind::kFloat64
                                      : SampleKind::kNone;
    // Only shorts read at full range are signed levels, with a top of 65535. Without full_range
    // their low 8 bits are filtered, so the top is 255 as for bytes.
    m.is_signed = full_range && datatype != AVS_BYTE && m.kind == SampleKind::kNone;
    m.top = m.is_signed ? 65535 : 255;
    return m;
}

OutputPlan PlanOutput(const char* path, const InputMeaning& input)
{
    // The default plan has convert false; each early return below hands it back, which leaves the
    // output in the input's format.
    OutputPlan plan;
    Target target = TargetOfPath(path);
    const Target own = InputTarget(input);
    // The name PNM covers several formats and must be settled before the comparison with own. A
    // PGM or PBM input keeps its format; for others, such as PAM, a bitmap becomes PBM and the
    // rest PGM.
    if (target == Target::kPnm)
        target = own == Target::kPgm || own == Target::kPbm ? own : input.bilevel ? Target::kPbm : Target::kPgm;
    if (target == Target::kInput || target == own) return plan;
    // This is asked only after the comparison with own, so an image is never refused its own
    // format when the path names it.
    const char* unfit = Unfit(target, input);
    if (unfit != nullptr) {
        Report(Voice::kDriver,
               "Note: the output '%s' names %s, which cannot hold this image (%s); it is written as %s, the input's "
               "format",
               path, TargetName(target), unfit, TargetName(own));
        return plan;
    }
    plan.convert = true;
    ImageFile& file = plan.file;
    if (input.kind != SampleKind::kNone) {
        // Values of 32 or 64 bits, written as they are into a TIFF image or
        // an AVS field (UnfitValues).
        if (target == Target::kTiff) {
            file.type = ImageFormat::kTiff;
            file.tiff.pages = static_cast<uint32_t>(input.planes);
            // The sample format says how to read these bits: 3 is floating point, 2 signed and 1
            // unsigned integers. It must agree with the kind, as the values are not converted.
            file.tiff.bits = static_cast<uint16_t>(SampleKindBytes(input.kind) * 8);
            file.tiff.sample_format = input.kind == SampleKind::kFloat32 || input.kind == SampleKind::kFloat64 ? 3
                                      : input.kind == SampleKind::kInt32                                         ? 2
                                                                                                                 : 1;
        } else {
            plan.avs = true;
            // kFloat64 is the only kind left for the last case, since Unfit has already turned the
            // others away from AVS.
            plan.avs_datatype = input.kind == SampleKind::kInt32     ? AVS_INTEGER
                                : input.kind == SampleKind::kFloat32 ? AVS_FLOAT
                                                                     : AVS_DOUBLE;
            set_field_header(&plan, input);
        }
        // to_top and wide keep their defaults here; WritePlannedOutput does not read them for
        // values.
        return plan;
    }
    switch (target) {
    case Target::kPgm:
    case Target::kPbm:
    case Target::kPam:
        file.type = ImageFormat::kPgm;
        file.pgm.kind = target == Target::kPbm ? NetpbmKind::kPbm : target == Target::kPam ? NetpbmKind::kPam
                                                                                             : NetpbmKind::kPgm;
        // netpbm can state any top level as its maxval, so the input's range is kept and no
        // rescaling is needed. For PBM, Unfit has made sure that top is 1.
        file.pgm.maxval = static_cast<uint32_t>(input.top);
        file.pgm.black_and_white = target == Target::kPam && input.bilevel;
        plan.to_top = input.top;
        break;
    case Target::kPng:
        file.type = ImageFormat::kPng;
        file.png.bit_depth = PngBits(input.top);
        // PNG levels fill the whole bit depth: an input top of 5 needs 4 bits, so its levels are
        // stretched to 0 to 15.
        plan.to_top = (1 << file.png.bit_depth) - 1;
        break;
    case Target::kTiff:
        file.type = ImageFormat::kTiff;
        file.tiff.pages = static_cast<uint32_t>(input.planes);
        // Depths between these sizes are widened: a top of 15 goes to 8 bits and is scaled to 255,
        // one of 4095 to 16 bits and 65535.
        file.tiff.bits = input.top > 255 || input.is_signed ? 16 : input.top == 1 ? 1 : 8;
        file.tiff.sample_format = input.is_signed ? 2 : 1;
        plan.to_top = file.tiff.bits == 16 ? 65535 : file.tiff.bits == 1 ? 1 : 255;
        break;
    case Target::kAvs:
        plan.avs = true;
        plan.avs_datatype = input.is_signed ? AVS_SHORT : AVS_BYTE;
        // Signed levels are held plus 32768, so they run from 0 to 65535 here too.
        plan.to_top = input.is_signed ? 65535 : 255;
        set_field_header(&plan, input);
        break;
    // These cases are listed to complete the switch: kPnm was resolved above, kInput has returned,
    // and no extension yields the other two.
    case Target::kPnm:
    case Target::kFits:
    case Target::kNifti:
    case Target::kInput:
        break;
    }
    // wide fixes the element size of the buffer in WritePlannedOutput and which sample pointer is
    // set, so it must follow the final to_top.
    plan.wide = plan.to_top > 255;
    return plan;
}

bool WritePlannedOutput(const char* path, const InputMeaning& input, const OutputPlan& plan, const Image& output)
{
    if (input.kind != SampleKind::kNone) {
        // The values as they are, in the input's own shape.
        Image values = output;
        // The shape comes from input because a 2-D image can be held with its rows spread over the
        // depth.
        values.width = input.width;
        values.height = input.height;
        values.depth = input.planes;
        if (!plan.avs) return WriteImageFile(path, plan.file, values);
        Volume volume = {};
        // The plan is const, while the write step takes a pointer to a header, so it gets a copy.
        AvsHeader header = plan.header;
        if (!InitVolume(&volume, header.dim1, header.dim2, header.dim3, plan.avs_datatype))
            return Fail(Voice::kDriver, "Error: out of memory for the output '%s'", path);
        return AvsWriteStep(path, &header, &volume, nullptr, values);
    }
    const uint64_t count = ImageSize(output);
    // The output's levels are left untouched; the mapped samples go into this buffer, which this
    // function owns and must free on each way out.
    void* buffer = xmalloc(count * (plan.wide ? 2 : 1));
    if (buffer == nullptr) return Fail(Voice::kDriver, "Error: out of memory for the output '%s'", path);
    Image converted;
    converted.width = input.width;
    converted.levels = plan.to_top + 1;
    const uint32_t top = static_cast<uint32_t>(input.top), to_top = static_cast<uint32_t>(plan.to_top);
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t v = output.samples16 != nullptr ? output.samples16[i] : output.samples[i];
        uint32_t s = v;
        // Signed levels skip the mapping and keep their offset of 32768; moving or inverting them
        // would change the values they stand for.
        if (!input.is_signed) {
            // A level 0 that is white must become the brightest level: with a top of 255, 0 turns
            // into 255 and 255 into 0.
            const uint32_t bright = input.min_is_white ? top - v : v;
            // Adding half of top rounds to the nearest level. From 0-100 to 0-255, 50 gives (12750
            // + 50) / 100 = 128, while 0 stays 0 and 100 reaches exactly 255.
            s = to_top == top ? bright : static_cast<uint32_t>((uint64_t{bright} * to_top + top / 2) / top);
        }
        if (plan.wide)
            static_cast<uint16_t*>(buffer)[i] = static_cast<uint16_t>(s);
        else
            static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>(s);
    }
    if (plan.wide)
        converted.samples16 = static_cast<uint16_t*>(buffer);
    else
        converted.samples = static_cast<uint8_t*>(buffer);
    bool written;
    if (plan.avs) {
        converted.height = input.height;
        converted.depth = input.planes;
        Volume volume = {};
        AvsHeader header = plan.header;
        if (!InitVolume(&volume, header.dim1, header.dim2, header.dim3, plan.avs_datatype)) {
            // This return bypasses the common free at the end, so the buffer is released here.
            std::free(buffer);
            return Fail(Voice::kDriver, "Error: out of memory for the output '%s'", path);
        }
        written = AvsWriteStep(path, &header, &volume, nullptr, converted);
    } else if (plan.file.type == ImageFormat::kPgm) {
        // netpbm images are held as planes of one row.
        converted.height = 1;
        // Each row becomes a plane, the reverse of the product in MeaningOf.
        converted.depth = input.height;
        written = WriteImageFile(path, plan.file, converted);
    } else {
        converted.height = input.height;
        converted.depth = input.planes;
        written = WriteImageFile(path, plan.file, converted);
    }
    std::free(buffer);
    return written;
}

void SetCompressionLevel(int32_t level, const char* path, ImageFormat input, ImageFile* file, OutputPlan* plan)
{
    if (level < 0) return;
    // Both files get the level, since plan->convert decides which of them describes the output.
    for (ImageFile* f : {file, &plan->file}) {
        f->png.compression_level = static_cast<int8_t>(level);
        f->tiff.compression_level = static_cast<int8_t>(level);
    }
    // The format and compression that count are those of the file really written: the plan's
    // target when it converts, else the input's.
    const ImageFormat format = plan->convert ? (plan->avs ? ImageFormat::kAvs : plan->file.type) : input;
    const TiffInfo& tiff = plan->convert ? plan->file.tiff : file->tiff;
    if (format == ImageFormat::kPng || (format == ImageFormat::kTiff && TiffWriteDeflates(tiff))) return;
    Report(Voice::kDriver,
           "Note: --compression-level applies to PNG and Deflate-compressed TIFF output only; '%s' is written without "
           "it",
           path);
}
