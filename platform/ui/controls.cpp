/*
 * Gives headless windows the behaviour of dialog controls. For the kinds handled here
 * CreateControl captures a shared state in the window procedure and also hangs it on the window
 * under a data key; the procedure works on it as messages arrive, and helpers such as
 * ReadProgressState reach it through the key. The scripted user's typing and up-down clicks are
 * posted, so the window's own procedure carries them out and notifies the parent. Dialog templates
 * and their sizes sit in process-wide maps behind one lock, and the focus is a single atomic
 * handle.
 */
#include "platform/ui/controls.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <vector>
#include <memory>
#include <mutex>

#include "platform/ui/window_data.h"

namespace {

// Keys under which a control's state hangs on its window. Readers cast the stored pointer
// according to the key, so each key must keep to one type.
constexpr int kProgressData = 1;
constexpr int kEditData = 3;
constexpr int kCheckData = 4;
constexpr int kUpDownData = 5;

// A radio button: its check state (read as a check box's) and its group.
struct RadioState {
    std::atomic<UINT> check{BST_UNCHECKED};
    // Buttons of one parent with equal values exclude each other. CreateControl takes the value
    // from its style argument.
    DWORD group = 0;
};

constexpr std::uint32_t kDefaultEditLimit = 32767;
constexpr std::uint32_t kLargestEditLimit = 0x7FFFFFFE;
// Posted to an up-down control by ClickUpDown: wParam the delta.
constexpr UINT kUpDownClick = WM_USER + 0x7F0;

// Posted to an edit field by TypeIntoEdit: the oldest typed text waits in the field's state.
constexpr UINT kTypedText = WM_USER + 0x7F1;

// Shared by the field's procedure and the helpers below. The style is set before the window exists
// and stays as it is, the limit is atomic, and the queue is touched only under typedLock.
struct EditState {
    DWORD style = 0;
    std::atomic<std::uint32_t> limit{kDefaultEditLimit};
    std::mutex typedLock;
    std::deque<std::u16string> typed;
};

// Sends and does not post, so the parent has dealt with the notification when this returns. The id
// travels in the low word of wParam, cut to 16 bits, and the code in the high word. A control
// without a parent notifies nobody.
LRESULT NotifyParent(HWND control, WORD code) {
    HWND parent = GetParent(control);
    if (parent == nullptr) {
        return 0;
    }
    return SendMessageW(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(control)), code),
                        reinterpret_cast<LPARAM>(control));
}

// A new text comes either from the program (WM_SETTEXT) or from the scripted user (kTypedText),
// and in both cases the parent gets EN_CHANGE once the text is in place. The limit is not applied
// here: TypeIntoEdit has already cut typed text, and a text set by the program is not cut.
LRESULT EditProcedure(EditState& edit, HWND field, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SETTEXT: {
            const LRESULT set = DefWindowProcW(field, message, wParam, lParam);
            if (set != 0) {
                NotifyParent(field, EN_CHANGE);
            }
            return set;
        }
        case kTypedText: {
            std::u16string text;
            {
                // Held for the queue only. The parent's EN_CHANGE handler may call TypeIntoEdit or
                // IsTypingPending on this field, which would lock the same non-recursive mutex
                // again.
                std::lock_guard guard(edit.typedLock);
                if (edit.typed.empty()) {
                    return 0;
                }
                text = std::move(edit.typed.front());
                edit.typed.pop_front();
            }
            // Replaces the whole content. It goes straight to DefWindowProcW because a WM_SETTEXT
            // sent to the field would pass through the case above and report EN_CHANGE a second
            // time.
            DefWindowProcW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
            NotifyParent(field, EN_CHANGE);
            return 0;
        }
        case EM_LIMITTEXT:
            // Zero asks for the largest limit, and larger values are cut to it: 100 stays 100,
            // while 0 becomes 0x7FFFFFFE. The stored limit is therefore never 0.
            edit.limit = wParam == 0 || wParam > kLargestEditLimit ? kLargestEditLimit : static_cast<std::uint32_t>(wParam);
            return 0;
        case EM_GETLIMITTEXT:
            return edit.limit.load();
        case WM_KILLFOCUS:
            NotifyParent(field, EN_KILLFOCUS);
            return 0;
        default:
            return DefWindowProcW(field, message, wParam, lParam);
    }
}

// BM_SETCHECK is silent, while BM_CLICK turns the box over and tells the parent. Only BST_CHECKED
// itself checks the box; any other value clears it, so there is no third state.
LRESULT CheckProcedure(std::atomic<UINT>& check, HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case BM_GETCHECK:
            return check.load();
        case BM_SETCHECK:
            check = static_cast<UINT>(wParam) == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED;
            return 0;
        case BM_CLICK:
            // Only this thread changes the state, so the parent hears of the click after whatever
            // it was doing before, and sees the box already turned over.
            check = check.load() == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
            NotifyParent(box, BN_CLICKED);
            return 0;
        default:
            return DefWindowProcW(box, message, wParam, lParam);
    }
}

// Like the map below, made at first use and never deleted, so a window destroyed during static
// destruction can still take itself out of the map.
std::mutex& RadioLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// The radio buttons of this copy, to find a clicked one's group.
std::map<HWND, std::weak_ptr<RadioState>>& RadioButtons() {
    static auto* radios = new std::map<HWND, std::weak_ptr<RadioState>>;
    return *radios;
}

// The group is worked out at each click from the parent's current children. With buttons of groups
// 1, 1 and 2 under one parent, a click on the first clears the second and leaves the third alone.
LRESULT RadioProcedure(RadioState& radio, HWND button, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case BM_GETCHECK:
            return radio.check.load();
        case BM_SETCHECK:
            // Set by the program: the others of the group are the program's to set.
            radio.check = static_cast<UINT>(wParam) == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED;
            return 0;
        case BM_CLICK: {
            // A click checks this button and unchecks the others of its group.
            std::vector<std::shared_ptr<RadioState>> others;
            {
                std::lock_guard guard(RadioLock());
                for (HWND sibling : ui::ChildWindows(GetParent(button))) {
                    auto found = RadioButtons().find(sibling);
                    if (sibling == button || found == RadioButtons().end()) {
                        continue;
                    }
                    // Locking the weak pointer gives shared ownership, so the collected states
                    // stay valid after the guard is released, even if a sibling's window goes
                    // away.
                    if (auto state = found->second.lock(); state && state->group == radio.group) {
                        others.push_back(state);
                    }
                }
            }
            for (const auto& other : others) {
                other->check = BST_UNCHECKED;
            }
            radio.check = BST_CHECKED;
            // Told last, so a handler that asks any button of the group finds the final state.
            NotifyParent(button, BN_CLICKED);
            return 0;
        }
        case WM_DESTROY: {
            std::lock_guard guard(RadioLock());
            RadioButtons().erase(button);
            return 0;
        }
        default:
            return DefWindowProcW(button, message, wParam, lParam);
    }
}

// The control keeps no position: it reports a delta, and the value is the parent's to hold. The
// structure may live on the stack because SendMessageW returns only after the parent has handled
// it.
LRESULT UpDownProcedure(HWND control, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kUpDownClick) {
        return DefWindowProcW(control, message, wParam, lParam);
    }
    HWND parent = GetParent(control);
    if (parent == nullptr) {
        return 0;
    }
    NMUPDOWN change{};
    change.hdr.hwndFrom = control;
    change.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(control));
    change.hdr.code = UDN_DELTAPOS;
    change.iPos = 0;
    // Reverses the widening in ClickUpDown: a delta of -1 travels as a WPARAM with every bit set
    // and comes back as -1.
    change.iDelta = static_cast<int>(static_cast<std::intptr_t>(wParam));
    return SendMessageW(parent, WM_NOTIFY, change.hdr.idFrom, reinterpret_cast<LPARAM>(&change));
}

// One focus for the whole process, not one per thread. Only SetFocus writes it, so the handle can
// outlive its window.
std::atomic<HWND> g_focus{nullptr};

// A progress bar's state. Changed only by its owner's procedure; read from any thread.
struct ProgressBar {
    // Held for the whole of ProgressProcedure, so ReadProgressState sees range, position and step
    // from the same moment.
    std::mutex lock;
    int low = 0;
    int high = 100;
    int position = 0;
    int step = 10;

    // Positions past the top start over from the bottom, as the platform's bar does.
    void Place(int wanted) {
        // In a range of 0 to 100, position 95 with step 10 wants 105 and lands on 5. Exactly 100
        // is kept, so the bar can stand full, and the next step wants 110 and gives 10. A range
        // without a positive span cannot be divided by and gives its low end.
        if (wanted > high) {
            const long long span = static_cast<long long>(high) - low;
            wanted = span > 0 ? static_cast<int>(low + (static_cast<long long>(wanted) - low) % span) : low;
        }
        position = wanted < low ? low : wanted;
    }
    // Stops at the ends where Place starts over: in a range of 0 to 100, 105 becomes 100 here and
    // 5 there.
    void Clamp() { position = position < low ? low : (position > high ? high : position); }
};

// Each end is cut to 16 bits: 0 and 100 give 0x00640000, while an end of 70000 would read back as
// 4464. PBM_GETRANGE with a PBRANGE gives the full values.
LRESULT PackRange(int low, int high) {
    return MAKELPARAM(static_cast<WORD>(low), static_cast<WORD>(high));
}

// Messages that change the bar answer with the value from before: position, step or packed range.
// Unknown messages end here with 0 and do not reach DefWindowProcW. The lock is not recursive, so
// nothing in here may send the bar another message.
LRESULT ProgressProcedure(ProgressBar& bar, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard guard(bar.lock);
    const int previous = bar.position;
    switch (message) {
        case PBM_SETPOS:
            bar.position = static_cast<int>(wParam);
            bar.Clamp();
            return previous;
        case PBM_DELTAPOS:
            bar.position = static_cast<int>(bar.position + static_cast<int>(wParam));
            bar.Clamp();
            return previous;
        case PBM_SETSTEP: {
            const int previousStep = bar.step;
            bar.step = static_cast<int>(wParam);
            return previousStep;
        }
        case PBM_STEPIT:
            bar.Place(static_cast<int>(static_cast<long long>(bar.position) + bar.step));
            return previous;
        case PBM_SETRANGE:
        case PBM_SETRANGE32: {
            const LRESULT previousRange = PackRange(bar.low, bar.high);
            // PBM_SETRANGE carries both ends as unsigned words in lParam, so it cannot express a
            // negative end; PBM_SETRANGE32 gives each end a parameter of its own.
            if (message == PBM_SETRANGE) {
                bar.low = LOWORD(static_cast<std::uintptr_t>(lParam));
                bar.high = HIWORD(static_cast<std::uintptr_t>(lParam));
            } else {
                bar.low = static_cast<int>(wParam);
                bar.high = static_cast<int>(lParam);
            }
            // A narrower range pulls the position in: 80 becomes 50 when the range shrinks to 0 to
            // 50.
            bar.Clamp();
            return previousRange;
        }
        case PBM_GETRANGE:
            if (lParam != 0) {
                *reinterpret_cast<PBRANGE*>(lParam) = PBRANGE{bar.low, bar.high};
            }
            return wParam != 0 ? bar.low : bar.high;
        case PBM_GETPOS:
            return bar.position;
        default:
            return 0;
    }
}

// Guards both Templates() and ui::TemplateSizes(). Being made at first use, it also serves a
// registration from another source file's static initialiser.
std::mutex& TemplateLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::map<int, std::vector<ui::ControlTemplate>>& Templates() {
    static auto* templates = new std::map<int, std::vector<ui::ControlTemplate>>;
    return *templates;
}

}  // namespace

namespace ui {

// The state belongs jointly to the procedure's lambda and the window data; if no window is made,
// it goes with the lambda and the result is null. The meaning of style depends on the kind: an
// edit field stores it, a radio button takes it as its group, list controls get it passed on, and
// the others ignore it.
HWND CreateControl(HWND parent, int id, ControlKind kind, DWORD style) {
    switch (kind) {
        case ControlKind::kEdit: {
            auto edit = std::make_shared<EditState>();
            edit->style = style;
            HWND control = CreateHeadlessWindow(parent, id, [edit](HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
                return EditProcedure(*edit, self, message, wParam, lParam);
            });
            if (control != nullptr) {
                detail::SetWindowData(control, kEditData, edit);
            }
            return control;
        }
        case ControlKind::kCheckBox: {
            auto check = std::make_shared<std::atomic<UINT>>(BST_UNCHECKED);
            HWND control = CreateHeadlessWindow(parent, id, [check](HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
                return CheckProcedure(*check, self, message, wParam, lParam);
            });
            if (control != nullptr) {
                detail::SetWindowData(control, kCheckData, check);
            }
            return control;
        }
        case ControlKind::kUpDown: {
            HWND control = CreateHeadlessWindow(parent, id, UpDownProcedure);
            if (control != nullptr) {
                // The number means nothing; a non-null entry under this key is what IsUpDown looks
                // for.
                detail::SetWindowData(control, kUpDownData, std::make_shared<int>(0));
            }
            return control;
        }
        case ControlKind::kProgressBar: {
            auto bar = std::make_shared<ProgressBar>();
            HWND control = CreateHeadlessWindow(parent, id, [bar](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
                return ProgressProcedure(*bar, message, wParam, lParam);
            });
            if (control != nullptr) {
                detail::SetWindowData(control, kProgressData, bar);
            }
            return control;
        }
        case ControlKind::kRadioButton: {
            auto radio = std::make_shared<RadioState>();
            radio->group = style;
            HWND control = CreateHeadlessWindow(parent, id, [radio](HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
                return RadioProcedure(*radio, self, message, wParam, lParam);
            });
            // The stored pointer shares ownership of the whole RadioState but points at its check
            // member, so IsCheckBoxChecked can cast it just as it does for a check box.
            if (control != nullptr) {
                // Read as a check box: the scripted user clicks it and reads it the same way.
                detail::SetWindowData(control, kCheckData, std::shared_ptr<std::atomic<UINT>>(radio, &radio->check));
                std::lock_guard guard(RadioLock());
                RadioButtons()[control] = radio;
            }
            return control;
        }
        case ControlKind::kTab:
        case ControlKind::kToolTip:
            return detail::CreateTabOrToolTip(parent, id, kind == ControlKind::kTab);
        case ControlKind::kComboBox:
        case ControlKind::kListBox:
        case ControlKind::kListView:
        case ControlKind::kDateTimePicker:
            return detail::CreateListControl(parent, id, static_cast<int>(kind), style);
        case ControlKind::kRichEdit:
            return detail::CreateRichEdit(parent, id);
        default:
            return CreateHeadlessWindow(parent, id, DefWindowProcW);
    }
}

// 0 means that the window is no edit field, since a field's own limit is never 0.
std::uint32_t EditLimit(HWND field) {
    auto edit = std::static_pointer_cast<EditState>(detail::GetWindowData(field, kEditData));
    return edit ? edit->limit.load() : 0;
}

// True means that the text is on its way, not that the field shows it. The text is queued before
// the message is posted, so the procedure finds it on arrival. It is cut to the limit in force
// now, in UTF-16 units: with a limit of 3, abcdef is typed as abc.
bool TypeIntoEdit(HWND field, std::u16string_view text) {
    auto edit = std::static_pointer_cast<EditState>(detail::GetWindowData(field, kEditData));
    if (!edit) {
        return false;
    }
    const std::uint32_t limit = edit->limit.load();
    {
        std::lock_guard guard(edit->typedLock);
        edit->typed.emplace_back(text.substr(0, limit));
    }
    if (PostMessageW(field, kTypedText, 0, 0) == FALSE) {
        std::lock_guard guard(edit->typedLock);
        edit->typed.pop_back();
        return false;
    }
    return true;
}

// Goes by the queue alone. An entry leaves it when the procedure picks the text up, shortly before
// the field changes and the parent hears of it.
bool IsTypingPending(HWND field) {
    auto edit = std::static_pointer_cast<EditState>(detail::GetWindowData(field, kEditData));
    if (!edit) {
        return false;
    }
    std::lock_guard guard(edit->typedLock);
    return !edit->typed.empty();
}

// Also true for a radio button, whose check state hangs under the same key.
bool IsCheckBox(HWND control) {
    return detail::GetWindowData(control, kCheckData) != nullptr;
}

bool IsCheckBoxChecked(HWND control) {
    auto check = std::static_pointer_cast<std::atomic<UINT>>(detail::GetWindowData(control, kCheckData));
    return check && check->load() == BST_CHECKED;
}

bool IsUpDown(HWND control) {
    return detail::GetWindowData(control, kUpDownData) != nullptr;
}

bool ClickUpDown(HWND control, int delta) {
    return IsUpDown(control) &&
           PostMessageW(control, kUpDownClick, static_cast<WPARAM>(static_cast<std::intptr_t>(delta)), 0) != FALSE;
}

// A second registration under the same id replaces the first. The size is kept separately and is
// not affected.
void RegisterDialogTemplate(int templateId, std::vector<ControlTemplate> controls) {
    std::lock_guard guard(TemplateLock());
    Templates()[templateId] = std::move(controls);
}

// Hands out a copy made under the lock, so a later registration does not change what the caller
// holds. When nothing is found, the output stays as it was.
bool FindDialogTemplate(int templateId, std::vector<ControlTemplate>* controls) {
    std::lock_guard guard(TemplateLock());
    auto found = Templates().find(templateId);
    if (found == Templates().end()) {
        return false;
    }
    *controls = found->second;
    return true;
}

// Both users below hold TemplateLock while they use the reference.
std::map<int, std::pair<int, int>>& TemplateSizes() {
    static std::map<int, std::pair<int, int>> sizes;
    return sizes;
}

void SetDialogTemplateSize(int templateId, int width, int height) {
    std::lock_guard guard(TemplateLock());
    TemplateSizes()[templateId] = {width, height};
}

bool FindDialogTemplateSize(int templateId, int* width, int* height) {
    std::lock_guard guard(TemplateLock());
    const auto found = TemplateSizes().find(templateId);
    if (found == TemplateSizes().end()) {
        return false;
    }
    *width = found->second.first;
    *height = found->second.second;
    return true;
}

// Reads the shared state directly instead of sending messages, so it waits only for the bar's lock
// and not for the window's thread to handle a message.
bool ReadProgressState(HWND control, ProgressState* state) {
    std::shared_ptr<ProgressBar> bar =
        std::static_pointer_cast<ProgressBar>(detail::GetWindowData(control, kProgressData));
    if (!bar) {
        return false;
    }
    std::lock_guard guard(bar->lock);
    *state = ProgressState{bar->low, bar->high, bar->position, bar->step};
    return true;
}

DWORD ControlStyle(HWND control) {
    auto edit = std::static_pointer_cast<EditState>(detail::GetWindowData(control, kEditData));
    return edit ? edit->style : 0;
}

}  // namespace ui

// A missing control reads as unchecked, so the result does not tell the two apart.
UINT IsDlgButtonChecked(HWND dialog, int id) {
    HWND box = GetDlgItem(dialog, id);
    return box != nullptr ? static_cast<UINT>(SendMessageW(box, BM_GETCHECK, 0, 0)) : BST_UNCHECKED;
}

// Sends BM_SETCHECK, so the parent gets no BN_CLICKED, and checking a radio button leaves the rest
// of its group alone. TRUE says only that the control exists.
BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND box = GetDlgItem(dialog, id);
    if (box == nullptr) {
        return FALSE;
    }
    SendMessageW(box, BM_SETCHECK, check, 0);
    return TRUE;
}

// Swaps the stored handle and sends no focus messages. Null clears the focus; a handle that is no
// window is refused and leaves the focus where it was. A null result can therefore mean a refusal
// or that nothing had the focus.
HWND SetFocus(HWND window) {
    if (window != nullptr && !IsWindow(window)) {
        return nullptr;
    }
    return g_focus.exchange(window);
}

// Checks the handle again because the window may have been destroyed since SetFocus stored it.
HWND GetFocus() {
    HWND focus = g_focus.load();
    return focus != nullptr && IsWindow(focus) ? focus : nullptr;
}
