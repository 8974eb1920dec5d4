// Open files and descriptors that are closed when their holder goes out of
// scope. The PGM, PNG, TIFF and AVS readers (and InputKindOfPath, the
// probes of io/plane_io.h and the driver's read step) hold here the files
// they open for the length of one call. Files are closed elsewhere too: an
// output by CommitOutput (io/output_file.h), a TIFF file by TIFFClose once
// libtiff has taken it over, and the descriptors of a distributed run's
// plane files by io/plane_io.cpp where each of them ends.
#pragma once

#include <unistd.h>

#include <cstdio>

struct ClosingFile {
    FILE* file;
    explicit ClosingFile(FILE* f) : file(f) {}
    ClosingFile(const ClosingFile&) = delete;
    ClosingFile& operator=(const ClosingFile&) = delete;
    ~ClosingFile()
    {
        if (file != nullptr) std::fclose(file);
    }
    // Hands the file on; the holder no longer closes it.
    FILE* release()
    {
        FILE* f = file;
        file = nullptr;
        return f;
    }
};

// The same for a file descriptor (negative: none), for libraries that take
// one over and close it themselves once they have it.
struct ClosingFd {
    int fd;
    explicit ClosingFd(int d) : fd(d) {}
    ClosingFd(const ClosingFd&) = delete;
    ClosingFd& operator=(const ClosingFd&) = delete;
    ~ClosingFd()
    {
        if (fd >= 0) close(fd);
    }
    int release()
    {
        const int d = fd;
        fd = -1;
        return d;
    }
};
