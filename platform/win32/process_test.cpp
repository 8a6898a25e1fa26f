/*
 * Checks the crash point trace, the image path of the running process and the privilege calls on
 * its token. The image tests compare with the link /proc/self/exe read through std::filesystem, so
 * they hold wherever the test program lies. The token tests look privileges up by name and then
 * adjust them while a recording table is installed; that table's list of changes shows what was
 * passed on, in which order, and that refused calls passed on nothing.
 */
#include "platform/win32/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/crash_point.h"
#include "platform/win32/error.h"
#include "platform/win32/process_control.h"
#include "platform/win32/sync.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

// With SORVAN_CRASH_TRACE each point passed is a line of the file, in order, repeats too; a point
// chosen for a kill is traced too until its pass comes. Without it nothing is written.
TEST(CrashPointTest, TracesEveryPointPassedWhenAsked) {
    win32::test::TemporaryDirectory directory;
    const std::string trace = directory.Path() + "/points";
    const auto read = [&trace] {
        std::ifstream in(trace);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    {
        win32::test::ScopedEnvironment environment;
        environment.Set("SORVAN_CRASH_TRACE", trace);
        // The kill is set for the second pass of this point. The test passes it once, so the
        // process lives on and the pass is traced like the others.
        environment.Set("SORVAN_CRASH_POINT", "test.point.b:2");
        win32::ReloadCrashPoint();
        win32::CrashPoint("test.point.a");
        win32::CrashPoint("test.point.b");
        win32::CrashPoint("test.point.a");
        EXPECT_EQ(read(), "test.point.a\ntest.point.b\ntest.point.a\n");
    }
    // The settings ended with the block above; reloading makes that take effect, so the next point
    // must add no line to the file.
    win32::ReloadCrashPoint();
    win32::CrashPoint("test.point.c");
    EXPECT_EQ(read(), "test.point.a\ntest.point.b\ntest.point.a\n");
}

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
    // One byte longer than the path and filled with 'x': if the call wrote no terminator, the last
    // comparison would find a stray 'x' at the end.
    std::string path(expected.size() + 1, 'x');
    const auto exact = static_cast<DWORD>(expected.size());
    // For a path of 20 characters, size 20 is refused and size 21 returns 20.
    EXPECT_EQ(GetProcessImageFileNameA(GetCurrentProcess(), path.data(), exact), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetProcessImageFileNameA(GetCurrentProcess(), path.data(), exact + 1), exact);
    EXPECT_EQ(path.c_str(), expected);
}

TEST(ProcessImageTest, OnlyTheCurrentProcessCanBeAsked) {
    char path[4096];
    // Its address serves as a handle that is not the pseudo handle; the call compares it and never
    // reads through it.
    int other = 0;
    EXPECT_EQ(GetProcessImageFileNameA(&other, path, sizeof path), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetProcessImageFileNameA(nullptr, path, sizeof path), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ProcessTokenTest, PrivilegesByName) {
    // The lower-case row shows that names are matched by exact case, and the row with an empty
    // system name that this counts as the local machine.
    const struct {
        const char* system;
        const char* name;
        BOOL found;
        DWORD error;
    } cases[] = {
        {nullptr, SE_TIME_ZONE_NAME, TRUE, 0},
        {"", SE_SHUTDOWN_NAME, TRUE, 0},
        {nullptr, "SeNoSuchPrivilege", FALSE, ERROR_NO_SUCH_PRIVILEGE},
        {nullptr, "setimezoneprivilege", FALSE, ERROR_NO_SUCH_PRIVILEGE},
        {"other-machine", SE_TIME_ZONE_NAME, FALSE, ERROR_INVALID_PARAMETER},
        {nullptr, nullptr, FALSE, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        LUID luid{};
        EXPECT_EQ(LookupPrivilegeValueA(c.system, c.name, &luid), c.found);
        // A successful lookup leaves the last error alone, so the error column is compared for
        // failing rows only.
        if (!c.found) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

// Reports each change to the installed table; plays no process.
class PrivilegeTable final : public win32::ProcessTable {
public:
    DWORD Start(const win32::ProcessStart&) override { return 0; }
    bool WaitForEnd(DWORD, DWORD) override { return true; }
    DWORD ExitCode(DWORD) override { return 0; }
    std::vector<DWORD> Processes() override { return {}; }
    bool Open(DWORD, DWORD, std::string*) override { return false; }
    bool Terminate(DWORD, UINT) override { return false; }
    void PrivilegeChanged(const std::string& name, bool enabled) override {
        changes.push_back(name + (enabled ? " on" : " off"));
    }
    // One entry a call, as "name on" or "name off", in the order the calls came.
    std::vector<std::string> changes;
};

TEST(ProcessTokenTest, AdjustingTellsTheTableAndDisablingAllUndoesTheEnabled) {
    PrivilegeTable table;
    // The table replaced is kept so that the end of the test can put it back, as `table` lives no
    // longer than this function.
    win32::ProcessTable* previous = win32::SetProcessTable(&table);
    HANDLE token = nullptr;
    // An arbitrary value other than the pseudo handle; it is refused by comparison alone.
    EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(std::intptr_t{1234}), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    // The structure has room for one entry, enough for the single changes made here; the same one
    // is reused with a new Luid each time.
    TOKEN_PRIVILEGES state{};
    state.PrivilegeCount = 1;
    state.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_TIME_ZONE_NAME, &state.Privileges[0].Luid));
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &state, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &state.Privileges[0].Luid));
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &state, 0, nullptr, nullptr));
    // No known privilege has this number. The refused call must leave no trace in the list of
    // changes compared below.
    state.Privileges[0].Luid = {9999, 0};
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &state, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
    // No state is passed: the names come from the token's own list, so the two privileges are
    // switched off in the order they were enabled.
    EXPECT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(table.changes,
              (std::vector<std::string>{"SeTimeZonePrivilege on", "SeShutdownPrivilege on",
                                        "SeTimeZonePrivilege off", "SeShutdownPrivilege off"}));
    EXPECT_TRUE(CloseHandle(token));

    // A token opened to query only adjusts nothing.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // The token's access is tested before any change is gathered, so even disabling all is
    // refused, and the count below stays at the four earlier changes.
    EXPECT_FALSE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(token));
    EXPECT_EQ(table.changes.size(), 4u);
    (void)win32::SetProcessTable(previous);
}

}  // namespace
