// Writing an output file so that it is never seen torn.
#pragma once

#include <cstdio>
#include <string>

// An output being written. A regular file (or a path where nothing exists
// yet) is written to a temporary file in the same folder, which CommitOutput
// renames over the path once it is complete and synced; anything else (a
// device, a FIFO, standard output) is written directly. So is an existing
// regular file in a folder where no temporary file can be made (no write
// permission on the folder, a read-only file system) when the file itself
// can be opened for writing: it is then truncated and written in place, and
// a failed write can leave it partial or removed.
struct OutputFile {
    FILE* file = nullptr;  // where the writer writes; null when the output could not be opened
    std::string target;    // the file that is replaced: the path, or where its symbolic link leads
    std::string temp;      // the temporary file, empty when written directly
    bool is_stdout = false;
    bool guarded = false;  // the temporary file is removed on SIGINT, SIGTERM or SIGHUP
    bool holds_size_signal = false;  // holds SIGXFSZ ignored until CommitOutput
    int error = 0;         // errno of the first failure, 0 when none
};

// Opens path for writing an output; "-" is standard output. For a regular
// output the temporary file gets the permission bits (and, where allowed,
// the owner) of the file it will replace, or 0666 less the umask for a new
// file, and while it exists SIGINT, SIGTERM and SIGHUP remove it before the
// signal takes its usual effect (for one output at a time; a signal that is
// ignored stays ignored). When the output cannot be opened, file is null and
// error says why (in a folder where no temporary file can be made, the
// reason for that); nothing is printed and nothing is changed on disk.
// From a successful open until CommitOutput, SIGXFSZ is ignored (see
// FileSizeSignalIgnored), so that a write beyond the file-size limit fails
// like any other.
OutputFile OpenOutput(const char* path);

// Ends the write. With ok true the data is flushed, synced and closed, and
// the temporary file renamed over the target; a failure in any of these
// steps, or ok false, removes the temporary file and leaves the target as it
// was. A direct output is flushed and closed (standard output only flushed),
// and a partial regular file made by a direct write is removed on failure.
// Returns true when the output is complete at its path; error then stays 0.
// Prints nothing. Safe to call on an output that could not be opened.
bool CommitOutput(OutputFile* output, bool ok);

// While one of these lives, SIGXFSZ is ignored: a write beyond the file-size
// limit (RLIMIT_FSIZE) then fails with EFBIG, as on a full disk, and the
// writer reports it and removes its partial file, instead of the process
// being ended with the file left behind. The disposition found by the first
// one is given back when the last one ends. For the thread that writes the
// outputs; they may nest.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored();
    ~FileSizeSignalIgnored();
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;
};

