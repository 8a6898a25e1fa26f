/*
 * Tests the kept host names, the translation of device paths to drive letters, the program's own
 * path and CountLimitStub. Host names and drive definitions are replaced for the length of a
 * scope, so a test sets up what the system reports, calls the function and compares the text and
 * the last error. The program path tests take their expected value from /proc/self/exe and so need
 * a system that provides it.
 */
#include "lib/base/core/process_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/dos_devices.h"
#include "platform/win32/error.h"
#include "platform/win32/winsock.h"

namespace sorvan {
namespace {

TEST(HostNamesTest, ShortNameIsThePartBeforeTheFirstDot) {
    struct Case {
        const char* reported;  // null: the system call fails
        const char* shortName;
        const char* fullName;
    };
    const std::string longest(255, 'h');
    const Case cases[] = {
        {"mail.example.com", "mail", "mail.example.com"},
        {"mail.eu.example.com", "mail", "mail.eu.example.com"},
        {"gateway", "gateway", "gateway"},
        {"trailing.", "trailing", "trailing."},
        {"", "localhost", "localhost.localdomain"},
        {nullptr, "localhost", "localhost.localdomain"},
        {longest.c_str(), longest.c_str(), longest.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported != nullptr ? c.reported : "(failure)");
        win32::test::ScopedHostName host(c.reported);
        // The names stay as they are until the next call, so each row has to read them again after
        // the reported name changes.
        InitHostNames();
        EXPECT_STREQ(ShortHostName(), c.shortName);
        EXPECT_STREQ(FullHostName(), c.fullName);
    }
}

// 256 characters would fill the buffer of kHostNameSize bytes and leave no room for the
// terminator. The longest name that works has 255, the last-but-one kind of case being covered
// above; here the fallback names are expected instead of a cut name.
TEST(HostNamesTest, NameTooLongForTheBufferCountsAsNoName) {
    const std::string tooLong(256, 'h');
    win32::test::ScopedHostName host(tooLong.c_str());
    InitHostNames();
    EXPECT_STREQ(ShortHostName(), "localhost");
    EXPECT_STREQ(FullHostName(), "localhost.localdomain");
}

// Runs without a replaced name, so it compares against whatever this machine reports, including
// the fallback if that is empty.
TEST(HostNamesTest, SystemNameIsTheCLibrarysName) {
    char expected[256] = {};
    ASSERT_EQ(::gethostname(expected, sizeof expected), 0);  // the C library's own call
    InitHostNames();
    EXPECT_STREQ(FullHostName(), expected[0] != '\0' ? expected : "localhost.localdomain");
}

// Defines drive letters for one test and removes them after it.
class ScopedDrives {
public:
    ScopedDrives(std::initializer_list<std::pair<const char*, std::string>> drives) {
        for (const auto& [drive, target] : drives) {
            EXPECT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, drive, target.c_str()));
            // Keeps the pointer, not a copy, so the drive name must outlive this object; the tests
            // pass string literals.
            drives_.push_back(drive);
        }
    }
    // Runs also when an ASSERT leaves the test early, so one test's drives do not claim paths in
    // the next.
    ~ScopedDrives() {
        for (const char* drive : drives_) {
            DefineDosDeviceA(DDD_REMOVE_DEFINITION, drive, nullptr);
        }
    }

private:
    std::vector<const char*> drives_;
};

TEST(DevicePathToDosPathTest, DriveWhoseTargetBeginsThePathReplacesIt) {
    // C: and D: differ only by a final digit, so a comparison without the component check would
    // give D:'s paths to C:. M: ends in a separator, which is therefore consumed with the target:
    // "/srv/mail/store/app" becomes "M:store/app". Z: matches only after its connection component
    // ";Z:00000000000123ab" has been taken out.
    ScopedDrives drives({
        {"C:", "\\Device\\HarddiskVolume1"},
        {"D:", "\\Device\\HarddiskVolume10"},
        {"M:", "/srv/mail/"},
        {"Y:", ""},
        {"Z:", "\\Device\\LanmanRedirector\\;Z:00000000000123ab\\fileserver\\share"},
    });
    struct Case {
        const char* devicePath;
        const char* fallback;
        int result;
        const char* expected;
        DWORD error;
    };
    // The fallback rows show what counts as a drive root: "E:\" and "E:/" do, while "E:" lacks the
    // separator and "1:\" does not start with a letter. An absolute path wins over a usable
    // fallback, as "/usr/lib/sorvan/app" shows.
    const Case cases[] = {
        {"\\Device\\HarddiskVolume1\\Program Files\\app.exe", nullptr, 0, "C:\\Program Files\\app.exe", 0},
        {"\\DEVICE\\harddiskvolume1\\app.exe", nullptr, 0, "C:\\app.exe", 0},
        // Volume1 begins Volume10's name but not its path.
        {"\\Device\\HarddiskVolume10\\bin\\app.exe", nullptr, 0, "D:\\bin\\app.exe", 0},
        {"\\Device\\HarddiskVolume1", nullptr, 0, "C:", 0},
        {"/srv/mail/store/app", nullptr, 0, "M:store/app", 0},
        {"\\Device\\LanmanRedirector\\fileserver\\share\\tools\\app.exe", nullptr, 0, "Z:\\tools\\app.exe",
         0},
        {"\\Device\\LanmanRedirector\\otherserver\\share\\app.exe", "C:\\", 0, "C:\\", 0},
        // No drive: an absolute path stays as it is.
        {"/usr/lib/sorvan/app", "C:\\", 0, "/usr/lib/sorvan/app", 0},
        {"\\Device\\HarddiskVolume7\\app.exe", "E:\\", 0, "E:\\", 0},
        {"\\Device\\HarddiskVolume7\\app.exe", "E:/", 0, "E:/", 0},
        {"\\Device\\HarddiskVolume7\\app.exe", "E:", -1, "", ERROR_PATH_NOT_FOUND},
        {"\\Device\\HarddiskVolume7\\app.exe", "1:\\", -1, "", ERROR_PATH_NOT_FOUND},
        {"\\Device\\HarddiskVolume7\\app.exe", nullptr, -1, "", ERROR_PATH_NOT_FOUND},
        {"", nullptr, -1, "", ERROR_PATH_NOT_FOUND},
        {nullptr, "F:\\", 0, "F:\\", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devicePath != nullptr ? c.devicePath : "(null)");
        char output[256];
        // Filled with 'x' so that an empty output proves the function wrote the terminator itself.
        std::memset(output, 'x', sizeof output);
        SetLastError(0);
        EXPECT_EQ(DevicePathToDosPath(c.devicePath, c.fallback, output, sizeof output), c.result);
        EXPECT_STREQ(output, c.expected);
        // The last error is part of the result only on failure, so successful rows do not compare
        // it.
        if (c.result != 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

TEST(DevicePathToDosPathTest, FirstDriveInLetterOrderWins) {
    // Q: is defined before G: for the same target, so getting G: shows that the letters decide and
    // not the order of definition.
    ScopedDrives drives({{"Q:", "/data"}, {"G:", "/data"}});
    char output[64];
    ASSERT_EQ(DevicePathToDosPath("/data/x", nullptr, output, sizeof output), 0);
    EXPECT_STREQ(output, "G:/x");
}

TEST(DevicePathToDosPathTest, ResultThatDoesNotFitIsNotCut) {
    ScopedDrives drives({{"C:", "\\Device\\HarddiskVolume1"}});
    const char path[] = "\\Device\\HarddiskVolume1\\app.exe";  // "C:\app.exe": 10 characters
    char output[16];
    // The 10 characters would fit but their terminator would not, so the call fails and empties
    // the output; one byte more, below, is enough.
    EXPECT_EQ(DevicePathToDosPath(path, nullptr, output, 10), -1);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(output, "");
    EXPECT_EQ(DevicePathToDosPath(path, nullptr, output, 11), 0);
    EXPECT_STREQ(output, "C:\\app.exe");
    // No drive claims "/x", so it takes the absolute-path branch. It needs 3 bytes, and the lack
    // of room is reported there too instead of moving on to the fallback.
    EXPECT_EQ(DevicePathToDosPath("/x", "C:\\", output, 2), -1);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// A null buffer and a size of 0 are each refused on their own, before anything is written.
TEST(ProcessImageDosPathTest, RefusesMissingOutput) {
    char output[8];
    for (const auto& [buffer, size] : {std::pair<char*, std::size_t>{nullptr, 8}, {output, 0}}) {
        SetLastError(0);
        EXPECT_EQ(ProcessImageDosPath("C:\\", buffer, size), -1);
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    }
}

// With no drive defined here to claim it, the image path is kept because it is absolute, and the
// "C:\" fallback goes unused.
TEST(ProcessImageDosPathTest, IsTheProgramsAbsolutePathWithoutDrives) {
    const std::string expected = std::filesystem::read_symlink("/proc/self/exe").string();
    char output[4096];
    ASSERT_EQ(ProcessImageDosPath("C:\\", output, sizeof output), 0);
    EXPECT_EQ(output, expected);
}

TEST(ProcessImageDosPathTest, DriveOverTheProgramsDirectoryNamesIt) {
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    std::string directory = program.parent_path().string();
    for (char& c : directory) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // compared without case
    }
    // The upper-case directory still matches, and the rest is taken from the image path itself, so
    // the file name keeps its own case. The directory has no trailing separator, which is why the
    // result reads "P:/" and then the name.
    ScopedDrives drives({{"P:", directory}});
    char output[4096];
    ASSERT_EQ(ProcessImageDosPath(nullptr, output, sizeof output), 0);
    EXPECT_EQ(output, "P:/" + program.filename().string());
}

TEST(CountLimitStubTest, AlwaysFailsAndFlagsCountsAbove64) {
    struct Case {
        int count;
        DWORD error;
    };
    const Case cases[] = {
        {0, 12345}, {64, 12345}, {-5, 12345}, {65, ERROR_BAD_ARGUMENTS}, {1000, ERROR_BAD_ARGUMENTS}};
    for (const Case& c : cases) {
        // 12345 is a marker: finding it afterwards shows that counts up to 64, negative ones
        // included, leave the last error alone.
        SetLastError(12345);
        EXPECT_EQ(CountLimitStub(c.count), -1) << c.count;
        EXPECT_EQ(GetLastError(), c.error) << c.count;
    }
}

}  // namespace
}  // namespace sorvan
