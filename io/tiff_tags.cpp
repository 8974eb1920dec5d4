/*
 * Carries page metadata from one open TIFF to another through libtiff's run-time field
 * definitions. ReadTiffPageTags copies each tag it can take out of the current directory as raw
 * bytes, together with the definition it was read under. DefineTiffFields teaches an output handle
 * the tags it lacks, and SetTiffPageTags then sets the values on the current page. The definitions
 * must come first, because a tag unknown to the output is skipped without a message. Since
 * libtiff's get and set calls are variadic, much of the code picks the exact argument type each
 * field expects.
 */
#include "io/tiff_tags.h"

#include <tiffio.h>

#include <cstring>

namespace {

// Tags that point at other directories or at data of the input's own
// layout, and tags whose values are read in a way of their own.
bool kept_out(uint32_t tag, TIFFDataType type)
{
    // Values of these types are file offsets into the input, which would point at unrelated bytes
    // in another file.
    if (type == TIFF_IFD || type == TIFF_IFD8) return true;
    switch (tag) {
    case TIFFTAG_SUBIFD:
    case TIFFTAG_EXIFIFD:
    case TIFFTAG_GPSIFD:
    case TIFFTAG_INTEROPERABILITYIFD:
    case TIFFTAG_JPEGTABLES:
    case TIFFTAG_DOTRANGE:
    case TIFFTAG_SMINSAMPLEVALUE:
    case TIFFTAG_SMAXSAMPLEVALUE:
        return true;
    default:
        return false;
    }
}

// The GeoTIFF tags, which this libtiff does not know: defined on an output
// so that they are written with their names and standard types.
struct GeoTiffField {
    uint32_t tag;
    TIFFDataType type;
    // Whether a count travels with the value in TIFFGetField and TIFFSetField calls.
    bool pass_count;
    const char* name;
};

// The numeric tags are arrays of varying length and so pass a count; the text tag needs none, as
// its NUL marks the end.
constexpr GeoTiffField kGeoTiffFields[] = {
    {33550, TIFF_DOUBLE, true, "ModelPixelScaleTag"},
    {33922, TIFF_DOUBLE, true, "ModelTiepointTag"},
    {34264, TIFF_DOUBLE, true, "ModelTransformationTag"},
    {34735, TIFF_SHORT, true, "GeoKeyDirectoryTag"},
    {34736, TIFF_DOUBLE, true, "GeoDoubleParamsTag"},
    {34737, TIFF_ASCII, false, "GeoAsciiParamsTag"},
};

const GeoTiffField* geotiff_field(uint32_t tag)
{
    for (const GeoTiffField& f : kGeoTiffFields)
        if (f.tag == tag) return &f;
    return nullptr;
}

// libtiff hands rationals over as floating-point numbers, not as numerator and denominator, so
// they belong with the real types.
bool is_real(uint16_t type)
{
    return type == TIFF_FLOAT || type == TIFF_DOUBLE || type == TIFF_RATIONAL || type == TIFF_SRATIONAL;
}

// Copies the values, because the pointer libtiff gives refers to its own memory. count is in
// elements, not bytes: 6 doubles of value_size 8 take 48 bytes.
void store(TiffTag* t, const void* data, uint32_t count)
{
    t->count = count;
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(t->value_size);
    const auto* p = static_cast<const uint8_t*>(data);
    t->value.assign(p, p + bytes);
}

// Takes the value of one custom tag; false when it cannot be taken.
bool take_value(TIFF* tif, const TIFFField* field, TiffTag* t)
{
    if (t->value_size <= 0) return false;
    // The count variable must have the width libtiff writes through the pointer; a wrong width
    // would corrupt the stack or leave half of the count unset.
    const int count_size = TIFFFieldSetGetCountSize(field);
    if (t->pass_count) {
        void* data = nullptr;
        if (count_size == 4) {
            uint32_t count = 0;
            if (!TIFFGetField(tif, t->tag, &count, &data) || data == nullptr) return false;
            store(t, data, count);
        } else {
            uint16_t count = 0;
            if (!TIFFGetField(tif, t->tag, &count, &data) || data == nullptr) return false;
            store(t, data, count);
        }
        return true;
    }
    if (t->type == TIFF_ASCII) {
        const char* text = nullptr;
        if (!TIFFGetField(tif, t->tag, &text) || text == nullptr) return false;
        // The stored count includes the closing NUL.
        store(t, text, static_cast<uint32_t>(std::strlen(text) + 1));
        return true;
    }
    // A single value is written straight into the caller's variable, unlike arrays, for which
    // libtiff returns a pointer. The variable must therefore be as wide as value_size.
    if (t->read_count == 1) {
        // Eight bytes hold the widest case below; store copies only the first value_size of them.
        uint8_t value[8] = {0};
        switch (t->value_size) {
        case 1: {
            uint8_t v = 0;
            if (!TIFFGetField(tif, t->tag, &v)) return false;
            std::memcpy(value, &v, 1);
            break;
        }
        case 2: {
            uint16_t v = 0;
            if (!TIFFGetField(tif, t->tag, &v)) return false;
            std::memcpy(value, &v, 2);
            break;
        }
        case 4: {
            if (is_real(t->type)) {
                float v = 0;
                if (!TIFFGetField(tif, t->tag, &v)) return false;
                std::memcpy(value, &v, 4);
            } else {
                uint32_t v = 0;
                if (!TIFFGetField(tif, t->tag, &v)) return false;
                std::memcpy(value, &v, 4);
            }
            break;
        }
        case 8: {
            if (is_real(t->type)) {
                double v = 0;
                if (!TIFFGetField(tif, t->tag, &v)) return false;
                std::memcpy(value, &v, 8);
            } else {
                uint64_t v = 0;
                if (!TIFFGetField(tif, t->tag, &v)) return false;
                std::memcpy(value, &v, 8);
            }
            break;
        }
        default:
            return false;
        }
        store(t, value, 1);
        return true;
    }
    // A fixed number of values (one a sample: one, for grey images).
    const int32_t count = t->read_count == TIFF_SPP ? 1 : t->read_count;
    // libtiff's markers for a variable length are negative, so a non-text tag that has one but
    // passes no count is dropped here: its length is unknown.
    if (count < 1) return false;
    void* data = nullptr;
    if (!TIFFGetField(tif, t->tag, &data) || data == nullptr) return false;
    store(t, data, static_cast<uint32_t>(count));
    return true;
}

// Whether the output's field definition takes the value as it is held.
bool settable(const TIFFField* field, const TiffTag& t)
{
    // The bytes are passed on without conversion, so element sizes must agree. A value held as
    // 8-byte doubles cannot go to a field that takes 4-byte floats.
    if (TIFFFieldSetGetSize(field) != t.value_size || t.value.empty()) return false;
    // These forms carry their own length, by a count or a NUL, so there is no fixed number to
    // compare.
    if (TIFFFieldPassCount(field) || TIFFFieldDataType(field) == TIFF_ASCII) return true;
    const int read_count = TIFFFieldReadCount(field);
    if (read_count == TIFF_SPP) return t.count == 1;
    // For a fixed-size field libtiff reads as many elements as its definition says, whatever t
    // holds; a shorter value would be read past its end.
    return read_count > 0 && t.count == static_cast<uint32_t>(read_count);
}

// Sets one value through the output's field definition, which takes it.
bool set_value(TIFF* tif, const TIFFField* field, const TiffTag& t)
{
    const TIFFDataType type = TIFFFieldDataType(field);
    const void* data = t.value.data();
    if (TIFFFieldPassCount(field)) return TIFFSetField(tif, t.tag, t.count, data) != 0;
    if (type == TIFF_ASCII) {
        // The value as a string that ends where its first NUL is.
        std::string text(reinterpret_cast<const char*>(t.value.data()), t.value.size());
        // The string is first built with an explicit size, so a value without a NUL is not read
        // beyond its bytes. Only then is it cut at the first NUL.
        text = text.c_str();
        return TIFFSetField(tif, t.tag, text.c_str()) != 0;
    }
    // Several values go as a pointer to the array; a single one goes by value, as below.
    if (TIFFFieldReadCount(field) != 1) return TIFFSetField(tif, t.tag, data) != 0;
    // Variadic arguments are promoted: 8 and 16-bit integers arrive as int and float as double.
    // The casts spell that out, while 32 and 64-bit integers must keep their own width. The values
    // are copied out with memcpy because the byte vector holds no typed object.
    switch (t.value_size) {
    case 1: return TIFFSetField(tif, t.tag, static_cast<int>(t.value[0])) != 0;
    case 2: {
        uint16_t v;
        std::memcpy(&v, data, 2);
        return TIFFSetField(tif, t.tag, static_cast<int>(v)) != 0;
    }
    case 4: {
        if (is_real(type)) {
            float v;
            std::memcpy(&v, data, 4);
            return TIFFSetField(tif, t.tag, static_cast<double>(v)) != 0;
        }
        uint32_t v;
        std::memcpy(&v, data, 4);
        return TIFFSetField(tif, t.tag, v) != 0;
    }
    case 8: {
        if (is_real(type)) {
            double v;
            std::memcpy(&v, data, 8);
            return TIFFSetField(tif, t.tag, v) != 0;
        }
        uint64_t v;
        std::memcpy(&v, data, 8);
        return TIFFSetField(tif, t.tag, v) != 0;
    }
    default:
        return false;
    }
}

}  // namespace

// Reads only the current directory, so the caller selects the page first. A tag whose value cannot
// be taken is left out and the others are still returned.
TiffPageTags ReadTiffPageTags(TIFF* tif)
{
    TiffPageTags page;
    const int n = TIFFGetTagListCount(tif);
    for (int i = 0; i < n; ++i) {
        const uint32_t tag = TIFFGetTagListEntry(tif, i);
        const TIFFField* field = TIFFFindField(tif, tag, TIFF_ANY);
        if (field == nullptr) continue;
        TiffTag t;
        t.tag = tag;
        const TIFFDataType type = TIFFFieldDataType(field);
        if (kept_out(tag, type)) continue;
        t.type = static_cast<uint16_t>(type);
        // The definition is kept beside the value so that DefineTiffFields can recreate it for
        // tags that the output does not know.
        t.read_count = TIFFFieldReadCount(field);
        t.write_count = TIFFFieldWriteCount(field);
        t.pass_count = TIFFFieldPassCount(field) != 0;
        t.value_size = TIFFFieldSetGetSize(field);
        t.name = TIFFFieldName(field) != nullptr ? TIFFFieldName(field) : "";
        if (take_value(tif, field, &t)) page.tags.push_back(std::move(t));
    }
    // libtiff keeps these standard fields outside its list of custom tags, so the loop above does
    // not meet them.
    page.has_page_number =
        TIFFGetField(tif, TIFFTAG_PAGENUMBER, &page.page_number[0], &page.page_number[1]) != 0;
    page.has_orientation = TIFFGetField(tif, TIFFTAG_ORIENTATION, &page.orientation) != 0;
    // A position counts only when both coordinates are present; x_position may be filled while
    // has_position stays false.
    page.has_position = TIFFGetField(tif, TIFFTAG_XPOSITION, &page.x_position) != 0 &&
                        TIFFGetField(tif, TIFFTAG_YPOSITION, &page.y_position) != 0;
    return page;
}

// Must run on the output before SetTiffPageTags.
void DefineTiffFields(TIFF* tif, const std::vector<TiffPageTags>& pages)
{
    for (const TiffPageTags& page : pages)
        for (const TiffTag& t : page.tags) {
            // Built-in tags keep libtiff's definition. Each new one is merged at once, so when
            // several pages carry the same tag the first page's definition holds for all of them,
            // and settable later drops values that do not fit it.
            if (TIFFFindField(tif, t.tag, TIFF_ANY) != nullptr) continue;
            const GeoTiffField* geo = geotiff_field(t.tag);
            // A GeoTIFF tag of another type than the standard one keeps the
            // input's definition.
            TIFFFieldInfo info;
            // With matching types the table's definition replaces the input's, so the output gets
            // the standard name and a variable length.
            if (geo != nullptr && geo->type == static_cast<TIFFDataType>(t.type)) {
                info = {t.tag, TIFF_VARIABLE, TIFF_VARIABLE, geo->type, FIELD_CUSTOM, 1,
                        static_cast<unsigned char>(geo->pass_count ? 1 : 0), const_cast<char*>(geo->name)};
            } else {
                info = {t.tag, static_cast<short>(t.read_count), static_cast<short>(t.write_count),
                        static_cast<TIFFDataType>(t.type),
                        FIELD_CUSTOM, 1, static_cast<unsigned char>(t.pass_count ? 1 : 0),
                        const_cast<char*>(t.name.c_str())};
            }
            // libtiff takes over the entry, but its name still points at the characters of t.name
            // or of the table, so pages should stay alive and unchanged while tif is in use.
            TIFFMergeFieldInfo(tif, &info, 1);
        }
}

// Acts on the page being built, so it belongs before that directory is written. A value that does
// not fit the output's definition is skipped and is no error; a value libtiff rejects ends the
// call with false, leaving earlier tags set.
bool SetTiffPageTags(TIFF* tif, const TiffPageTags& page)
{
    for (const TiffTag& t : page.tags) {
        const TIFFField* field = TIFFFindField(tif, t.tag, TIFF_ANY);
        if (field == nullptr || !settable(field, t)) continue;
        if (!set_value(tif, field, t)) return false;
    }
    // After the first failure the short-circuit keeps the remaining fields from being set.
    bool ok = true;
    if (page.has_page_number)
        ok = ok && TIFFSetField(tif, TIFFTAG_PAGENUMBER, page.page_number[0], page.page_number[1]) != 0;
    if (page.has_orientation) ok = ok && TIFFSetField(tif, TIFFTAG_ORIENTATION, page.orientation) != 0;
    if (page.has_position)
        ok = ok && TIFFSetField(tif, TIFFTAG_XPOSITION, static_cast<double>(page.x_position)) != 0 &&
             TIFFSetField(tif, TIFFTAG_YPOSITION, static_cast<double>(page.y_position)) != 0;
    return ok;
}
