/*
 * Runs the registry calls against a text file in a temporary directory and checks both what the
 * calls answer and what the file then holds. The fixture names the file before each test; the
 * tests then create keys and values through the wide and narrow calls and read them back through
 * handles, as raw file text or as an inode number that tells whether the file was replaced. Some
 * tests write the file directly, as another program would, and two fork child processes that
 * change it through the same calls. Batches are checked for holding changes back until their
 * commit.
 */
#include "platform/win32/registry.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

using win32::test::ReadTextFile;
using win32::test::TemporaryDirectory;
using win32::test::WriteTextFile;

// gtest builds a new fixture for each test, so no test sees keys left by another. The fixture only
// names the file and makes neither it nor its state directory: a test that writes the file by hand
// must create the directory first, while the others leave that to the registry's first write.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { win32::SetRegistryFile(directory_ / "state/registry.reg"); }
    // gtest calls this before it destroys the fixture, so the path is replaced while directory_
    // still exists.
    void TearDown() override { win32::SetRegistryFile(""); }

    std::string File() const { return directory_ / "state/registry.reg"; }
    ::ino_t FileInode() const {
        // A failed stat gives 0, so a file that appears between two calls counts as changed, just
        // like one that was replaced.
        struct stat status {};
        return ::stat(File().c_str(), &status) == 0 ? status.st_ino : 0;
    }

    // Folds three outcomes into 0xFFFFFFFF: a failed query, a missing value and a value of another
    // type. A test that stored 0xFFFFFFFF itself could not tell it from a failure, so the tests
    // use small numbers.
    static DWORD ReadDword(HKEY key, const char16_t* name) {
        DWORD value = 0;
        DWORD size = sizeof value;
        DWORD type = 0;
        const LSTATUS result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        return result == ERROR_SUCCESS && type == REG_DWORD ? value : 0xFFFFFFFF;
    }

    // Passes the four bytes of the number as they lie in memory and returns the status unchecked,
    // so callers can also expect a particular error from it.
    static LSTATUS SetDword(HKEY key, const char16_t* name, DWORD value) {
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }

    TemporaryDirectory directory_;
};

TEST_F(RegistryTest, KeysAndValuesLiveInTheFile) {
    HKEY key = nullptr;
    // Opening must not create: the key is still absent afterwards, which the disposition of the
    // create call below confirms.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Sorvan", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    DWORD disposition = 0;
    // One call makes the whole path. The missing parents come into being with it and appear as
    // sections of their own in the file text checked below.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Sorvan\\Profiles\\demo", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // The text has 15 characters, so with its terminator sizeof gives 16 units, or 32 bytes. The
    // size checks further down rely on the terminator being counted.
    const char16_t text[] = u"a \"quoted\" text";
    ASSERT_EQ(RegSetValueExW(key, u"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, u"Port", 993), ERROR_SUCCESS);
    const BYTE bytes[] = {0, 1, 2, 0xFF};
    ASSERT_EQ(RegSetValueExW(key, u"3001001F", 0, REG_BINARY, bytes, sizeof bytes), ERROR_SUCCESS);
    // The file keeps one value per line, so a name with a line break is refused. The text compared
    // below also shows that the refused call left nothing behind.
    EXPECT_EQ(RegSetValueExW(key, u"bad\nname", 0, REG_BINARY, bytes, sizeof bytes), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // Pins the exact format: parents before children, a blank line between sections, values in the
    // order they were set. Quotes inside a text are escaped with a backslash, the terminator is
    // not written, and a dword takes eight lower-case hex digits, so 993 becomes 000003e1.
    EXPECT_EQ(ReadTextFile(File()),
              "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER]\n\n[HKEY_CURRENT_USER\\Software]\n\n"
              "[HKEY_CURRENT_USER\\Software\\Sorvan]\n\n[HKEY_CURRENT_USER\\Software\\Sorvan\\Profiles]\n\n"
              "[HKEY_CURRENT_USER\\Software\\Sorvan\\Profiles\\demo]\n\"Text\"=\"a \\\"quoted\\\" text\"\n"
              "\"Port\"=dword:000003e1\n\"3001001F\"=hex:00,01,02,ff\n");

    // Names are matched without regard to case, for each part of the path and for the value name
    // in the next check.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\sorvan\\PROFILES\\Demo", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(key, u"port"), 993u);
    DWORD size = 0;
    DWORD type = 0;
    // Without a data buffer the call succeeds and reports the type and the size needed, here 32
    // bytes.
    ASSERT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, sizeof text);
    char16_t small[4];
    size = sizeof small;
    // The buffer holds 8 bytes and the value needs 32. The call fails, but still sets size to 32
    // so that a caller can allocate and ask again.
    EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);
    EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

    // Values in their order, with their names.
    std::vector<std::u16string> names;
    // The loop has no bound of its own: it ends when the index passes the last value. Any other
    // failure stops the test through the assertion instead of looping on.
    for (DWORD index = 0;; ++index) {
        char16_t name[64];
        // Goes in as the capacity in characters and comes back as the length without the
        // terminator, so it has to be set anew for each value.
        DWORD chars = 64;
        const LSTATUS result = RegEnumValueW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        ASSERT_EQ(result, ERROR_SUCCESS);
        names.emplace_back(name, chars);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Text", u"Port", u"3001001F"}));
    // Deleting ignores case as well, so this removes Port and the same name in its stored spelling
    // is then not found.
    EXPECT_EQ(RegDeleteValueW(key, u"PORT"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u"Port"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST_F(RegistryTest, SubkeysAreListedAndDeleted) {
    // The keys are made out of alphabetical order, so the sorted listing expected below cannot
    // come from the order of creation. Values differ: they are listed in the order they were set.
    for (const char16_t* name : {u"P\\b", u"P\\a", u"P\\a\\x", u"P\\c"}) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"P", 0, KEY_READ, &parent), ERROR_SUCCESS);
    // Collects the subkey names through the open parent handle on each call, so it shows deletions
    // made since the handle was opened. Any error ends the list, not just the end of the items.
    auto list = [&] {
        std::vector<std::u16string> names;
        char16_t name[256];
        for (DWORD index = 0;; ++index) {
            DWORD chars = 256;
            if (RegEnumKeyExW(parent, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
                return names;
            }
            names.emplace_back(name, chars);
        }
    };
    EXPECT_EQ(list(), (std::vector<std::u16string>{u"a", u"b", u"c"}));
    // One character leaves room for the terminator alone, while the first name, "a", needs two.
    char16_t tiny[1];
    DWORD chars = 1;
    EXPECT_EQ(RegEnumKeyExW(parent, 0, tiny, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    // Plain deletion refuses a key that still has subkeys, here x, and leaves it in place. The
    // tree deletion two lines down removes the key together with x.
    EXPECT_EQ(RegDeleteKeyW(parent, u"a"), ERROR_ACCESS_DENIED) << "it has a subkey";
    EXPECT_EQ(RegDeleteKeyW(parent, u"b"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(parent, u"a"), ERROR_SUCCESS);
    EXPECT_EQ(list(), (std::vector<std::u16string>{u"c"}));

    // A key deleted under an open handle answers that it is gone.
    HKEY c = nullptr;
    ASSERT_EQ(RegOpenKeyExW(parent, u"c", 0, KEY_ALL_ACCESS, &c), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"P"), ERROR_SUCCESS);
    // The handle outlives its key. A set through it reports the deletion and does not bring the
    // key back.
    EXPECT_EQ(SetDword(c, u"x", 1), ERROR_KEY_DELETED);
    // A handle to a deleted key must still be closed, and that succeeds once. The second close
    // finds the handle unknown and reports it.
    EXPECT_EQ(RegCloseKey(c), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(c), ERROR_INVALID_HANDLE);
    RegCloseKey(parent);
}

TEST_F(RegistryTest, ThirtyTwoBitViewLivesUnderWow6432Node) {
    HKEY key = nullptr;
    // The path is the same as in the second create below; only the view flag differs. If both
    // flags led to one key, the later 64 would overwrite the 32 and the cases would fail.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Sorvan Raruderiz\\Tarnid", 0, nullptr, 0,
                              KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, u"View", 32), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Sorvan Raruderiz\\Tarnid", 0, nullptr, 0,
                              KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, u"View", 64), ERROR_SUCCESS);
    RegCloseKey(key);

    struct Case {
        const char16_t* path;
        REGSAM view;
        DWORD expected;
    };
    // Without a flag the plain path reaches the 64-bit key. The 32-bit key can be reached by the
    // flag or by spelling out the node, and giving both still reads 32, so the node is not
    // inserted a second time. The node is also found in other letter case than the test's name
    // uses.
    const Case cases[] = {
        {u"SOFTWARE\\Sorvan Raruderiz\\Tarnid", KEY_WOW64_32KEY, 32},
        {u"SOFTWARE\\Sorvan Raruderiz\\Tarnid", 0, 64},
        {u"SOFTWARE\\WOW6432Node\\Sorvan Raruderiz\\Tarnid", 0, 32},
        {u"SOFTWARE\\WOW6432Node\\Sorvan Raruderiz\\Tarnid", KEY_WOW64_32KEY, 32},  // not twice
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.path, 0, KEY_READ | c.view, &key), ERROR_SUCCESS);
        EXPECT_EQ(ReadDword(key, u"View"), c.expected);
        RegCloseKey(key);
    }
    // A key opened in the 32-bit view keeps it for its subkeys.
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ | KEY_WOW64_32KEY, &software), ERROR_SUCCESS);
    // No view flag is given here, yet the value read is 32: the view comes from the parent handle.
    ASSERT_EQ(RegOpenKeyExW(software, u"Sorvan Raruderiz\\Tarnid", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(key, u"View"), 32u);
    RegCloseKey(key);
    RegCloseKey(software);
}

TEST_F(RegistryTest, NarrowFormsConvertTextsAndKeepOtherData) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorvan Raruderiz\\Tarnid", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The two bytes C3 A9 are one character in UTF-8. The path is therefore 15 bytes and a
    // terminator, 16 in all, but 14 UTF-16 units and a terminator, or 30 bytes, once converted.
    // The two forms must report different sizes for the same value.
    const char path[] = "/opt/sorvan \xC3\xA9/";
    ASSERT_EQ(RegSetValueExA(key, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path),
              ERROR_SUCCESS);
    // A dword set through the wide form, to be read through the narrow one below.
    ASSERT_EQ(SetDword(key, u"FuseDrive", 5), ERROR_SUCCESS);
    RegCloseKey(key);
    // Stored as UTF-16, as the wide form reads it.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Sorvan Raruderiz\\Tarnid", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    // Zero-filled, with more room than the 15 units needed, so the text built from it ends at a
    // terminator.
    char16_t wide[32] = {};
    DWORD size = sizeof wide;
    ASSERT_EQ(RegQueryValueExW(key, u"InstallPath", nullptr, nullptr, reinterpret_cast<BYTE*>(wide), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"/opt/sorvan \u00e9/");
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\sorvan raruderiz\\tarnid", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    char narrow[32] = {};
    // Too small for the text. The size reported back must count the 16 converted bytes a narrow
    // caller has to provide, not the 30 bytes of the UTF-16 form.
    size = 4;
    EXPECT_EQ(RegQueryValueExA(key, "InstallPath", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof path);
    DWORD type = 0;
    size = sizeof narrow;
    ASSERT_EQ(RegQueryValueExA(key, "InstallPath", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, sizeof path);
    EXPECT_STREQ(narrow, path);
    DWORD drive = 0;
    size = sizeof drive;
    // Only texts are converted. The four bytes of a number have to pass through as they are, or 5
    // would not come back as 5.
    ASSERT_EQ(RegQueryValueExA(key, "FuseDrive", nullptr, &type, reinterpret_cast<BYTE*>(&drive), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(drive, 5u);
    RegCloseKey(key);
    HKEY root = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &root), ERROR_SUCCESS);
    char name[64];
    DWORD chars = sizeof name;
    // The length goes in as 64 and comes back as 16, the characters of the name without its
    // terminator.
    ASSERT_EQ(RegEnumKeyExA(root, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Sorvan Raruderiz");
    EXPECT_EQ(chars, 16u);
    RegCloseKey(root);
}

// A text value of no bytes at all reads back through the narrow form as an empty text.
TEST_F(RegistryTest, AnEmptyTextValueReadsBackNarrowAsNoBytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Empty", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // Gives the call a valid pointer although the size passed with it is 0.
    const BYTE none[1] = {};
    ASSERT_EQ(RegSetValueExA(key, "Blank", 0, REG_SZ, none, 0), ERROR_SUCCESS);
    // The 0x55 bytes are markers: a terminator written into the buffer would replace the first
    // one.
    BYTE data[8] = {0x55, 0x55};
    DWORD size = sizeof data;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExA(key, "Blank", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // No terminator is added on reading, so a caller has to go by the size and must not treat the
    // buffer as a finished string.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data[0], 0x55) << "nothing written";
    RegCloseKey(key);
}

TEST_F(RegistryTest, AFileThatDoesNotParseFailsEveryCallAndIsKept) {
    const std::string damaged = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\a]\n\"x\"=dword:zz\n";
    // Nothing has been written through the registry yet, so the directory has to be made by hand.
    std::filesystem::create_directories(directory_ / "state");
    WriteTextFile(File(), damaged);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"a", 0, KEY_READ, &key), ERROR_BADDB);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_BADDB);
    // Calls that change the registry must fail as well. Had one of them started from an empty
    // registry instead, its write would have replaced the user's file.
    EXPECT_EQ(SetDword(HKEY_CURRENT_USER, u"y", 1), ERROR_BADDB);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"a"), ERROR_BADDB);
    EXPECT_EQ(win32::RegistryFileError(), "line 3: a dword of 1 to 8 hex digits expected");
    EXPECT_EQ(ReadTextFile(File()), damaged);
}

// An import merges: its keys made, its values over those of the same names, the others kept; a
// text that does not parse changes nothing.
TEST_F(RegistryTest, ImportedTextMergesIntoTheRegistry) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Zones\\Kept", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // Two values, so that the import can replace one and leave the other alone.
    ASSERT_EQ(SetDword(key, u"Old", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, u"Replaced", 2), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    const std::string before = ReadTextFile(File());
    // The key line of this text is valid and only its value is not, so applying the text line by
    // line would already have touched the registry. It has to be parsed as a whole first.
    EXPECT_EQ(win32::ImportRegistryText("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Zones]\n"
                                        "\"x\"=dword:zz\n"),
              ERROR_BADDB);
    EXPECT_EQ(ReadTextFile(File()), before);
    // Replaced goes from 2 to 7 in an existing key, Old is not mentioned and must stay 1, and New
    // is a key that has to be made.
    ASSERT_EQ(win32::ImportRegistryText("Windows Registry Editor Version 5.00\n\n"
                                        "[HKEY_LOCAL_MACHINE\\Zones\\Kept]\n\"Replaced\"=dword:00000007\n\n"
                                        "[HKEY_LOCAL_MACHINE\\Zones\\New]\n\"Std\"=\"Some Time\"\n"),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Zones\\Kept", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(key, u"Old"), 1u);
    EXPECT_EQ(ReadDword(key, u"Replaced"), 7u);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Zones\\New", 0, KEY_READ, &key), ERROR_SUCCESS);
    char text[32] = {};
    DWORD size = sizeof text;
    // The key was opened with the wide form and is read with the narrow one: a handle is not tied
    // to either.
    EXPECT_EQ(RegQueryValueExA(key, "Std", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(text, "Some Time");
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// Every call reads the file as it is now: a text written over the last one in place (same
// length, within the same moment) gives its own values, and a damaged one after a good one is
// refused, not answered from the text read before.
TEST_F(RegistryTest, EachCallSeesTheFileAsAnotherWriterLeftIt) {
    std::filesystem::create_directories(directory_ / "state");
    const std::string header = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\a]\n";
    WriteTextFile(File(), header + "\"x\"=dword:00000001\n");
    HKEY key = nullptr;
    // This one handle stays in use through all the rewrites below. It goes on finding its key
    // because each text that parses contains the same section.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"a", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(key, u"x"), 1u);
    // Reading again with nothing changed gives a remembered text the chance to answer. The rewrite
    // that follows has the same length, so neither the size nor a coarse file time would reveal
    // it.
    EXPECT_EQ(ReadDword(key, u"x"), 1u);
    WriteTextFile(File(), header + "\"x\"=dword:00000002\n");
    EXPECT_EQ(ReadDword(key, u"x"), 2u);
    // Again the same length, with the last digit no longer hex. The query is made directly because
    // ReadDword would hide which error came back.
    WriteTextFile(File(), header + "\"x\"=dword:0000000z\n");
    DWORD value = 0;
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, u"x", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_BADDB);
    // The same bytes as the last good text, now after a refused one: the failure must not stick,
    // and the value must be served again.
    WriteTextFile(File(), header + "\"x\"=dword:00000002\n");
    EXPECT_EQ(ReadDword(key, u"x"), 2u);
    EXPECT_EQ(win32::RegistryFileError(), "");

    // Texts of other sizes, one after the other (a process's reads share one buffer): larger
    // than any read before, then shorter with the same beginning, then larger again with a value
    // changed at its end. Each read sees the text as it is, nothing of a longer one before it.
    std::string padding;
    // Each line has 1009 characters plus the digits of its number. Ten lines of 1010 and sixty of
    // 1011 make 70760, the first total that reaches 70000.
    for (int i = 0; padding.size() < 70000; ++i) {
        padding += "\"pad" + std::to_string(i) + "\"=\"" + std::string(1000, 'p') + "\"\n";
    }
    struct Text {
        std::string body;
        DWORD x, y;
    };
    // In the second text y is gone, so a y left over from the longer text before it would show up
    // in place of 0xFFFFFFFF. The last two have the same length and differ in one digit at the
    // very end. Doubling the padding repeats its value names, which still has to parse.
    const Text texts[] = {
        {"\"x\"=dword:00000003\n" + padding + "\"y\"=dword:00000004\n", 3, 4},
        {"\"x\"=dword:00000003\n", 3, 0xFFFFFFFF},
        {"\"x\"=dword:00000003\n" + padding + padding + "\"y\"=dword:00000005\n", 3, 5},
        {"\"x\"=dword:00000003\n" + padding + padding + "\"y\"=dword:00000006\n", 3, 6},
    };
    for (const Text& text : texts) {
        SCOPED_TRACE(text.body.size());
        WriteTextFile(File(), header + text.body);
        EXPECT_EQ(ReadDword(key, u"x"), text.x);
        EXPECT_EQ(ReadDword(key, u"y"), text.y);
    }
    EXPECT_EQ(win32::RegistryFileError(), "");
    RegCloseKey(key);
}

// A key made again, or a value set again to the type and bytes it holds (its name in other
// letters), leaves the file as it is: not written again (the same file, by its inode: a write
// replaces it). A value of other bytes or another type, or a new one, is written.
TEST_F(RegistryTest, WhatTheFileHoldsAlreadyIsNotWrittenAgain) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Sorvan", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, u"Port", 993), ERROR_SUCCESS);
    // One call and whether it should replace the file. The steps run in order on the same key, so
    // each starts from what the ones before it left.
    struct Step {
        const char* what;
        std::function<LSTATUS()> call;
        bool written;
    };
    // These are the bytes of 993 with the lowest first: 0xE1 is 225, and 3 times 256 is 768. Only
    // the type differs from the stored dword, so a comparison of bytes alone would wrongly skip
    // the write.
    const BYTE bytes[] = {0xE1, 0x03, 0, 0};
    const Step steps[] = {
        {"the same value", [&] { return SetDword(key, u"Port", 993); }, false},
        {"its name in other letters", [&] { return SetDword(key, u"PORT", 993); }, false},
        {"the key made again",
         [&] {
             HKEY again = nullptr;
             DWORD disposition = 0;
             const LSTATUS made = RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\sorvan", 0, nullptr, 0,
                                                  KEY_ALL_ACCESS, nullptr, &again, &disposition);
             // The path is spelled in other letters and must still be recognised as the existing
             // key; a second key would change the file.
             EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
             RegCloseKey(again);
             return made;
         },
         false},
        {"the same bytes as another type",
         [&] { return RegSetValueExW(key, u"Port", 0, REG_BINARY, bytes, sizeof bytes); }, true},
        {"another value", [&] { return SetDword(key, u"Port", 995); }, true},
        {"a new value", [&] { return SetDword(key, u"Other", 995); }, true},
        {"a new key",
         [&] {
             HKEY made = nullptr;
             const LSTATUS result =
                 RegCreateKeyExW(key, u"Below", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr);
             RegCloseKey(made);
             return result;
         },
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Taken anew before each step, so a write is charged to the step that caused it.
        const ::ino_t before = FileInode();
        ASSERT_EQ(step.call(), ERROR_SUCCESS);
        EXPECT_EQ(FileInode() != before, step.written);
    }
    EXPECT_EQ(ReadDword(key, u"port"), 995u);
    const std::string text = ReadTextFile(File());
    // Port was changed to binary and then to 995, which is 3e3 in hex, and still stands before
    // Other: replacing a value keeps its place.
    EXPECT_NE(text.find("\"Port\"=dword:000003e3\n\"Other\"=dword:000003e3\n"), std::string::npos) << text;
    RegCloseKey(key);
}

// A batch's changes are this thread's to read at once and the file's at the commit, in one write;
// another process's change made meanwhile waits for that write and is kept after it. A damaged
// file fails the batch's every call and is neither read around nor written.
TEST_F(RegistryTest, ABatchWritesItsChangesOnceAndLosesNoOtherWriter) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, u"Classes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, u"Old", 1), ERROR_SUCCESS);
    const std::string before = ReadTextFile(File());
    // Text and inode are both kept: the text shows whether the content changed, the inode whether
    // the file was written again with the same content.
    const ::ino_t inode = FileInode();
    // Another process, started before the batch, changes a value when told to, during the batch
    // (it gives up after a minute when a failed assertion left it untold).
    int go[2] = {-1, -1};
    int going[2] = {-1, -1};
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(going), 0);
    // The fork comes before the batch so that the child has no copy of it and acts as an
    // independent writer.
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        char byte = 0;
        // The child also holds the writing end of go, so the parent's closing it would not end a
        // plain read. The time limit does.
        pollfd told{go[0], POLLIN, 0};
        const bool ready =
            ::poll(&told, 1, 60000) == 1 && ::read(go[0], &byte, 1) == 1 && ::write(going[1], "x", 1) == 1;
        ::_exit(ready && SetDword(HKEY_CURRENT_USER, u"Beside", 5) == ERROR_SUCCESS ? 0 : 1);
    }
    ::close(go[0]);
    ::close(going[1]);
    {
        win32::RegistryBatch batch;
        HKEY made = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(
            RegCreateKeyExW(key, u"One\\Two", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, &disposition),
            ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
        ASSERT_EQ(SetDword(made, u"New", 2), ERROR_SUCCESS);
        EXPECT_EQ(ReadDword(made, u"New"), 2u) << "the batch's own change, read back on its thread";
        EXPECT_EQ(RegDeleteValueW(key, u"Old"), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteValueW(key, u"Old"), ERROR_FILE_NOT_FOUND);
        // A change the file's tree would refuse is refused in a batch too.
        EXPECT_EQ(RegDeleteTreeW(key, u"One"), ERROR_SUCCESS);
        // made still refers to the key removed with the tree, and the batch has to notice this at
        // the call, not at the commit. The key is then made again under a new handle.
        EXPECT_EQ(SetDword(made, u"Gone", 3), ERROR_KEY_DELETED);
        RegCloseKey(made);
        ASSERT_EQ(RegCreateKeyExW(key, u"One\\Two", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(SetDword(made, u"New", 2), ERROR_SUCCESS);
        RegCloseKey(made);
        {
            win32::RegistryBatch inner;
            EXPECT_EQ(SetDword(key, u"Inner", 4), ERROR_SUCCESS);
            // An inner batch's commit succeeds without writing: its change joins the outer batch,
            // as the unchanged file below shows, and reaches the file with the outer commit.
            EXPECT_EQ(inner.Commit(), ERROR_SUCCESS);
        }
        EXPECT_EQ(ReadTextFile(File()), before) << "nothing written before the commit";
        EXPECT_EQ(FileInode(), inode);
        char byte = 0;
        EXPECT_EQ(::write(go[1], "x", 1), 1);
        EXPECT_EQ(::read(going[0], &byte, 1), 1);
        EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);
        EXPECT_EQ(batch.Commit(), ERROR_SUCCESS) << "a second commit writes nothing more";
    }
    ::close(go[1]);
    ::close(going[0]);
    int status = 0;
    // Waiting here makes sure the child's own write is finished before the values are read, so the
    // checks below see both writers.
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadDword(key, u"Old"), 0xFFFFFFFFu);
    EXPECT_EQ(ReadDword(key, u"Inner"), 4u);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, u"Beside"), 5u);
    HKEY made = nullptr;
    ASSERT_EQ(RegOpenKeyExW(key, u"One\\Two", 0, KEY_READ, &made), ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(made, u"New"), 2u);
    RegCloseKey(made);
    RegCloseKey(key);

    // Nothing changed: nothing written.
    {
        const ::ino_t unchanged = FileInode();
        win32::RegistryBatch batch;
        // Beside already holds 5 from the child, so the batch has nothing to write and the inode
        // must stay the same.
        EXPECT_EQ(SetDword(HKEY_CURRENT_USER, u"Beside", 5), ERROR_SUCCESS);
        EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);
        EXPECT_EQ(FileInode(), unchanged);
    }

    const std::string damaged =
        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\a]\n\"x\"=dword:zz\n";
    WriteTextFile(File(), damaged);
    {
        win32::RegistryBatch batch;
        EXPECT_EQ(SetDword(HKEY_CURRENT_USER, u"y", 1), ERROR_BADDB);
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"a", 0, KEY_READ, &key), ERROR_BADDB);
        // The commit reports the damage too, so a caller that ignored the earlier results still
        // learns that nothing was saved.
        EXPECT_EQ(batch.Commit(), ERROR_BADDB);
    }
    EXPECT_EQ(ReadTextFile(File()), damaged);
}

// Processes changing the registry at once lose none of each other's values.
TEST_F(RegistryTest, ConcurrentProcessesLoseNothing) {
    // Both counts are bounded by the names built from them: one digit for the process and one
    // letter for the value, here p0 to p3 and vA to vY.
    constexpr int kProcesses = 4;
    constexpr int kValues = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = 0;
            for (int v = 0; v < kValues; ++v) {
                HKEY key = nullptr;
                // The children share the parent key Shared and race to create it, while each
                // writes under a subkey of its own.
                const std::u16string path = u"Shared\\p" + std::u16string(1, static_cast<char16_t>(u'0' + p));
                if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                    nullptr) != ERROR_SUCCESS) {
                    ++failures;
                    continue;
                }
                const std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'A' + v));
                // Adds 1 for a failed set. The number identifies its writer: process 2 stores 200
                // to 224, so a value from another process would be noticed.
                failures += SetDword(key, name.c_str(), static_cast<DWORD>(p * 100 + v)) != ERROR_SUCCESS;
                RegCloseKey(key);
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    // The children must all have finished before the check below, which expects the full 100
    // values.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p) {
        HKEY key = nullptr;
        const std::u16string path = u"Shared\\p" + std::u16string(1, static_cast<char16_t>(u'0' + p));
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
        for (int v = 0; v < kValues; ++v) {
            const std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'A' + v));
            EXPECT_EQ(ReadDword(key, name.c_str()), static_cast<DWORD>(p * 100 + v));
        }
        RegCloseKey(key);
    }
}

}  // namespace
