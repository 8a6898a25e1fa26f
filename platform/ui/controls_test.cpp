/*
 * Checks edit fields, labels, buttons, check boxes and up-down controls from two sides: the
 * program, which calls window functions, and a scripted user, who acts through ui::test. The
 * program's calls take effect at once, while typing, presses and spin clicks only queue a message
 * that the test must take out and dispatch before it looks at the result. Recorder is the parent
 * window in the later tests and stores what its controls report, so a test acts, pumps once and
 * compares the stored lists. Everything runs on one thread, so nothing else will handle a queued
 * message.
 */
#include "platform/ui/controls.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/ui/testing/user.h"

namespace {

// Uses a bare parent with DefWindowProcW because only text and focus matter here, not
// notifications. The label gets ES_PASSWORD too, to show that the style neither sticks to a static
// nor masks its text.
TEST(TextControlTest, PasswordFieldsTypedAndReadByTheUser) {
    HWND parent = ui::CreateHeadlessWindow(nullptr, 0, DefWindowProcW);
    ASSERT_NE(parent, nullptr);
    HWND field = ui::CreateControl(parent, 7, ui::ControlKind::kEdit, ES_PASSWORD);
    HWND label = ui::CreateControl(parent, 8, ui::ControlKind::kStatic, ES_PASSWORD);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(ui::ControlStyle(field), ES_PASSWORD);
    EXPECT_EQ(ui::ControlStyle(label), 0u) << "a style only for edit fields";
    EXPECT_TRUE(SetWindowTextW(field, u"secret"));
    char16_t text[16] = {};
    EXPECT_EQ(GetWindowTextW(field, text, 16), 6);
    EXPECT_EQ(std::u16string(text), u"secret") << "the owner reads a password field";

    // A person sees masks in a password field, the text in a label (whatever style it was given).
    ASSERT_TRUE(ui::test::TypeText(parent, 7, u"typed"));
    MSG typing;
    // Until this message is dispatched the field still holds "secret"; the 5 characters read below
    // show that typing replaced the old text instead of adding to it.
    GetMessageW(&typing, nullptr, 0, 0);  // the field takes the typed text on its thread
    DispatchMessageW(&typing);
    EXPECT_EQ(GetWindowTextW(field, text, 16), 5);
    EXPECT_EQ(std::u16string(text), u"typed");
    std::u16string seen;
    ASSERT_TRUE(ui::test::ReadText(parent, 7, &seen));
    EXPECT_EQ(seen, u"*****");
    SetWindowTextW(label, u"hello");
    ASSERT_TRUE(ui::test::ReadText(parent, 8, &seen));
    EXPECT_EQ(seen, u"hello");
    // No control has id 9, so the read fails instead of giving an empty text.
    EXPECT_FALSE(ui::test::ReadText(parent, 9, &seen));
    EnableWindow(field, FALSE);
    EXPECT_FALSE(ui::test::TypeText(parent, 7, u"no")) << "a disabled field takes nothing";

    EXPECT_EQ(SetFocus(label), nullptr);
    EXPECT_EQ(ui::test::FocusedControl(parent), 8);
    EXPECT_EQ(SetFocus(field), label);
    DestroyWindow(parent);
    EXPECT_EQ(GetFocus(), nullptr) << "the focused control is gone";
}

}  // namespace

namespace {

// A parent that records the notifications of its controls.
struct Recorder {
    // Grows in step with checks: entry i of both comes from the same WM_COMMAND.
    std::vector<std::pair<int, int>> commands;  // control id, notification
    std::vector<std::pair<int, int>> deltas;    // control id, iDelta
    std::vector<UINT> checks;                   // each command's control's check state then
    HWND window = nullptr;

    // The window procedure captures this object's address, so a Recorder must stay where it was
    // built for as long as its window lives.
    Recorder() {
        window = ui::CreateHeadlessWindow(nullptr, 0, [this](HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
            if (message == WM_COMMAND) {
                commands.emplace_back(LOWORD(wParam), HIWORD(wParam));
                // Read while the command is being handled, because a check after Pump could not
                // tell whether the box turned over before or after its parent was told.
                checks.push_back(IsDlgButtonChecked(self, LOWORD(wParam)));
            } else if (message == WM_NOTIFY) {
                const auto* change = reinterpret_cast<const NMUPDOWN*>(lParam);
                if (change->hdr.code == UDN_DELTAPOS) {
                    deltas.emplace_back(static_cast<int>(change->hdr.idFrom), change->iDelta);
                }
            }
            return DefWindowProcW(self, message, wParam, lParam);
        });
    }
    ~Recorder() { DestroyWindow(window); }

    // Handles the one message the scripted user posted.
    void Pump() {
        // GetMessageW waits when the queue is empty, so call Pump once after each user action that
        // succeeded; an extra call would hang the test. The null window filter lets it take
        // messages meant for the child controls.
        MSG message;
        GetMessageW(&message, nullptr, 0, 0);
        DispatchMessageW(&message);
    }
};

TEST(TextControlTest, EditFieldsTellTheirParentOfEveryChange) {
    Recorder parent;
    HWND field = ui::CreateControl(parent.window, 7, ui::ControlKind::kEdit);
    ASSERT_NE(field, nullptr);
    // No Pump is needed: the field sends EN_CHANGE to the parent before SetWindowTextW returns.
    ASSERT_TRUE(SetWindowTextW(field, u"set"));
    ASSERT_EQ(parent.commands.size(), 1u);
    EXPECT_EQ(parent.commands[0], std::make_pair(7, static_cast<int>(EN_CHANGE)));
    ASSERT_TRUE(ui::test::TypeText(parent.window, 7, u"typed"));
    parent.Pump();
    ASSERT_EQ(parent.commands.size(), 2u);
    EXPECT_EQ(parent.commands[1], std::make_pair(7, static_cast<int>(EN_CHANGE)));
}

// With the limit at 4, typing "abcdefgh" leaves "abcd", while setting the same text from the
// program keeps all 8 characters.
TEST(TextControlTest, TheLimitBindsTypingNotTheProgram) {
    Recorder parent;
    HWND field = ui::CreateControl(parent.window, 7, ui::ControlKind::kEdit);
    EXPECT_EQ(SendMessageW(field, EM_GETLIMITTEXT, 0, 0), 32767);
    SendMessageW(field, EM_LIMITTEXT, 4, 0);
    EXPECT_EQ(SendMessageW(field, EM_GETLIMITTEXT, 0, 0), 4);
    ASSERT_TRUE(ui::test::TypeText(parent.window, 7, u"abcdefgh"));
    parent.Pump();
    char16_t text[16] = {};
    EXPECT_EQ(GetWindowTextW(field, text, 16), 4);
    EXPECT_EQ(std::u16string(text), u"abcd");
    SetWindowTextW(field, u"abcdefgh");
    EXPECT_EQ(GetWindowTextW(field, text, 16), 8);
    // Zero asks for the largest limit, so the value read back is 0x7FFFFFFE and not 0.
    SendMessageW(field, EM_LIMITTEXT, 0, 0);
    EXPECT_EQ(SendMessageW(field, EM_GETLIMITTEXT, 0, 0), 0x7FFFFFFE);
}

TEST(ButtonControlTest, CheckBoxesTurnOverWhenClicked) {
    Recorder parent;
    HWND box = ui::CreateControl(parent.window, 9, ui::ControlKind::kCheckBox);
    HWND button = ui::CreateControl(parent.window, 10, ui::ControlKind::kButton);
    ASSERT_NE(box, nullptr);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(IsDlgButtonChecked(parent.window, 9), BST_UNCHECKED);
    EXPECT_TRUE(CheckDlgButton(parent.window, 9, BST_CHECKED));
    EXPECT_EQ(IsDlgButtonChecked(parent.window, 9), BST_CHECKED);
    EXPECT_TRUE(ui::test::IsChecked(parent.window, 9));
    ASSERT_TRUE(ui::test::PressButton(parent.window, 9));
    // The press is only queued so far, so the box still shows the check set by CheckDlgButton.
    EXPECT_EQ(IsDlgButtonChecked(parent.window, 9), BST_CHECKED) << "clicked on the box's thread, in turn";
    parent.Pump();
    ASSERT_EQ(parent.commands.size(), 1u);
    EXPECT_EQ(parent.commands[0], std::make_pair(9, static_cast<int>(BN_CLICKED)));
    EXPECT_EQ(parent.checks[0], BST_UNCHECKED) << "turned over before the parent hears it";
    EXPECT_EQ(IsDlgButtonChecked(parent.window, 9), BST_UNCHECKED);
    ASSERT_TRUE(ui::test::PressButton(parent.window, 10));
    parent.Pump();
    // The press still reaches the parent as a command, but it leaves no check state on a push
    // button.
    EXPECT_FALSE(ui::test::IsChecked(parent.window, 10)) << "a push button has no check";
    EXPECT_EQ(IsDlgButtonChecked(parent.window, 10), BST_UNCHECKED);
    EXPECT_FALSE(CheckDlgButton(parent.window, 99, BST_CHECKED));
}

TEST(UpDownControlTest, ClicksReachTheParentAsDeltas) {
    Recorder parent;
    HWND spin = ui::CreateControl(parent.window, 11, ui::ControlKind::kUpDown);
    ASSERT_NE(spin, nullptr);
    // One Pump for each click keeps the queue empty between steps, so the deltas arrive in the
    // order 1, -1, 5 with their signs intact.
    for (const int delta : {1, -1, 5}) {
        ASSERT_TRUE(ui::test::ClickSpin(parent.window, 11, delta));
        parent.Pump();
    }
    const std::vector<std::pair<int, int>> expected = {{11, 1}, {11, -1}, {11, 5}};
    EXPECT_EQ(parent.deltas, expected);
    EnableWindow(spin, FALSE);
    EXPECT_FALSE(ui::test::ClickSpin(parent.window, 11, 1));
    // This parent has no control 7, which fails just as the disabled control does.
    EXPECT_FALSE(ui::test::ClickSpin(parent.window, 7, 1));
}

}  // namespace
