#include "mapi/common/log/log_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using win32::test::TemporaryDirectory;

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(LogFilesTest, DayFolderNames) {
    struct Case {
        std::string name;
        bool parsed;
        int day, month, year;
        bool legacy;
    };
    const Case cases[] = {
        {"9.12.2026_Wed", true, 9, 12, 2026, false},
        {"9.12.2026_Wed-shrinked", true, 9, 12, 2026, false},
        {"31.01.1999_Sun", true, 31, 1, 1999, false},
        {"logs_3.4.2020", true, 3, 4, 2020, true},
        {"a_3.4.2020_b", true, 3, 4, 2020, true},
        {"x_1.2.3", true, 1, 2, 3, true},
        {"0.12.2026_Wed", false, 0, 0, 0, false},     // day 0, and no date after the '_'
        {"9.0.2026_Wed", false, 0, 0, 0, false},      // month 0
        {"9.12.0_Wed", false, 0, 0, 0, false},
        {"9.12.2026", false, 0, 0, 0, false},         // no underscore
        {"notes", false, 0, 0, 0, false},
        {"", false, 0, 0, 0, false},
        {"_", false, 0, 0, 0, false},
        {"1234567890.1.1_", false, 0, 0, 0, false},   // ten digits: not a number we read
        {"123456789.1.1_", true, 123456789, 1, 1, false},
        {"-1.2.3_", false, 0, 0, 0, false},
        {std::string("1.2.3\0_", 7), false, 0, 0, 0, false},
        {std::string("x_1.2.3\0", 8), true, 1, 2, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = ParseDayFolderName(c.name);
        ASSERT_EQ(record.has_value(), c.parsed);
        if (record) {
            EXPECT_EQ(record->day, c.day);
            EXPECT_EQ(record->month, c.month);
            EXPECT_EQ(record->year, c.year);
            EXPECT_EQ(record->legacy, c.legacy);
            EXPECT_EQ(record->name, c.name);
        }
    }
}

TEST(LogFilesTest, DateOffsets) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> offset;
    };
    const Case cases[] = {
        {"86400", 86400},
        {"0x3C", 60},
        {"0X3c", 60},
        {"010", 8},
        {"08", 0},  // octal stops at the 8
        {"0", 0},
        {"-60", -60},
        {"+7", 7},
        {"  42\r\n", 42},
        {"12abc", 12},
        {"253402300799", 253402300799},
        {"-253402300799", -253402300799},
        {"253402300800", std::nullopt},  // would carry the clock past year 9999
        {"99999999999999999999999", std::nullopt},
        {"0xFFFFFFFFFFFFFFFFFF", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"-", std::nullopt},
        {std::string("\0" "5", 2), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseDateOffset(c.text), c.offset);
    }
}

TEST(LogFilesTest, DateOffsetFile) {
    TemporaryDirectory folder;
    EXPECT_EQ(ReadDateOffset(folder / "dateOffset"), std::nullopt);  // absent: the offset stays
    WriteFile(folder / "dateOffset", "0x3C");
    EXPECT_EQ(ReadDateOffset(folder / "dateOffset"), 60);
    WriteFile(folder / "dateOffset", "not a number");
    EXPECT_EQ(ReadDateOffset(folder / "dateOffset"), 0);
    // Only the first 255 bytes count: a number behind them is not seen.
    WriteFile(folder / "dateOffset", std::string(255, ' ') + "77");
    EXPECT_EQ(ReadDateOffset(folder / "dateOffset"), 0);
    WriteFile(folder / "dateOffset", std::string(253, ' ') + "77");
    EXPECT_EQ(ReadDateOffset(folder / "dateOffset"), 77);
    // A folder or a pipe in its place reads as no number, and never blocks.
    std::filesystem::remove(folder / "dateOffset");
    ASSERT_EQ(::mkfifo((folder / "dateOffset").c_str(), 0600), 0);
    EXPECT_EQ(ReadDateOffset(folder / "dateOffset"), 0);
}

TEST(LogFilesTest, Names) {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 9;
    local.tm_wday = 3;
    EXPECT_EQ(DayFolderName(local), "9.12.2026_Wed");
    local.tm_mon = 0;
    local.tm_mday = 31;
    local.tm_wday = 6;
    EXPECT_EQ(DayFolderName(local), "31.01.2026_Sat");
    EXPECT_EQ(HourlyFileName(14, "OUTLOOK.004242.txt"), "14.00.00-14.59.59_OUTLOOK.004242.txt");
    EXPECT_EQ(HourlyFileName(0, "x"), "00.00.00-00.59.59_x");
}

TEST(LogFilesTest, StripDebugLinesKeepsTheRestInOrder) {
    TemporaryDirectory folder;
    const std::string path = folder / "14.00.00-14.59.59_x.txt";
    WriteFile(path,
               "DBG [1]: one\r\nINFO[2]: two\r\nDBG\r\nDBGX three\r\nWARN[3]: four\r\n"
               "DBG [4]: five\r\nERR [5]: six\r\nDBG [6]: last, no line end");
    ASSERT_TRUE(StripDebugLines(path));
    EXPECT_EQ(ReadWhole(path), "INFO[2]: two\r\nDBG\r\nDBGX three\r\nWARN[3]: four\r\nERR [5]: six\r\n");
    EXPECT_EQ(Entries(folder.Path()), (std::set<std::string>{"14.00.00-14.59.59_x.txt"}));
    EXPECT_FALSE(StripDebugLines(folder / "missing.txt"));
    EXPECT_EQ(Entries(folder.Path()).size(), 1u);
}

// A shrink stopped anywhere (the process ends while the copy is written) leaves the original
// file whole: the copy is a hidden temporary file until the rename.
TEST(LogFilesTest, ShrinkKilledMidwayLeavesTheFileWhole) {
    TemporaryDirectory folder;
    const std::string path = folder / "09.00.00-09.59.59_x.txt";
    std::string original;
    for (int i = 0; i < 200; ++i) {
        original += "DBG [" + std::to_string(i) + "]: debug\r\nINFO[" + std::to_string(i) + "]: info\r\n";
    }
    WriteFile(path, original);
    for (int stopAfter : {1, 50, 199}) {
        SCOPED_TRACE(stopAfter);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static int left;
            left = stopAfter;
            testing::SetStripLineHook([] {
                if (--left == 0) {
                    ::_exit(0);
                }
            });
            (void)StripDebugLines(path);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(ReadWhole(path), original);
    }
    // The next maintenance of that folder removes the leftovers and shrinks it whole.
    ASSERT_TRUE(StripDebugLines(path));
    EXPECT_EQ(ReadWhole(path).find("DBG "), std::string::npos);
}

// Nine day folders, one already shrunk, and a new day starting with the counts 3 and 7: the
// oldest three go, the next four are shrunk unless already, the two newest stay whole.
TEST(LogFilesTest, MaintenanceKeepsDeletesAndShrinks) {
    TemporaryDirectory logs;
    const std::string lines = "DBG [1]: a\r\nINFO[2]: b\r\nDBG [3]: c\r\n";
    const std::vector<std::string> days = {
        "1.12.2026_Tue", "2.12.2026_Wed", "3.12.2026_Thu", "4.12.2026_Fri-shrinked", "5.12.2026_Sat",
        "6.12.2026_Sun", "7.12.2026_Mon", "8.12.2026_Tue", "9.12.2026_Wed",
    };
    for (const std::string& day : days) {
        std::filesystem::create_directory(logs / day);
        WriteFile(logs / day + "/10.00.00-10.59.59_x.000001.txt", lines);
        WriteFile(logs / day + "/11.00.00-11.59.59_y.000002.txt", lines);
        WriteFile(logs / day + "/notes.txt", lines);  // not an hourly file: left alone
    }
    // A legacy folder among them, oldest of all, and things that are not day folders.
    std::filesystem::create_directory(logs / "legacy_30.11.2026");
    WriteFile(logs / "legacy_30.11.2026/10.00.00-10.59.59.txt", lines);
    std::filesystem::create_directory(logs / "1.0.2026_Mon");
    std::filesystem::create_directory(logs / "notes");
    WriteFile(logs / "2.1.2020_Thu", "a file, not a folder");

    MaintainDayFolders(logs.Path(), 3, 7);

    // Ten day folders and the one to come: eleven, so four go (the legacy one and 1-3 Dec).
    EXPECT_EQ(Entries(logs.Path()),
              (std::set<std::string>{"4.12.2026_Fri-shrinked", "5.12.2026_Sat-shrinked", "6.12.2026_Sun-shrinked",
                                     "7.12.2026_Mon-shrinked", "8.12.2026_Tue", "9.12.2026_Wed", "1.0.2026_Mon",
                                     "notes", "2.1.2020_Thu"}));
    for (const char* shrunk : {"5.12.2026_Sat-shrinked", "6.12.2026_Sun-shrinked", "7.12.2026_Mon-shrinked"}) {
        SCOPED_TRACE(shrunk);
        EXPECT_EQ(ReadWhole(logs / shrunk + "/10.00.00-10.59.59_x.000001.txt"), "INFO[2]: b\r\n");
        EXPECT_EQ(ReadWhole(logs / shrunk + "/11.00.00-11.59.59_y.000002.txt"), "INFO[2]: b\r\n");
        EXPECT_EQ(ReadWhole(logs / shrunk + "/notes.txt"), lines);
    }
    // Already shrunk: not touched again. The newest stay whole.
    EXPECT_EQ(ReadWhole(logs / "4.12.2026_Fri-shrinked/10.00.00-10.59.59_x.000001.txt"), lines);
    EXPECT_EQ(ReadWhole(logs / "8.12.2026_Tue/10.00.00-10.59.59_x.000001.txt"), lines);
    EXPECT_EQ(ReadWhole(logs / "9.12.2026_Wed/11.00.00-11.59.59_y.000002.txt"), lines);
}

TEST(LogFilesTest, MaintenanceOfFewFoldersChangesNothing) {
    TemporaryDirectory logs;
    std::filesystem::create_directory(logs / "8.12.2026_Tue");
    std::filesystem::create_directory(logs / "9.12.2026_Wed");
    MaintainDayFolders(logs.Path(), 3, 7);
    EXPECT_EQ(Entries(logs.Path()), (std::set<std::string>{"8.12.2026_Tue", "9.12.2026_Wed"}));
    // A legacy folder is shrunk through its own file names.
    std::filesystem::create_directory(logs / "old_1.1.2020");
    WriteFile(logs / "old_1.1.2020/05.00.00-05.59.59.txt", "DBG x\r\nINFO y\r\n");
    MaintainDayFolders(logs.Path(), 2, 7);
    EXPECT_EQ(ReadWhole(logs / "old_1.1.2020-shrinked/05.00.00-05.59.59.txt"), "INFO y\r\n");
}

}  // namespace
}  // namespace sorvan
