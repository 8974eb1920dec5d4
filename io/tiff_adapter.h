// The adapter between the TIFF reader and writer (io/tiff_io.h) and
// libtiff: where libtiff's messages go, the holder that closes a libtiff
// handle, and a TIFF file in memory that libtiff reads or writes through
// its client hooks.
#pragma once

#include <tiffio.h>

#include <cstdint>

// libtiff's first error on one file.
struct TiffMessages {
    char first[256] = {0};
    bool any = false;
};

// Open options that send libtiff's errors on the file opened with them to
// *messages (the first one is kept, as "module: text") and drop its
// warnings, so that libtiff prints nothing of its own.
//
// libtiff also has process-wide error and warning handlers, which print to
// standard error. This libtiff (4.5) still reports a few messages through
// them alone, with no file to route them by (in the conversion of a
// resolution to a rational while a directory is written), and every message
// on a file that had to be opened without options because they could not be
// allocated. So that none is printed, the first TiffOptions of the process
// sets both process-wide handlers to none, once and for good; nothing else
// in the program sets them. This is the only process-wide state of libtiff
// that the program changes.
class TiffOptions {
public:
    explicit TiffOptions(TiffMessages* messages);
    ~TiffOptions();
    TiffOptions(const TiffOptions&) = delete;
    TiffOptions& operator=(const TiffOptions&) = delete;

    // The options for TIFFFdOpenExt and TIFFClientOpenExt; null when they
    // could not be allocated (libtiff then opens with its defaults).
    TIFFOpenOptions* get() const { return options_; }

private:
    TIFFOpenOptions* options_;
};

// Closes a libtiff handle when it goes out of scope; null is accepted.
struct TiffCloser {
    TIFF* tif;
    explicit TiffCloser(TIFF* t) : tif(t) {}
    TiffCloser(const TiffCloser&) = delete;
    TiffCloser& operator=(const TiffCloser&) = delete;
    ~TiffCloser()
    {
        if (tif != nullptr) TIFFClose(tif);
    }
};

// A TIFF file in memory: the bytes read (in, size), or the bytes written
// (data, size; capacity bytes allocated with xmalloc, which the holder
// frees), and libtiff's position in them.
struct MemoryFile {
    const uint8_t* in = nullptr;  // the bytes read; null for a file being written
    uint8_t* data = nullptr;      // the bytes written
    uint64_t size = 0, capacity = 0, pos = 0;
};

// Opens file for libtiff with the given mode and options; name stands for
// it in libtiff's messages. Writing to a file that holds bytes to read
// fails. Null when libtiff cannot open it.
TIFF* OpenMemoryTiff(MemoryFile* file, const char* name, const char* mode, const TiffOptions& options);

// An open file descriptor that libtiff writes through its client hooks,
// keeping the errno of the first system call that failed, so that a failed
// write can say why ("No space left on device"); libtiff's own message on
// it names no cause. TIFFClose closes the descriptor.
struct DescriptorFile {
    int fd = -1;
    int error = 0;  // errno of the first failed read, write or seek; 0 when none
};

// Opens file for libtiff with the given mode and options; name stands for it
// in libtiff's messages. Null when libtiff cannot open it (the descriptor is
// then still the caller's).
TIFF* OpenDescriptorTiff(DescriptorFile* file, const char* name, const char* mode, const TiffOptions& options);
