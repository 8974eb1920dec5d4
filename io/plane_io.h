// Raw image files plane by plane, at the planes' byte offsets, so that each
// process of a distributed run reads and writes only its own planes of one
// shared file.
#pragma once

#include <cstdint>
#include <string>

#include "io/avs_io.h"
#include "io/tiff_io.h"

// Where the samples of a raw image file start and what they hold.
struct RawLayout {
    uint64_t width, height, depth;  // a PGM image is width x 1 x rows
    int64_t data_offset;            // byte offset of the first sample
    int32_t sample_bytes;           // 1, or 2 for 16-bit samples (AVS integer, float, double: 4, 4, 8; TIFF: 4 or 8)
    int32_t big_endian;             // 2-byte samples most significant byte first (PGM), else in the host's order
    uint32_t maxval;                // a PGM image's maxval; 0 for an AVS field
    // A TIFF file's pages; 0 for other files. The samples of a TIFF file lie
    // in strips, found in its directories: a stack's planes are its pages,
    // and a single page's planes its rows (width x 1 x rows). Its samples
    // are in the file's byte order (big_endian), not the host's.
    uint32_t tiff_pages = 0;
};

// A "P5" file whose header the PGM reader accepts (any maxval from 1 to
// 65535, one whitespace byte after it) and that holds every sample: true
// with its layout (one byte a sample up to maxval 255, two above). Prints nothing; false means the file is to be read whole with
// ImagePGMRead, which accepts it or says why not. Unlike that reader it
// admits images of 2^31 pixels and more, rows of fewer than 2^31 pixels.
bool ProbeRawPgm(const char* path, RawLayout* layout);

// An AVS field file of byte or 16-bit samples, or of integer, float or
// double samples (sample_bytes 4, 4 and 8), that holds every sample:
// 1 with its header (dim3 1 for a 2-D field) and layout, after the line
// readAVS prints for it ("read AVS: DataType: ..."). 0, printing nothing:
// the file is to be read whole with readAVS, which accepts it or says why
// not. -1: the header was refused, with the header reader's message.
// Admits fields of 2^31 samples and more, planes of fewer.
int ProbeRawAvs(const char* path, AvsHeader* header, RawLayout* layout);

// An uncompressed TIFF file of strips that ReadTiff reads and whose every
// strip holds its samples (8-bit unsigned, 16- and 32-bit integer, 32- and
// 64-bit floating-point samples): 1 with its layout and the info that ReadTiff
// gives for it (also the metadata of every page). 0, printing nothing: the
// file is to be read whole with ReadTiff, which accepts it or says why not
// (another format, compression, tiles, a bit order other than the first bit
// highest, a strip cut short, reduced-resolution pages, a hyperstack). -1:
// refused with ReadTiff's message (a hyperstack description that does not
// match the pages).
// Unlike that reader it admits stacks of 2^31 pixels and more, pages of
// fewer.
int ProbeRawTiff(const char* path, RawLayout* layout, TiffInfo* info);

// Reads the planes first_plane up to, not including, end_plane into grey
// values, one per pixel: the bytes, or the low 8 bits of 16-bit samples
// (PGM, AVS).
// Returns false when the file cannot be opened or holds fewer bytes.
bool ReadPlanes(const char* path, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                uint8_t* grey);

// The same for a file of 2-byte samples into 16-bit levels: each sample in
// the layout's byte order, exclusive-or flip (0x8000 turns signed samples
// into levels of their order, 0 keeps unsigned ones).
bool ReadPlanes16(const char* path, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                  uint16_t flip, uint16_t* levels);

// The samples of the planes first_plane up to end_plane, sample_bytes each:
// for samples filtered at their value. Those of an AVS field as they lie in
// it (in the host's byte order); those of a TIFF file (4 or 8 bytes) from
// its strips, in the host's byte order. False when the file cannot be
// opened or holds fewer bytes.
bool ReadPlaneSamples(const char* path, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                      void* samples);

// The writes below ignore SIGXFSZ while they run (io/output_file.h): beyond
// the file-size limit they fail like any other write.

// Writes grey values of the planes first_plane up to end_plane to the open
// file fd at their offset, as bytes or zero-extended 16-bit samples in the
// layout's byte order.
bool WritePlanes(int fd, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane, const uint8_t* grey);

// The same for 16-bit levels into 2-byte samples, each level exclusive-or
// flip, in the layout's byte order.
bool WritePlanes16(int fd, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane, uint16_t flip,
                   const uint16_t* levels);

// The same samples written to the open file fd at their offset.
bool WritePlaneSamples(int fd, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane, const void* samples);

// The output file of a TIFF run, written plane by plane: a new temporary
// file beside path (the name in *temp, with the permissions the writer's
// file would have) that WriteTiff wrote with the samples of a zero image of
// width x height x depth (one plane per row for a single page), which takes
// address space only; it holds the directories and the strips of the output
// that the tool writes (of info's sample layout, 32-bit and floating-point
// samples of their kind), the samples to be written over by WriteTiffPlanes
// and its kin. Returns its descriptor, with layout set for them, or -1,
// printing nothing and leaving no file, when it cannot be written.
int CreateTiffPlanesOutput(const char* path, const TiffInfo& info, uint64_t width, uint64_t height, uint64_t depth,
                           std::string* temp, RawLayout* layout);

// Writes the grey values (or 16-bit levels, each exclusive-or flip) of the
// planes first_plane up to end_plane into the strips of the TIFF output at
// temp, open as fd, as its directories place them.
bool WriteTiffPlanes(int fd, const char* temp, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                     const uint8_t* grey);
bool WriteTiffPlanes16(int fd, const char* temp, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                       uint16_t flip, const uint16_t* levels);
// The same for samples of 4 or 8 bytes filtered at their value, in the
// host's byte order, written in the file's.
bool WriteTiffPlaneSamples(int fd, const char* temp, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                           const void* samples);

// The output file of a run, written plane by plane: a new temporary file
// beside path (the name in *temp), holding the header the tool's writer
// writes ("P5" for rows x width samples at maxval, or the AVS header of a field of
// header's dimensions and sample width), sized for all samples, with the
// permissions the writer's file would have. Returns its descriptor, with
// layout set for WritePlanes, or -1 after the writer's message for a file
// that cannot be written.
int CreatePgmPlanesOutput(const char* path, uint64_t width, uint64_t rows, uint32_t maxval, std::string* temp,
                          RawLayout* layout);
int CreateAvsPlanesOutput(const char* path, AvsHeader* header, std::string* temp, RawLayout* layout);

// The writer whose message a failed plane output prints.
enum class PlanesFormat { kPgm, kAvs, kTiff };

// Ends the output: when ok, flushes it to the disk, closes it and renames it
// over path; otherwise, or when that fails (after the writer's message),
// closes and removes it. Returns true when path now holds the output.
bool FinishPlanesOutput(int fd, const std::string& temp, const char* path, PlanesFormat format, bool ok);

// Whether the output can be written this way: path names a regular file or
// nothing yet (devices, pipes and "-", standard output, are written by the
// tool's writers).
bool PlanesOutputPossible(const char* path);
