// AVS field files: the text header, and the whole file with its samples.
// Every function returns true on success, or false after a message in the
// AVS voice (common/report.h: standard output, with a line feed).
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/image.h"
#include "io/volume.h"

constexpr int AVS_FILENAME_LENGTH = 256;

struct AvsHeader {
    int32_t ndim;
    int32_t dim1;
    int32_t dim2;
    int32_t dim3;
    float min_ext[3];
    float max_ext[3];
    int32_t datatype;
    int32_t filetype;
    int32_t nspace;
    int32_t veclen;
    char filename[AVS_FILENAME_LENGTH];
};

// Type names written for the codes 0 to 9.
extern const char* const avs_data_out[10];
// Marker that ends the header: two form feeds.
extern const char avs_end_head[3];

// Reads the header of a file open at its start. True: the file stands at the
// first sample. False: the header is refused and the file is already closed.
bool avs_read_header(FILE* file, AvsHeader* header);

// Writes the header; false for a type code outside 0 to AVS_LAST_CODE.
bool avs_write_header(FILE* file, const AvsHeader* header);

// Reads a whole field file into header and volume. check is asked of the
// field's extent (dim1 x dim2 x dim3, the sample width) once the header is
// read and, for a file of known length, the data section found whole, before
// the samples are allocated.
bool readAVS(const char* path, AvsHeader* header, Volume* volume, const SizeCheck& check = SizeCheck{});

// Writes header and samples through OpenOutput (io/output_file.h): a regular
// file is replaced whole or, on failure, left as it was. True when the file
// was written completely.
bool writeAVS(const char* path, AvsHeader* header, const Volume* volume);
