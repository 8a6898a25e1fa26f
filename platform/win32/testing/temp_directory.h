// Test support: a directory of its own for one test, made under the system's temporary directory
// and removed with everything in it when the test ends; whole files written and read with the
// standard library, beside the calls under test.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/win32/path.h"

namespace win32::test {

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sorvan-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory");
        }
        path_ = pattern;
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory() {
        // A test may have taken permissions away; give them back so that everything goes.
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                ::chmod(it->path().c_str(), 0700);
            }
        }
        ::chmod(path_.c_str(), 0700);
        std::filesystem::remove_all(path_, ignored);
    }

    const std::string& Path() const { return path_; }

    // A path inside the directory.
    std::string operator/(std::string_view name) const { return path_ + kPathSeparator + std::string(name); }

private:
    std::string path_;
};

// Whether the file system of `path` keeps user extended attributes, where the platform layer
// keeps creation times.
inline bool FileSystemKeepsUserAttributes(const std::string& path) {
    const char value = 1;
    if (::setxattr(path.c_str(), "user.sorvan.probe", &value, 1, 0) != 0) {
        return false;
    }
    ::removexattr(path.c_str(), "user.sorvan.probe");
    return true;
}

// Makes `path` a file holding exactly `text`.
inline void WriteTextFile(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The whole content of `path`; empty when it cannot be read.
inline std::string ReadTextFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

}  // namespace win32::test
