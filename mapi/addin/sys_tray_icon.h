// CSysTrayIcon: an icon of the shell's notification area and its hidden window CSysTrayWnd.
//
// The icon keeps one NOTIFYICONDATAW record per icon id (the caller's ids) and sends them to the
// shell: add, show, change, balloon, hide, delete; and it animates an icon by showing a list of
// frames on a timer of its window. The window is created by the first AddIcon, on the calling
// thread, which then runs its messages (the shell's callback, the timer, "TaskbarCreated", the
// menu commands).
//
// Results: BOOL-style, non-zero on success. Every operation on an id that has no record, or
// before AddIcon, fails and changes nothing (HideIcon and DeleteIcon still forget the current id).
//
// Threading: any operation may be called on any thread, except that a window timer can only be
// started and stopped on the window's thread (elsewhere the platform refuses it: the start fails
// and leaves the icon static). The records, the current id and the animation are guarded by the
// icon's lock, a recursive one, which is never held while waiting for another thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/sync/recursive_mutex.h"
#include "platform/ui/dialog.h"
#include "platform/ui/shell.h"

namespace sorvan {

class CSysTrayIcon;

// The shell's callback message for every record.
inline constexpr UINT kTrayCallbackMessage = WM_USER + 1;
// The animation timer's id.
inline constexpr UINT_PTR kTrayAnimationTimer = 4567;

// The hidden window: the shell's callback, WM_TIMER, "TaskbarCreated" and WM_COMMAND go to its
// icon.
class CSysTrayWnd : public CWnd {
public:
    explicit CSysTrayWnd(CSysTrayIcon* icon) : icon_(icon) {}
    // Creates the window on the calling thread; TRUE when it exists (already or now).
    BOOL Create();
    // The number of the registered "TaskbarCreated" message.
    static UINT TaskbarCreatedMessage();

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    CSysTrayIcon* icon_;
};

class CSysTrayIcon {
public:
    CSysTrayIcon();
    CSysTrayIcon(const CSysTrayIcon&) = delete;
    CSysTrayIcon& operator=(const CSysTrayIcon&) = delete;
    virtual ~CSysTrayIcon();

    // A record for `id` with `icon` and `tooltip` (at most 127 characters kept); nothing shown yet.
    // An id that has a record only marks the icon added again. Creates the window first; false
    // for a null icon.
    BOOL AddIcon(HICON icon, UINT id, const std::u16string& tooltip);
    // NIM_ADD for a record the shell does not know yet, else NIM_MODIFY, with the callback, the
    // icon and the tip; on success the id becomes the current one.
    BOOL ShowIcon(UINT id);
    // The record's icon changed and sent (NIF_ICON).
    BOOL SetIcon(UINT id, HICON icon);
    // A balloon: the title (at most 63 characters) and the text (at most 255) are copied into the
    // record, which is sent with NIF_INFO added.
    BOOL ShowInfoTip(UINT id, const std::u16string& title, const std::u16string& text, DWORD infoFlags,
                     UINT timeout);
    // Hidden through its state where the system can (else deleted); no longer marked added.
    BOOL HideIcon(UINT id);
    // NIM_DELETE and the record freed; no longer marked added.
    BOOL DeleteIcon(UINT id);

    // The frames firstId..lastId of the branding library (a frame that cannot be loaded is null);
    // false when lastId < firstId.
    BOOL LoadAnimation(UINT firstId, UINT lastId);
    // Starts showing the frames every intervalMs, for durationSeconds (-1: until stopped): only
    // with frames, a current icon and no animation running. Whether the timer started.
    BOOL StartAnimation(UINT intervalMs, int durationSeconds);
    // Stops the timer and puts back the icon shown before the animation.
    void StopAnimation();

    // ---- the window's messages (CSysTrayWnd) ----
    LRESULT OnTrayNotify(WPARAM wParam, LPARAM lParam);
    void OnTimer(UINT_PTR timerId);
    LRESULT OnTaskbarCreated();
    // A menu command; nothing here.
    virtual void OnCommand(UINT command) {}

    // The mouse on an icon: nothing here.
    virtual void OnLButtonDown(UINT id, POINT point) {}
    virtual void OnRButtonDown(UINT id, POINT point) {}
    virtual void OnMButtonDown(UINT id, POINT point) {}
    virtual void OnLButtonUp(UINT id, POINT point) {}
    virtual void OnRButtonUp(UINT id, POINT point) {}
    virtual void OnMButtonUp(UINT id, POINT point) {}
    virtual void OnLButtonDblClk(UINT id, POINT point) {}
    virtual void OnRButtonDblClk(UINT id, POINT point) {}
    virtual void OnMButtonDblClk(UINT id, POINT point) {}
    virtual void OnMouseMove(UINT id, POINT point) {}

    HWND Window() const { return window_.GetSafeHwnd(); }
    int CurrentId();
    bool Animating();
    // Where the frames come from (the branding library); tests give their own.
    void SetImageLibrary(HMODULE library) { images_ = library; }
    HMODULE ImageLibrary() const { return images_; }

    // For tests: the seconds clock of the animation's duration (empty: the system clock).
    void SetSecondsClock(std::function<std::int64_t()> now) { secondsClock_ = std::move(now); }

protected:
    // The icon's lock; derived classes guard their own shared fields with it.
    RecursiveMutex lock_;
    // The icon of the record `id`, null when none.
    HICON RecordIcon(UINT id);

private:
    NOTIFYICONDATAW* FindRecord(UINT id) REQUIRES(lock_);
    // The opening of hiding or deleting the icon `id`: it is no longer the current one; its record
    // while the icon is shown, else null.
    NOTIFYICONDATAW* LeaveRecord(UINT id) REQUIRES(lock_);
    std::int64_t NowSeconds();
    void StopAnimationLocked() REQUIRES(lock_);
    BOOL SetIconLocked(UINT id, HICON icon) REQUIRES(lock_);

    int currentId_ GUARDED_BY(lock_) = -1;
    bool iconAdded_ GUARDED_BY(lock_) = false;
    std::vector<HICON> frames_ GUARDED_BY(lock_);
    bool canHideIcon_ = true;
    std::size_t frameIndex_ GUARDED_BY(lock_) = 0;
    int duration_ GUARDED_BY(lock_) = -1;
    HICON savedIcon_ GUARDED_BY(lock_) = nullptr;
    std::int64_t startTime_ GUARDED_BY(lock_) = 0;
    UINT_PTR timerId_ GUARDED_BY(lock_) = 0;
    bool animating_ GUARDED_BY(lock_) = false;
    CSysTrayWnd window_;
    std::list<std::unique_ptr<NOTIFYICONDATAW>> records_ GUARDED_BY(lock_);
    HMODULE images_ = nullptr;
    std::function<std::int64_t()> secondsClock_;
};

}  // namespace sorvan
