/*
 * Checks the folder, long-path and file-name functions against the real file system. TMPDIR is
 * changed through a ScopedEnvironment, and new files go into a TemporaryDirectory.
 */
#include "platform/win32/temp_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/win32/error.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

TEST(TempPathTest, FolderFromTmpdir) {
    win32::test::ScopedEnvironment environment;
    char path[MAX_PATH];
    environment.Set("TMPDIR", "/var/tmp");
    EXPECT_EQ(GetTempPathA(MAX_PATH, path), 9u);
    EXPECT_STREQ(path, "/var/tmp/");
    // "/var/tmp/" has 9 characters, and the size needed counts the terminator as well.
    EXPECT_EQ(GetTempPathA(5, path), 10u);  // the size needed
    // An empty value counts as unset, so the folder falls back to "/tmp/".
    environment.Set("TMPDIR", "");
    EXPECT_EQ(GetTempPathA(MAX_PATH, path), 5u);
    EXPECT_STREQ(path, "/tmp/");
    char longPath[MAX_PATH];
    EXPECT_EQ(GetLongPathNameA("/tmp/", longPath, MAX_PATH), 5u);
    EXPECT_EQ(GetLongPathNameA("/no/such/folder", longPath, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(TempPathTest, UniqueFilesAreCreatedEmpty) {
    win32::test::TemporaryDirectory folder;
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        char name[MAX_PATH];
        const UINT number = GetTempFileNameA(folder.Path().c_str(), "MAPIX", 0, name);
        ASSERT_NE(number, 0u);
        const std::string text = name;
        // Only "MAP" of the prefix "MAPIX" is used.
        EXPECT_EQ(text.rfind(folder.Path() + "/MAP", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.size() - 4), ".TMP");
        struct stat info {};
        ASSERT_EQ(stat(name, &info), 0);
        EXPECT_EQ(info.st_size, 0);
        // The insertion fails for a name seen before, so this proves all 50 differ.
        EXPECT_TRUE(names.insert(text).second);
    }
    char name[MAX_PATH];
    EXPECT_EQ(GetTempFileNameA(folder.Path().c_str(), "ab", 0x1F, name), 0x1Fu);
    EXPECT_EQ(std::string(name), folder.Path() + "/ab1F.TMP");
    EXPECT_EQ(access(name, F_OK), -1);  // only named
    // Creating the file fails for want of its folder, which ends the search at the first attempt.
    EXPECT_EQ(GetTempFileNameA("/no/such/folder", "x", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
