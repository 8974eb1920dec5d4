// The memory a run of the engine takes, so that a run can be refused before
// anything is allocated when it cannot fit.
#pragma once

#include <cstdint>

// The bytes a pixel of a run holds: its input and output levels (one byte
// each for byte levels, two for 16-bit ones), its flag word, its node record
// and its queue slot; compact: CompactNode and 32-bit slots, else MaxNode and
// 64-bit slots. The arrays of AllocateImageArrays and the threads' queues
// have these sizes; nothing else grows with the image but the merges'
// graphs of a 16-bit run (a few per cent of the image's bytes, after its
// queues' pages are given back).
uint64_t RunBytesPerPixel(bool wide_levels, bool compact);

// Whether a run of this many pixels holds compact records (what
// AllocateImageArrays chooses for NodeRecords::kBySize).
bool CompactRunRecords(uint64_t pixels);

// The bytes each worker of a run of nlevels levels takes besides its share
// of the pixels: the stack it is started with (address space; its pages are
// touched only as deep as the flood nests) and its queue's record with the
// level table.
uint64_t WorkerBytes(int32_t nlevels, bool compact);

// The bytes a pixel of a run of samples of 32 or 64 bits (sample_bytes 4
// or 8) holds, filtered at their own value through their ranks
// (engine/value_ranks.h): the samples and their output, and a pixel's
// 32-bit rank, coarse level, flags, queue slot, compact node and output
// rank, and its share of the table of values; or, where it holds more
// (64-bit samples, whose sort records are 12 bytes), the ranking's most
// (RankingBytesPerPixel), whose records are freed before the trees are
// built.
uint64_t RankedRunBytesPerPixel(uint32_t sample_bytes);

// The bytes a run of the tool needs for an image of pixels pixels with
// nlevels levels on threads workers: RunBytesPerPixel for each pixel and
// WorkerBytes for each worker.
uint64_t RunBytes(uint64_t pixels, int32_t nlevels, int32_t threads);
