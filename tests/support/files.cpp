/*
 * Gives tests temporary folders and whole-file access over mkdtemp and std::filesystem. A folder
 * that cannot be made or opened, or a file that cannot be read, comes back as an empty result, so
 * the caller has to test for that.
 */
#include "tests/support/files.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

std::string MakeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "areaopen-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so it needs this writable string.
    char* made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

void RemoveDir(const std::string& dir)
{
    if (dir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream outfile(path, std::ios::binary);
    outfile << bytes;
}

std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
