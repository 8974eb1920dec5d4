// Deterministic synthetic inputs for the benchmarks.
#pragma once

#include <cstdint>

// Smooth background (value noise), bright paraboloid blobs of radii from 1 to
// about a tenth of the smallest extent (more small ones than large ones, each
// scale covering a similar share of the image) and fine noise of +-3 levels.
// A PGM image is w x 1 x rows; pass h = 1 and d = rows for one.
void SynthStructured(uint64_t w, uint64_t h, uint64_t d, uint64_t seed, uint8_t* px);

// Independent uniform bytes: the worst case for the flood and the merge.
void SynthNoise(uint64_t count, uint64_t seed, uint8_t* px);
