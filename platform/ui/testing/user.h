// A scripted user for tests: finds the dialogs that other threads show and acts on them as a
// person at the screen would. Every call is safe from any thread and none waits for the dialog's
// thread; the waits are bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/ui/controls.h"
#include "platform/ui/window.h"

namespace ui::test {

// Waits up to `limit` for a visible dialog made from `templateId`; its window, or null.
HWND WaitForDialog(int templateId, std::chrono::milliseconds limit);
// The same, giving up (null) as soon as `stop` is set: the call that would show the dialog has
// returned without it.
HWND WaitForDialogUntil(int templateId, const std::atomic<bool>& stop, std::chrono::milliseconds limit);
// Waits up to `limit` for the window to be destroyed; whether it was.
bool WaitForWindowGone(HWND window, std::chrono::milliseconds limit);
// How many dialogs exist.
int OpenDialogCount();

// The state of the dialog's progress bar `controlId`; false when there is no such progress bar.
bool ReadProgress(HWND dialog, int controlId, ProgressState* state);
// Whether the dialog has a control `controlId` and it is enabled.
bool IsControlEnabled(HWND dialog, int controlId);
// Whether the Close item of the dialog's window menu is grayed or disabled.
bool IsCloseGrayed(HWND dialog);

// Clicks the button `controlId`: a WM_COMMAND (BN_CLICKED) posted to the dialog's thread (a check
// box turns over first). False, and nothing happens, when the button does not exist or it or the
// dialog is disabled.
bool PressButton(HWND dialog, int controlId);
// Whether the dialog's check box `controlId` is checked.
bool IsChecked(HWND dialog, int controlId);
// Clicks the up-down control `controlId` with `delta`; its thread tells the dialog (UDN_DELTAPOS).
// False when there is no such control or it or the dialog is disabled.
bool ClickSpin(HWND dialog, int controlId, int delta);
// Chooses Close in the dialog's window menu: a WM_SYSCOMMAND SC_CLOSE posted to the dialog's
// thread. False, and nothing happens, when the item is grayed or the dialog is gone.
bool CloseFromWindowMenu(HWND dialog);

// Types `text` into the dialog's edit field `controlId`, replacing what it held, as far as the
// field's limit lets (an editable combo box's text through its thread as well; a list-only one
// takes no typed text). The text goes through the dialog's thread (its queue, after what the user
// did before), which sets it and tells the dialog (EN_CHANGE); the call returns once that thread
// took it (waiting at most 10 s; at once on the field's own thread, which takes it when it next
// handles its messages). Another text control takes the text at once. False, and nothing
// happens, when there is no such field or it or the dialog is disabled.
bool TypeText(HWND dialog, int controlId, std::u16string_view text);
// Chooses the item of the dialog's combo box `controlId` whose text is `text` (the whole text,
// without regard to case) as a person picking it from the list: the box's thread selects it, then
// the dialog hears CBN_SELCHANGE (posted, after what the user did before). False, and nothing
// happens, when there is no such box or item or the box or the dialog is disabled.
bool ChooseComboItem(HWND dialog, int controlId, std::u16string_view text);
// Leaves the dialog's edit field `controlId` as a person tabbing on would: a WM_KILLFOCUS posted
// to the field's thread, after what the user did before; the field tells the dialog
// (EN_KILLFOCUS). False when there is no such field or it or the dialog is disabled.
bool LeaveField(HWND dialog, int controlId);
// What a person sees in the dialog's text control `controlId`: a password field's characters
// each as '*'. False when there is no such control.
bool ReadText(HWND dialog, int controlId, std::u16string* text);
// The control id of the control with the focus when it is one of the dialog's, else 0.
int FocusedControl(HWND dialog);

}  // namespace ui::test
