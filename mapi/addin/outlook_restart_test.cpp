// The host's restart over a played process table: which processes are ended, the helper's wait
// for the host to close by itself, the start from the registered path, the boxes; the restart
// thread's countdown dialog, the helper's command line and the close asked of the host's window.
#include "mapi/addin/outlook_restart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/message_box.h"
#include "platform/ui/window.h"
#include "platform/ui/window_class.h"
#include "platform/win32/process_control.h"
#include "platform/win32/registry.h"
#include "platform/win32/test_hooks.h"
#include "platform/win32/testing/registry_values.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

// One entry of the played table. The defaults let a test give the name alone: such a process can
// be opened and runs until it is terminated.
struct PlayedProcess {
    std::string name;
    bool openable = true;
    // Ends by itself after this many one-second waits of the helper (-1: never).
    int endsAfterWaits = -1;
};

// Replaces the platform's process table, so no real process is listed, started or ended. The lock
// is needed because the restart thread starts processes and the countdown's sleeps reach Second
// from another thread; the tests set and read the public fields directly while no such thread is
// running.
class ProcessPlay final : public win32::ProcessTable {
public:
    DWORD Start(const win32::ProcessStart& start) override {
        std::lock_guard lock(mutex_);
        // Recorded before the refusal is decided, so a test can check the command line of a start
        // that failed. The first accepted start gets id 901; 0 reports failure.
        starts.push_back(start);
        return refuseStarts ? 0 : 900 + static_cast<DWORD>(starts.size());
    }
    bool WaitForEnd(DWORD, DWORD) override { return true; }
    DWORD ExitCode(DWORD) override { return 0; }
    std::vector<DWORD> Processes() override {
        std::lock_guard lock(mutex_);
        // The map yields ids in ascending order, which makes the order of terminations
        // predictable.
        std::vector<DWORD> ids;
        for (const auto& [id, process] : running) {
            ids.push_back(id);
        }
        return ids;
    }
    bool Open(DWORD id, DWORD, std::string* name) override {
        std::lock_guard lock(mutex_);
        const auto found = running.find(id);
        // An id that has ended and a process closed to the caller look the same: the open fails.
        if (found == running.end() || !found->second.openable) {
            return false;
        }
        *name = found->second.name;
        return true;
    }
    bool Terminate(DWORD id, UINT) override {
        std::lock_guard lock(mutex_);
        // Noted before the erase, so the list holds attempts, including one for an id no longer
        // running.
        terminated.push_back(id);
        return running.erase(id) == 1;
    }
    // One second of waiting passed: processes whose time came end by themselves.
    void Second() {
        std::lock_guard lock(mutex_);
        ++seconds;
        for (auto it = running.begin(); it != running.end();) {
            // With endsAfterWaits 2 a process survives the first second and is removed in the
            // second one; -1 fails the first test and stays. erase gives the next iterator, so the
            // loop goes on without touching the removed entry.
            it = it->second.endsAfterWaits >= 0 && seconds >= it->second.endsAfterWaits ? running.erase(it)
                                                                                        : std::next(it);
        }
    }

    std::map<DWORD, PlayedProcess> running;
    std::vector<win32::ProcessStart> starts;
    std::vector<DWORD> terminated;
    bool refuseStarts = false;
    int seconds = 0;

private:
    std::mutex mutex_;
};

// Puts played processes, message boxes, sleeps and a registry file in place of the platform's own,
// and restores them afterwards. Boxes and sleeps have locks of their own because the code under
// test may report them from other threads.
class RestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        win32::SetRegistryFile(directory_.Path() + "/registry.reg");
        previousTable_ = win32::SetProcessTable(&play_);
        previousBoxes_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& box) {
            std::lock_guard lock(boxLock_);
            boxes_.push_back(box);
            return IDOK;
        });
        win32::test::SetSleepHook([this](DWORD milliseconds) {
            std::lock_guard lock(sleepLock_);
            sleeps_.push_back(milliseconds);
            // Only the one-second waits move the played clock; the helper's three-second pause
            // before the start is recorded but ends no process.
            if (milliseconds == 1000) {
                play_.Second();
            }
            // The hook's answer is the time really slept, so a wait of a minute passes at once.
            return DWORD{0};
        });
    }
    // The hooks capture this fixture and the table points into it, so they must be taken out
    // before it is destroyed.
    void TearDown() override {
        win32::test::SetSleepHook({});
        (void)ui::SetMessageBoxPolicy(previousBoxes_);
        (void)win32::SetProcessTable(previousTable_);
        win32::SetRegistryFile("");
    }
    void RegisterHostPath(const std::string& folder, REGSAM view = 0) {
        // The 32-bit view of the machine's software key is stored under WOW6432Node, so the value
        // is written there by its full path.
        const std::string key = view != 0 ? "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\App "
                                            "Paths\\OUTLOOK.EXE"
                                          : kHostAppPathKey;
        std::vector<BYTE> data(folder.begin(), folder.end());
        // A REG_SZ value's data includes its terminating zero.
        data.push_back(0);
        ASSERT_EQ(win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, key, "Path", REG_SZ, data),
                  ERROR_SUCCESS);
    }

    win32::test::TemporaryDirectory directory_;
    ProcessPlay play_;
    win32::ProcessTable* previousTable_ = nullptr;
    ui::MessageBoxPolicy previousBoxes_;
    std::mutex boxLock_;
    std::vector<ui::MessageBoxRequest> boxes_;
    std::mutex sleepLock_;
    std::vector<DWORD> sleeps_;
};

// Of five processes only 1 and 2 match: 3 differs in case, 4 in name, and 5 has the right name but
// cannot be opened. Both functions therefore answer 2, and three processes remain.
TEST_F(RestartTest, TerminatesOnlyTheHostsExactName) {
    play_.running = {{1, {"OUTLOOK.EXE"}},
                     {2, {"OUTLOOK.EXE"}},
                     {3, {"outlook.exe"}},
                     {4, {"explorer.exe"}},
                     {5, {"OUTLOOK.EXE", false}}};
    EXPECT_EQ(CountProcessesByName(kHostImageName), 2);
    EXPECT_EQ(TerminateProcessesByName(kHostImageName), 2);
    EXPECT_EQ(play_.terminated, (std::vector<DWORD>{1, 2}));
    EXPECT_EQ(play_.running.size(), 3u);
    EXPECT_EQ(play_.running.count(3), 1u);
}

// One run of the helper: the processes at its start, whether a path is registered and starts are
// refused, then the expected result, terminations, number of one-second waits and boxes.
struct HelperCase {
    const char* label;
    std::map<DWORD, PlayedProcess> processes;
    bool registered;
    bool refuseStart;
    int result;
    std::vector<DWORD> terminated;
    int oneSecondWaits;
    std::vector<std::uint32_t> boxes;
};

TEST_F(RestartTest, HelperWaitsForTheHostThenStartsItAgain) {
    // In the first case the hosts end at seconds 2 and 3, so the count reaches zero after three
    // waits and nothing is terminated. In the second, all 60 waits pass, then id 1 is terminated
    // while the lower-case name is left alone.
    const HelperCase cases[] = {
        {"two hosts close by themselves",
         {{1, {"OUTLOOK.EXE", true, 2}}, {2, {"OUTLOOK.EXE", true, 3}}},
         true,
         false,
         0,
         {},
         3,
         {}},
        {"a host that does not close is terminated after the wait",
         {{1, {"OUTLOOK.EXE", true, -1}}, {2, {"outlook.exe", true, -1}}},
         true,
         false,
         0,
         {1},
         kHostEndWaitSeconds,
         {}},
        {"no host running", {}, true, false, 0, {}, 0, {}},
        {"no registered path: nothing ended",
         {{1, {"OUTLOOK.EXE", true, -1}}},
         false,
         false,
         1,
         {},
         0,
         {kTextNoHostPath}},
        {"the host does not start again",
         {{1, {"OUTLOOK.EXE", true, 1}}},
         true,
         true,
         1,
         {},
         1,
         {kTextRestartFailed}},
    };
    for (const HelperCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A registry file for each case, named by its index, keeps a path registered by an earlier
        // case out of the one that needs none.
        win32::SetRegistryFile(directory_.Path() + "/" + std::to_string(&c - cases) + ".reg");
        if (c.registered) {
            RegisterHostPath("C:\\Office");
        }
        play_.running = c.processes;
        play_.refuseStarts = c.refuseStart;
        play_.terminated.clear();
        play_.starts.clear();
        // The played clock must start at zero, as endsAfterWaits is measured from the start of the
        // case.
        play_.seconds = 0;
        boxes_.clear();
        sleeps_.clear();
        EXPECT_EQ(RestartHostProcesses(), c.result);
        EXPECT_EQ(play_.terminated, c.terminated);
        int oneSecond = 0;
        for (const DWORD sleep : sleeps_) {
            // Counts the waits for the host and leaves out the 3000 pause.
            oneSecond += sleep == 1000 ? 1 : 0;
        }
        EXPECT_EQ(oneSecond, c.oneSecondWaits);
        std::vector<std::uint32_t> shown;
        for (const ui::MessageBoxRequest& box : boxes_) {
            EXPECT_EQ(box.type, static_cast<UINT>(MB_SYSTEMMODAL | MB_ICONERROR));
            EXPECT_EQ(box.owner, nullptr);
            shown.push_back(box.text.empty() ? 0 : 1);
        }
        EXPECT_EQ(shown.size(), c.boxes.size());
        // A registered path always leads to one start attempt, even in the case where that start
        // is refused.
        if (c.registered) {
            ASSERT_EQ(play_.starts.size(), 1u);
            EXPECT_EQ(play_.starts[0].file, "C:\\Office\\OUTLOOK.EXE");
            EXPECT_EQ(play_.starts[0].parameters, "");
            EXPECT_EQ(play_.starts[0].show, SW_SHOW);
            // The pause is the last sleep, so it comes after the waiting and directly before the
            // start.
            EXPECT_EQ(sleeps_.back(), 3000u);
        } else {
            EXPECT_TRUE(play_.starts.empty());
        }
    }
}

// Only the 32-bit key exists here, so the lookup in the native view fails and the second pass
// finds the folder. With no host running the helper goes straight to the pause and the start.
TEST_F(RestartTest, TheHostPathFromThe32BitView) {
    RegisterHostPath("D:\\Old Office", KEY_WOW64_32KEY);
    EXPECT_EQ(RestartHostProcesses(), 0);
    ASSERT_EQ(play_.starts.size(), 1u);
    EXPECT_EQ(play_.starts[0].file, "D:\\Old Office\\OUTLOOK.EXE");
}

// The restart thread against a host window pumped by this thread: the countdown dialog ends by
// itself or at once by OK; the helper runs with exactly the module's path and the entry name,
// hidden; the host's window is asked to close; a helper that does not start leaves it open.
TEST_F(RestartTest, RestartThreadCountsDownStartsTheHelperAndClosesTheHost) {
    std::atomic<int> closes{0};
    const HWND host =
        ui::CreateHeadlessWindow(nullptr, 0, [&closes](HWND window, UINT message, WPARAM w, LPARAM l) {
            if (message == WM_CLOSE) {
                ++closes;
                // The close is counted and swallowed: DefWindowProcW would destroy the window,
                // which the later cases still need.
                return LRESULT{0};
            }
            return DefWindowProcW(window, message, w, l);
        });
    ASSERT_NE(host, nullptr);
    // RestartHostThread finds the host by this class name.
    ui::SetWindowClassName(host, kHostWindowClass);
    const struct {
        const char* label;
        bool pressOk;
        bool refuse;
        int closes;
    } cases[] = {{"the countdown runs out", false, false, 1},
                 {"OK at once", true, false, 1},
                 {"the helper does not start", false, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        closes = 0;
        play_.starts.clear();
        play_.refuseStarts = c.refuse;
        boxes_.clear();
        if (c.pressOk) {
            // Each second lasts until the dialog ends: only OK can end it.
            win32::test::SetSleepHook(
                [](DWORD milliseconds) { return milliseconds == 1000 ? DWORD{600000} : milliseconds; });
        }
        std::atomic<bool> done{false};
        std::string command;
        // Run on its own thread because it blocks twice: in the modal dialog, and in SendMessageW
        // until the thread owning the host's window, this one, handles WM_CLOSE.
        std::thread restart([&] {
            RestartHostThread("/opt/sorvan/libtarnid.so", &command);
            done = true;
        });
        bool pressed = false;
        while (!done.load()) {
            MSG message{};
            // Keeps the host's window answering; without this pump the restart thread would never
            // return from its close request.
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageW(&message);
            }
            // The dialog appears some time after the thread starts, so the search is repeated
            // until one OK has been posted.
            if (c.pressOk && !pressed) {
                if (const HWND dialog = ui::FindDialog(CRestartDialog::IDD)) {
                    pressed = PostMessageW(dialog, WM_COMMAND, IDOK, 0) != FALSE;
                }
            }
            std::this_thread::yield();
        }
        restart.join();
        // The refused helper is recorded too, so its command line is checked in all three cases.
        ASSERT_EQ(play_.starts.size(), 1u);
        EXPECT_EQ(play_.starts[0].file, "rundll32");
        EXPECT_EQ(play_.starts[0].parameters, "/opt/sorvan/libtarnid.so,RestartOutlook");
        EXPECT_EQ(play_.starts[0].show, SW_HIDE);
        EXPECT_EQ(play_.starts[0].mask, SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NO_CONSOLE);
        EXPECT_EQ(command, "/opt/sorvan/libtarnid.so,RestartOutlook");
        // Final by now: the close request is sent synchronously, before the restart thread ends.
        EXPECT_EQ(closes.load(), c.closes);
        EXPECT_EQ(boxes_.size(), c.refuse ? 1u : 0u);
        EXPECT_EQ(ui::FindDialog(CRestartDialog::IDD), nullptr);
        // Replaces the ten-minute second of the OK case; otherwise the next case's countdown would
        // not run out.
        win32::test::SetSleepHook([](DWORD) { return DWORD{0}; });
    }
    (void)DestroyWindow(host);
}

}  // namespace
}  // namespace sorvan
