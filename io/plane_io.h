// Raw image files plane by plane, at the planes' byte offsets, so that each
// process of a distributed run reads and writes only its own planes of one
// shared file.
#pragma once

#include <cstdint>
#include <string>

#include "io/avs_io.h"
#include "io/output_file.h"

// Where the samples of a raw image file start and what they hold.
struct RawLayout {
    uint64_t width, height, depth;  // a PGM image is width x 1 x rows
    int64_t data_offset;            // byte offset of the first sample
    int32_t sample_bytes;           // 1, or 2 for 16-bit samples
    int32_t big_endian;             // 2-byte samples most significant byte first (PGM), else in the host's order
    uint32_t maxval;                // a PGM image's maxval; 0 for an AVS field
};

// A "P5" file whose header the PGM reader accepts (any maxval from 1 to
// 65535, one whitespace byte after it) and that holds every sample: true
// with its layout (one byte a sample up to maxval 255, two above). Prints nothing; false means the file is to be read whole with
// ImagePGMRead, which accepts it or says why not. Unlike that reader it
// admits images of 2^31 pixels and more, rows of fewer than 2^31 pixels.
bool ProbeRawPgm(const char* path, RawLayout* layout);

// An AVS field file of byte or 16-bit samples that holds every sample:
// 1 with its header (dim3 1 for a 2-D field) and layout, after the line
// readAVS prints for it ("read AVS: DataType: ..."). 0, printing nothing:
// the file is to be read whole with readAVS, which accepts it or says why
// not. -1: the header was refused, with the header reader's message.
// Admits fields of 2^31 samples and more, planes of fewer.
int ProbeRawAvs(const char* path, AvsHeader* header, RawLayout* layout);

// Reads the planes first_plane up to, not including, end_plane into grey
// values, one per pixel: the bytes, or the low 8 bits of 16-bit samples.
// Returns false when the file cannot be opened or holds fewer bytes.
bool ReadPlanes(const char* path, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                uint8_t* grey);

// The same for a file of 2-byte samples into 16-bit levels: each sample in
// the layout's byte order, exclusive-or flip (0x8000 turns signed samples
// into levels of their order, 0 keeps unsigned ones).
bool ReadPlanes16(const char* path, const RawLayout& layout, uint64_t first_plane, uint64_t end_plane,
                  uint16_t flip, uint16_t* levels);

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

// The output file of a run, written plane by plane: opened by OpenOutput
// (io/output_file.h: a temporary file beside path that replaces it whole,
// removed on failure and by the clean-up signals), holding the header the
// tool's writer would write and sized for every sample, with *layout set for
// WritePlanes. False after the writer's message when the file cannot be
// written (nothing is then left on disk).
bool CreatePgmPlanesOutput(const char* path, uint64_t width, uint64_t rows, uint32_t maxval, OutputFile* output,
                           RawLayout* layout);
bool CreateAvsPlanesOutput(const char* path, AvsHeader* header, OutputFile* output, RawLayout* layout);

// The file the other writers open to write their planes into the output:
// the temporary file, or the path itself where the output is written in
// place.
std::string PlanesOutputName(const OutputFile& output);

// Ends the output through CommitOutput: when ok, synced and renamed over
// path; otherwise, or when that fails (then after the writer's message),
// removed. is_pgm selects the message. Returns true when path now holds the
// output.
bool FinishPlanesOutput(OutputFile* output, const char* path, bool is_pgm, bool ok);

// Whether the output can be written this way: path names a regular file or
// nothing yet (devices, pipes and "-", standard output, are written by the
// tool's writers).
bool PlanesOutputPossible(const char* path);
