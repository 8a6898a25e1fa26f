#include "mapi/protocol/runtime/connection_registry_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapi/protocol/runtime/addin_services.h"
#include "platform/win32/testing/registry_values.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using Bytes = std::vector<BYTE>;
using Action = FuseDriveSetting::Action;

Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(ConnectionRegistryValuesTest, FuseDriveValues) {
    struct Case {
        const char* name;
        DWORD type;
        Bytes data;
        Action action;
        char letter;
    };
    const Case cases[] = {
        {"a letter", REG_SZ, Text("m"), Action::kDrive, 'M'},
        {"a letter and colon, terminated", REG_SZ, Text(std::string("Q:\0", 3)), Action::kDrive, 'Q'},
        {"lower case z", REG_SZ, Text("z:"), Action::kDrive, 'Z'},
        {"empty", REG_SZ, {}, Action::kNoDrive, 0},
        {"only a terminator", REG_SZ, Bytes{0, 'X'}, Action::kNoDrive, 0},
        {"text after the terminator does not count", REG_SZ, Bytes{'k', 0, 'x', 'y'}, Action::kDrive, 'K'},
        {"two letters", REG_SZ, Text("MN"), Action::kKeep, 0},
        {"a path", REG_SZ, Text("M:\\"), Action::kKeep, 0},
        {"a digit", REG_SZ, Text("1:"), Action::kKeep, 0},
        {"a colon alone", REG_SZ, Text(":"), Action::kKeep, 0},
        {"a letter of another script", REG_SZ, Text("\xC3\x84"), Action::kKeep, 0},
        {"a byte that folds to a letter", REG_SZ, Bytes{0xC1}, Action::kKeep, 0},
        {"a number", REG_DWORD, Bytes{5, 0, 0, 0}, Action::kKeep, 0},
        {"binary that looks like a letter", REG_BINARY, Text("M"), Action::kKeep, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FuseDriveSetting setting = ParseFuseDriveValue(c.type, c.data);
        EXPECT_EQ(setting.action, c.action);
        EXPECT_EQ(setting.letter, c.letter);
    }
}

TEST(ConnectionRegistryValuesTest, WorkOfflineValues) {
    struct Case {
        Bytes data;
        bool on;
    };
    const Case cases[] = {
        {{}, false}, {{1}, true}, {{1, 0, 0, 0}, true}, {{0, 1}, false}, {{2}, false}, {{0x31}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        EXPECT_EQ(IsWorkOfflineValueSet(c.data), c.on);
    }
}

TEST(ConnectionRegistryValuesTest, KeysTriedPerOutlookVersion) {
    const std::string tail = "\\0a0d020000000000c000000000000046";
    const std::string subsystem =
        "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Raruderiz Subsystem\\Profiles\\Work" + tail;
    const std::string office15 = "Software\\Microsoft\\Office\\15.0\\Outlook\\Profiles\\Work" + tail;
    const std::string office16 = "Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles\\Work" + tail;
    struct Case {
        int version;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {3, {office15}},
        {4, {office16}},
        {5, {subsystem, office15, office16}},
        {kOutlookVersionUnknown, {subsystem, office15, office16}},
        {0, {subsystem}},
        {2, {subsystem}},
        {6, {subsystem}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(WorkOfflineKeyNames("Work", c.version), c.keys);
    }
    for (const char* name : {"", "a\\..\\b", "tab\there", "Work\\0a0d020000000000c000000000000046"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(WorkOfflineKeyNames(name, 5).empty());
    }
}

class ConnectionRegistryFileTest : public ::testing::Test {
protected:
    void SetUp() override { win32::SetRegistryFile(directory_ / "registry.reg"); }
    void TearDown() override { win32::SetRegistryFile(""); }

    static void SetValue(HKEY root, const std::string& keyName, const char* value, DWORD type,
                         const Bytes& data) {
        ASSERT_EQ(win32::test::SetRegistryValue(root, keyName, value, type, data), ERROR_SUCCESS);
    }

    win32::test::TemporaryDirectory directory_;
};

TEST_F(ConnectionRegistryFileTest, FuseDriveIsReadFromTheProductKey) {
    const std::string product = "SOFTWARE\\Sorvan Raruderiz\\Tarnid";
    SetValue(HKEY_LOCAL_MACHINE, product, "Other", REG_SZ, Text("x"));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, product.c_str(), 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    EXPECT_EQ(ReadFuseDriveSetting(key).action, Action::kNoDrive) << "absent";
    SetValue(HKEY_LOCAL_MACHINE, product, "FuseDrive", REG_SZ, Text(std::string("r:\0", 3)));
    EXPECT_EQ(ReadFuseDriveSetting(key).action, Action::kDrive);
    EXPECT_EQ(ReadFuseDriveSetting(key).letter, 'R');
    SetValue(HKEY_LOCAL_MACHINE, product, "FuseDrive", REG_SZ, Text(std::string(40, 'R')));
    EXPECT_EQ(ReadFuseDriveSetting(key).action, Action::kNoDrive) << "longer than the buffer: cannot be read";
    SetValue(HKEY_LOCAL_MACHINE, product, "FuseDrive", REG_DWORD, Bytes{1, 0, 0, 0});
    EXPECT_EQ(ReadFuseDriveSetting(key).action, Action::kKeep);
    RegCloseKey(key);
    EXPECT_EQ(ReadFuseDriveSetting(nullptr).action, Action::kNoDrive);
}

TEST_F(ConnectionRegistryFileTest, WorkOfflineSwitchOfTheFirstKeyThatOpens) {
    const auto keys = WorkOfflineKeyNames("Work", 5);
    EXPECT_FALSE(ReadWorkOfflineSwitch("Work", 5)) << "no key";
    SetValue(HKEY_CURRENT_USER, keys[2], "00030398", REG_BINARY, Bytes{1, 0, 0, 0});
    EXPECT_TRUE(ReadWorkOfflineSwitch("Work", 5));
    EXPECT_TRUE(ReadWorkOfflineSwitch("Work", 4));
    EXPECT_FALSE(ReadWorkOfflineSwitch("Work", 3)) << "only the 15.0 key";
    EXPECT_FALSE(ReadWorkOfflineSwitch("Other", 5));
    // The first key that opens decides, even without the value.
    SetValue(HKEY_CURRENT_USER, keys[0], "unrelated", REG_SZ, Text("1"));
    EXPECT_FALSE(ReadWorkOfflineSwitch("Work", 5));
    SetValue(HKEY_CURRENT_USER, keys[0], "00030398", REG_BINARY, Bytes{0, 0, 0, 0});
    EXPECT_FALSE(ReadWorkOfflineSwitch("Work", 5));
    SetValue(HKEY_CURRENT_USER, keys[0], "00030398", REG_BINARY, Bytes(300, 1));
    EXPECT_FALSE(ReadWorkOfflineSwitch("Work", 5)) << "longer than 256 bytes: the query fails";
    SetValue(HKEY_CURRENT_USER, keys[0], "00030398", REG_DWORD, Bytes{1, 0, 0, 0});
    EXPECT_TRUE(ReadWorkOfflineSwitch("Work", 5)) << "the type does not matter";
}

}  // namespace
}  // namespace sorvan
