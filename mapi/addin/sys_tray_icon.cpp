/*
 * Keeps one shell record per icon id and sends that record to the notification area whenever
 * something changes. AddIcon only builds the record, ShowIcon hands it to the shell, and icon
 * changes and balloons then edit the same record. A record's uFlags doubles as its state: zero
 * means the shell does not have the icon, so the next show must be an add. An animation needs
 * loaded frames and a shown icon before it starts; timer ticks then swap the record's icon until a
 * stop puts the saved one back. The lock is recursive because locked operations call one another.
 */
#include "mapi/addin/sys_tray_icon.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "mapi/runtime/branding.h"

namespace sorvan {

namespace {

// Copies at most N - 1 units of `text` and a terminator.
template <std::size_t N>
void CopyField(WCHAR (&field)[N], const std::u16string& text) {
    // One unit is kept back for the terminator: a text of 300 units copied into a field of 256
    // keeps 255, and the terminator lands at index 255.
    const std::size_t count = std::min(text.size(), N - 1);
    std::copy_n(text.data(), count, field);
    field[count] = u'\0';
}

// Obtained once, when the library is loaded.
const UINT g_taskbarCreated = RegisterWindowMessageW(u"TaskbarCreated");

}  // namespace

UINT CSysTrayWnd::TaskbarCreatedMessage() {
    return g_taskbarCreated;
}

BOOL CSysTrayWnd::Create() {
    if (m_hWnd != nullptr) {
        return TRUE;
    }
    return CreateHeadless(nullptr, 0);
}

LRESULT CSysTrayWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kTrayCallbackMessage) {
        return icon_->OnTrayNotify(wParam, lParam);
    }
    if (message == WM_TIMER) {
        icon_->OnTimer(wParam);
        return 0;
    }
    // Registration returns 0 when it fails, and 0 is also the number of WM_NULL; without the
    // second test such a message would be taken for a new taskbar.
    if (message == g_taskbarCreated && message != 0) {
        return icon_->OnTaskbarCreated();
    }
    if (message == WM_COMMAND) {
        // The command id is in the low word; the high word tells where the command came from.
        icon_->OnCommand(LOWORD(wParam));
        return 0;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}

CSysTrayIcon::CSysTrayIcon() : window_(this) {}

CSysTrayIcon::~CSysTrayIcon() = default;

// The record stays owned by records_, so the pointer is good only until DeleteIcon removes the
// entry, and only while the lock is held.
NOTIFYICONDATAW* CSysTrayIcon::FindRecord(UINT id) {
    for (const auto& record : records_) {
        if (record->uID == id) {
            return record.get();
        }
    }
    return nullptr;
}

// While an animation runs this is the frame last shown, since each tick writes its frame into the
// record.
HICON CSysTrayIcon::RecordIcon(UINT id) {
    RecursiveMutexGuard guard(&lock_);
    NOTIFYICONDATAW* record = FindRecord(id);
    return record != nullptr ? record->hIcon : nullptr;
}

int CSysTrayIcon::CurrentId() {
    RecursiveMutexGuard guard(&lock_);
    return currentId_;
}

bool CSysTrayIcon::Animating() {
    RecursiveMutexGuard guard(&lock_);
    return animating_;
}

std::int64_t CSysTrayIcon::NowSeconds() {
    if (secondsClock_) {
        return secondsClock_();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

BOOL CSysTrayIcon::AddIcon(HICON icon, UINT id, const std::u16string& tooltip) {
    RecursiveMutexGuard guard(&lock_);
    // The icon and tooltip passed for a known id are ignored here; SetIcon is the way to change
    // the icon.
    if (FindRecord(id) != nullptr) {
        iconAdded_ = true;
        return TRUE;
    }
    iconAdded_ = false;
    if (!window_.Create() || icon == nullptr) {
        return FALSE;
    }
    auto record = std::make_unique<NOTIFYICONDATAW>();
    *record = NOTIFYICONDATAW{};
    // The size tells the shell which layout of the structure to read.
    record->cbSize = NOTIFYICONDATAW_V3_SIZE;
    record->hWnd = window_.GetSafeHwnd();
    record->uID = id;
    record->uCallbackMessage = kTrayCallbackMessage;
    // The handle is stored as it is and nothing here destroys it, so it must stay valid as long as
    // the record uses it.
    record->hIcon = icon;
    CopyField(record->szTip, tooltip);
    records_.push_back(std::move(record));
    iconAdded_ = true;
    return TRUE;
}

BOOL CSysTrayIcon::ShowIcon(UINT id) {
    RecursiveMutexGuard guard(&lock_);
    NOTIFYICONDATAW* record = iconAdded_ ? FindRecord(id) : nullptr;
    if (record == nullptr) {
        return FALSE;
    }
    // Must be chosen before uFlags is overwritten below, which also drops a leftover NIF_INFO so
    // that an old balloon is not sent again.
    const DWORD message = record->uFlags == 0 ? NIM_ADD : NIM_MODIFY;
    record->uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    if (!Shell_NotifyIconW(message, record)) {
        // A refused add leaves the icon unknown to the shell: the next show must add it again,
        // or every later modification would be refused too.
        if (message == NIM_ADD) {
            record->uFlags = 0;
        }
        return FALSE;
    }
    currentId_ = static_cast<int>(id);
    return TRUE;
}

BOOL CSysTrayIcon::SetIconLocked(UINT id, HICON icon) {
    NOTIFYICONDATAW* record = iconAdded_ ? FindRecord(id) : nullptr;
    if (record == nullptr) {
        return FALSE;
    }
    record->hIcon = icon;
    // Not shown yet: the icon goes with the add. A modification sent now would fail, and its
    // flags would make the record look known to the shell, so that the add never came.
    if (record->uFlags == 0) {
        return FALSE;
    }
    // Only the icon is sent, without the balloon fields of an earlier ShowInfoTip; the value stays
    // non-zero, so the record still counts as known to the shell.
    record->uFlags = NIF_ICON;
    return Shell_NotifyIconW(NIM_MODIFY, record);
}

BOOL CSysTrayIcon::SetIcon(UINT id, HICON icon) {
    RecursiveMutexGuard guard(&lock_);
    return SetIconLocked(id, icon);
}

BOOL CSysTrayIcon::ShowInfoTip(UINT id, const std::u16string& title, const std::u16string& text, DWORD infoFlags,
                               UINT timeout) {
    RecursiveMutexGuard guard(&lock_);
    NOTIFYICONDATAW* record = iconAdded_ ? FindRecord(id) : nullptr;
    // Not shown yet (see SetIconLocked): no balloon.
    if (record == nullptr || record->uFlags == 0) {
        return FALSE;
    }
    record->uFlags |= NIF_INFO;
    record->dwInfoFlags = infoFlags;
    record->uTimeout = timeout;
    CopyField(record->szInfoTitle, title);
    CopyField(record->szInfo, text);
    return Shell_NotifyIconW(NIM_MODIFY, record);
}

NOTIFYICONDATAW* CSysTrayIcon::LeaveRecord(UINT id) {
    if (currentId_ == static_cast<int>(id)) {
        currentId_ = -1;
    }
    return iconAdded_ ? FindRecord(id) : nullptr;
}

BOOL CSysTrayIcon::HideIcon(UINT id) {
    RecursiveMutexGuard guard(&lock_);
    NOTIFYICONDATAW* record = LeaveRecord(id);
    if (record == nullptr) {
        return FALSE;
    }
    BOOL result = FALSE;
    if (canHideIcon_) {
        record->dwState = NIS_HIDDEN;
        record->dwStateMask = NIS_HIDDEN;
        record->uFlags = NIF_STATE;
        result = Shell_NotifyIconW(NIM_MODIFY, record);
    } else {
        result = DeleteIcon(id);
    }
    // Cleared only now: DeleteIcon above looks the record up through LeaveRecord, which finds
    // nothing once the flag is false.
    iconAdded_ = false;
    return result;
}

BOOL CSysTrayIcon::DeleteIcon(UINT id) {
    RecursiveMutexGuard guard(&lock_);
    NOTIFYICONDATAW* record = LeaveRecord(id);
    if (record == nullptr) {
        return FALSE;
    }
    record->uFlags = 0;
    const BOOL result = Shell_NotifyIconW(NIM_DELETE, record);
    // The record is freed after the shell has read it, and goes even when the shell refused the
    // deletion; `record` dangles from here on.
    records_.remove_if([record](const std::unique_ptr<NOTIFYICONDATAW>& entry) { return entry.get() == record; });
    iconAdded_ = false;
    return result;
}

BOOL CSysTrayIcon::LoadAnimation(UINT firstId, UINT lastId) {
    RecursiveMutexGuard guard(&lock_);
    // Tested before the frames are cleared, so a bad range leaves the previous list in place.
    if (lastId < firstId) {
        return FALSE;
    }
    // Each frame is loaded once and kept: animations start again and again.
    static std::mutex cacheLock;
    // Shared by all icon objects, hence a mutex of its own: lock_ only protects one object. The
    // vector is never deleted, and its handles are reused by later loads.
    static auto* cache = new std::vector<std::pair<std::pair<HMODULE, UINT>, HICON>>();
    // Without a library of its own: the branding library as the runtime holds it now.
    HMODULE images = images_ != nullptr ? images_ : BrandingLibrary();
    frames_.clear();
    for (UINT id = firstId; id <= lastId; ++id) {
        HICON frame = nullptr;
        {
            std::lock_guard cacheGuard(cacheLock);
            // The library is part of the key because two libraries can use the same resource id
            // for different icons.
            const auto key = std::make_pair(images, id);
            auto found = std::find_if(cache->begin(), cache->end(), [&key](const auto& entry) { return entry.first == key; });
            if (found != cache->end()) {
                frame = found->second;
            } else {
                frame = static_cast<HICON>(LoadImageW(images, MAKEINTRESOURCEW(id), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
                // A failed load is not cached, so the next LoadAnimation tries that frame again.
                if (frame != nullptr) {
                    cache->emplace_back(key, frame);
                }
            }
        }
        // A null frame still takes its place: ids 120 to 127 give eight entries whatever fails to
        // load.
        frames_.push_back(frame);
    }
    return TRUE;
}

BOOL CSysTrayIcon::StartAnimation(UINT intervalMs, int durationSeconds) {
    RecursiveMutexGuard guard(&lock_);
    if (frames_.empty() || currentId_ == -1 || animating_) {
        return FALSE;
    }
    StopAnimationLocked();
    frameIndex_ = 0;
    startTime_ = NowSeconds();
    duration_ = durationSeconds;
    NOTIFYICONDATAW* record = FindRecord(static_cast<UINT>(currentId_));
    // Taken before the first tick, which overwrites the record's icon.
    savedIcon_ = record != nullptr ? record->hIcon : nullptr;
    HWND window = window_.GetSafeHwnd();
    // The platform refuses a timer of a window that belongs to another thread: the icon then stays
    // as it is and nothing counts as running, so that a start from the window's thread succeeds.
    timerId_ = window != nullptr ? ::SetTimer(window, kTrayAnimationTimer, intervalMs, nullptr) : 0;
    animating_ = timerId_ != 0;
    if (!animating_) {
        // Otherwise a later stop would put this icon back over one set in the meantime.
        savedIcon_ = nullptr;
    }
    return animating_ ? TRUE : FALSE;
}

void CSysTrayIcon::StopAnimationLocked() {
    if (timerId_ != 0) {
        // From another thread than the window's the platform keeps the timer; its ticks are then
        // ignored, since they no longer carry the running timer's id.
        (void)::KillTimer(window_.GetSafeHwnd(), timerId_);
        timerId_ = 0;
    }
    // If the icon was hidden or deleted during the animation, there is no current id and the saved
    // icon is simply dropped.
    if (savedIcon_ != nullptr && currentId_ != -1) {
        SetIconLocked(static_cast<UINT>(currentId_), savedIcon_);
    }
    savedIcon_ = nullptr;
    animating_ = false;
}

void CSysTrayIcon::StopAnimation() {
    RecursiveMutexGuard guard(&lock_);
    StopAnimationLocked();
}

// Runs the handlers without taking the lock, so one that opens a menu or dialog does not block
// other threads. The callback carries the icon id in wParam and the mouse message in lParam, but
// no position, so the cursor is read here.
LRESULT CSysTrayIcon::OnTrayNotify(WPARAM wParam, LPARAM lParam) {
    const auto id = static_cast<UINT>(wParam);
    POINT point{0, 0};
    ::GetCursorPos(&point);
    switch (static_cast<UINT>(lParam)) {
    case WM_MOUSEMOVE: OnMouseMove(id, point); break;
    case WM_LBUTTONDOWN: OnLButtonDown(id, point); break;
    case WM_LBUTTONUP: OnLButtonUp(id, point); break;
    case WM_LBUTTONDBLCLK: OnLButtonDblClk(id, point); break;
    case WM_RBUTTONDOWN: OnRButtonDown(id, point); break;
    case WM_RBUTTONUP: OnRButtonUp(id, point); break;
    case WM_RBUTTONDBLCLK: OnRButtonDblClk(id, point); break;
    case WM_MBUTTONDOWN: OnMButtonDown(id, point); break;
    case WM_MBUTTONUP: OnMButtonUp(id, point); break;
    case WM_MBUTTONDBLCLK: OnMButtonDblClk(id, point); break;
    default: break;
    }
    return 0;
}

void CSysTrayIcon::OnTimer(UINT_PTR timerId) {
    RecursiveMutexGuard guard(&lock_);
    // Killing a timer does not remove a WM_TIMER already queued; after a stop timerId_ is 0 and
    // such a late tick ends here.
    if (timerId == 0 || timerId != timerId_) {
        return;
    }
    // Whole seconds and a strict comparison: with a duration of 2 started at second 100, a tick at
    // 102 goes on and one at 103 stops. Zero or a negative duration runs until stopped.
    if (duration_ > 0 && NowSeconds() - startTime_ > duration_) {
        StopAnimationLocked();
        return;
    }
    if (frames_.empty() || currentId_ == -1) {
        return;
    }
    // With eight frames, index 7 wraps to 0. The test is >= because LoadAnimation can shorten the
    // list during a run: index 6 with three frames left also goes to 0.
    frameIndex_ = frameIndex_ + 1 >= frames_.size() ? 0 : frameIndex_ + 1;
    SetIconLocked(static_cast<UINT>(currentId_), frames_[frameIndex_]);
}

LRESULT CSysTrayIcon::OnTaskbarCreated() {
    RecursiveMutexGuard guard(&lock_);
    if (currentId_ == -1) {
        return 0;
    }
    if (NOTIFYICONDATAW* record = FindRecord(static_cast<UINT>(currentId_))) {
        // A new taskbar knows none of the old icons, so the record is marked unknown to make
        // ShowIcon send NIM_ADD. If that is refused, the current id remains and the next such
        // message tries again.
        record->uFlags = 0;
        ShowIcon(static_cast<UINT>(currentId_));
    }
    return 0;
}

}  // namespace sorvan
