// An open file that is closed when its holder goes out of scope: the one
// place where the readers and the writers close their files.
#pragma once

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
