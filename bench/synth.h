// Deterministic synthetic inputs for the benchmarks.
#pragma once

#include <cstdint>

// Smooth background (value noise), bright paraboloid blobs of radii from 1 to
// about a tenth of the smallest extent (more small ones than large ones, each
// scale covering a similar share of the image) and fine noise of +-3 levels.
// A PGM image is w x 1 x rows; pass h = 1 and d = rows for one.
void SynthStructured(uint64_t w, uint64_t h, uint64_t d, uint64_t seed, uint8_t* px);

// The structured image of the same seed at 16-bit depth: its level times 256
// plus a uniform random low byte (fine noise at 16-bit resolution), so that
// the high bytes are the 8-bit image and neighbouring pixels rarely share a
// level.
void SynthStructured16(uint64_t w, uint64_t h, uint64_t d, uint64_t seed, uint16_t* px);

// Independent uniform bytes: the worst case for the flood and the merge.
void SynthNoise(uint64_t count, uint64_t seed, uint8_t* px);

// Independent uniform 16-bit values.
void SynthNoise16(uint64_t count, uint64_t seed, uint16_t* px);

// The structured image of the same seed in float32: its 8-bit level plus
// uniform fine noise in [0, 1), so that nearly every pixel has a value of
// its own (the 16-bit image's low byte in finer steps).
void SynthStructuredF32(uint64_t w, uint64_t h, uint64_t d, uint64_t seed, float* px);

// Independent uniform float32 values in [0, 1).
void SynthNoiseF32(uint64_t count, uint64_t seed, float* px);
