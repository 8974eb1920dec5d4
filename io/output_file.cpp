#include "io/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];

// The temporary file that a signal removes. Written only while the cleanup
// signals are blocked, read by the handler.
char guarded_temp[PATH_MAX + 1];
volatile sig_atomic_t temp_guarded = 0;
struct sigaction previous_action[kSignalCount];
bool handler_installed[kSignalCount];

void remove_temp_and_reraise(int signal)
{
    const int saved_errno = errno;
    if (temp_guarded) {
        unlink(guarded_temp);
        temp_guarded = 0;
    }
    // Give the signal its earlier meaning and deliver it again once this
    // handler returns (it is blocked until then).
    for (int i = 0; i < kSignalCount; ++i) {
        if (kCleanupSignals[i] == signal && handler_installed[i]) {
            sigaction(signal, &previous_action[i], nullptr);
            handler_installed[i] = false;
        }
    }
    raise(signal);
    errno = saved_errno;
}

void block_cleanup_signals(sigset_t* previous)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCleanupSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, previous);
}

void restore_signal_mask(const sigset_t* previous) { pthread_sigmask(SIG_SETMASK, previous, nullptr); }

// Installs the handler on every cleanup signal that is not ignored.
void install_handlers()
{
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction current;
        if (sigaction(kCleanupSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = remove_temp_and_reraise;
        sigemptyset(&action.sa_mask);
        for (int s : kCleanupSignals) sigaddset(&action.sa_mask, s);
        if (sigaction(kCleanupSignals[i], &action, &previous_action[i]) == 0) handler_installed[i] = true;
    }
}

void uninstall_handlers()
{
    for (int i = 0; i < kSignalCount; ++i) {
        if (!handler_installed[i]) continue;
        sigaction(kCleanupSignals[i], &previous_action[i], nullptr);
        handler_installed[i] = false;
    }
}

// The holders of SIGXFSZ ignored, and the disposition the first one found.
int size_signal_holds = 0;
struct sigaction size_signal_before;
bool size_signal_saved = false;

void hold_size_signal()
{
    if (size_signal_holds++ > 0) return;
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    size_signal_saved = sigaction(SIGXFSZ, &ignore, &size_signal_before) == 0;
}

void release_size_signal()
{
    if (size_signal_holds == 0 || --size_signal_holds > 0) return;
    if (size_signal_saved) sigaction(SIGXFSZ, &size_signal_before, nullptr);
    size_signal_saved = false;
}

mode_t current_umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The folder part of path, "." when it has none.
std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string temp_template_for(const std::string& target)
{
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // A hidden name next to the target that says whose it is, while it fits
    // in a file name.
    const std::string name = base.size() <= 200 ? "." + base + ".tmp-XXXXXX" : ".areaopen.tmp-XXXXXX";
    const std::string folder = folder_of(target);
    return folder == "/" ? "/" + name : folder + "/" + name;
}

void fail(OutputFile* output, int error)
{
    if (output->error == 0) output->error = error;
}

// Opens the temporary file that will replace target; existing holds the
// target's status when exists is set.
bool open_replacement(OutputFile* output, const struct stat* existing, bool exists)
{
    std::string name = temp_template_for(output->target);
    if (name.size() > PATH_MAX) {
        fail(output, ENAMETOOLONG);
        return false;
    }
    sigset_t mask;
    block_cleanup_signals(&mask);
    int fd = mkstemp(name.data());
    if (fd < 0) {
        fail(output, errno);
        restore_signal_mask(&mask);
        return false;
    }
    if (!temp_guarded) {
        std::memcpy(guarded_temp, name.c_str(), name.size() + 1);
        temp_guarded = 1;
        output->guarded = true;
        install_handlers();
    }
    restore_signal_mask(&mask);
    output->temp = name;

    if (exists) {
        // The owner first: changing it clears the set-user-ID and
        // set-group-ID bits that the mode may then give back.
        if (existing->st_uid != geteuid() || existing->st_gid != getegid()) {
            if (fchown(fd, existing->st_uid, existing->st_gid) != 0) {
                // Not allowed for other users' files: the replacement is ours.
            }
        }
    }
    const mode_t mode = exists ? (existing->st_mode & 07777) : (0666 & ~current_umask());
    if (fchmod(fd, mode) != 0) fail(output, errno);
    output->file = output->error == 0 ? fdopen(fd, "wb") : nullptr;
    if (output->file == nullptr) {
        fail(output, errno);
        close(fd);
        CommitOutput(output, false);
        return false;
    }
    return true;
}

// Flushes and closes a file written directly at path. When ok is false or
// the flush or close fails, a partial regular file at path is removed, so
// that no truncated image is left behind; devices and other special files
// are left alone. True when everything was written.
bool finish_direct(FILE* file, const char* path, bool ok)
{
    struct stat st;
    const bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    ok = std::fflush(file) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    if (!ok && regular) std::remove(path);
    return ok;
}

void disarm(OutputFile* output)
{
    if (!output->guarded) return;
    sigset_t mask;
    block_cleanup_signals(&mask);
    temp_guarded = 0;
    uninstall_handlers();
    restore_signal_mask(&mask);
    output->guarded = false;
}

OutputFile open_output(const char* path)
{
    OutputFile output;
    if (std::strcmp(path, "-") == 0) {
        output.file = stdout;
        output.is_stdout = true;
        output.target = path;
        return output;
    }
    output.target = path;
    struct stat st;
    bool exists = stat(path, &st) == 0;
    if (!exists && errno != ENOENT) {
        fail(&output, errno);
        return output;
    }
    struct stat link;
    const bool is_link = lstat(path, &link) == 0 && S_ISLNK(link.st_mode);
    if (exists && S_ISREG(st.st_mode) && is_link) {
        // Replace the file the link leads to and keep the link.
        char resolved[PATH_MAX];
        if (realpath(path, resolved) == nullptr) {
            fail(&output, errno);
            return output;
        }
        output.target = resolved;
    }
    if ((exists && !S_ISREG(st.st_mode)) || (!exists && is_link)) {
        // A device, a FIFO, a folder (which fopen refuses) or a link to
        // nothing yet: written directly, as fopen would.
        output.file = std::fopen(path, "wb");
        if (output.file == nullptr) fail(&output, errno);
        return output;
    }
    if (!open_replacement(&output, &st, exists) && exists && output.temp.empty() &&
        (output.error == EACCES || output.error == EROFS)) {
        // No temporary file can be made in the folder, but the file itself
        // may still be writable: it is then written in place.
        output.file = std::fopen(output.target.c_str(), "wb");
        if (output.file != nullptr) output.error = 0;
    }
    return output;
}

bool commit_output(OutputFile* output, bool ok)
{
    if (output->file == nullptr && output->temp.empty()) return false;
    if (output->is_stdout) {
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail(output, errno);
        output->file = nullptr;
        return ok && output->error == 0;
    }
    if (output->temp.empty()) {
        const bool done = finish_direct(output->file, output->target.c_str(), ok);
        if (!done) fail(output, errno);
        output->file = nullptr;
        return done;
    }
    if (!ok) fail(output, EIO);
    if (output->file != nullptr) {
        if (std::fflush(output->file) != 0) fail(output, errno);
        if (output->error == 0 && fsync(fileno(output->file)) != 0) fail(output, errno);
        if (std::fclose(output->file) != 0) fail(output, errno);
        output->file = nullptr;
    }
    if (output->error == 0) {
        // Renamed and disarmed with the signals held back, so that a signal
        // never removes a name that already belongs to the finished output.
        sigset_t mask;
        block_cleanup_signals(&mask);
        if (rename(output->temp.c_str(), output->target.c_str()) != 0) fail(output, errno);
        else if (output->guarded) temp_guarded = 0;
        restore_signal_mask(&mask);
    }
    if (output->error != 0) unlink(output->temp.c_str());
    disarm(output);
    output->temp.clear();
    return output->error == 0;
}

}  // namespace

OutputFile OpenOutput(const char* path)
{
    OutputFile output = open_output(path);
    if (output.file != nullptr) {
        hold_size_signal();
        output.holds_size_signal = true;
    }
    return output;
}

bool CommitOutput(OutputFile* output, bool ok)
{
    const bool done = commit_output(output, ok);
    if (output->holds_size_signal) {
        release_size_signal();
        output->holds_size_signal = false;
    }
    return done;
}

FileSizeSignalIgnored::FileSizeSignalIgnored() { hold_size_signal(); }

FileSizeSignalIgnored::~FileSizeSignalIgnored() { release_size_signal(); }
