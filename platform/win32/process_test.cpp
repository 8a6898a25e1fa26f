#include "platform/win32/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/win32/error.h"

namespace {

TEST(ProcessImageTest, IsTheAbsolutePathOfTheRunningProgram) {
    const std::string expected = std::filesystem::read_symlink("/proc/self/exe").string();
    char path[4096];
    const DWORD length = GetProcessImageFileNameA(GetCurrentProcess(), path, sizeof path);
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(std::string(path), expected);
    EXPECT_EQ(path[0], '/');
}

TEST(ProcessImageTest, NeedsRoomForPathAndTerminator) {
    const std::string expected = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string path(expected.size() + 1, 'x');
    const auto exact = static_cast<DWORD>(expected.size());
    EXPECT_EQ(GetProcessImageFileNameA(GetCurrentProcess(), path.data(), exact), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetProcessImageFileNameA(GetCurrentProcess(), path.data(), exact + 1), exact);
    EXPECT_EQ(path.c_str(), expected);
}

TEST(ProcessImageTest, OnlyTheCurrentProcessCanBeAsked) {
    char path[4096];
    int other = 0;
    EXPECT_EQ(GetProcessImageFileNameA(&other, path, sizeof path), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetProcessImageFileNameA(nullptr, path, sizeof path), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
