/*
 * Drives the shell through its public calls and checks the copies that ui::test returns. The first
 * test walks an ordered table in which each step relies on the icon left by the steps before it,
 * then compares the call log. The second checks message numbers, restarts the shell and drains the
 * queue for the broadcast. Shell state outlasts a test, so the first clears the log before it
 * counts calls.
 */
#include "platform/ui/shell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/win32/error.h"

namespace {

// Zero-filled, so the texts are empty and the state bits clear until a test sets them; the size is
// the smallest one accepted.
NOTIFYICONDATAW Record(HWND window, UINT id, UINT flags) {
    NOTIFYICONDATAW data{};
    data.cbSize = NOTIFYICONDATAW_V3_SIZE;
    data.hWnd = window;
    data.uID = id;
    data.uFlags = flags;
    data.uCallbackMessage = WM_USER + 1;
    return data;
}

TEST(ShellTest, KeepsTheIconsAndRecordsEveryCall) {
    ui::test::ClearShellCalls();
    HWND window = ui::CreateHeadlessWindow(nullptr, 0, {});
    auto icon = reinterpret_cast<HICON>(0x5550);
    NOTIFYICONDATAW data = Record(window, 1, NIF_MESSAGE | NIF_ICON | NIF_TIP);
    data.hIcon = icon;
    // Eight bytes are three UTF-16 units and the terminator.
    std::memcpy(data.szTip, u"Tip", 8);
    // A text that fills its field without a terminator is read to the field's end.
    NOTIFYICONDATAW info = Record(window, 1, NIF_INFO);
    std::fill(std::begin(info.szInfoTitle), std::end(info.szInfoTitle), u'T');
    std::memcpy(info.szInfo, u"body", 10);
    info.dwInfoFlags = NIIF_WARNING;
    info.uTimeout = 10;
    NOTIFYICONDATAW hide = Record(window, 1, NIF_STATE);
    hide.dwState = NIS_HIDDEN;
    hide.dwStateMask = NIS_HIDDEN;
    NOTIFYICONDATAW small = data;
    // Eight bytes below the limit, 960 against 968, with the rest a valid record, so only the size
    // can make the call fail.
    small.cbSize = NOTIFYICONDATAW_V3_SIZE - 8;

    struct Step {
        const char* what;
        DWORD message;
        NOTIFYICONDATAW* data;
        BOOL result;
        // Number of icons after the step; hidden is compared only when one is left.
        std::size_t icons;
        bool hidden;
    };
    const Step steps[] = {
        {"modify before add", NIM_MODIFY, &data, FALSE, 0, false},
        {"add", NIM_ADD, &data, TRUE, 1, false},
        {"add again", NIM_ADD, &data, FALSE, 1, false},
        {"balloon", NIM_MODIFY, &info, TRUE, 1, false},
        {"hide", NIM_MODIFY, &hide, TRUE, 1, true},
        {"too small", NIM_MODIFY, &small, FALSE, 1, true},
        {"delete", NIM_DELETE, &data, TRUE, 0, false},
        {"delete again", NIM_DELETE, &data, FALSE, 0, false},
    };
    // The balloon and hide records lack NIF_ICON and NIF_TIP, so the checks on icon and tip also
    // show that a modify leaves unflagged fields alone.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(Shell_NotifyIconW(step.message, step.data), step.result);
        const auto icons = ui::test::ShellIcons();
        ASSERT_EQ(icons.size(), step.icons);
        if (!icons.empty()) {
            EXPECT_EQ(icons[0].hidden, step.hidden);
            EXPECT_EQ(icons[0].icon, icon);
            EXPECT_EQ(icons[0].tip, u"Tip");
        }
    }
    const auto calls = ui::test::ShellCalls();
    ASSERT_EQ(calls.size(), 7u) << "a call with a too small record is not one the shell saw";
    // Index 3 is the balloon step, after the early modify and the two adds; failed calls are
    // logged too.
    EXPECT_EQ(calls[3].infoTitle, std::u16string(64, u'T'));
    EXPECT_EQ(calls[3].info, u"body");
    EXPECT_EQ(calls[3].infoFlags, NIIF_WARNING);
    EXPECT_EQ(calls[3].timeout, 10u);

    // The planned failure must not store the icon, or the second add would fail as a duplicate.
    ui::test::FailShellCalls(1);
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
    EXPECT_TRUE(ui::test::ShellIcons().empty());
    EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    DestroyWindow(window);
}

TEST(ShellTest, RestartForgetsTheIconsAndPostsTaskbarCreated) {
    const UINT taskbarCreated = RegisterWindowMessageW(u"TaskbarCreated");
    EXPECT_GE(taskbarCreated, 0xC000u);
    UINT other = 0;
    // The join makes the other thread's result visible before it is compared.
    std::thread([&] { other = RegisterWindowMessageW(u"TaskbarCreated"); }).join();
    EXPECT_EQ(other, taskbarCreated);
    EXPECT_NE(RegisterWindowMessageW(u"Another"), taskbarCreated);
    EXPECT_EQ(RegisterWindowMessageW(u""), 0u);

    HWND window = ui::CreateHeadlessWindow(nullptr, 0, {});
    // Present only to show that a child window does not get the broadcast.
    HWND child = ui::CreateHeadlessWindow(window, 5, {});
    NOTIFYICONDATAW data = Record(window, 1, NIF_MESSAGE);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    ui::test::RestartShell();
    EXPECT_TRUE(ui::test::ShellIcons().empty());
    int heard = 0;
    MSG message;
    // A null window takes messages for all windows of this thread. They are inspected and dropped,
    // not dispatched.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == taskbarCreated) {
            EXPECT_EQ(message.hwnd, window) << "top-level windows only";
            ++heard;
        }
    }
    EXPECT_EQ(heard, 1);
    (void)child;
    DestroyWindow(window);
}

}  // namespace
