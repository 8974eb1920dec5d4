// Outputs that are never torn: a regular output is replaced whole or not at
// all, whatever stops the write; special files are written directly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "io/output_file.h"
#include "tests/harness.h"

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Bytes that differ from one write to the next.
std::string Pattern(size_t bytes, char seed)
{
    std::string s(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 7 + i / 4096));
    return s;
}

bool WriteAll(OutputFile* output, const std::string& bytes)
{
    return std::fwrite(bytes.data(), 1, bytes.size(), output->file) == bytes.size();
}

// Writes bytes to path through OpenOutput and CommitOutput.
bool WriteOutput(const std::string& path, const std::string& bytes)
{
    OutputFile output = OpenOutput(path.c_str());
    if (output.file == nullptr) return false;
    return CommitOutput(&output, WriteAll(&output, bytes));
}

// Runs body in a child process and returns its wait status.
template <typename Body>
int InChild(Body body)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = -1;
    waitpid(child, &status, 0);
    return status;
}

class OutputFileTest : public TempDirTest {
protected:
    // The folder is removed with its contents once the test has given it
    // back its write permission.
    void TearDown() override { chmod(dir.c_str(), 0700); }
    const std::string path = Path("out.img");
};

}  // namespace

TEST_F(OutputFileTest, ReplacesWholeAndKeepsPermissionBits)
{
    WriteFile(path, "old contents");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(WriteOutput(path, "new"));
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"out.img"});

    // A new file gets what fopen would give it.
    const mode_t previous = umask(027);
    const std::string fresh = dir + "/fresh.img";
    const bool written = WriteOutput(fresh, "x");
    umask(previous);
    ASSERT_TRUE(written);
    EXPECT_EQ(ModeOf(fresh), 0640u);

    // Through a symbolic link the file it leads to is replaced and the link
    // stays.
    const std::string link = dir + "/link.img";
    ASSERT_EQ(symlink("out.img", link.c_str()), 0);
    ASSERT_TRUE(WriteOutput(link, "through the link"));
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(path), "through the link");
    EXPECT_EQ(ModeOf(path), 0640u);
}

// A writer that gives up, and a failed write, leave the old file and no
// temporary one.
TEST_F(OutputFileTest, FailedWriteLeavesTheOldFile)
{
    WriteFile(path, "old");
    OutputFile output = OpenOutput(path.c_str());
    ASSERT_NE(output.file, nullptr);
    WriteAll(&output, Pattern(1 << 20, 'a'));
    EXPECT_EQ(ListDir(dir).size(), 2u) << "the data goes to a temporary file";
    EXPECT_FALSE(CommitOutput(&output, false));
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"out.img"});
    // The signal handlers are gone with the temporary file.
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);

    // A folder that is not there.
    OutputFile nowhere = OpenOutput((dir + "/no/such/out.img").c_str());
    EXPECT_EQ(nowhere.file, nullptr);
    EXPECT_EQ(nowhere.error, ENOENT);
    EXPECT_FALSE(CommitOutput(&nowhere, true));
}

// Output = input: a reader of the old file keeps reading it whole while the
// new one takes its name.
TEST_F(OutputFileTest, OutputOverItsOwnInput)
{
    const std::string old_bytes = Pattern(3 << 20, 'o');
    WriteFile(path, old_bytes);
    FILE* input = std::fopen(path.c_str(), "rb");
    ASSERT_NE(input, nullptr);
    char first[1000];
    ASSERT_EQ(std::fread(first, 1, sizeof first, input), sizeof first);
    const std::string new_bytes = Pattern(2 << 20, 'n');
    ASSERT_TRUE(WriteOutput(path, new_bytes));
    std::string rest(old_bytes.size(), '\0');
    const size_t got = std::fread(rest.data(), 1, rest.size(), input);
    std::fclose(input);
    EXPECT_EQ(std::string(first, sizeof first) + rest.substr(0, got), old_bytes);
    EXPECT_EQ(ReadFile(path), new_bytes);
}

// Devices are written directly; /dev/full refuses the data.
TEST_F(OutputFileTest, DeviceIsWrittenDirectly)
{
    OutputFile output = OpenOutput("/dev/full");
    ASSERT_NE(output.file, nullptr);
    EXPECT_TRUE(output.temp.empty());
    const bool wrote = WriteAll(&output, Pattern(1 << 20, 'd'));
    EXPECT_FALSE(CommitOutput(&output, wrote));
    EXPECT_NE(output.error, 0);
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    OutputFile null_device = OpenOutput("/dev/null");
    ASSERT_NE(null_device.file, nullptr);
    EXPECT_TRUE(CommitOutput(&null_device, WriteAll(&null_device, "x")));
}

// Standard output is written directly and only flushed.
TEST_F(OutputFileTest, DashIsStandardOutput)
{
    const std::string target = dir + "/stdout.img";
    const int status = InChild([&] {
        if (std::freopen(target.c_str(), "wb", stdout) == nullptr) return 3;
        OutputFile output = OpenOutput("-");
        if (output.file != stdout) return 4;
        return CommitOutput(&output, WriteAll(&output, "to stdout")) ? 0 : 5;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(target), "to stdout");
}

// In a folder the writer may not change, no temporary file can be made: a
// new output is refused and nothing changes, but an existing file that is
// writable itself is written in place.
TEST_F(OutputFileTest, ReadOnlyFolderWritesAnExistingFileInPlace)
{
    const std::string folder = dir + "/ro";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string target = folder + "/out.img";
    WriteFile(target, "old");
    ASSERT_EQ(chmod(target.c_str(), 0666), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const bool root = geteuid() == 0;
    const int status = InChild([&] {
        // Root may write anywhere: the check runs as nobody then.
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
        OutputFile fresh = OpenOutput((folder + "/new.img").c_str());
        if (fresh.file != nullptr) return 4;
        if (fresh.error != EACCES) return 5;
        OutputFile output = OpenOutput(target.c_str());
        if (output.file == nullptr || !output.temp.empty()) return 6;
        return CommitOutput(&output, WriteAll(&output, "new contents")) ? 0 : 7;
    });
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot run the writer as another user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(target), "new contents");
    EXPECT_EQ(ModeOf(target), 0666u);
    EXPECT_EQ(ListDir(folder), std::vector<std::string>{"out.img"});

    // A file that is not writable itself stays as it was.
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    const int refused = InChild([&] {
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
        OutputFile output = OpenOutput(target.c_str());
        return output.file == nullptr && output.error == EACCES ? 0 : 4;
    });
    ASSERT_TRUE(WIFEXITED(refused));
    EXPECT_EQ(WEXITSTATUS(refused), 0);
    EXPECT_EQ(ReadFile(target), "new contents");
}

// A full disk, as a file-size limit: the write fails, the old file stays,
// the temporary file goes. Under SIGXFSZ's default action too, which the
// output holds ignored until its commit and then gives back.
TEST_F(OutputFileTest, FileSizeLimitLeavesTheOldFile)
{
    for (const auto handler : {SIG_IGN, SIG_DFL}) {
        SCOPED_TRACE(handler == SIG_IGN ? "SIGXFSZ ignored" : "SIGXFSZ at its default action");
        WriteFile(path, "old");
        const int status = InChild([&] {
            signal(SIGXFSZ, handler);
            const rlimit limit{256 << 10, 256 << 10};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
            OutputFile output = OpenOutput(path.c_str());
            if (output.file == nullptr) return 4;
            const bool wrote = WriteAll(&output, Pattern(4 << 20, 'f'));
            if (CommitOutput(&output, wrote)) return 5;
            struct sigaction now;
            if (sigaction(SIGXFSZ, nullptr, &now) != 0 || now.sa_handler != handler) return 7;
            return output.error == EFBIG || !wrote ? 0 : 6;
        });
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(ReadFile(path), "old");
        EXPECT_EQ(ListDir(dir), std::vector<std::string>{"out.img"});
    }
}

namespace {

// A child that writes a large output: half of it, then it waits until it
// is killed or let go.
struct HalfWrite {
    pid_t pid = -1;
    int go = -1;  // closing this lets the child finish
};

HalfWrite StartHalfWrite(const std::string& path, const std::string& bytes)
{
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(go[1]);
        OutputFile output = OpenOutput(path.c_str());
        if (output.file == nullptr) _exit(3);
        const size_t half = bytes.size() / 2;
        bool ok = std::fwrite(bytes.data(), 1, half, output.file) == half && std::fflush(output.file) == 0;
        if (write(ready[1], "r", 1) != 1) _exit(4);
        char c;
        while (read(go[0], &c, 1) > 0) {
        }
        ok = ok && std::fwrite(bytes.data() + half, 1, bytes.size() - half, output.file) == bytes.size() - half;
        _exit(CommitOutput(&output, ok) ? 0 : 5);
    }
    close(ready[1]);
    close(go[0]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) c = 0;
    close(ready[0]);
    return {c == 'r' ? pid : -1, go[1]};
}

}  // namespace

// Killed halfway through a 32 MB output, the writer leaves the old file;
// SIGINT and SIGTERM also take the temporary file away. Let go, it leaves
// the whole new file.
TEST_F(OutputFileTest, KillDuringTheWriteLeavesTheOldFile)
{
    const std::string old_bytes = Pattern(1 << 20, 'o');
    const std::string new_bytes = Pattern(32 << 20, 'n');
    for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        for (const std::string& name : ListDir(dir)) std::remove((dir + "/" + name).c_str());
        WriteFile(path, old_bytes);
        const HalfWrite child = StartHalfWrite(path, new_bytes);
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(ListDir(dir).size(), 2u);
        kill(child.pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
        close(child.go);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the signal takes its usual effect";
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(ReadFile(path), old_bytes);
        if (sig != SIGKILL) {
            EXPECT_EQ(ListDir(dir), std::vector<std::string>{"out.img"});
        }
    }
    for (const std::string& name : ListDir(dir)) std::remove((dir + "/" + name).c_str());
    WriteFile(path, old_bytes);
    const HalfWrite child = StartHalfWrite(path, new_bytes);
    ASSERT_GT(child.pid, 0);
    close(child.go);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(ReadFile(path) == new_bytes);
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"out.img"});
}

// Killed at arbitrary moments of repeated writes, the file is always one
// whole version or the other, never a mix.
TEST_F(OutputFileTest, KillAtAnyMomentLeavesOneWholeVersion)
{
    const std::string a = Pattern(8 << 20, 'a');
    const std::string b = Pattern(8 << 20, 'b');
    ASSERT_TRUE(WriteOutput(path, a));
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> delay_us(0, 60000);
    for (int round = 0; round < 12; ++round) {
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            for (int i = 0;; ++i)
                if (!WriteOutput(path, i % 2 == 0 ? b : a)) _exit(3);
        }
        usleep(static_cast<useconds_t>(delay_us(rng)));
        kill(child, round % 3 == 0 ? SIGKILL : SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const std::string now = ReadFile(path);
        EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
}

// A signal that was ignored stays ignored while an output is written.
TEST_F(OutputFileTest, IgnoredSignalStaysIgnored)
{
    const int status = InChild([&] {
        signal(SIGTERM, SIG_IGN);
        OutputFile output = OpenOutput(path.c_str());
        if (output.file == nullptr) return 3;
        raise(SIGTERM);
        return CommitOutput(&output, WriteAll(&output, "kept going")) ? 0 : 4;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(path), "kept going");
}
