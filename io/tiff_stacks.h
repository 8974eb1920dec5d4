// The stacks of a TIFF file whose pages are planes of several channels or
// time points: an ImageJ hyperstack (its ImageDescription begins with
// "ImageJ=" and gives channels, slices and frames; the pages go channel
// fastest, then slice, then frame) or an OME-TIFF image (SizeC, SizeZ,
// SizeT and DimensionOrder of its OME-XML). Each (channel, frame) stack of
// slices planes is an image of its own.
#pragma once

#include <cstdint>

struct TiffStacks {
    uint32_t channels = 1, slices = 1, frames = 1;
    // Pages from one channel, slice or frame to the next.
    uint32_t channel_step = 1, slice_step = 1, frame_step = 1;
    bool ome = false;  // told by OME-XML, not by ImageJ's description
};

// More than one stack: channels or frames.
inline bool IsHyperstack(const TiffStacks& s) { return s.channels > 1 || s.frames > 1; }

// The page of plane (channel c, slice z, frame t).
inline uint64_t StackPage(const TiffStacks& s, uint32_t c, uint32_t z, uint32_t t)
{
    return uint64_t{c} * s.channel_step + uint64_t{z} * s.slice_step + uint64_t{t} * s.frame_step;
}

// Reads the layout from the first page's description (null: none) of a
// file of pages pages named name. 1: *stacks holds a layout of several
// stacks; 0: the file is one volume (no such description, or one channel
// and one frame); -1: refused after a message in the format voice (a
// layout that does not match the pages, an OME-TIFF file of several images
// or of planes in other files or in an order of its own).
int ReadTiffStacks(const char* description, uint32_t pages, const char* name, TiffStacks* stacks);
