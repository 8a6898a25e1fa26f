/*
 * Checks the folder lookup against a temporary home directory. The fixture sets the environment
 * before each test, and the tests then override single variables or write a user-dirs.dirs file to
 * move the answer from one source to the next. Folder wraps the wide call and returns its buffer
 * as UTF-8, so path and result code are checked together.
 */
#include "platform/win32/shell_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/win32/temp_path.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace {

using win32::test::ScopedEnvironment;
using win32::test::TemporaryDirectory;

constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kFailed = static_cast<HRESULT>(0x80004005);

// Blanks the XDG variables and points HOME at a fresh directory, so the settings of the user
// running the tests do not reach the results.
class ShellFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty value counts as unset.
        for (const char* name : {"XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            environment_.Set(name, "");
        }
        environment_.Set("HOME", home_.Path());
    }

    std::string Folder(int csidl, HRESULT expected = 0) {
        // "x" and zeros: a call that leaves the buffer alone gives back "x".
        WCHAR path[MAX_PATH] = {u'x'};
        EXPECT_EQ(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path), expected);
        return win32::Utf16ToUtf8(win32::WideView(path));
    }

    static bool IsFolder(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

    // Declared before environment_ and therefore destroyed after it.
    TemporaryDirectory home_;
    ScopedEnvironment environment_;
};

TEST_F(ShellFoldersTest, DefaultsUnderHome) {
    EXPECT_EQ(Folder(CSIDL_PERSONAL), home_ / "Documents");
    EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA), home_.Path() + "/.local/share");
    // Without the create flag the path is only named, not made.
    EXPECT_FALSE(IsFolder(home_ / "Documents"));
}

TEST_F(ShellFoldersTest, XdgVariablesAndUserDirsFile) {
    environment_.Set("XDG_DATA_HOME", home_ / "data");
    EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA), home_ / "data");
    environment_.Set("XDG_DATA_HOME", "relative/data");  // ignored
    EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA), home_.Path() + "/.local/share");

    win32::test::WriteTextFile(
        home_ / "user-dirs.dirs",
        "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papiere\"\n");
    // The directory holding the file is now the configuration folder itself, so no ".config" is
    // added.
    environment_.Set("XDG_CONFIG_HOME", home_.Path());
    EXPECT_EQ(Folder(CSIDL_PERSONAL), home_ / "Papiere");
    win32::test::WriteTextFile(home_ / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
    EXPECT_EQ(Folder(CSIDL_PERSONAL), "/srv/docs");
    // The closing quote is missing, so the line is passed over and the default under HOME applies.
    win32::test::WriteTextFile(home_ / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"docs\n");
    EXPECT_EQ(Folder(CSIDL_PERSONAL), home_ / "Documents");
    // The file is still there, but the variable is consulted first.
    environment_.Set("XDG_DOCUMENTS_DIR", home_ / "mine");
    EXPECT_EQ(Folder(CSIDL_PERSONAL), home_ / "mine");
}

TEST_F(ShellFoldersTest, CreateFlagMakesTheFolder) {
    // None of the three levels exists yet, so the parents have to be created too.
    environment_.Set("XDG_DATA_HOME", home_ / "a/b/c");
    EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE), home_ / "a/b/c");
    EXPECT_TRUE(IsFolder(home_ / "a/b/c"));
    // A file in the way.
    win32::test::WriteTextFile(home_ / "file", "x");
    environment_.Set("XDG_DATA_HOME", home_ / "file");
    // The buffer reads "" rather than "x" because it was cleared before the creation failed.
    EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, kFailed), "");
}

TEST_F(ShellFoldersTest, Refusals) {
    EXPECT_EQ(Folder(0x0026, kInvalidArgument), "x");  // another folder: untouched
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, nullptr), kInvalidArgument);
    environment_.Set("HOME", "");
    EXPECT_EQ(Folder(CSIDL_PERSONAL, kFailed), "");
    // One character more than MAX_PATH. HOME is still empty, but this variable is enough by
    // itself, so the failure comes from the length.
    environment_.Set("XDG_DATA_HOME", "/" + std::string(MAX_PATH, 'd'));
    EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA, kFailed), "");
}

// The narrow form gives the same folders in UTF-8, with the same refusals.
TEST_F(ShellFoldersTest, NarrowForm) {
    environment_.Set("XDG_DATA_HOME", home_ / "d\xC3\xA4ten/x");
    char path[MAX_PATH] = {'x'};
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path),
              HRESULT{0});
    EXPECT_EQ(std::string(path), home_ / "d\xC3\xA4ten/x");
    EXPECT_TRUE(IsFolder(home_ / "d\xC3\xA4ten/x"));
    // The wide form must agree with the narrow one, here for a path with a letter outside ASCII.
    EXPECT_EQ(std::string(path), Folder(CSIDL_LOCAL_APPDATA));
    // Puts the marker back, since the successful call overwrote it, to show that a refused folder
    // leaves the buffer alone.
    path[0] = 'x';
    EXPECT_EQ(SHGetFolderPathA(nullptr, 0x0026, nullptr, 0, path), kInvalidArgument);
    EXPECT_EQ(path[0], 'x');
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_PERSONAL, nullptr, 0, nullptr), kInvalidArgument);
    environment_.Set("XDG_DATA_HOME", "/" + std::string(MAX_PATH, 'd'));
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path), kFailed);
    EXPECT_EQ(std::string(path), "");
}

}  // namespace
