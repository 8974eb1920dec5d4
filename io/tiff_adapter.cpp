/*
 * Gives libtiff its input and output through callbacks, either on a block of memory or on a file
 * descriptor. The two Open functions pass a MemoryFile or DescriptorFile as libtiff's handle, and
 * each callback casts it back to find its position, buffer or error. TiffOptions directs libtiff's
 * errors to a TiffMessages and drops its warnings, so it has to be built before a TIFF is opened.
 */
#include "io/tiff_adapter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/alloc.h"

namespace {

int keep_first_error(TIFF*, void* user, const char* module, const char* format, va_list args)
{
    auto* messages = static_cast<TiffMessages*>(user);
    // any latches on the first error, so later ones don't overwrite it. Both buffers are bounded,
    // and longer text is cut.
    if (!messages->any) {
        messages->any = true;
        char text[200];
        std::vsnprintf(text, sizeof text, format, args);
        if (module != nullptr && module[0] != '\0')
            std::snprintf(messages->first, sizeof messages->first, "%s: %s", module, text);
        else
            std::snprintf(messages->first, sizeof messages->first, "%s", text);
    }
    return 1;  // handled: libtiff prints nothing
}

int drop_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The process-wide handlers set to none, on the first call only (see
// TiffOptions in the header).
void silence_process_handlers()
{
    // A local static is initialised once even when several threads arrive together.
    static const bool silenced = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)silenced;
}

tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t count)
{
    auto* file = static_cast<MemoryFile*>(handle);
    // in is a read-only input and takes precedence; without it the bytes come from data, the block
    // that memory_write grows, so a TIFF being written can be read back.
    const uint8_t* bytes = file->in != nullptr ? file->in : file->data;
    if (count <= 0 || file->pos >= file->size) return 0;
    uint64_t n = static_cast<uint64_t>(count);
    // Near the end the count is cut: at position 90 of 100, a request for 20 returns 10.
    if (n > file->size - file->pos) n = file->size - file->pos;
    std::memcpy(buffer, bytes + file->pos, n);
    file->pos += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t memory_write(thandle_t handle, void* buffer, tmsize_t count)
{
    auto* file = static_cast<MemoryFile*>(handle);
    // A MemoryFile with an input block can't be written.
    if (file->in != nullptr || count < 0) return -1;
    const uint64_t n = static_cast<uint64_t>(count);
    const uint64_t end = file->pos + n;
    if (end > file->capacity) {
        // Starts at 1 MiB and doubles until the write fits: from 1 MiB, an end at 5 MiB gives 8
        // MiB.
        uint64_t grown = file->capacity < (uint64_t{1} << 20) ? uint64_t{1} << 20 : file->capacity;
        while (grown < end) grown *= 2;
        auto* data = static_cast<uint8_t*>(xmalloc(grown));
        // The old block is still in place here, so a failed growth loses nothing already written.
        if (data == nullptr) return -1;
        if (file->size > 0) std::memcpy(data, file->data, file->size);
        std::free(file->data);
        file->data = data;
        file->capacity = grown;
    }
    // A seek may have gone past the end. The gap is zeroed as in a disk file: with size 100 and
    // position 120, bytes 100 to 119 become zero.
    if (file->pos > file->size) std::memset(file->data + file->size, 0, file->pos - file->size);
    std::memcpy(file->data + file->pos, buffer, n);
    file->pos = end;
    // Rewriting earlier bytes, as libtiff does to patch offsets, leaves the size alone.
    if (end > file->size) file->size = end;
    return count;
}

toff_t memory_seek(thandle_t handle, toff_t offset, int whence)
{
    auto* file = static_cast<MemoryFile*>(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = file->pos;
    else if (whence == SEEK_END) base = file->size;
    else if (whence != SEEK_SET) return static_cast<toff_t>(-1);
    // Offsets are unsigned; libtiff passes a negative one as its two's
    // complement, which wraps back here.
    const uint64_t to = base + offset;
    // From position 100 an offset of -20 gives 80, but -120 wraps to a huge value and is refused
    // here. Positions past the end are accepted, and memory grows only on a write.
    if (to > (uint64_t{1} << 62)) return static_cast<toff_t>(-1);
    file->pos = to;
    return to;
}

// Closing the TIFF frees nothing: the block stays with the MemoryFile for its owner.
int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->size; }
// Returning 0 declines mapping, so libtiff uses the read callback; descriptors share this pair.
int memory_map(thandle_t, void**, toff_t*) { return 0; }
void memory_unmap(thandle_t, void*, toff_t) {}

DescriptorFile* descriptor(thandle_t handle) { return static_cast<DescriptorFile*>(handle); }

void keep_error(DescriptorFile* file)
{
    // Keeps the first failure, and puts EIO for an errno of 0 so that a nonzero error always marks
    // a failure.
    if (file->error == 0) file->error = errno != 0 ? errno : EIO;
}

tmsize_t descriptor_read(thandle_t handle, void* buffer, tmsize_t count)
{
    DescriptorFile* file = descriptor(handle);
    tmsize_t done = 0;
    // read may return less than asked, from a pipe for instance, so it is repeated; a result below
    // count then means end of file.
    while (done < count) {
        const ssize_t n = read(file->fd, static_cast<char*>(buffer) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            keep_error(file);
            return -1;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

tmsize_t descriptor_write(thandle_t handle, void* buffer, tmsize_t count)
{
    DescriptorFile* file = descriptor(handle);
    tmsize_t done = 0;
    while (done < count) {
        const ssize_t n = write(file->fd, static_cast<const char*>(buffer) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno and would repeat forever, so it is treated as a
            // full disk.
            if (n == 0) errno = ENOSPC;
            keep_error(file);
            return -1;
        }
        done += n;
    }
    return done;
}

toff_t descriptor_seek(thandle_t handle, toff_t offset, int whence)
{
    DescriptorFile* file = descriptor(handle);
    const off_t at = lseek(file->fd, static_cast<off_t>(offset), whence);
    if (at < 0) {
        keep_error(file);
        return static_cast<toff_t>(-1);
    }
    return static_cast<toff_t>(at);
}

int descriptor_close(thandle_t handle)
{
    DescriptorFile* file = descriptor(handle);
    const int closed = close(file->fd);
    if (closed != 0) keep_error(file);
    // Cleared even if close failed, so the number can't be used again through this record.
    file->fd = -1;
    return closed;
}

toff_t descriptor_size(thandle_t handle)
{
    struct stat st;
    if (fstat(descriptor(handle)->fd, &st) != 0) return 0;
    return static_cast<toff_t>(st.st_size);
}

}  // namespace

TiffOptions::TiffOptions(TiffMessages* messages) : options_(TIFFOpenOptionsAlloc())
{
    silence_process_handlers();
    if (options_ == nullptr) return;
    // libtiff keeps messages as the handler's argument, so it must outlive every TIFF opened with
    // these options.
    TIFFOpenOptionsSetErrorHandlerExtR(options_, keep_first_error, messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options_, drop_warning, nullptr);
}

TiffOptions::~TiffOptions()
{
    if (options_ != nullptr) TIFFOpenOptionsFree(options_);
}

// file is libtiff's handle and must stay in place until the TIFF is closed.
TIFF* OpenMemoryTiff(MemoryFile* file, const char* name, const char* mode, const TiffOptions& options)
{
    return TIFFClientOpenExt(name, mode, file, memory_read, memory_write, memory_seek, memory_close, memory_size,
                             memory_map, memory_unmap, options.get());
}

// Closing the TIFF also closes the descriptor, through descriptor_close; file->error can be
// examined afterwards.
TIFF* OpenDescriptorTiff(DescriptorFile* file, const char* name, const char* mode, const TiffOptions& options)
{
    return TIFFClientOpenExt(name, mode, file, descriptor_read, descriptor_write, descriptor_seek, descriptor_close,
                             descriptor_size, memory_map, memory_unmap, options.get());
}
