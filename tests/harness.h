// Test fixtures: small images, an independent area opening and in-process
// runs of the engine. The helpers for files and for runs of the tool as a
// separate process are in tests/support/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_tool.h"

struct TestImage {
    uint64_t w = 0, h = 0, d = 0;
    std::vector<uint8_t> px;  // x fastest, then y, then z
    uint64_t count() const { return w * h * d; }
};

// Uniform random grey values in [0, levels).
TestImage RandomImage(uint64_t w, uint64_t h, uint64_t d, int levels, uint32_t seed);
// Smooth background with bright blobs of many sizes and a little noise.
TestImage BlobImage(uint64_t w, uint64_t h, uint64_t d, uint32_t seed);

// Area opening by threshold decomposition: for every grey level g present,
// label the 6-connected components of the pixels >= g and give each pixel the
// highest g whose component has at least lambda pixels (0 where none has).
// Written without any max-tree, as an independent check of the engine.
std::vector<uint8_t> ReferenceAreaOpening(const TestImage& img, double lambda);

// Size of the 6-connected component of the pixels >= gval[p] that holds p,
// searched within the planes first_plane up to, not including, end_plane.
uint64_t ComponentSize(const TestImage& img, uint64_t p, uint64_t first_plane, uint64_t end_plane);

// Loads img into the shared image state for a run of threads workers, with
// node, reached and out allocated by AllocateImageArrays as in a run of the
// tool. ReleaseImageArrays frees them.
void LoadImage(const TestImage& img, int threads);

// LoadImage, then the thread records (their slab lines kept off the test's
// output) and the local tree of every slab, without merging. Release with
// FreeThreadData and ReleaseImageArrays.
struct ThreadData;
ThreadData* FloodAllSlabs(const TestImage& img, int threads);

// Runs the whole parallel stage in-process and returns out.
std::vector<uint8_t> RunEngine(const TestImage& img, int threads, double lambda);
