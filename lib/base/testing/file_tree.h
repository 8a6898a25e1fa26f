// Test support: a directory tree as a map from relative path to entry, for comparing what a peer
// unpacked or packed with what a test expects, and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace sorvan::testing {

struct TreeEntry {
    bool directory = false;
    std::string content;     // files only
    std::int64_t mtime = 0;  // seconds since 1970
    bool operator==(const TreeEntry&) const = default;
};

using FileTree = std::map<std::string, TreeEntry>;

inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Every entry below `root` (not root itself), keyed by its path relative to root with '/' between
// components. Links are not followed; a test that meets one fails.
inline FileTree ReadTree(const std::filesystem::path& root, bool withTimes = true) {
    FileTree tree;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = std::filesystem::relative(item.path(), root).generic_string();
        TreeEntry entry;
        if (item.is_symlink()) {
            ADD_FAILURE() << "unexpected link " << name;
            continue;
        }
        entry.directory = item.is_directory();
        if (!entry.directory) {
            entry.content = ReadFileBytes(item.path().string());
        }
        struct stat info {};
        if (withTimes && !entry.directory && ::lstat(item.path().c_str(), &info) == 0) {
            entry.mtime = info.st_mtime;
        }
        tree[name] = entry;
    }
    return tree;
}

}  // namespace sorvan::testing
