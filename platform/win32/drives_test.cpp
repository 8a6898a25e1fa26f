/*
 * Checks how letters become folders and when a letter counts as in use. The fixture gives each
 * test its own registry file and runtime folder inside a temporary directory, so the machine's
 * settings play no part, while /proc serves as a mount that a Linux system has.
 */
#include "platform/win32/drives.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/win32/registry.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

class DrivesTest : public ::testing::Test {
protected:
    void SetUp() override {
        win32::SetRegistryFile(directory_ / "registry.reg");
        environment_.Set("XDG_RUNTIME_DIR", directory_.Path());
    }
    void TearDown() override { win32::SetRegistryFile(""); }
    // Stores the value with its terminator counted, as REG_SZ data is kept. The ASSERT macros
    // return from this helper only, not from the calling test.
    void Name(const char* letter, const std::string& folder) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, win32::kDosDevicesKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, letter, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                                 static_cast<DWORD>(folder.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    win32::test::TemporaryDirectory directory_;
    // Declared after directory_ and so destroyed before it.
    win32::test::ScopedEnvironment environment_;
};

TEST_F(DrivesTest, LettersAreFolders) {
    // The trailing slash must vanish from the expected folder, and 'Q' shows that a named folder
    // need not exist.
    Name("P:", "/proc/");
    Name("Q:", "/no/such/folder");
    struct Case {
        char letter;
        std::string folder;
    };
    const Case cases[] = {
        {'P', "/proc"},
        {'p', "/proc"},
        {'Q', "/no/such/folder"},
        {'R', directory_.Path() + "/sorvan/drive-R"},
        {'r', directory_.Path() + "/sorvan/drive-R"},
        {'1', ""},
        {':', ""},
        {'\0', ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win32::DriveFolder(c.letter), c.folder) << c.letter;
    }
    // Only an absolute path is accepted, so this value sends DriveFolder to the /tmp name with the
    // user id.
    environment_.Set("XDG_RUNTIME_DIR", "relative");
    EXPECT_EQ(win32::DriveFolder('R'), "/tmp/sorvan-" + std::to_string(::getuid()) + "/drive-R");
}

TEST_F(DrivesTest, ALetterIsInUseWhileSomethingIsMountedOnItsFolder) {
    Name("P:", "/proc");
    // This folder exists but has nothing mounted on it, so existence alone must not make a drive.
    Name("Q:", directory_.Path());
    EXPECT_TRUE(win32::IsMountPoint("/proc"));
    EXPECT_TRUE(win32::IsMountPoint("/proc/"));
    EXPECT_FALSE(win32::IsMountPoint(directory_.Path()));
    EXPECT_FALSE(win32::IsMountPoint("/no/such/folder"));
    EXPECT_FALSE(win32::IsMountPoint(""));
    struct Case {
        const char16_t* root;
        UINT type;
    };
    const Case cases[] = {
        {u"P:\\", DRIVE_FIXED}, {u"p:", DRIVE_FIXED},        {u"Q:\\", DRIVE_NO_ROOT_DIR},
        {u"R:\\", DRIVE_NO_ROOT_DIR}, {u"P:\\x", DRIVE_NO_ROOT_DIR}, {u"P", DRIVE_NO_ROOT_DIR},
        {u"1:\\", DRIVE_NO_ROOT_DIR}, {u"", DRIVE_NO_ROOT_DIR},      {nullptr, DRIVE_NO_ROOT_DIR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetDriveTypeW(c.root), c.type);
    }
}

}  // namespace
