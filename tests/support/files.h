// Files and folders of the tests: temporary folders, whole-file reads and
// writes, folder listings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A fresh folder under the system's temporary folder (empty text when none
// could be made), removed with its contents by RemoveDir.
std::string MakeTempDir();
void RemoveDir(const std::string& dir);

// A fresh temporary folder for as long as the holder lives.
struct TempDir {
    std::string path = MakeTempDir();
    TempDir() = default;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { RemoveDir(path); }
    // The path of name inside the folder.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Fixture: a fresh temporary folder for each test, as dir (its path) and
// Path(name).
struct TempDirTest : testing::Test {
    TempDir tmp;
    const std::string dir = tmp.path;
    void SetUp() override { ASSERT_FALSE(dir.empty()) << "no temporary folder"; }
    std::string Path(const std::string& name) const { return tmp / name; }
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Names of the entries of dir, sorted.
std::vector<std::string> ListDir(const std::string& dir);
