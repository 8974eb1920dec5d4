// Open files and descriptors that are closed when their holder goes out of
// scope: the one place where the readers and the writers close their files.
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
