// Test support: where the source tree and the build tree are, found when the test runs rather
// than written into its objects. An object that holds no path of the clone it was built in is the
// same object in every clone, so a compiler cache shared between clones in other folders serves
// them all (cmake/SorvanTesting.cmake turns the peers' paths into calls of these functions).
//
// The build tree is the nearest folder above the running program that holds CMakeCache.txt; the
// source tree is the folder its CMAKE_HOME_DIRECTORY names. SORVAN_BUILD_DIR and SORVAN_SOURCE_DIR
// in the environment take their place when set. A tree that cannot be found throws
// std::runtime_error, which fails the calling test with the reason.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sorvan::testing {

namespace source_paths_detail {

inline std::string FromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

inline std::string FindBuildRoot() {
    std::string named = FromEnvironment("SORVAN_BUILD_DIR");
    if (!named.empty()) {
        return named;
    }
    std::error_code error;
    std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    if (error) {
        throw std::runtime_error("the running program's path cannot be read: " + error.message());
    }
    for (; !folder.empty(); folder = folder.parent_path()) {
        if (std::filesystem::exists(folder / "CMakeCache.txt", error)) {
            return folder.string();
        }
        if (folder == folder.root_path()) {
            break;
        }
    }
    throw std::runtime_error("no CMakeCache.txt above the running program: set SORVAN_BUILD_DIR");
}

inline std::string FindSourceRoot() {
    std::string named = FromEnvironment("SORVAN_SOURCE_DIR");
    if (!named.empty()) {
        return named;
    }
    const std::string cache = FindBuildRoot() + "/CMakeCache.txt";
    std::ifstream in(cache);
    constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, kKey.size(), kKey) == 0 && line.size() > kKey.size()) {
            return line.substr(kKey.size());
        }
    }
    throw std::runtime_error(cache + " names no source folder: set SORVAN_SOURCE_DIR");
}

inline std::string Join(const std::string& root, std::string_view path) {
    if (!path.empty() && path.front() == '/') {
        return std::string(path);
    }
    return path.empty() ? root : root + "/" + std::string(path);
}

}  // namespace source_paths_detail

inline const std::string& BuildRoot() {
    static const std::string root = source_paths_detail::FindBuildRoot();
    return root;
}

inline const std::string& SourceRoot() {
    static const std::string root = source_paths_detail::FindSourceRoot();
    return root;
}

// A path of the source tree; an absolute path (such as /usr/bin/doveadm) is returned as it is.
inline std::string SourcePath(std::string_view path) {
    return source_paths_detail::Join(SourceRoot(), path);
}

// A path of the build tree the running program belongs to (such as a library it loads).
inline std::string BuildPath(std::string_view path) {
    return source_paths_detail::Join(BuildRoot(), path);
}

}  // namespace sorvan::testing
