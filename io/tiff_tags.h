// The metadata of a TIFF page that its output repeats: every tag libtiff
// holds as a custom value of the directory (ImageDescription with ImageJ's
// or OME's text, Software, DateTime, Artist, Copyright, DocumentName,
// PageName, Make, Model, XMP, ICC profiles, tags libtiff does not know,
// ...), the GeoTIFF tags, PageNumber, Orientation and the position;
// the resolution is kept with the sample layout (io/tiff_io.h). Tags that
// describe the storage of the samples, or point at other directories, are
// not repeated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct tiff TIFF;  // libtiff's handle (tiffio.h)

// One tag's value as libtiff gives it, and its field definition.
struct TiffTag {
    uint32_t tag = 0;
    uint16_t type = 0;           // libtiff's TIFFDataType
    int32_t read_count = 0, write_count = 0;  // of the field definition
    bool pass_count = false;
    int32_t value_size = 0;      // bytes of one value as libtiff holds it
    uint32_t count = 0;          // values
    std::vector<uint8_t> value;  // count x value_size bytes; a string with its NUL
    std::string name;
};

struct TiffPageTags {
    std::vector<TiffTag> tags;
    bool has_page_number = false;
    uint16_t page_number[2] = {0, 0};
    bool has_orientation = false;
    uint16_t orientation = 1;
    bool has_position = false;
    float x_position = 0, y_position = 0;
};

// The tags of the current directory. Prints nothing; a tag whose value
// cannot be taken is left out.
TiffPageTags ReadTiffPageTags(TIFF* tif);

// Defines on an output file the fields of tags (the GeoTIFF tags by their
// names, other tags libtiff does not know as the input defined them), so
// that they can be set; before the first directory is written.
void DefineTiffFields(TIFF* tif, const std::vector<TiffPageTags>& pages);

// Sets the tags on the current directory of an output file; a tag that the
// output's field definition cannot take as the input gave it is left out.
// False when libtiff refuses one.
bool SetTiffPageTags(TIFF* tif, const TiffPageTags& page);
