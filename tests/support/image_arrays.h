// The shared image state around a reader or a writer under test: cleared
// before and after, the samples a read left there taken out, and samples put
// into the output arrays for a writer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/image_state.h"
#include "tests/support/files.h"

// Frees every array of the shared state (an out or out16 that points at the
// input's array is only dropped) and sets its shape and level count back to
// those of no image.
inline void ClearImage()
{
    if (out == gval) out = nullptr;
    if (out16 == gval16) out16 = nullptr;
    ReleaseImageArrays();
    SetImageShape(0, 0, 0);
    nlevels = 256;
}

// What one read did.
template <typename Info>
struct ImageRead {
    bool result = false;
    std::string err;  // the reader's standard error
    Info info{};
    uint64_t w = 0, h = 0, d = 0;
    int32_t levels = 0;  // nlevels after the read
    bool wide = false;   // the samples were in gval16
    std::vector<uint16_t> samples;
};

// Moves what a read that returned r->result left in the shared state into
// *r (a failed read must have left no samples), then clears the state.
template <typename Info>
void TakeSamples(ImageRead<Info>* r)
{
    if (r->result) {
        EXPECT_NE(gval != nullptr, gval16 != nullptr) << "exactly one level array";
        r->w = width, r->h = height, r->d = depth;
        r->levels = nlevels;
        r->wide = gval16 != nullptr;
        for (uint64_t i = 0; i < size; ++i) r->samples.push_back(r->wide ? gval16[i] : gval[i]);
    } else {
        EXPECT_EQ(gval, nullptr);
        EXPECT_EQ(gval16, nullptr);
    }
    ClearImage();
}

// Runs read(&info) on a cleared shared state with standard error captured,
// and takes out what it left there.
template <typename Info, typename Read>
ImageRead<Info> CaptureRead(Read read)
{
    ClearImage();
    ImageRead<Info> r;
    testing::internal::CaptureStderr();
    r.result = read(&r.info);
    r.err = testing::internal::GetCapturedStderr();
    TakeSamples(&r);
    return r;
}

// Sets the shape to w x h x d and puts samples into out16 (sixteen) or out,
// allocated as a run allocates them, for a writer.
inline void LoadOutput(const std::vector<uint16_t>& samples, uint64_t w, uint64_t h, uint64_t d, bool sixteen)
{
    ClearImage();
    SetImageShape(w, h, d);
    if (sixteen) {
        out16 = static_cast<uint16_t*>(std::malloc(samples.size() * 2));
        std::copy(samples.begin(), samples.end(), out16);
    } else {
        out = static_cast<uint8_t*>(std::malloc(samples.size()));
        for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<uint8_t>(samples[i]);
    }
}

// Fixture of the readers' and writers' tests: a fresh temporary folder, and
// the shared state cleared after each test.
struct ImageIoTest : TempDirTest {
    void TearDown() override { ClearImage(); }
};
