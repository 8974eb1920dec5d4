// The image values around a reader or a writer under test: what a read gave,
// taken out of its image and released, and images over samples the test
// holds, for a writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/image.h"

// What one read did.
template <typename Info>
struct ImageRead {
    bool result = false;
    std::string err;  // the reader's standard error
    Info info{};
    uint64_t w = 0, h = 0, d = 0;
    int32_t levels = 0;  // the image's levels after the read
    bool wide = false;   // the samples were in samples16
    std::vector<uint16_t> samples;
};

// Moves what a read that returned r->result gave in *image into *r (a failed
// read must have left no samples), then releases the image's samples.
template <typename Info>
void TakeSamples(Image* image, ImageRead<Info>* r)
{
    if (r->result) {
        EXPECT_NE(image->samples != nullptr, image->samples16 != nullptr) << "exactly one sample array";
        r->w = image->width, r->h = image->height, r->d = image->depth;
        r->levels = image->levels;
        r->wide = image->samples16 != nullptr;
        const uint64_t count = ImageSize(*image);
        for (uint64_t i = 0; i < count; ++i) r->samples.push_back(r->wide ? image->samples16[i] : image->samples[i]);
    } else {
        EXPECT_EQ(image->samples, nullptr) << "a failed read left samples";
        EXPECT_EQ(image->samples16, nullptr) << "a failed read left samples";
    }
    ReleaseImage(image);
}

// Runs read(&info, &image) with standard error captured and takes out what
// it gave. The image starts at 0 levels, which no read gives.
template <typename Info, typename Read>
ImageRead<Info> CaptureRead(Read read)
{
    ImageRead<Info> r;
    Image image;
    image.levels = 0;
    testing::internal::CaptureStderr();
    r.result = read(&r.info, &image);
    r.err = testing::internal::GetCapturedStderr();
    TakeSamples(&image, &r);
    return r;
}

// An image of w x h x d samples held by the test, for a writer: in
// samples16 (sixteen) or, each converted to a byte, in samples.
struct HeldImage {
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> wide;
    Image image;

    HeldImage(const std::vector<uint16_t>& samples, uint64_t w, uint64_t h, uint64_t d, bool sixteen,
              int32_t levels = 256)
    {
        if (sixteen) {
            wide = samples;
        } else {
            for (const uint16_t v : samples) bytes.push_back(static_cast<uint8_t>(v));
        }
        image.width = w;
        image.height = h;
        image.depth = d;
        image.samples = sixteen ? nullptr : bytes.data();
        image.samples16 = sixteen ? wide.data() : nullptr;
        image.levels = levels;
    }
    HeldImage(const HeldImage&) = delete;
    HeldImage& operator=(const HeldImage&) = delete;
};
